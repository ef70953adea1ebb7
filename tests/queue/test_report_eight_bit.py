"""The failure report of a host rejected on its WebAdmin page, in headless Chromium, with a text
typed in that the page's ISO-8859-1 sends as 8-bit bytes: the text part carries the operator's
words in UTF-8 and labels them, where a part with no label would claim the 7bit default."""

import email
import email.policy
import mailbox
import os
import unittest

from pelum_browser import SHOTS, WebUserTabs, start_browser_and_sites
from pelum_server import wait_until
from pelum_web import WebClient


class EightBitReport(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No delivery channels: the message waits in the SMTP queue for its host.
        start_browser_and_sites(cls, modules={"SMTP": {"MaxOutputChannels": "0"}})
        cls.web = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    def reports(self):
        path = self.sites.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, factory=lambda f: email.message_from_binary_file(f, policy=email.policy.compat32))
        try:
            return [m for m in box if str(m["Subject"]).startswith("Undeliverable")]
        finally:
            box.close()

    def test_the_operators_text_part_says_8bit(self):
        folder = self.sites.server.path("Submitted")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "m.tmp"), "wb") as f:
            f.write(b"From: postmaster\r\nTo: someone@far.test\r\nSubject: waits\r\n\r\nbody\r\n")
        os.rename(os.path.join(folder, "m.tmp"), os.path.join(folder, "m.sub"))
        page = "/Monitors/SMTPHost/far.test.html"
        self.assertTrue(wait_until(lambda: "Queued messages: 1." in self.web.get(page).text, 60))
        said = "Gel\u00f6scht f\u00fcr J\u00f6rg"
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, page)), 200)
        self.type_into(tab, "input[name=RejText]", said)
        self.click(tab, "input[name=Reject]")
        tab.screenshot(os.path.join(SHOTS, "host-rejected.png"))
        self.assertIn("removed", tab.evaluate("document.body.innerText"))
        self.assertTrue(wait_until(lambda: self.reports(), 60), self.sites.server.log_text()[-3000:])
        report = self.reports()[0]
        readable = next(part for part in report.walk() if part.get_content_type() == "text/plain")
        body = readable.get_payload(decode=True)
        self.assertIn(said.encode("utf-8"), body)
        # 8-bit text needs its label; a reader shows it only with a charset it knows.
        self.assertEqual(readable["Content-Transfer-Encoding"], "8bit")
        self.assertEqual(readable.get_content_charset(), "utf-8", readable["Content-Type"])


if __name__ == "__main__":
    unittest.main()
