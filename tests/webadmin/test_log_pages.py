"""The system log's monitor pages in the real server: the file list with its filter and the
current file marked, one file filtered by level, text and time, the current file followed while
a Till time lies ahead (read as the response streams in, beside another request over the
WebAdmin channel limit), old files removed, the three log settings, and names that would leave
the log folder refused without removing anything."""

import http.client
import os
import re
import shutil
import threading
import time
import unittest

from admin_pages import fetched, form_fields, read_follow, result, with_fields
from pelum_browser import SHOTS, Browser
from pelum_hostile import HOSTILE, SCRIPT_FLAG
from pelum_plist import read_plist
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, basic, form_token, raw_request

OLD_LINES = [
    "08:00:00.00 2 SMTP(10.0.0.1) early morning delivery",
    "***",
    "09:30:15.50 5 IMAP-00001([127.0.0.1]) detail about alpha",
    "10:00:00.00 1 SYSTEM alpha failure",
    "*END*",
    "11:45:00.00 3 POP(10.0.0.2) beta problem",
    "12:00:00.00 2 SYSTEM noon alpha",
]


class LogPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.logs = cls.sites.server.path("SystemLogs")
        for name in ("2001-01-01", "2001-01-02", "2001-02-03_04-00"):
            with open(os.path.join(cls.logs, name + ".log"), "w") as f:
                f.write("\n".join(OLD_LINES) + "\n")
        with open(os.path.join(cls.logs, "notes.txt"), "w") as f:
            f.write("not a log\n")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def current(self):
        return sorted(n[:-4] for n in os.listdir(self.logs) if n.endswith(".log") and not n.startswith("2001"))[-1]

    def lines(self, name, query=""):
        page = self.admin.get("/Monitors/Log/%s.html%s" % (name, query))
        self.assertEqual(page.status, 200)
        text = page.text.split("<PRE>\n", 1)[1].rsplit("</PRE>", 1)[0]
        return [line for line in text.replace("\r\n", "\n").split("\n") if line]

    def test_list_and_filter(self):
        page = self.admin.get("/Monitors/LogList.html")
        names = re.findall(r'HREF="Log/([^"]+)\.html"', page.text)
        # Newest first; the current file has a star, no box; other files are not listed.
        self.assertEqual(names, [self.current(), "2001-02-03_04-00", "2001-01-02", "2001-01-01"])
        self.assertIn("<B>*</B></TH><TD><A HREF=\"Log/%s.html\"" % self.current(), page.text)
        self.assertNotIn('VALUE="%s"' % self.current(), page.text)
        self.assertNotIn("notes", page.text)
        filtered = self.admin.get("/Monitors/LogList.html?Filter=2001-01-0")
        self.assertEqual(re.findall(r'HREF="Log/([^"]+)\.html"', filtered.text), ["2001-01-02", "2001-01-01"])
        self.assertIn("<P>2 files.", filtered.text)

    def test_list_of_many_files(self):
        # Every row whole and in place, names that hold the page's own markers among them.
        names = ["2002-%02d-%02d_%02d-00" % (1 + i // 280, 1 + i // 10 % 28, i % 10) for i in range(300)]
        names += ["2002-x^Uy", "2002-^C", "2002-z^"]
        for i, name in enumerate(names):
            with open(os.path.join(self.logs, name + ".log"), "w") as f:
                f.write("x" * (i % 7 * 1024))
        try:
            page = self.admin.get("/Monitors/LogList.html?Filter=2002-")
        finally:
            for name in names:
                os.unlink(os.path.join(self.logs, name + ".log"))
        row = ('<TR><TH><INPUT TYPE="checkbox" NAME="DLog" VALUE="%s"></TH><TD><A HREF="Log/%s.html">%s</A></TD>'
               '<TD ALIGN=RIGHT>%s</TD></TR>\r\n')
        shown = lambda name: name.replace("^", "&#94;")
        expected = "".join(row % (shown(name), name.replace("^", "%5E"), shown(name), "%dK" % (i % 7) if i % 7 else "0")
                           for i, name in sorted(enumerate(names), key=lambda pair: pair[1], reverse=True))
        self.assertIn("<TR><TH>Remove</TH><TH>File</TH><TH>Size</TH></TR>\n" + expected + "</TABLE>\n", page.text)
        self.assertIn("<P>%d files." % len(names), page.text)

    def test_file_filtered_by_level_text_and_time(self):
        cases = [
            ("", OLD_LINES),
            ("?LogLevel=2", [l for l in OLD_LINES if len(l) < 14 or int(l[12]) <= 2]),
            # The text matches source, name and message, never the stamp or the level.
            ("?Filter=ALPHA", ["***", OLD_LINES[2], OLD_LINES[3], "*END*", OLD_LINES[6]]),
            ("?Filter=10.0.0", [OLD_LINES[0], "***", "*END*", OLD_LINES[5]]),
            ("?Filter=09%3A30", ["***", "*END*"]),
            ("?From=9&Till=11:45", ["***", OLD_LINES[2], OLD_LINES[3], "*END*", OLD_LINES[5]]),
            # Till before From is raised to From.
            ("?From=10&Till=9", ["***", OLD_LINES[3], "*END*"]),
            ("?From=&Till=*&LogLevel=1", ["***", OLD_LINES[3], "*END*"]),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(self.lines("2001-01-01", query), expected)
        page = self.admin.get("/Monitors/Log/2001-01-01.html?From=10&Till=9")
        fields = form_fields(page.text)
        self.assertIn(("From", "10:00:00"), fields)
        self.assertIn(("Till", "10:00:00"), fields)
        # A HEAD gets the head only.
        connection = http.client.HTTPConnection("127.0.0.1", self.sites.admin, timeout=10)
        connection.request("HEAD", "/Monitors/Log/2001-01-01.html",
                           headers={"Authorization": basic("postmaster", self.sites.password)})
        answer = connection.getresponse()
        self.assertEqual((answer.status, answer.read()), (200, b""))
        connection.close()

    def test_holes_and_overlong_runs_do_not_end_the_view(self):
        # A file cut short behind the writer reads as NULs up to where the writer goes on; a
        # run longer than a page's piece has no line feed in it.
        path = os.path.join(self.logs, "2001-03-03.log")
        with open(path, "wb") as f:
            f.write(b"08:00:00.00 2 SYSTEM before the hole\n" + b"\0" * 40000 +
                    b"09:00:00.00 2 SYSTEM after the hole\n" + b"x" * 40000 +
                    b"\n10:00:00.00 2 SYSTEM after the run\n")
        try:
            shown = self.lines("2001-03-03", "?Filter=the")
        finally:
            os.unlink(path)
        self.assertEqual(shown, ["08:00:00.00 2 SYSTEM before the hole", "09:00:00.00 2 SYSTEM after the hole",
                                 "10:00:00.00 2 SYSTEM after the run"])

    def test_peer_text_shows_as_text_in_the_browser(self):
        # A client's header lines reach the log (traced at level 5) as it sent them; the file
        # page shows them as text.
        marker = "peer-text-%d" % os.getpid()
        for text in HOSTILE:
            raw_request(self.sites.user, ("GET /%s.html HTTP/1.0\r\nUser-Agent: %s %s\r\n\r\n"
                                          % (marker, marker, text)).encode("latin-1"))
        logged = lambda: all("%s %s" % (marker, text) in self.sites.server.log_text() for text in HOSTILE)
        self.assertTrue(wait_until(logged, 20))
        with Browser() as browser:
            tab = browser.page(authorization=("postmaster", self.sites.password))
            url = "http://127.0.0.1:%d/Monitors/Log/%s.html?Filter=%s" % (self.sites.admin, self.current(), marker)
            self.assertEqual(tab.open(url), 200)
            self.assertIsNone(tab.evaluate("window.%s" % SCRIPT_FLAG))
            self.assertEqual(tab.evaluate("document.querySelectorAll('pre *').length"), 0)
            shown = tab.evaluate("document.body.innerText")
            for text in HOSTILE:
                self.assertIn("User-Agent: %s %s" % (marker, text), shown)
            tab.screenshot(os.path.join(SHOTS, "webadmin-log-peer-text.png"))

    def set_admin_channels(self, count):
        """The WebAdmin channel limit through the Access page; tried again while the one
        channel a limit of 1 leaves is still taken by a connection that is ending."""
        def done():
            try:
                page = self.admin.get("/Settings/Access.html")
                answer = self.admin.post("/Settings/Access.html",
                                         with_fields(form_fields(page.text), Update="1", HTTPAdminChannels=str(count)),
                                         token=form_token(page.text))
                return result(answer.text) == "Updated"
            except OSError:
                return False
        self.assertTrue(wait_until(done, 30, 0.2))

    def start_follow(self):
        """The follow's connection, its response and the body up to the <PRE>, or None when the
        one channel was still held by the connection before it (the server then answers the new
        one busy, 503, and closes it)."""
        now = time.localtime()
        till = "%02d:%02d:%02d" % time.localtime(time.time() + 12)[3:6]
        if till < "%02d:%02d:%02d" % now[3:6]:
            self.skipTest("too close to midnight")
        connection = http.client.HTTPConnection("127.0.0.1", self.sites.admin, timeout=90)
        try:
            connection.request("GET", "/Monitors/Log/%s.html?Filter=followed-marker&Till=%s" % (self.current(), till),
                               headers={"Authorization": basic("postmaster", self.sites.password)})
            answer = connection.getresponse()
            if answer.status == 503:
                connection.close()
                return None
            body = b""
            while answer.status == 200 and b"<PRE>" not in body:
                piece = answer.read1(65536)
                if not piece:
                    raise ConnectionError("the follow ended before its <PRE>: %r" % body)
                body += piece
            return connection, answer, body
        except OSError:
            connection.close()
            return None

    def test_current_file_followed_until_till(self):
        # One WebAdmin channel: the follow must not hold it.
        self.set_admin_channels(1)
        try:
            opened = wait_until(self.start_follow, 30, 0.2)
            self.assertIsNotNone(opened, "the follow was never answered")
            connection, answer, body = opened
            self.assertEqual(answer.status, 200)
            started = time.monotonic()
            marker = b"followed-marker-%d" % os.getpid()

            # Logged after the request, by a second request that gets through while the follow runs.
            body = read_follow(answer, body, self.sites.admin, marker.decode())
            elapsed = time.monotonic() - started
            connection.close()
            self.assertIn(marker, body.split(b"<PRE>", 1)[1])
            self.assertTrue(body.endswith(b"</PRE>\r\n</BODY>\r\n</HTML>\r\n"), body[-100:])
            self.assertLess(elapsed, 60)
            self.assertGreater(elapsed, 3)
        finally:
            self.set_admin_channels(25)

    def test_removal_and_names_outside_the_folder(self):
        with open(os.path.join(self.logs, "2001-05-05.log"), "w") as f:
            f.write("x\n")
        with open(self.sites.server.path("keep.log"), "w") as f:
            f.write("outside\n")
        page = self.admin.get("/Monitors/LogList.html")
        token = form_token(page.text)
        for names in (["2001-05-05", "../keep"], ["2001-05-05", ".hidden"], ["a/b"], ["..\\keep"]):
            with self.subTest(names=names):
                answer = self.admin.post("/Monitors/LogList.html",
                                         [("Remove", "1")] + [("DLog", n) for n in names], token=token)
                self.assertEqual(answer.status, 404)
                self.assertTrue(os.path.exists(os.path.join(self.logs, "2001-05-05.log")))
                self.assertTrue(os.path.exists(self.sites.server.path("keep.log")))
        for path in ("/Monitors/Log/..%2Fkeep.html", "/Monitors/Log/a/b.html", "/Monitors/Log/.hidden.html",
                     "/Monitors/Log/..%5Ckeep.html", "/Monitors/Log.html"):
            with self.subTest(path=path):
                self.assertEqual(self.admin.get(path).status, 404)
        current = self.current()
        answer = self.admin.post("/Monitors/LogList.html",
                                 [("Remove", "1"), ("DLog", "2001-05-05"), ("DLog", current)], token=token)
        self.assertEqual(answer.status, 200)
        self.assertFalse(os.path.exists(os.path.join(self.logs, "2001-05-05.log")))
        self.assertTrue(os.path.exists(os.path.join(self.logs, current + ".log")))
        self.assertNotIn("2001-05-05", answer.text)

    def test_log_settings(self):
        path = "/Monitors/LogList.html"
        settings = lambda: read_plist(self.sites.server.path("Settings", "Log.settings"))
        for changes, expected, stored in (
                ({"SwapInterval": "3600", "DeleteInterval": "86400", "SizeLimit": "10M"}, "Updated",
                 {"SwapInterval": "1h", "DeleteInterval": "1d", "SizeLimit": "10M"}),
                ({"SwapInterval": "60"}, "Illegal Parameter Value", None),
                ({"SizeLimit": "-2"}, "Illegal Parameter Value", None),
                # A typed size is read whole: a typo is refused, not taken as no limit or bytes.
                ({"SizeLimit": "unlimted"}, "Illegal Parameter Value", None),
                ({"SizeLimit": "10 MB"}, "Illegal Parameter Value", None),
                ({"SizeLimit": "Unlimited"}, "Updated",
                 {"SwapInterval": "1h", "DeleteInterval": "1d", "SizeLimit": "unlimited"}),
                ({"SwapInterval": "86400", "DeleteInterval": "60"}, "Illegal Parameter Value", None)):
            with self.subTest(changes=changes):
                before = settings()
                page = self.admin.get(path)
                answer = self.admin.post(path, with_fields(form_fields(page.text), Update="1", Remove=None, **changes),
                                         token=form_token(page.text))
                self.assertEqual(result(answer.text), expected)
                self.assertEqual(settings(), stored or before)
        # A file that cannot be written (its name held by a folder, as a full disk fails the
        # write) is the page's result.
        file = self.sites.server.path("Settings", "Log.settings")
        os.rename(file, file + ".kept")
        os.makedirs(os.path.join(file, "inside"))
        try:
            page = self.admin.get(path)
            answer = self.admin.post(path, with_fields(form_fields(page.text), Update="1", Remove=None),
                                     token=form_token(page.text))
            self.assertEqual(result(answer.text), "directory cannot be opened for i/o")
        finally:
            shutil.rmtree(file)
            os.rename(file + ".kept", file)


class FollowAcrossSwaps(unittest.TestCase):
    """The current file followed while it is cut short or taken away under the page."""

    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.logs = cls.sites.server.path("SystemLogs")

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def current(self):
        # After a swap the server makes the file at the name again with its next lines.
        names = []
        deadline = time.monotonic() + 60
        while not names and time.monotonic() < deadline:
            names = [n for n in os.listdir(self.logs) if n.endswith(".log")]
            if not names:
                fetched(self.sites.user, "again")
                time.sleep(0.2)
        self.assertTrue(names, "no log file at the name")
        return os.path.join(self.logs, max(names))

    def test_follow_goes_on_in_the_file_at_the_name(self):
        tag = "swap-follow-%d" % os.getpid()
        for case, swap in (("truncated", lambda path: os.truncate(path, 0)),
                           ("deleted", os.unlink),
                           ("renamed", lambda path: os.rename(path, path + ".old"))):
            with self.subTest(case=case):
                path = self.current()
                # Far more read than the file at the name holds again while the page follows.
                deadline = time.monotonic() + 60
                while os.path.getsize(path) < 60000 and time.monotonic() < deadline:
                    fetched(self.sites.user, "padding")
                till = time.localtime(time.time() + 20)
                if till[3:6] < time.localtime()[3:6]:
                    self.skipTest("too close to midnight")
                connection = http.client.HTTPConnection("127.0.0.1", self.sites.admin, timeout=60)
                connection.request("GET", "/Monitors/Log/%s?Filter=%s&Till=%02d:%02d:%02d"
                                   % (os.path.basename(path)[:-4] + ".html", tag, *till[3:6]),
                                   headers={"Authorization": basic("postmaster", self.sites.password)})
                answer = connection.getresponse()
                self.assertEqual(answer.status, 200)
                stop = threading.Event()

                def log(marker):
                    # Logged again each second: the first lines after a swap may still go to
                    # the file taken away.
                    while not stop.is_set():
                        fetched(self.sites.user, marker)
                        stop.wait(1)
                before, after = ("%s-%s-%s" % (tag, case, when) for when in ("before", "after"))
                thread = threading.Thread(target=log, args=(before,))
                thread.start()
                body = b""
                try:
                    for marker in (before, after):
                        while marker.encode() not in body:
                            piece = answer.read1(65536)
                            if not piece:
                                break
                            body += piece
                        stop.set()
                        thread.join()
                        if marker == before:
                            self.assertIn(before.encode(), body)
                            swap(path)
                            stop.clear()
                            thread = threading.Thread(target=log, args=(after,))
                            thread.start()
                finally:
                    stop.set()
                    thread.join()
                    connection.close()
                self.assertIn(after.encode(), body.split(before.encode(), 1)[1])
                if os.path.exists(path + ".old"):
                    os.unlink(path + ".old")


if __name__ == "__main__":
    unittest.main()
