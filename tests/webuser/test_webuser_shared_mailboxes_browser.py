"""Another account's mailbox in a WebUser session, in headless Chromium: dave opens robert's
shared mailbox by typing its name (non-ASCII included) into the Subscription page's Open field
and reads it; once robert takes the read right back, the next page dave loads, the mailbox's
or a message's, tells him access is denied and shows nothing of the mail, old or new, although
his session opened the mailbox before. Screenshots go to the build tree's screenshots/ folder."""

import os
import unittest

from pelum_browser import SHOTS, WebUserTabs, start_browser_and_sites


class SharedMailboxesInTheBrowser(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.sites.cli('CREATEACCOUNT robert {Password = "robert-pw";}', 'CREATEACCOUNT dave {Password = "dave-pw";}')

    def text(self, tab):
        return tab.evaluate("document.body.innerText")

    def test_a_right_taken_back_closes_the_mailbox_to_the_next_page(self):
        robert = self.imap("robert")
        box = "Gr&APw-ppe"  # "Grüppe" as IMAP stores it
        self.assertEqual(robert.create(box)[0], "OK")
        robert.append(box, None, None, b"Subject: before-the-change\r\n\r\nold\r\n")
        self.assertEqual(robert.setacl(box, "dave", "lr")[0], "OK")

        tab = self.logged_in("dave")
        tab.open(tab.evaluate("location.href").replace("Hello.html", "Subscription.html"))
        self.type_into(tab, "input[name=MailboxName]", "~robert/Grüppe")
        self.click(tab, "input[name=Open]", "location.pathname.indexOf('/Mailbox/') >= 0")
        mailbox_page = tab.evaluate("location.href")
        self.assertIn("before-the-change", self.text(tab))
        tab.screenshot(os.path.join(SHOTS, "webuser-shared-granted.png"))
        message_page = mailbox_page.replace("/Mailbox/", "/Message/").replace(".html", "/1.html")
        self.assertEqual(tab.open(message_page), 200)
        self.assertIn("old", self.text(tab))

        self.assertEqual(robert.deleteacl(box, "dave")[0], "OK")
        robert.append(box, None, None, b"Subject: after-the-change\r\n\r\nnew\r\n")
        for page in (mailbox_page, message_page, message_page.replace("/1.html", "/2.html")):
            with self.subTest(page=page):
                tab.open(page)
                shown = self.text(tab)
                self.assertIn("mailbox access denied", shown)
                for mail in ("before-the-change", "after-the-change", "old\n", "new\n"):
                    self.assertNotIn(mail, shown)
        tab.screenshot(os.path.join(SHOTS, "webuser-shared-taken-back.png"))

        # Given again, the same session reads it again, the new mail too.
        self.assertEqual(robert.setacl(box, "dave", "lr")[0], "OK")
        tab.open(mailbox_page)
        self.assertIn("after-the-change", self.text(tab))


if __name__ == "__main__":
    unittest.main()
