"""The WebUser mailbox page of a server in Kolkata (+0530) shows each message's date on the
local calendar: a message received at 23:00 GMT is listed under the next day, as its reader
there sees it."""

import imaplib
import re
import unittest

from pelum_web import WebClient, WebSites, webuser_login


class MailboxDatesInKolkata(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}})
        cls.sites.server.env["TZ"] = "Asia/Kolkata"
        cls.sites.start()

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def test_the_listing_shows_the_local_day(self):
        self.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        box.login("ann", "ann-pw")
        # Internal date, the day a reader in Kolkata sees.
        cases = (("01-Jun-2021 23:00:00 +0000", "02-Jun-21"), ("31-Dec-2021 20:00:00 +0000", "01-Jan-22"),
                 ("10-Mar-2022 18:29:00 +0000", "10-Mar-22"))
        for n, (internal, _) in enumerate(cases):
            message = b"From: x@example.test\r\nSubject: dated %d\r\n\r\nbody\r\n" % n
            self.assertEqual(box.append("INBOX", None, '"%s"' % internal, message)[0], "OK")
        box.logout()
        client = WebClient(self.sites.user)
        session = webuser_login(client, "ann", "ann-pw")
        page = client.get(session + "Mailbox/INBOX.html").text
        for n, (internal, shown) in enumerate(cases):
            row = re.search(r"(?s)<TR[^>]*>(?:(?!</TR>).)*dated %d(?:(?!</TR>).)*</TR>" % n, page, re.I)
            self.assertIsNotNone(row, page)
            self.assertIn(shown, row.group(0), internal)


if __name__ == "__main__":
    unittest.main()
