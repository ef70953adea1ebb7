"""The WebUser Mailboxes and mailbox pages in headless Chromium: a mailbox made by the page's
form, the mailbox page of messages with hostile subjects and senders (no script runs, nothing
injected), a sort header followed, a message selected and flagged by the page's own form, and
what the browser's IMAP neighbour sees; a search or filter typed on a later page lists from
its first match; reloading after a forward, redirect or copy repeats nothing. Screenshots go
to the build tree's screenshots/ folder."""

import base64
import email.utils
import hashlib
import imaplib
import os
import time
import unittest

from admin_pages import HOSTILE
from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
class MailPagesInChromium(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT cy {Password = cy-pw;}",
                      "CREATEACCOUNT dee {Password = dee-pw;}", "CREATEACCOUNT eve {Password = eve-pw;}",
                      "CREATEACCOUNT fay {Password = fay-pw;}")
        cls.imap_port = cls.sites.ports["IMAP"]
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def test_mailboxes_and_mailbox_page(self):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        for n, value in enumerate(HOSTILE + ["plain subject"]):
            message = ("From: \"%s\" <h%d@example.test>\r\nSubject: %s\r\nDate: %s\r\n\r\nbody\r\n" % (
                value.replace('"', "'"), n, value, email.utils.format_datetime(email.utils.localtime()))).encode()
            self.assertEqual(box.append("INBOX", "", None, message)[0], "OK")
        tab = self.browser.page()
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.evaluate("document.getElementById('username').value='ann';"
                     "document.getElementById('password').value='ann-pw';document.forms[0].submit(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('a[href$=\"/Mailboxes.html\"]').click(); 1")
        tab.wait_for("document.title == 'Mailboxes' && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('input[name=NewName]').value='Projects';"
                     "document.querySelector('input[name=Create]').click(); 1")
        tab.wait_for("document.body.innerText.includes('Created') && document.readyState == 'complete'")
        self.assertIn("Projects", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "webuser-mailboxes.png"))
        self.assertIn(b' Projects', b" ".join(box.list()[1]))

        tab.evaluate("document.querySelector('a[href=\"Mailbox/INBOX.html\"]').click(); 1")
        tab.wait_for("document.title == 'INBOX' && document.readyState == 'complete'")
        text = tab.evaluate("document.body.innerText")
        self.assertIn("Messages 1 to %d of %d" % (len(HOSTILE) + 1, len(HOSTILE) + 1), text)
        self.assertIn(HOSTILE[0][:30], text)
        self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
        self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        # Only the state icons are images.
        self.assertEqual(tab.evaluate("[...document.images].every(i => /Letter\\.gif$/.test(i.src))"), True)
        # A sort header, then a message flagged by the page's form.
        tab.evaluate("document.querySelectorAll('th a')[2].click(); 1")
        tab.wait_for("location.search.includes('Sort=2') && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('input[name=MSG]').checked = true;"
                     "document.querySelector('input[name=flag]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.querySelector('img[src$=\"/FlaggedLetter.gif\"]') != null")
        tab.screenshot(os.path.join(SHOTS, "webuser-mailbox.png"))
        box.select("INBOX")
        self.assertEqual(len(box.search(None, "FLAGGED")[1][0].split()), 1)
        self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
        tab.close()

    def test_a_large_attachment_arrives_whole_from_its_link(self):
        self.sites.cli("CREATEACCOUNT gus {Password = gus-pw;}")
        raw = os.urandom(12 * 1024 * 1024)
        message = (b"From: ann@example.test\r\nSubject: big attachment\r\nMIME-Version: 1.0\r\n"
                   b"Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\nContent-Type: text/plain\r\n\r\n"
                   b"see the file\r\n--BB\r\nContent-Type: application/octet-stream\r\n"
                   b"Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" +
                   base64.encodebytes(raw).replace(b"\n", b"\r\n") + b"--BB--\r\n")
        box = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=60)
        box.login("gus", "gus-pw")
        self.addCleanup(box.logout)
        self.assertEqual(box.append("INBOX", "", None, message)[0], "OK")
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "gus", "gus-pw")
        tab.evaluate("document.querySelector('a[href$=\"/Mailboxes.html\"]').click(); 1")
        tab.wait_for("document.title == 'Mailboxes' && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('a[href=\"Mailbox/INBOX.html\"]').click(); 1")
        tab.wait_for("document.title == 'INBOX' && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('a[href*=\"Message/INBOX/\"]').click(); 1")
        tab.wait_for("document.body && document.body.innerText.includes('data.bin') && document.readyState == 'complete'")
        tab.screenshot(os.path.join(SHOTS, "webuser-large-attachment.png"))
        # The file's own link, read as the browser reads a download: its bytes and length.
        tab.evaluate("window.got = null; fetch(document.querySelector('a[href*=\"data.bin\"]').href)"
                     ".then(r => r.arrayBuffer().then(b => crypto.subtle.digest('SHA-256', b).then(d => "
                     "window.got = [r.status, r.headers.get('Content-Length'), b.byteLength,"
                     "[...new Uint8Array(d)].map(x => x.toString(16).padStart(2, '0')).join('')]))); 1")
        tab.wait_for("window.got !== null", 60)
        self.assertEqual(tab.evaluate("window.got"),
                         [200, str(len(raw)), len(raw), hashlib.sha256(raw).hexdigest()])

    def test_a_folder_without_a_mailbox_is_listed_and_removed(self):
        # Made by IMAP as parents, or left when their last child went: IMAP lists them \Noselect.
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("fay", "fay-pw")
        self.addCleanup(box.logout)
        for name in ("Lone/Kid", "B&APw-cher/2026/Q1"):
            self.assertEqual(box.create(name)[0], "OK", name)
        self.assertEqual(box.delete("Lone/Kid")[0], "OK")
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "fay", "fay-pw")
        mailboxes = tab.evaluate("location.href").replace("Hello.html", "Mailboxes.html")
        # Typed name, the link's stored name, and whether the removal takes the mailboxes inside.
        for shown, stored, inside in (("Lone", "Lone", False), ("Bücher", "B&APw-cher", True)):
            with self.subTest(folder=shown):
                tab.open(mailboxes)
                link = "[...document.querySelectorAll('a')].find(a => a.textContent == %r)" % shown
                self.assertTrue(tab.evaluate("%s != null" % link))
                tab.evaluate("%s.click(); 1" % link)
                tab.wait_for("document.readyState == 'complete' && location.pathname.includes('/MailboxSettings/')")
                self.assertIn(shown, tab.evaluate("document.title"))
                if inside:
                    tab.evaluate("document.querySelector('input[name=RemoveSub]').checked = true; 1")
                tab.evaluate("document.querySelector('input[name=Remove]').click(); 1")
                tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Mailbox removed')")
                listed = b" ".join(box.list()[1])
                self.assertNotIn(b'"/" ' + stored.encode(), listed)
        tab.open(mailboxes)
        tab.screenshot(os.path.join(SHOTS, "webuser-folders-removed.png"))
        self.assertEqual([name.split(b'"/" ')[1] for name in box.list()[1]], [b"INBOX"])

    def test_a_new_search_or_filter_lists_from_its_first_match(self):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("cy", "cy-pw")
        self.addCleanup(box.logout)
        for n in range(45):
            subject = "Nachricht %02d%s" % (n, " Über" if n % 9 == 0 else "")
            self.assertEqual(box.append("INBOX", "", None, ("Subject: %s\r\n\r\nx\r\n" % subject).encode())[0], "OK")
        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "cy", "cy-pw")
        inbox = tab.evaluate("location.href").replace("Hello.html", "Mailbox/INBOX.html")
        # Sorted by subject, which the filter reads.
        tab.open(inbox + "?Limit=10&Sort=2&SDir=1")
        # The filter ignores case beyond ASCII too.
        for name, value, shown in (("Search", "Über", "Messages 1 to 5 of 5"), ("Filter", "Über", "Messages 1 to 5 of 5"),
                                   ("Filter", "üBER", "Messages 1 to 5 of 5"), ("Search", "", "Messages 1 to 10 of 45")):
            with self.subTest(name=name, value=value):
                # The reader is on the fourth page, reached by the page's links.
                tab.open(inbox + "?Search=&Filter=&Skip=0")
                for page in range(3):
                    tab.evaluate("[...document.querySelectorAll('a')].find(a => a.textContent == 'Next').click(); 1")
                    tab.wait_for("document.readyState == 'complete' && "
                                 "document.body.innerText.includes('Messages %d to')" % (10 * page + 11))
                tab.evaluate("document.querySelector('input[name=%s]').focus(); 1" % name)
                tab.send("Input.insertText", {"text": value})
                tab.evaluate("document.querySelector('input[name=List]').click(); 1")
                tab.wait_for("document.readyState == 'complete' && location.search.includes('List=')")
                self.assertIn(shown, tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "webuser-mailbox-search.png"))

    def test_reloading_after_a_forward_redirect_or_copy_repeats_nothing(self):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("dee", "dee-pw")
        self.addCleanup(box.logout)
        self.assertEqual(box.append("INBOX", "", None, b"From: zed@example.test\r\nSubject: pass on\r\n\r\nx\r\n")[0], "OK")
        box.create("Kept")
        received = imaplib.IMAP4("127.0.0.1", self.imap_port)
        received.login("eve", "eve-pw")
        self.addCleanup(received.logout)

        def arrived(where, count, seconds=15):
            deadline = time.monotonic() + seconds
            while True:
                where[0].select(where[1])
                got = len(where[0].search(None, "ALL")[1][0].split())
                if got >= count or time.monotonic() > deadline:
                    return got
                time.sleep(0.2)

        tab = self.browser.page()
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "dee", "dee-pw")
        inbox = tab.evaluate("location.href").replace("Hello.html", "Mailbox/INBOX.html")
        sent, kept = (received, "INBOX"), (box, "Kept")
        # Where the button is, what it does, what the page then says, where the mail goes.
        rows = (("listing", "Forward", "Messages forwarded", sent, 1), ("message", "Redirect", "Message redirected", sent, 2),
                ("listing", "Copy", "Messages copied", kept, 1), ("message", "Copy", "Message copied", kept, 2),
                ("listing", "Move", "Messages moved", kept, 3))
        for place, button, shown, where, count in rows:
            with self.subTest(place=place, button=button):
                tab.open(inbox)
                if place == "listing":
                    tab.evaluate("document.querySelector('input[name=MSG]').checked = true; 1")
                else:
                    tab.evaluate("document.querySelector('a[href*=\"/Message/INBOX/\"]').click(); 1")
                    tab.wait_for("location.pathname.includes('/Message/') && document.readyState == 'complete'")
                if button in ("Copy", "Move"):
                    tab.evaluate("document.querySelector('select[name=MailboxName]').value = 'Kept'; 1")
                else:
                    tab.evaluate("document.querySelector('input[name=RedirectAddresses]').focus(); 1")
                    tab.send("Input.insertText", {"text": "eve"})
                done = ("document.readyState == 'complete' && document.body.innerText.includes(%r) && "
                        "document.querySelector('input[name=RedirectAddresses]') != null" % shown)
                tab.evaluate("document.querySelector('input[name=%s]').click(); 1" % button)
                tab.wait_for(done)
                self.assertEqual(arrived(where, count), count)
                # Reload, then Back and Forward: the page is asked for again, the action not repeated.
                tab.send("Page.reload", {})
                time.sleep(0.5)
                tab.wait_for(done)
                for delta, reached in ((-1, "!document.body.innerText.includes(%r)" % shown), (1, done)):
                    history = tab.send("Page.getNavigationHistory")
                    entry = history["entries"][history["currentIndex"] + delta]["id"]
                    tab.send("Page.navigateToHistoryEntry", {"entryId": entry})
                    time.sleep(0.5)
                    tab.wait_for("document.readyState == 'complete' && " + reached)
                # A copy made again would arrive within the seconds the first one took.
                self.assertEqual(arrived(where, count + 1, seconds=3), count)

    def test_a_folder_another_login_showed_is_renamed_and_removed(self):
        # A second login (another browser, or a tab left on a mailbox page, which refreshes)
        # keeps the mailboxes it showed open: renaming or removing them here, or over IMAP,
        # still goes through.
        self.sites.cli("CREATEACCOUNT hal {Password = hal-pw;}",
                       'SETWEBUSER hal {UseUTF8Mode = "Reading and Composing"; Charset = "utf-8";}')
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("hal", "hal-pw")
        self.addCleanup(box.logout)
        for name in ("&ANw-bersicht", "Alt", "Alt/Kind", "Noch"):
            self.assertEqual(box.create(name)[0], "OK", name)
            self.assertEqual(box.append(name, "", None, b"Subject: kept\r\n\r\nx\r\n")[0], "OK")
        other = self.browser.page(isolated=True)
        self.addCleanup(other.close)
        other.webuser_login(self.base, "hal", "hal-pw")
        session = other.evaluate("location.href").replace("Hello.html", "")
        for link in ("%26ANw-bersicht", "Alt", "Alt%2FKind", "Noch"):
            other.open(session + "Mailbox/%s.html" % link)
            self.assertIn("Messages 1 to 1 of 1", other.evaluate("document.body.innerText"), link)
        tab = self.browser.page(isolated=True)
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, "hal", "hal-pw")
        mailboxes = tab.evaluate("location.href").replace("Hello.html", "Mailboxes.html")
        # The folder's link, its settings, then the button; what the page then says.
        for shown, new, button, said in (("Übersicht", "Ökonomie 経済 📦", "Rename", "Mailbox renamed"),
                                         ("Alt", None, "Remove", "Mailbox removed")):
            with self.subTest(button=button):
                tab.open(mailboxes)
                tab.evaluate("[...document.querySelectorAll('a')].find(a => a.textContent == %r).click(); 1" % shown)
                tab.wait_for("document.readyState == 'complete' && location.pathname.includes('/Mailbox/')")
                tab.evaluate("document.querySelector('a[href*=\"MailboxSettings/\"]').click(); 1")
                tab.wait_for("document.readyState == 'complete' && location.pathname.includes('/MailboxSettings/')")
                if new:
                    tab.evaluate("document.querySelector('input[name=NewName]').focus(); 1")
                    tab.send("Input.insertText", {"text": new})
                else:
                    tab.evaluate("document.querySelector('input[name=RemoveSub]').checked = true; 1")
                tab.evaluate("document.querySelector('input[name=%s]').click(); 1" % button)
                tab.wait_for("document.readyState == 'complete' && location.pathname.endsWith('/Hello.html')")
                self.assertIn(said, tab.evaluate("document.body.innerText"))
        self.assertEqual(box.delete("Noch")[0], "OK")
        tab.open(mailboxes)
        tab.screenshot(os.path.join(SHOTS, "webuser-folder-renamed-beside-another-login.png"))
        self.assertEqual(sorted(name.split(b'"/" ')[1] for name in box.list()[1]),
                         [b'"&ANY-konomie &fUxuCA- &2D3c5g-"', b"INBOX"])
        box.select('"&ANY-konomie &fUxuCA- &2D3c5g-"')
        self.assertEqual(box.search(None, "ALL")[1], [b"1"])
        # The other login is told, not shown the old folder.
        other.open(session + "Mailbox/Alt.html")
        self.assertNotIn("Messages 1 to 1 of 1", other.evaluate("document.body.innerText"))
        other.open(session + "Mailboxes.html")
        self.assertIn("Ökonomie 経済 📦", other.evaluate("document.body.innerText"))

if __name__ == "__main__":
    unittest.main()
