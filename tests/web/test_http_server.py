"""The real server's HTTP module from independent clients (curl, http.client, raw sockets, the
SSL 3.0 peer): requests as a table (methods, bodies, paths and header limits), every WebAdmin
realm with and without its right, redirections, static files and the MIB, the WebUser interface
files of a domain with and without caches, and the secure ports."""

import concurrent.futures
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from pelum_web import WebClient, WebSites, basic, form_fields, form_token, raw_request, split_response

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
if not os.access(PEER, os.X_OK):
    PEER = "/work/shared/tools/ssl3peer/openssl"
STOCK = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "web", "interface")


def stock(*parts):
    with open(os.path.join(STOCK, *parts), "rb") as f:
        return f.read()


def curl(*args, timeout=60):
    run = subprocess.run(["curl", "-s", "-i", "--max-time", "30"] + list(args),
                         capture_output=True, timeout=timeout)
    return split_response(run.stdout)


class HTTPModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        commands = ["CREATEDOMAIN example.test"]
        for name in ("mon", "set", "dir", "dom", "mas", "plain"):
            commands.append("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
        for name, right in (("mon", "Monitor"), ("set", "ServerSettings"), ("dir", "Directory"),
                            ("dom", "UserAccounts"), ("mas", "Master")):
            commands.append("SETACCOUNTRIGHTS %s (%s)" % (name, right))
        commands += ["CREATEACCOUNT dadmin@example.test {Password = dadmin-pw;}",
                     "SETACCOUNTRIGHTS dadmin@example.test (Domain)",
                     "CREATEACCOUNT nobody@example.test {Password = nobody-pw;}",
                     "UPDATEDOMAIN example.test {WebUserCache = NO;}"]
        cls.sites.cli(*commands)
        cls.admin = cls.sites.admin
        cls.base = cls.sites.server.base

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def url(self, path, port=None):
        return "http://127.0.0.1:%d%s" % (port or self.admin, path)

    def test_requests_as_a_table(self):
        admin = self.admin
        status, fields, body = curl(self.url("/"))
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-type"], "text/html")
        self.assertEqual(fields["x-frame-options"], "SAMEORIGIN")
        self.assertIn("frame-ancestors 'self'", fields["content-security-policy"])
        self.assertIn("script-src 'none'", fields["content-security-policy"])
        self.assertEqual(int(fields["content-length"]), len(body))
        head_status, head_fields, head_body = curl("-I", self.url("/"))
        self.assertEqual(head_status, 200)
        self.assertEqual(head_body, b"")
        self.assertEqual({k: v for k, v in head_fields.items() if k != "date"},
                         {k: v for k, v in fields.items() if k != "date"})

        # Forms: URL-encoded with http.client, multipart with curl -F; both need their token.
        monitor = WebClient(admin, user="mon", password="mon-pw")
        page = monitor.get("/Monitors/HTTP.html")
        token = form_token(page.text)
        self.assertEqual(monitor.post("/Monitors/HTTP.html", {"x": "1"}).status, 403)
        upload = os.path.join(self.base, "upload.bin")
        with open(upload, "wb") as f:
            f.write(b"\x00\x01upload")
        status, _, body = curl("-u", "mon:mon-pw", "-F", "x=1", "-F", "f=@" + upload, self.url("/Monitors/HTTP.html"))
        self.assertEqual(status, 403)
        self.assertIn(b"the form is out of date or came from another site", body)
        self.assertIsNone(token, "the monitor page holds no POST form")
        self.assertEqual(monitor.post("/Monitors/HTTP.html", {"x": "1"},
                                      token="0" * 40).status, 403)

        big = b"x" * 16777216
        cases = [
            ("a path of 511 bytes", b"GET /" + b"p" * 510 + b" HTTP/1.0\r\n\r\n", 404),
            ("a path of 512 bytes", b"GET /" + b"p" * 511 + b" HTTP/1.0\r\n\r\n", 414),
            ("lower-case method and keyword", b"get / http/1.0\r\n\r\n", 200),
            ("an absolute target", b"GET http://127.0.0.1/logo.gif HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ("no HTTP keyword", b"GET /\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", 400),
            ("an unknown method", b"BREW / HTTP/1.0\r\n\r\n", 501),
            ("a body of 16 MiB", b"POST / HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: 16777216\r\n\r\n" + big, 200),
            ("a body of 16 MiB + 1", b"POST / HTTP/1.0\r\nContent-Type: application/octet-stream\r\n"
                                     b"Content-Length: 16777217\r\n\r\n" + big + b"x", 413),
        ]
        for name, request, code in cases:
            with self.subTest(name):
                status, fields, body = split_response(raw_request(admin, request, timeout=60))
                self.assertEqual(status, code)
                self.assertEqual(fields.get("x-content-type-options"), "nosniff")
                self.assertTrue(body)

        # Authorization of 255 bytes is read (wrong, so "Denied"), of 256 ignored ("Unauthorized").
        for length, page in ((255, b"Access Denied"), (256, b"Authorization Required")):
            value = basic("mon", "x" * 300)[:length]
            status, fields, body = split_response(raw_request(
                admin, b"GET /Monitors/HTTP.html HTTP/1.0\r\nAuthorization: " + value.encode() + b"\r\n\r\n",
                source="127.0.0.%d" % (length - 200)))
            self.assertEqual(status, 401)
            self.assertIn(page, body)
            self.assertEqual(fields["www-authenticate"], 'Basic realm="Monitors"')

        # Redirection: the Host with its port, or without one.
        for host, location in (("localhost:1234", "http://localhost:1234/Admin/example.test/"),
                               ("localhost", "http://localhost/Admin/example.test/")):
            status, fields, _ = split_response(raw_request(
                admin, b"GET /Admin/example.test HTTP/1.0\r\nHost: " + host.encode() + b"\r\n\r\n"))
            self.assertEqual(status, 301)
            self.assertEqual(fields["location"], location)
        # An absolute target's authority stands for the Host field.
        status, fields, _ = split_response(raw_request(
            admin, b"GET http://localhost:1234/Admin/example.test HTTP/1.1\r\nHost: other.test\r\n\r\n"))
        self.assertEqual((status, fields.get("location")), (301, "http://localhost:1234/Admin/example.test/"))
        # The domain's page of its own is served without a password.
        page = WebClient(admin).get("/Admin/example.test/")
        self.assertEqual(page.status, 200)
        self.assertIn(b"example.test", page.body)

        settings = WebClient(admin, user="set", password="set-pw")
        self.assertEqual(settings.request("PUT", "/Settings/Router.html", body=b"x").status, 404)
        self.assertEqual(settings.get("/Settings/Router").status, 404)

        logo = WebClient(admin).get("/logo.gif")
        self.assertEqual(logo.status, 200)
        self.assertEqual(logo.body, stock("WebAdmin", "logo.gif"))
        self.assertEqual(logo.header("Content-Type"), "image/gif")
        expires = time.mktime(time.strptime(logo.header("Expires"), "%a, %d %b %Y %H:%M:%S GMT"))
        date = time.mktime(time.strptime(logo.header("Date"), "%a, %d %b %Y %H:%M:%S GMT"))
        self.assertEqual(expires - date, 86400)

        mib = WebClient(admin).get("/PelumVym-MIB.txt")
        self.assertEqual(mib.status, 200)
        self.assertEqual(mib.header("Content-Type"), "text/plain")
        self.assertTrue(mib.body.startswith(b"PelumVym-MIB DEFINITIONS ::= BEGIN"))
        self.assertTrue(mib.body.rstrip().endswith(b"END"))

        guide = WebClient(admin).get("/Guide/")
        self.assertEqual(guide.status, 200)
        self.assertEqual(guide.body, stock("WebGuide", "default.html"))
        self.assertIsNotNone(guide.header("Expires"))
        log = self.sites.server.log_text()
        self.assertNotIn("Failed to read default 'Strings.data'", log)
        self.assertNotIn("mon-pw", log)
        self.assertNotIn(basic("mon", "mon-pw").split()[1], log)

    def test_every_realm_with_and_without_its_right(self):
        realms = [
            # path, login realm shown, account with the right
            ("/Settings/Any.html", "Settings", "set"),
            ("/Directory/Browser.html", "Settings", "dir"),
            ("/Monitors/HTTP.html", "Monitors", "mon"),
            ("/Master/Any.html", "Master", "mas"),
            ("/Domains/Any.html", "Domains", "dom"),
            ("/Admin/example.test/Admin/Accounts.html", "Admin/example.test", "dadmin@example.test"),
            # Outside "Admin/" the domain's pages still send a challenge with the 401.
            ("/Admin/example.test/Accounts.html", "Admin/example.test", "dadmin@example.test"),
        ]
        jobs = []
        for index, (path, realm, holder) in enumerate(realms):
            source = "127.0.1.%d" % (index + 1)
            jobs.append((path, realm, None, None, "Authorization Required", 401))
            jobs.append((path, realm, holder, "wrong", "Access Denied", 401))
            jobs.append((path, realm, "plain" if "@" not in holder else "nobody@example.test",
                         "plain-pw" if "@" not in holder else "nobody-pw", "Access Denied", 401))
            jobs.append((path, realm, holder, holder.split("@")[0] + "-pw", None, 200))

        def run(job, source):
            path, realm, user, password, title, code = job
            return WebClient(self.admin, user=user, password=password, source=source).get(path)

        # Failed logins wait: each realm's attempts come from an address of their own, in parallel.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            futures = [pool.submit(run, job, "127.0.1.%d" % (i // 4 + 1)) for i, job in enumerate(jobs)]
            results = [f.result() for f in futures]
        for job, reply in zip(jobs, results):
            path, realm, user, password, title, code = job
            with self.subTest(path=path, user=user, password=password):
                if code == 401:
                    self.assertEqual(reply.status, 401)
                    self.assertIn(title.encode(), reply.body)
                    self.assertEqual(reply.header("WWW-Authenticate"), 'Basic realm="%s"' % realm)
                else:
                    # Granted: the realm's page, or 404 where its subsystem has none yet.
                    self.assertIn(reply.status, (200, 404))
                    self.assertIsNone(reply.header("WWW-Authenticate"))
        self.assertEqual(results[3 * 1 + 8].status, 200, "the HTTP monitor page")

    def test_interface_files_of_a_domain(self):
        user = WebClient(self.sites.user, host_header="example.test")
        folder = os.path.join(self.base, "Domains", "example.test", "WebUser")
        os.makedirs(folder, exist_ok=True)
        own = os.path.join(folder, "logo.gif")
        self.assertEqual(user.get("/Files/logo.gif").body, stock("WebUser", "logo.gif"))
        with open(own, "wb") as f:
            f.write(b"GIF89a own")
        # The domain does not cache ("WebUserCache" off): its own file at once, the stock one again.
        self.assertEqual(user.get("/Files/logo.gif").body, b"GIF89a own")
        os.remove(own)
        self.assertEqual(user.get("/Files/logo.gif").body, stock("WebUser", "logo.gif"))
        page = os.path.join(folder, "big.html")
        with open(page, "wb") as f:
            f.write(b"<p>" + b"x" * (1048576 - 3))
        self.assertEqual(user.get("/big.html").status, 200)
        with open(page, "ab") as f:
            f.write(b"x")
        refused = user.get("/big.html")
        self.assertEqual(refused.status, 500)
        self.assertIn(b"web interface file is too large", refused.body)
        self.assertEqual(user.get("/Files/.hidden").status, 404)
        self.assertEqual(WebClient(self.sites.user, host_header="unknown.invalid").get("/Files/logo.gif").status, 503)

    def test_an_expected_continue_is_sent_before_the_body(self):
        # A 1.1 client that asks waits for "100 Continue" before it sends its body; a 1.0 one is
        # never sent it, and a head refused as it stands gets its final answer at once.
        form = b"Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\n"
        cases = [
            ("1.1 with a body to come", b"POST / HTTP/1.1\r\nHost: localhost\r\n" + form, 3, True, 200),
            ("1.0 with a body to come", b"POST / HTTP/1.0\r\n" + form, 3, False, 200),
            ("a body too large", b"POST / HTTP/1.1\r\nHost: localhost\r\n" + form, 16777217, False, 413),
        ]
        for name, head, length, interim, code in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.admin), timeout=30) as c:
                c.sendall(head + b"Content-Length: %d\r\n\r\n" % length)
                c.settimeout(1.5)
                try:
                    first = c.recv(65536)
                except socket.timeout:
                    first = b""
                self.assertEqual(first.startswith(b"HTTP/1.0 100 Continue\r\n\r\n"), interim, first[:200])
                if code == 413:
                    self.assertEqual(split_response(first)[0], 413)
                    continue
                c.settimeout(30)
                c.sendall(b"a=b")
                answer = first.partition(b"\r\n\r\n")[2] if interim else first
                while True:
                    piece = c.recv(65536)
                    if not piece:
                        break
                    answer += piece
                self.assertEqual(split_response(answer)[0], code, answer[:200])
        # curl sends a large upload after the go-ahead, not after its own wait for one.
        upload = os.path.join(self.base, "expect.bin")
        with open(upload, "wb") as f:
            f.write(b"x" * 2000000)
        run = subprocess.run(["curl", "-s", "-v", "-o", "/dev/null", "--expect100-timeout", "20",
                              "-F", "f=@" + upload, self.url("/")], capture_output=True, timeout=60)
        self.assertIn(b"< HTTP/1.0 100 Continue", run.stderr)
        self.assertIn(b"< HTTP/1.0 200 OK", run.stderr)

    def test_files_that_are_only_read_refuse_changes(self):
        # A PUT, DELETE or MOVE of an interface file, a guide page, the MIB or a domain's start
        # page changes nothing, and is not answered as if it had.
        for path in ("/logo.gif", "/Guide/", "/PelumVym-MIB.txt", "/Admin/example.test/"):
            for method in ("PUT", "DELETE", "MOVE"):
                with self.subTest(method + " " + path):
                    status, fields, body = split_response(raw_request(
                        self.admin, b"%s %s HTTP/1.0\r\nContent-Length: 1\r\n\r\nx" % (method.encode(), path.encode())))
                    self.assertEqual(status, 405, body[:200])
                    self.assertEqual(fields.get("allow"), "GET, HEAD, POST")
            with self.subTest("GET " + path):
                self.assertEqual(split_response(raw_request(self.admin, b"GET %s HTTP/1.0\r\n\r\n" % path.encode()))[0], 200)

    def put_domain_file(self, name, data):
        folder = os.path.join(self.base, "Domains", "example.test", "WebAdmin")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    def test_a_domain_file_on_the_admin_site_runs_no_script(self):
        # A domain's own WebAdmin file is served to anyone, on the origin whose pages act with an
        # administrator's credentials: a page among them ("x.htm" is text/html) runs no script.
        page = b"<html><body><script>window.pwned=1;document.title='ran'</script>x</body></html>"
        self.put_domain_file("x.htm", page)
        for path, host in (("/Admin/example.test/x.htm", None), ("/x.htm", "example.test")):
            with self.subTest(path):
                reply = WebClient(self.admin, host_header=host).get(path)
                self.assertEqual((reply.status, reply.body), (200, page))
                self.assertEqual(reply.header("Content-Type"), "text/html")
                self.assertIn("script-src 'none'", reply.header("Content-Security-Policy") or "")
        from pelum_browser import SHOTS, Browser
        with Browser() as browser:
            tab = browser.page()
            self.assertEqual(tab.open(self.url("/Admin/example.test/x.htm")), 200)
            self.assertIsNone(tab.evaluate("window.pwned"))
            self.assertNotEqual(tab.title(), "ran")
            os.makedirs(SHOTS, exist_ok=True)
            tab.screenshot(os.path.join(SHOTS, "admin-domain-file.png"))

    def test_kept_connections(self):
        # A file served as stored keeps the connection for a client that asks; pipelined requests
        # are answered in order; a page made for the request, or a client that did not ask, ends it.
        logo = stock("WebAdmin", "logo.gif")
        ask = b"GET /logo.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
        cases = [
            ("two files, then a page", ask + b"HEAD /logo.gif HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
             + ask + b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 4, 3),
            ("not asked", b"GET /logo.gif HTTP/1.0\r\n\r\n" + ask, 1, 0),
            ("keep-alive and close", b"GET /logo.gif HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n"
             + ask, 1, 0),
            ("a missing file", b"GET /missing.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + ask, 1, 0),
        ]
        for name, request, answers, kept in cases:
            with self.subTest(name):
                raw = raw_request(self.admin, request, timeout=30)
                self.assertEqual(raw.count(b"HTTP/1.0 "), answers, raw[:600])
                self.assertEqual(raw.count(b"\r\nConnection: keep-alive\r\n"), kept)
                if answers == 4:
                    first, _, rest = raw.partition(logo)
                    status, fields, _ = split_response(first)
                    self.assertEqual((status, int(fields["content-length"])), (200, len(logo)))
                    # The HEAD answer has the length and no body; the third is the file again.
                    self.assertEqual(rest.count(logo), 1)
        # A kept connection that stays silent is closed by the server.
        with socket.create_connection(("127.0.0.1", self.admin), timeout=60) as connection:
            connection.sendall(ask)
            received = b""
            started = time.monotonic()
            while True:
                piece = connection.recv(65536)
                if not piece:
                    break
                received += piece
            self.assertEqual(received.count(logo), 1)
            self.assertLess(time.monotonic() - started, 50)

    def test_kept_connections_follow_the_host(self):
        # One connection: a domain's own file for its Host, the stock one for the main domain's;
        # a name the routing table maps to the domain takes its file once the table says so.
        own = b"GIF89a example.test"
        self.put_domain_file("logo.gif", own)
        logo = stock("WebAdmin", "logo.gif")

        def ask(host):
            return b"GET /logo.gif HTTP/1.0\r\nHost: " + host + b"\r\nConnection: keep-alive\r\n\r\n"

        def take_answer(data, more):
            for _ in range(1000):
                end = data.find(b"\r\n\r\n")
                if end >= 0:
                    size = int(re.search(rb"Content-Length: (\d+)", data[:end]).group(1))
                    if len(data) >= end + 4 + size:
                        return data[end + 4:end + 4 + size], data[end + 4 + size:]
                piece = more()
                self.assertTrue(piece, data[:300])
                data += piece
            self.fail("no whole answer")

        raw = raw_request(self.admin, ask(b"localhost") + ask(b"example.test") + ask(b"example.test")
                          + ask(b"localhost"), timeout=30)
        seen = []
        for _ in range(4):
            body, raw = take_answer(raw, lambda: b"")
            seen.append(body)
        self.assertEqual(seen, [logo, own, own, logo])

        settings = WebClient(self.admin, user="set", password="set-pw")
        page = settings.get("/Settings/Router.html")
        fields = form_fields(page.text)
        fields["Router"] += "\nalias.test = example.test\n"
        fields["Update"] = "Update"
        def through_new():
            # A connection of its own, served by a session object that may have routed the name.
            raw = raw_request(self.admin, b"GET /logo.gif HTTP/1.0\r\nHost: alias.test\r\n\r\n", timeout=30)
            return take_answer(raw, lambda: b"")[0]
        self.assertEqual(through_new(), logo)
        with socket.create_connection(("127.0.0.1", self.admin), timeout=30) as kept:
            def through_kept():
                kept.sendall(ask(b"alias.test"))
                return take_answer(b"", lambda: kept.recv(65536))[0]
            self.assertEqual(through_kept(), logo)
            # The connection stays busy while the table changes, so that it is not let go idle.
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                change = pool.submit(settings.post, "/Settings/Router.html", fields, token=form_token(page.text))
                for _ in range(3000):
                    if change.done():
                        break
                    through_kept()
                    time.sleep(0.05)
                self.assertEqual(change.result(timeout=60).status, 200)
            self.assertEqual(through_kept(), own)
        self.assertEqual(through_new(), own)

    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_a_host_that_does_not_read_is_refused(self):
        # On either site, clear or secure: answered 400, never as if no Host had come.
        cases = [("two words", b"GET /logo.gif HTTP/1.1\r\nHost: a b\r\n\r\n"),
                 ("a bad port", b"GET /logo.gif HTTP/1.1\r\nHost: example.test:8x\r\n\r\n"),
                 ("two Host lines", b"GET /logo.gif HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n"),
                 ("a bad Host in HTTP/1.0", b"GET /logo.gif HTTP/1.0\r\nHost: a:99999999\r\n\r\n")]
        for port, path in ((self.sites.admin, b"/logo.gif"), (self.sites.user, b"/Files/logo.gif")):
            for name, request in cases:
                with self.subTest(port=port, case=name):
                    self.assertEqual(split_response(raw_request(port, request))[0], 400)
            self.assertEqual(split_response(raw_request(port, b"GET " + path + b" HTTP/1.0\r\n\r\n"))[0], 200)
        run = subprocess.run(
            "(printf 'GET /logo.gif HTTP/1.1\\r\\nHost: a b\\r\\n\\r\\n'; sleep 2) | timeout 30 %s s_client "
            "-provider legacy -provider default -connect 127.0.0.1:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' "
            "-ign_eof -quiet" % (PEER, self.sites.user_secure), shell=True, capture_output=True, timeout=60)
        self.assertEqual(split_response(run.stdout)[0], 400, run.stdout[:300])

    def test_secure_ports_answer_alike(self):
        def secure(port, request):
            run = subprocess.run(
                "(printf '%s'; sleep 2) | timeout 30 %s s_client -provider legacy -provider default "
                "-connect 127.0.0.1:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof -quiet"
                % (request, PEER, port), shell=True, capture_output=True, timeout=60)
            return run.stdout
        for plain, tls, request in (
                (self.sites.admin, self.sites.admin_secure, "GET /Hello.html HTTP/1.0\\r\\n\\r\\n"),
                # A stock file kept as read by the clear answer goes out of the kept bytes.
                (self.sites.admin, self.sites.admin_secure, "GET /logo.gif HTTP/1.0\\r\\n\\r\\n"),
                (self.sites.user, self.sites.user_secure,
                 "GET /Files/logo.gif HTTP/1.0\\r\\nHost: example.test\\r\\n\\r\\n")):
            with self.subTest(port=tls):
                clear = raw_request(plain, request.replace("\\r\\n", "\r\n").encode())
                protected = secure(tls, request)
                a, b = split_response(clear), split_response(protected)
                self.assertEqual(b[0], 200, protected[:300])
                self.assertEqual(a[2], b[2])
                self.assertEqual({k: v for k, v in a[1].items() if k not in ("date", "expires")},
                                 {k: v for k, v in b[1].items() if k not in ("date", "expires")})
        # Plain HTTP on a secure port is closed without a TLS alert: a browser would show its bytes.
        for request in (b"GET / HTTP/1.0\r\n\r\n", b"HEAD / HTTP/1.0\r\n\r\n"):
            self.assertEqual(raw_request(self.sites.admin_secure, request), b"", request)
        moved = split_response(secure(self.sites.admin_secure,
                                      "GET /Admin/example.test HTTP/1.0\\r\\nHost: localhost:9010\\r\\n\\r\\n"))
        self.assertEqual(moved[0], 301)
        self.assertEqual(moved[1]["location"], "https://localhost:9010/Admin/example.test/")

    def test_a_stranger_on_a_secure_port_is_held_no_longer_than_on_the_plain_one(self):
        # Silent, or stopped half-way through its hello: either way the handshake is held to
        # the head's 30 s, not to the 120 s a plain session never waits.
        def held(port, data):
            s = socket.create_connection(("127.0.0.1", port), 10)
            try:
                s.sendall(data)
                s.settimeout(200)
                started = time.monotonic()
                try:
                    while s.recv(4096):
                        pass
                except OSError:
                    pass
                return time.monotonic() - started
            finally:
                s.close()
        cases = [(self.sites.admin, b""), (self.sites.admin_secure, b""),
                 (self.sites.admin_secure, b"\x16\x03\x00\x00\x40\x01"),
                 (self.sites.user_secure, b"\x16\x03\x00")]
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            seconds = list(pool.map(lambda case: held(*case), cases))
        self.assertGreater(seconds[0], 20)
        for (port, data), spent in zip(cases[1:], seconds[1:]):
            self.assertLess(spent, 90, (port, data))


class KeptFilesUntraced(unittest.TestCase):
    """Stock files kept as read, without the trace: a change on disk is served at once, and the
    kept bytes go out with their head in one gathered write."""

    def setUp(self):
        build = os.path.dirname(os.environ["MAILSERVER"])
        self.app = tempfile.mkdtemp(prefix="pelum-app-")
        self.addCleanup(shutil.rmtree, self.app, ignore_errors=True)
        for folder in ("WebAdmin", "WebUser", "WebGuide", "WebHelp"):
            shutil.copytree(os.path.join(build, folder), os.path.join(self.app, folder))

    def test_kept_file_changed_on_disk_is_served_changed_next(self):
        admin = os.path.join(self.app, "WebAdmin")
        names = ("inplace.txt", "renamed.txt", "folder.txt")
        for name in names:
            with open(os.path.join(admin, name), "wb") as f:
                f.write(b"old " + name.encode())
        sites = WebSites(args=["--PelumApplication", self.app], log_all=False).start()
        kept = socket.create_connection(("127.0.0.1", sites.admin), timeout=30)
        try:
            pending = [b""]

            def get(name):
                kept.sendall(b"GET /%s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" % name.encode())
                data = pending[0]
                for _ in range(1000):
                    head, mark, rest = data.partition(b"\r\n\r\n")
                    if mark:
                        self.assertTrue(head.startswith(b"HTTP/1.0 200 "), head)
                        size = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                        if len(rest) >= size:
                            pending[0] = rest[size:]
                            return rest[:size]
                    piece = kept.recv(65536)
                    self.assertTrue(piece, data)
                    data += piece
                self.fail("no whole answer")
            # Settled, then asked often on one connection: a thread that serves kept files often
            # comes to trust them with no status asked.
            time.sleep(max(0.0, os.stat(os.path.join(admin, names[-1])).st_ctime + 2.5 - time.time()))
            for _ in range(40):
                for name in names:
                    self.assertEqual(get(name), b"old " + name.encode())

            # Rewritten in place, same length, no truncation.
            descriptor = os.open(os.path.join(admin, "inplace.txt"), os.O_WRONLY)
            os.write(descriptor, b"new")
            os.close(descriptor)
            self.assertEqual(get("inplace.txt"), b"new inplace.txt")
            # The change behind more news of the folder than one read of them takes.
            for i in range(60):
                with open(os.path.join(admin, "%03d" % i + "x" * 200), "wb") as f:
                    f.write(b"x")
            descriptor = os.open(os.path.join(admin, "inplace.txt"), os.O_WRONLY)
            os.write(descriptor, b"NEW")
            os.close(descriptor)
            self.assertEqual(get("inplace.txt"), b"NEW inplace.txt")
            # Replaced by another file renamed over it.
            with open(os.path.join(self.app, "next.txt"), "wb") as f:
                f.write(b"new renamed.txt")
            os.rename(os.path.join(self.app, "next.txt"), os.path.join(admin, "renamed.txt"))
            self.assertEqual(get("renamed.txt"), b"new renamed.txt")
            # The application folder replaced, the file in it untouched since it was kept.
            shutil.copytree(self.app, self.app + ".new")
            self.addCleanup(shutil.rmtree, self.app + ".old", ignore_errors=True)
            with open(os.path.join(self.app + ".new", "WebAdmin", "folder.txt"), "wb") as f:
                f.write(b"new folder.txt")
            os.rename(self.app, self.app + ".old")
            os.rename(self.app + ".new", self.app)
            self.assertEqual(get("folder.txt"), b"new folder.txt")
            with open(os.path.join(admin, "folder.txt"), "ab") as f:
                f.write(b" again")
            self.assertEqual(get("folder.txt"), b"new folder.txt again")
        finally:
            kept.close()
            sites.stop()

    def test_kept_file_reaches_a_slow_reader_whole(self):
        app = self.app
        data = bytes(range(256)) * 240
        path = os.path.join(app, "WebAdmin", "kept.bin")
        with open(path, "wb") as f:
            f.write(data)
        sites = WebSites(args=["--PelumApplication", app], log_all=False).start()
        try:
            # Settled (a file changed in the last two seconds is read each time), so that the
            # first answer keeps it and the others are sent from the kept bytes.
            settled = os.stat(path).st_ctime + 2.5
            time.sleep(max(0.0, settled - time.time()))
            ask = b"GET /kept.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
            with socket.socket() as connection:
                # A small window that is full while the client sleeps: the writes go in parts.
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                connection.settimeout(30)
                connection.connect(("127.0.0.1", sites.admin))
                connection.sendall(ask + ask + ask.replace(b"GET", b"HEAD") + ask)
                time.sleep(0.5)
                received = b""
                started = time.monotonic()
                while time.monotonic() - started < 30:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    received += piece
            bodies = []
            for _ in range(4):
                head, _, received = received.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.0 200 "), head[:200])
                self.assertIn(b"\r\nContent-Length: %d\r\n" % len(data), head + b"\r\n")
                size = 0 if len(bodies) == 2 else len(data)
                bodies.append(received[:size])
                received = received[size:]
            self.assertEqual(bodies, [data, data, b"", data])
            self.assertEqual(received, b"")
        finally:
            sites.stop()


class WebPageCacheOff(unittest.TestCase):
    def test_no_web_cache_reads_each_time(self):
        sites = WebSites(args=["--NoWebCache"]).start()
        try:
            main = sites.server.path("Accounts", "WebUser")
            os.makedirs(main, exist_ok=True)
            user = WebClient(sites.user)
            first = user.get("/Files/logo.gif")
            self.assertEqual(first.status, 200, first.text[:300])
            for text in (b"one", b"two"):
                with open(os.path.join(main, "logo.gif"), "wb") as f:
                    f.write(text)
                self.assertEqual(user.get("/Files/logo.gif").body, text)
        finally:
            sites.stop()


@unittest.skipUnless(os.geteuid() == 0 and subprocess.run(["which", "unshare"], capture_output=True).returncode == 0,
                     "needs root for a private network namespace")
class AdminListenerBinding(unittest.TestCase):
    """The built-in ports, alone in a network namespace: WebAdmin on 127.0.0.1 only until the
    settings say otherwise, WebUser on every address."""

    INNER = r'''
import json, os, socket, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
from pelum_server import MailServer

def answers(address, port):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect((address, port))
        s.sendall(b"GET /logo.gif HTTP/1.0\r\n\r\n")
        return s.recv(12).decode()
    except OSError as e:
        return type(e).__name__
    finally:
        s.close()

server = MailServer(loud=("HTTP",))
result = {}
try:
    server.start()
    result["default"] = {a: answers(a, 8010) for a in ("127.0.0.1", "127.0.0.2")}
    result["user"] = answers("127.0.0.2", 8100)
    server.stop()
    server.write_settings("HTTP", {"AdminListener": {"Ports": [
        {"PortNumber": "8010"}, {"PortNumber": "9010", "InitialSecurity": "on"}]}})
    server.start()
    result["opened"] = answers("127.0.0.2", 8010)
finally:
    server.stop()
    server.cleanup()
print(json.dumps(result))
'''

    def test_webadmin_listens_on_loopback_until_opened(self):
        run = subprocess.run(["unshare", "--net", "python3", "-c", self.INNER], capture_output=True,
                             text=True, timeout=120, env=os.environ)
        self.assertEqual(run.returncode, 0, run.stderr)
        import json
        result = json.loads(run.stdout.strip().splitlines()[-1])
        self.assertEqual(result["default"]["127.0.0.1"], "HTTP/1.0 200")
        self.assertEqual(result["default"]["127.0.0.2"], "ConnectionRefusedError")
        self.assertTrue(result["user"].startswith("HTTP/1.0 "), result)
        self.assertEqual(result["opened"], "HTTP/1.0 200")


if __name__ == "__main__":
    unittest.main()
