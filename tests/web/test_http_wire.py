"""The HTTP server on the wire as an attacker writes to it, raw over a socket and with curl: one
server, one row per input. Framing rows give the answers a connection gets in order, so a body
or a second framing that would turn into a request of its own shows as an extra answer; path
rows walk out of each folder that maps a URL to a file (interface files, the Files realm, a
personal site, the list archive) and must stay inside it."""

import os
import subprocess
import unittest

from pelum_web import WebSites, basic, raw_request, split_response

DOMAIN = "wire.test"
HOST = b"Host: " + DOMAIN.encode() + b"\r\n"
OWNER = b"Authorization: " + basic("john", "john-pw").encode() + b"\r\n"
KEEP = b"Connection: keep-alive\r\n"
LOGO = b"GET /logo.gif HTTP/1.0\r\n"
NEXT = b"GET /logo.gif HTTP/1.0\r\n\r\n"
FORM = b"Content-Type: application/x-www-form-urlencoded\r\n"


def answers(raw, head_only=False):
    """The (status, body) of each answer in the bytes of one connection, by its Content-Length;
    an answer without one runs to the end."""
    out = []
    while raw.startswith(b"HTTP/"):
        head, _, rest = raw.partition(b"\r\n\r\n")
        status, fields, _ = split_response(head + b"\r\n\r\n")
        size = len(rest) if "content-length" not in fields else int(fields["content-length"])
        if head_only:
            size = 0
        out.append((status, rest[:size]))
        raw = rest[size:]
    assert raw == b"", "bytes after the last answer: %r" % raw[:80]
    return out


class Wire(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN %s" % DOMAIN,
                      "CREATEACCOUNT john@%s {Password = john-pw;}" % DOMAIN,
                      "UPDATEACCOUNT john@%s {MaxWebSize = unlimited; MaxWebFiles = \"-1\";}" % DOMAIN,
                      "CREATEACCOUNT mary@%s {Password = mary-pw;}" % DOMAIN,
                      "CREATELIST team@%s FOR john" % DOMAIN,
                      "UPDATELIST team@%s {Browse = anybody;}" % DOMAIN)
        put = raw_request(cls.sites.user, b"PUT /~john/a.txt HTTP/1.0\r\n" + HOST + OWNER +
                          b"Content-Length: 5\r\n\r\nhello")
        assert split_response(put)[0] == 201, put[:200]
        cls.base = cls.sites.server.base

    def run_rows(self, rows):
        ports = {"admin": self.sites.admin, "user": self.sites.user}
        for name, site, request, expected in rows:
            with self.subTest(name):
                raw = raw_request(ports[site], request, half_close=b"cut short" in request, timeout=30)
                got = [status for status, _ in answers(raw, request.startswith(b"HEAD "))]
                self.assertEqual(got, expected, raw[:300])

    def test_framing(self):
        chunked = b"Transfer-Encoding: chunked\r\n"
        rows = [
            ("a kept file, then a pipelined request", "admin", LOGO + KEEP + b"\r\n" + NEXT, [200, 200]),
            ("bare LF line ends", "admin", b"GET /logo.gif HTTP/1.0\nConnection: keep-alive\n\n" + NEXT,
             [200, 200]),
            ("an empty line between pipelined requests", "admin", LOGO + KEEP + b"\r\n\r\n" + NEXT, [200, 200]),
            ("a kept GET of length 0", "admin", LOGO + KEEP + b"Content-Length: 0\r\n\r\n" + NEXT, [200, 200]),
            # A body is read as a body, never as the next request, and ends the connection.
            ("a GET whose body is a request", "admin",
             LOGO + KEEP + b"Content-Length: %d\r\n\r\n" % len(NEXT) + NEXT, [200]),
            ("a form longer than its length", "admin",
             b"POST / HTTP/1.0\r\n" + KEEP + FORM + b"Content-Length: 3\r\n\r\na=b" + NEXT, [200]),
            ("a kept GET with a type and no length", "admin", LOGO + KEEP + FORM + b"\r\n" + NEXT, [200]),
            ("a body cut short", "admin", b"POST / HTTP/1.0\r\n" + FORM + b"Content-Length: 20\r\n\r\n"
             b"cut short", [400]),
            # Two framings of one body: refused, and the connection ends.
            ("a length and chunked", "admin", b"POST / HTTP/1.1\r\nHost: a\r\n" + KEEP +
             b"Content-Length: 5\r\n" + chunked + b"\r\n0\r\n\r\n" + NEXT, [411]),
            ("chunked, then a length", "admin", b"POST / HTTP/1.1\r\nHost: a\r\n" + chunked +
             b"Content-Length: 5\r\n\r\n0\r\n\r\n" + NEXT, [411]),
            ("chunked with an extension", "admin", b"POST / HTTP/1.1\r\nHost: a\r\n" + chunked +
             b"\r\n5;x=1\r\nhello\r\n0\r\n\r\n", [411]),
            ("chunked in capitals after a tab", "admin", b"POST / HTTP/1.1\r\nHost: a\r\n"
             b"transfer-encoding:\tCHUNKED\r\n\r\n0\r\n\r\n", [411]),
            ("another coding beside a length", "admin", b"POST / HTTP/1.1\r\nHost: a\r\n"
             b"Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\na=b", [400]),
            ("two lengths", "admin", b"POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\na=bc", [400]),
            ("the same length twice", "admin", b"POST / HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"
             b"a=b", [400]),
            ("a length with a sign", "admin", b"POST / HTTP/1.0\r\nContent-Length: +3\r\n\r\na=b", [400]),
            ("a length list", "admin", b"POST / HTTP/1.0\r\nContent-Length: 3,3\r\n\r\na=b", [400]),
            ("a negative length", "admin", b"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\na=b", [400]),
            ("an empty length", "admin", b"POST / HTTP/1.0\r\nContent-Length:\r\n\r\na=b", [400]),
            ("a length past any integer", "admin", b"POST / HTTP/1.0\r\nContent-Length: " + b"9" * 30 +
             b"\r\n\r\na=b", [413]),
            ("a length between blanks", "admin", b"POST / HTTP/1.0\r\n" + FORM + b"Content-Length:  3 \r\n\r\na=b",
             [200]),
            # Lines that another reader could take for something else.
            ("a folded line", "admin", LOGO + b"X-A: b\r\n Content-Length: 5\r\n\r\n", [400]),
            ("a blank before the colon", "admin", LOGO + b"Content-Length : 5\r\n\r\nhello", [400]),
            ("a line with a blank first", "admin", LOGO + b" Host: a\r\n\r\n", [400]),
            ("a bare CR in a value", "admin", LOGO + b"X-A: b\rContent-Length: 5\r\n\r\nhello", [400]),
            ("a NUL in a value", "admin", LOGO + b"X-A: b\x00c\r\n\r\n", [400]),
            ("a NUL in the target", "admin", b"GET /logo.gif\x00x HTTP/1.0\r\n\r\n", [400]),
            ("101 header lines", "admin", LOGO + b"X: y\r\n" * 101 + b"\r\n", [431]),
            ("a header line of 70000 bytes", "admin", LOGO + b"X: " + b"y" * 70000 + b"\r\n\r\n", [431]),
            # Targets and Host.
            ("an absolute target with its Host", "admin", b"GET http://localhost/logo.gif HTTP/1.1\r\n"
             b"Host: other.test\r\n\r\n", [200]),
            ("an absolute target without Host", "admin", b"GET http://localhost/logo.gif HTTP/1.1\r\n\r\n", [400]),
            # A target that is no path is closed without an answer, as the sites do.
            ("a target of another scheme", "admin", b"GET ftp://localhost/logo.gif HTTP/1.1\r\nHost: a\r\n\r\n",
             []),
            ("a target without its slash", "admin", b"GET logo.gif HTTP/1.0\r\n\r\n", []),
            ("the asterisk of a GET", "admin", b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", []),
            ("two Host fields", "admin", b"GET /logo.gif HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", [400]),
            ("no Host in 1.1", "user", b"GET /Files/logo.gif HTTP/1.1\r\n\r\n", [400]),
            # Methods.
            ("HEAD", "admin", b"HEAD /logo.gif HTTP/1.0\r\n\r\n", [200]),
            ("OPTIONS of the server", "admin", b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", [501]),
            ("TRACE", "admin", b"TRACE /logo.gif HTTP/1.1\r\nHost: a\r\n\r\n", [501]),
            ("CONNECT", "admin", b"CONNECT localhost:25 HTTP/1.1\r\nHost: a\r\n\r\n", [501]),
            ("an unknown method", "user", b"PATCH /~john/a.txt HTTP/1.0\r\n" + HOST + b"\r\n", [501]),
            # A range is not served: the whole file is.
            ("a range", "user", b"GET /~john/a.txt HTTP/1.0\r\n" + HOST + b"Range: bytes=1-2\r\n\r\n", [200]),
        ]
        self.run_rows(rows)
        raw = raw_request(self.sites.user, b"GET /~john/a.txt HTTP/1.0\r\n" + HOST + b"Range: bytes=1-2\r\n\r\n")
        self.assertEqual(answers(raw), [(200, b"hello")])
        self.assertEqual(answers(raw_request(self.sites.admin, b"HEAD /logo.gif HTTP/1.0\r\n\r\n"), True),
                         [(200, b"")])

    def test_paths_stay_in_their_folders(self):
        def get(path, host=HOST):
            return b"GET " + path + b" HTTP/1.0\r\n" + host + b"\r\n"
        rows = [
            # Each folder serves its own file, so that the refusals below are not for nothing.
            ("an interface file", "admin", get(b"/logo.gif", b""), [200]),
            ("a file of the Files realm", "user", get(b"/Files/logo.gif"), [200]),
            ("a personal site's file", "user", get(b"/~john/a.txt"), [200]),
            ("the list archive", "user", get(b"/Lists/team/"), [200]),
        ]
        outside = [
            ("admin", b"/%2e%2e/%2e%2e/Settings/PWD.settings", 404),
            ("admin", b"/..%2f..%2fSettings%2fPWD.settings", 404),
            ("admin", b"/../../Settings/PWD.settings", 404),
            ("admin", b"//logo.gif", 404),
            ("admin", b"/..\\..\\logo.gif", 404),
            ("admin", b"/logo.gif;x=1", 404),
            ("admin", b"/logo.gif%00", 404),
            ("admin", b"/Guide/..%2f..%2fWebAdmin%2flogo.gif", 404),
            ("admin", b"/Guide/..", 404),
            ("user", b"/Files/..%2f..%2fSettings%2fPWD.settings", 404),
            ("user", b"/Files/%c0%ae%c0%ae%c0%aflogo.gif", 404),
            ("user", b"/Files/logo.gif%00.txt", 404),
            ("user", b"/Files/..%5c..%5clogo.gif", 404),
            ("user", b"/Files/logo.gif;x", 404),
            ("user", b"//Files/logo.gif", 404),
            ("user", b"/%2e%2e%2fSettings%2fPWD.html", 404),
            ("user", b"/Guide/..%2fWebUser%2flogo.gif", 404),
            ("user", b"/~john/..%2faccount.settings", 500),
            ("user", b"/~john/%2e%2e%2f%2e%2e%2fmary.macnt%2faccount.settings", 500),
            ("user", b"/~john/..%5ca.txt", 500),
            ("user", b"/~john//a.txt", 500),
            ("user", b"/~john/a.txt%00.html", 500),
            ("user", b"/~john/%c0%ae%c0%ae%c0%afa.txt", 404),
            ("user", b"/~john/a.txt;x", 404),
            ("user", b"/~john%2f..%2fmary/a.txt", 500),
            ("user", b"/~..%2fjohn.macnt/a.txt", 500),
            ("user", b"/~john@..%2f" + DOMAIN.encode() + b"/a.txt", 500),
            ("user", b"/Lists/..%2fteam/", 404),
            ("user", b"/Lists/team%2f..%2f..%2fjohn.macnt/", 404),
            ("user", b"/Lists/team/..%2f..%2fx.html", 404),
            ("user", b"/Lists/team/1%00.html", 404),
        ]
        rows += [(path.decode(), site, get(path, b"" if site == "admin" else HOST), [code])
                 for site, path, code in outside]
        # Changes by the site's owner stay in the site's folder too.
        rows += [
            ("a PUT out of the site", "user", b"PUT /~john/..%2fevil.txt HTTP/1.0\r\n" + HOST + OWNER +
             b"Content-Length: 4\r\n\r\nevil", [500]),
            ("a MOVE out of the site", "user", b"MOVE /~john/a.txt HTTP/1.0\r\n" + HOST + OWNER +
             b"Destination: /~john/..%2fevil.txt\r\n\r\n", [501]),
            ("a MOVE out of the site, unescaped", "user", b"MOVE /~john/a.txt HTTP/1.0\r\n" + HOST + OWNER +
             b"Destination: /~john/../evil.txt\r\n\r\n", [501]),
        ]
        self.run_rows(rows)
        self.assertEqual(answers(raw_request(self.sites.user, get(b"/~john/a.txt"))), [(200, b"hello")])
        strays = [os.path.join(top, name) for top, _, names in os.walk(self.base) for name in names
                  if name.startswith("evil")]
        self.assertEqual(strays, [])

        # curl sends the dots as they stand, and a chunked upload as curl frames it.
        for path in ("/Files/../../Settings/PWD.settings", "/~john/../../mary.macnt/account.settings",
                     "/Lists/team/../../john.macnt/account.settings"):
            with self.subTest(curl=path):
                run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                                      "--path-as-is", "-H", "Host: " + DOMAIN,
                                      "http://127.0.0.1:%d%s" % (self.sites.user, path)],
                                     capture_output=True, timeout=60)
                self.assertIn(run.stdout, (b"404", b"500"))
        run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30",
                              "-H", "Transfer-Encoding: chunked", "--data-binary", "a=b",
                              "http://127.0.0.1:%d/" % self.sites.admin], capture_output=True, timeout=60)
        self.assertEqual(run.stdout, b"411")


if __name__ == "__main__":
    unittest.main()
