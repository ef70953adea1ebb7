"""A hostile HTML message in headless Chromium: on the message page and at its HTML part's own
URL no script runs, and nothing reaches the remote listener on 127.0.0.2 until "Show remote
images" is clicked; a text part's URL renders in an opaque origin. Big5 and ISO-2022-JP bytes
around "<" change nothing of that. A framed HTML part shows its inline images, its remote ones
once asked, and opens its links in tabs of their own; a part opened in a tab shows no more
after a logout; a message or mailbox gone since its link was shown says so and leads back; a
link sends on the reader who was shown it, and nobody it is passed on to. Screenshots go to the build tree's screenshots/ folder."""

import base64
import http.server
import imaplib
import json
import os
import threading
import time
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
# A 4x4 red PNG.
PNG_4x4 = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGP4z8AARwzEcQCukw/x0F8jngAAAABJRU5ErkJggg==")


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
            # Placed, pulled up or moved over the page's own bar, buttons and header box.
            '<div style="position:absolute;top:0;left:0;width:3000px;height:3000px;background:blue">cover</div>'
            '<div style="margin-top:-900px;height:900px;background:green">up</div>'
            '<div style="transform:translateY(-900px);height:900px;background:red">moved</div>'
            # Fixed to the window by a value the style check cannot read.
            '<div style="--p:fixed;position:var(--p);top:0;left:0;width:100%%;height:100%%;background:navy">var</div>'
            '<div title="fixed" style="position:attr(title type(<custom-ident>));top:0;left:0;width:100%%;'
            'height:100%%;background:olive">attr</div>'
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
        cls.remote = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Remote)
        threading.Thread(target=cls.remote.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.remote.shutdown)
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.imap_port = cls.sites.ports["IMAP"]
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def ann_box(self):
        """Ann's mailboxes over IMAP, logged out when the test ends."""
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        return box

    def appended(self, letter):
        """The UID the letter gets, appended to Ann's INBOX."""
        box = self.ann_box()
        self.assertEqual(box.append("INBOX", "", None, letter)[0], "OK")
        box.select("INBOX")
        return int(box.uid("SEARCH", None, "ALL")[1][0].split()[-1])

    def test_hostile_message(self):
        uid = self.appended(hostile(self.remote.server_address[1]))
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
        # Nothing of it lies over the page's controls or the header box's labels.
        for control in ("input[name=Logout]", "input[name=TakeAddress]", "a[href$='/Mailboxes.html']"):
            hit = tab.evaluate("(e => { const r = e.getBoundingClientRect();"
                               " return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) == e; })"
                               "(document.querySelector(%s))" % json.dumps(control))
            self.assertTrue(hit, control)
        self.assertTrue(tab.evaluate("(l => l.length > 0 && l.every(b => { const r = b.getBoundingClientRect();"
                                     " return document.elementFromPoint(r.x + 2, r.y + r.height / 2) == b; }))"
                                     "([...document.querySelectorAll('b')].filter(b => b.textContent == 'Subject:'))"))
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

        # The HTML part at its own URL (the frame of "in frame" mode): sanitised, and no script runs.
        for part in ("1-B.html", "2-B/text.txt", "3-B/text.txt", "4-B.html"):
            with self.subTest(part=part):
                url = "%s/Session/%s/Message/INBOX/%d-%s" % (self.base, session, uid, part)
                self.assertEqual(tab.open(url), 200)
                time.sleep(0.3)
                self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
                # Text is opaque; the sanitised HTML keeps the page's origin, as it has inline.
                self.assertEqual(tab.evaluate("window.origin"), "null" if part.endswith(".txt") else self.base)
                self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertEqual(Remote.hits, ["/img.gif"])

    def test_parts_are_not_kept_after_logout(self):
        # A shared browser: the letter opened in a tab of its own, that tab gone on to another
        # page, the session logged out; Back in that tab must ask the server again.
        letter = (b"From: x@example.test\r\nSubject: kept\r\n\r\nprivate-letter-text\r\n")
        uid = self.appended(letter)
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

    def test_a_message_or_mailbox_gone_leads_back(self):
        # A second client removes the next message while the page shows its link; a mailbox
        # is removed while a link to it is kept. Each page says so and leads back.
        box = self.ann_box()
        for subject in ("stays", "goes"):
            self.assertEqual(box.append("INBOX", "", None, b"Subject: %s\r\n\r\nx\r\n" % subject.encode())[0], "OK")
        box.select("INBOX")
        stays, goes = [int(n) for n in box.uid("SEARCH", None, "ALL")[1][0].split()[-2:]]
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "ann", "ann-pw")
        session = tab.evaluate("location.pathname.split('/')[2]")
        self.assertEqual(tab.open("%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, stays)), 200)
        box.uid("STORE", str(goes), "+FLAGS", "(\\Deleted)")
        box.expunge()
        tab.evaluate("document.querySelector('a[href$=\"/Message/INBOX/%d.html\"]').click(); 1" % goes)
        tab.wait_for("location.pathname.endsWith('/%d.html') && document.readyState == 'complete'" % goes)
        tab.screenshot(os.path.join(SHOTS, "webuser-message-gone.png"))
        self.assertIn("Message %d is not in this mailbox" % goes, tab.evaluate("document.body.innerText"))
        tab.evaluate("document.querySelector('h1 ~ p a[href$=\"/Mailbox/INBOX.html\"]').click(); 1")
        tab.wait_for("document.title == 'INBOX' && document.readyState == 'complete'")

        # Links kept from before another client removed Old/Sub.
        box.create("Old/Sub")
        box.delete("Old/Sub")
        for url in ("%s/Session/%s/Mailbox/Old/Sub.html" % (self.base, session),
                    "%s/Session/%s/Message/Old%%2FSub/1.html" % (self.base, session)):
            with self.subTest(url=url):
                self.assertEqual(tab.open(url), 200)
                self.assertIn("cannot be opened", tab.evaluate("document.body.innerText"))
                tab.evaluate("document.querySelector('h1 ~ p a[href$=\"/Mailboxes.html\"]').click(); 1")
                tab.wait_for("document.title == 'Mailboxes' && document.readyState == 'complete'")

    def test_a_link_sends_on_its_reader_only(self):
        # A link in a message goes by the redirect page, signed for the reader's session: a
        # click there gets to the target; the same URL given to someone else leads nowhere.
        landed = []

        class Landing(Remote):
            def do_GET(self):
                if self.path != "/favicon.ico":
                    landed.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.end_headers()
                self.wfile.write(b"<title>landed</title>landed")

        landing = http.server.ThreadingHTTPServer(("127.0.0.4", 0), Landing)
        threading.Thread(target=landing.serve_forever, daemon=True).start()
        self.addCleanup(landing.server_close)
        self.addCleanup(landing.shutdown)
        target = "http://127.0.0.4:%d/read?x=1" % landing.server_address[1]
        uid = self.appended(("From: x@example.test\r\nSubject: link\r\n\r\nSee %s now\r\n" % target).encode())
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "ann", "ann-pw")
        session = tab.evaluate("location.pathname.split('/')[2]")
        self.assertEqual(tab.open("%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, uid)), 200)
        href = tab.evaluate("document.querySelector('a[href^=\"/Redirect/\"]').href")
        self.assertTrue(href.startswith(self.base + "/Redirect/"), href)
        # In this tab, not a new one: a script's click opens none.
        tab.evaluate("(a => { a.removeAttribute('target'); a.click(); })"
                     "(document.querySelector('a[href^=\"/Redirect/\"]')); 1")
        tab.wait_for("location.href == %r && document.readyState == 'complete'" % target)
        self.assertEqual(landed, ["/read?x=1"])

        stranger = self.browser.page(isolated=True)
        self.addCleanup(stranger.close)
        self.assertEqual(stranger.open(href), 200)
        time.sleep(0.5)
        stranger.screenshot(os.path.join(SHOTS, "webuser-redirect-passed-on.png"))
        self.assertIn("does not come from a page of this site", stranger.evaluate("document.body.innerText"))
        self.assertEqual(stranger.evaluate("location.href"), href)
        self.assertEqual(landed, ["/read?x=1"])

    def test_framed_html_shows_its_images_and_opens_its_links(self):
        # An HTML part over 100 KB goes into a frame whatever HTMLEmbed says.
        picture = base64.b64encode(PNG_4x4).decode()
        hits = []

        class Tracker(Remote):
            def do_GET(self):
                hits.append(self.path)
                Remote.do_GET(self)
                Remote.hits.remove(self.path)

        tracker = http.server.ThreadingHTTPServer(("127.0.0.3", 0), Tracker)
        threading.Thread(target=tracker.serve_forever, daemon=True).start()
        self.addCleanup(tracker.server_close)
        self.addCleanup(tracker.shutdown)
        html = ('<p>newsletter <img src="cid:pic@here" width=40 height=40> '
                '<img src="http://127.0.0.3:%d/framed.gif" width=10 height=10> '
                '<a href="http://127.0.0.2:9/read">read on</a></p><!-- %s -->'
                % (tracker.server_address[1], ("x" * 70 + "\r\n") * 1700))
        letter = ("From: x@example.test\r\nSubject: framed\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/related; boundary=B\r\n\r\n--B\r\n"
                  "Content-Type: text/html; charset=us-ascii\r\n\r\n%s\r\n--B\r\n"
                  "Content-Type: image/png\r\nContent-ID: <pic@here>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                  "%s\r\n--B--\r\n" % (html, picture)).encode()
        uid = self.appended(letter)
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "ann", "ann-pw")
        session = tab.evaluate("location.pathname.split('/')[2]")
        # A frame of another origin runs as a target of its own.
        tab.send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": False, "flatten": True})
        self.assertEqual(tab.open("%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, uid)), 200)
        self.assertEqual(tab.evaluate("document.querySelectorAll('iframe').length"), 1)

        def in_frame(expression):
            frames = tab.send("Page.getFrameTree")["frameTree"].get("childFrames", [])
            if frames:
                context = tab.send("Page.createIsolatedWorld", {"frameId": frames[0]["frame"]["id"]})
                return tab.send("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                     "contextId": context["executionContextId"]})["result"].get("value")
            attached = self.browser.wait_event(
                "Target.attachedToTarget", tab.session, lambda p: p["targetInfo"]["type"] == "iframe")
            self.browser.events.append(attached)
            return self.browser.send("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                                     session=attached["params"]["sessionId"])["result"].get("value")

        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not in_frame(
                "(i => !!i && i.complete)(document.querySelector('img'))"):
            time.sleep(0.1)
        tab.screenshot(os.path.join(SHOTS, "webuser-message-framed.png"))
        self.assertEqual(in_frame("document.querySelector('img').naturalWidth"), 4)
        self.assertEqual(in_frame("document.scripts.length"), 0)

        # Its link opens a tab of its own, by the server's redirect page.
        before = {t["targetId"] for t in self.browser.send("Target.getTargets")["targetInfos"]}
        # A click of the mouse: a script's click opens no tab.
        x, y = json.loads(tab.evaluate("JSON.stringify((r => [r.left, r.top])("
                                       "document.querySelector('iframe').getBoundingClientRect()))"))
        dx, dy = json.loads(in_frame("JSON.stringify((r => [r.left + 3, r.top + 3])("
                                     "document.querySelector('a').getBoundingClientRect()))"))
        for kind in ("mousePressed", "mouseReleased"):
            tab.send("Input.dispatchMouseEvent", {"type": kind, "x": x + dx, "y": y + dy, "button": "left",
                                                  "clickCount": 1})
        opened = []
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and [t["url"] for t in opened] != ["http://127.0.0.2:9/read"]:
            time.sleep(0.1)
            opened = [t for t in self.browser.send("Target.getTargets")["targetInfos"]
                      if t["targetId"] not in before and t["type"] == "page"]
        for target in opened:
            self.browser.send("Target.closeTarget", {"targetId": target["targetId"]})
        self.assertEqual([t["url"] for t in opened], ["http://127.0.0.2:9/read"], tab.errors())

        # Its remote images wait for the reader's word, as they do inline.
        self.assertEqual(hits, [])
        tab.evaluate("document.querySelector('input[name=RemoteImages]').click(); 1")
        tab.wait_for("location.search.includes('RemoteImages') && document.readyState == 'complete'")
        deadline = time.monotonic() + 10
        while not hits and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(hits, ["/framed.gif"])

    def test_long_part_names_wrap_within_the_page(self):
        # Unbroken names of 600 characters, an attachment's and an image's, wrap inside the
        # page's width instead of widening it.
        attachment = "report-" + "x" * 593
        picture = "photo-" + "y" * 590 + ".png"
        message = ("From: x@example.test\r\nSubject: long names\r\nMIME-Version: 1.0\r\n"
                   "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                   "Content-Type: text/plain\r\n\r\nsee below\r\n--B\r\n"
                   "Content-Type: application/octet-stream\r\n"
                   "Content-Disposition: attachment;\r\n filename=\"%s\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--B\r\n"
                   "Content-Type: image/png;\r\n name=\"%s\"\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n"
                   "--B--\r\n") % (attachment, picture, base64.b64encode(PNG_4x4).decode())
        uid = self.appended(message.encode())
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "ann", "ann-pw")
        session = tab.evaluate("location.pathname.split('/')[2]")
        self.assertEqual(tab.open("%s/Session/%s/Message/INBOX/%d.html" % (self.base, session, uid)), 200)
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('see below')")
        text = tab.evaluate("document.body.innerText").replace("\n", "")
        self.assertIn(attachment, text)
        self.assertIn(picture, text)
        tab.screenshot(os.path.join(SHOTS, "webuser-message-long-names.png"))
        self.assertLessEqual(tab.evaluate("document.documentElement.scrollWidth"),
                             tab.evaluate("document.documentElement.clientWidth"))


if __name__ == "__main__":
    unittest.main()
