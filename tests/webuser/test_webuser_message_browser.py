"""A hostile HTML message in headless Chromium: on the message page and at its HTML part's own
URL no script runs, and nothing reaches the remote listener on 127.0.0.2 until "Show remote
images" is clicked; the part URL renders in an opaque origin, never the WebUser one.
Big5 and ISO-2022-JP bytes around "<" change nothing of that. Screenshots go to the build
tree's screenshots/ folder."""

import http.server
import imaplib
import os
import threading
import time
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks
from pelum_web import WebSites


class Remote(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Remote.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "image/gif")
        self.end_headers()
        self.wfile.write(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;")

    def log_message(self, *args):
        pass


def hostile(remote):
    base = "http://127.0.0.2:%d" % remote
    html = ('<html><head><script>window.pwned=1</script><style>body{background:url(%s/css)}</style></head>'
            '<body onload="window.pwned=2"><p id=t>hostile</p>'
            '<img src="x" onerror="window.pwned=3"><img src="%s/img.gif" width=10 height=10>'
            '<a id=j href="javascript:window.pwned=4">j</a><a href="data:text/html,<script>parent.pwned=5</script>">d</a>'
            '<iframe src="data:text/html,<script>parent.pwned=6</script>"></iframe>'
            '<svg><script>window.pwned=7</script></svg><form action="%s/f"><input name=q></form>'
            '<div style="background-image:url(%s/div)">css</div>'
            '<object data="%s/obj"></object>'
            # A cell of no table of the message's would end the page's cell that frames it.
            '<td>cell</td><b>framed</b></body></html>') % (base, base, base, base, base)
    # Big5 bytes around "<" in a plain part: a lead byte must not swallow the markup's escape.
    return (b"From: x@example.test\r\nSubject: hostile\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
            b"Content-Type: text/html; charset=us-ascii\r\n\r\n" + html.encode() + b"\r\n--B\r\n"
            b"Content-Type: text/plain; charset=big5\r\n\r\n"
            b"\xa4<script>window.pwned=8</script>\xa4>\r\n--B\r\n"
            # ISO-2022-JP: a two-byte run left open, then closed around markup of its own.
            b"Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n"
            b"\x1b$B$3$s\x1b(B<script>window.pwned=9</script>\x1b$B<script\r\n--B\r\n"
            b"Content-Type: text/html; charset=iso-2022-jp\r\n\r\n"
            b"<p>\x1b$B$3\x1b(B<script>window.pwned=10</script>\x1b$B<img src=x onerror=window.pwned=11>"
            b"\x1b(B<img src=x onerror=window.pwned=12></p>\r\n--B--\r\n")


class MessageInChromium(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.remote = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Remote)
        threading.Thread(target=cls.remote.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.remote.shutdown)
        cls.browser = Browser()
        cls.browser.start()
        cls.addClassCleanup(cls.browser.stop)
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.imap_port = cls.sites.ports["IMAP"]
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def test_hostile_message(self):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        self.assertEqual(box.append("INBOX", "", None, hostile(self.remote.server_address[1]))[0], "OK")
        box.select("INBOX")
        uid = int(box.uid("SEARCH", None, "ALL")[1][0].split()[-1])
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.evaluate("document.getElementById('username').value='ann';"
                     "document.getElementById('password').value='ann-pw';document.forms[0].submit(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html')")
        session = tab.evaluate("location.pathname.split('/')[2]")
        page = "%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, uid)
        self.assertEqual(tab.open(page), 200)
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('hostile')")
        time.sleep(0.5)
        self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
        self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertEqual(tab.evaluate("document.querySelectorAll('iframe,object,embed,svg').length"), 0)
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('[onload],[onerror]')].length"), 0)
        self.assertEqual(Remote.hits, [])
        # The message's markup stays below its header, inside its frame.
        text = tab.evaluate("document.body.innerText")
        self.assertGreater(text.find("framed"), text.find("Subject:"), text)
        self.assertFalse(tab.evaluate("[...document.querySelectorAll('td')].some(td => td.textContent == 'cell')"))
        # The side cell's stock icons load.
        tab.wait_for("(l => l.length >= 2 && l.every(i => i.complete && i.naturalWidth == 16))("
                     "[...document.images].filter(i => /Text(Headers|Letter)\\.gif$/.test(i.src)))")
        tab.screenshot(os.path.join(SHOTS, "webuser-message.png"))

        tab.evaluate("document.querySelector('input[name=RemoteImages]').click(); 1")
        tab.wait_for("location.search.includes('RemoteImages') && document.readyState == 'complete'")
        deadline = time.monotonic() + 5
        while not Remote.hits and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(Remote.hits, ["/img.gif"])
        self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")

        # The HTML part at its own URL (the frame of "in frame" mode): sanitised and sandboxed.
        for part in ("1-B.html", "2-B/text.txt", "3-B/text.txt", "4-B.html"):
            with self.subTest(part=part):
                url = "%s/Session/%s/Message/INBOX/%d-%s" % (self.base, session, uid, part)
                self.assertEqual(tab.open(url), 200)
                time.sleep(0.3)
                self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
                self.assertEqual(tab.evaluate("window.origin"), "null")
                self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertEqual(Remote.hits, ["/img.gif"])

    def test_parts_are_not_kept_after_logout(self):
        # A shared browser: the letter opened in a tab of its own, that tab gone on to another
        # page, the session logged out; Back in that tab must ask the server again.
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        letter = (b"From: x@example.test\r\nSubject: kept\r\n\r\nprivate-letter-text\r\n")
        self.assertEqual(box.append("INBOX", "", None, letter)[0], "OK")
        box.select("INBOX")
        uid = int(box.uid("SEARCH", None, "ALL")[1][0].split()[-1])
        tab, other = self.browser.page(), self.browser.page()
        self.addCleanup(tab.close)
        self.addCleanup(other.close)
        tab.webuser_login(self.base, "ann", "ann-pw")
        session = tab.evaluate("location.pathname.split('/')[2]")
        self.assertEqual(tab.open("%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, uid)), 200)
        href = tab.evaluate("document.querySelector('a[href$=\"-P.txt\"]').href")
        self.assertEqual(other.open(href), 200)
        self.assertIn("private-letter-text", other.evaluate("document.body.innerText"))
        self.assertEqual(other.open(self.base + "/"), 200)
        self.assertEqual(tab.open("%s/Session/%s/Bye.html" % (self.base, session)), 200)
        tab.evaluate("document.querySelector('form[action$=\"/Bye.html\"]').submit(); 1")
        tab.wait_for("document.body && document.body.innerText.includes('has logged out')")
        other.evaluate("history.back(); 1")
        other.wait_for("location.href == %r && document.readyState == 'complete'" % href)
        other.screenshot(os.path.join(SHOTS, "webuser-part-after-logout.png"))
        self.assertNotIn("private-letter-text", other.evaluate("document.body ? document.body.innerText : ''"))


if __name__ == "__main__":
    unittest.main()
