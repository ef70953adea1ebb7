"""Mail in other charsets on the WebUser mailbox page, in headless Chromium: a Subject and From
of raw Latin-1 bytes read in the listing. Screenshots go to the build tree's screenshots/
folder."""

import imaplib
import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites

LATIN = "Content-Type: text/plain; charset=ISO-8859-1\r\n"
# Subject, then the message.
MAIL = [
    ("raw header", b"From: Raw \xc4rger <r@x.test>\r\nSubject: raw header \xfcber M\xfcller\r\n\r\nplain\r\n"),
    ("latin body", ("Subject: latin body\r\n" + LATIN + "\r\n").encode() + b"Herr M\xfcller, Gr\xfc\xdfe\r\n"),
    ("latin word", b"Subject: =?ISO-8859-1?Q?latin_word_M=FCller?=\r\n\r\nplain\r\n"),
    ("koi8 body", b"Subject: koi8 body\r\nContent-Type: text/plain; charset=KOI8-R\r\n\r\n"
                  + "Привет, мир\r\n".encode("koi8-r")),
    ("qp body", ("Subject: qp body\r\n" + LATIN + "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "Sehr geehrter Herr M=FCller\r\n").encode()),
    ("base64 body", b"Subject: base64 body\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Content-Transfer-Encoding: base64\r\n\r\nR3LDvMOfZSwgSGVyciBNw7xsbGVy\r\n"),
    ("utf8 body", "Subject: utf8 body\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nПривет, Müller\r\n"
                  .encode()),
]


class CharsetsInChromium(WebUserTabs, BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login("ann", "ann-pw")
        for _, message in MAIL:
            box.append("INBOX", "", None, message)
        box.logout()

    def inbox(self, tab):
        return tab.evaluate("location.href").replace("Hello.html", "Mailbox/INBOX.html")

    def test_raw_latin1_header_reads_in_the_listing(self):
        tab = self.logged_in("ann")
        tab.open(self.inbox(tab))
        text = tab.evaluate("document.body.innerText")
        tab.screenshot(os.path.join(SHOTS, "webuser-raw-latin1.png"))
        self.assertIn("Raw Ärger", text)
        self.assertIn("raw header über Müller", text)
        self.assertNotIn("\ufffd", text)
        self.click(tab, "a[href$='/INBOX/1.html']")
        text = tab.evaluate("document.body.innerText")
        self.assertIn("raw header über Müller", text)
        self.assertNotIn("\ufffd", text)


if __name__ == "__main__":
    unittest.main()
