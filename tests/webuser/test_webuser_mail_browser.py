"""The WebUser Mailboxes and mailbox pages in headless Chromium: a mailbox made by the page's
form, the mailbox page of messages with hostile subjects and senders (no script runs, nothing
injected), a sort header followed, a message selected and flagged by the page's own form, and
what the browser's IMAP neighbour sees. Screenshots go to the build tree's screenshots/ folder."""

import email.utils
import imaplib
import os
import unittest

from admin_pages import HOSTILE
from pelum_browser import SHOTS, Browser, BrowserChecks
from pelum_web import WebSites


class MailPagesInChromium(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.browser = Browser()
        cls.browser.start()
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.imap_port = cls.sites.ports["IMAP"]
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()
        cls.browser.stop()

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
        tab.wait_for("location.pathname.endsWith('/Hello.html')")
        tab.evaluate("document.querySelector('a[href$=\"/Mailboxes.html\"]').click(); 1")
        tab.wait_for("document.title == 'Mailboxes' && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('input[name=NewName]').value='Projects';"
                     "document.querySelector('input[name=Create]').click(); 1")
        tab.wait_for("document.body.innerText.includes('Created')")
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


if __name__ == "__main__":
    unittest.main()
