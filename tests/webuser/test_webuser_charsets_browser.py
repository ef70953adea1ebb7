"""Mail in other charsets on the WebUser mailbox page, in headless Chromium: a Subject and From
of raw Latin-1 bytes read in the listing, and a search typed in the page's Search field finds
its text in bodies and subjects of ISO-8859-1, KOI8-R, quoted-printable and base64, as it finds
it in UTF-8. Screenshots go to the build tree's screenshots/ folder."""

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


    def test_search_finds_text_in_every_charset(self):
        tab = self.logged_in("ann")
        inbox = self.inbox(tab)
        # What is typed, and the subjects it finds.
        rows = (("Müller", [s for s, _ in MAIL if s != "koi8 body"]),
                ("Привет", ["koi8 body", "utf8 body"]),
                ("Grüße", ["latin body", "base64 body"]))
        for typed, subjects in rows:
            with self.subTest(typed=typed):
                tab.open(inbox + "?Search=&Sort=2&SDir=1")
                self.type_into(tab, "input[name=Search]", typed)
                self.click(tab, "input[name=List]")
                text = tab.evaluate("document.body.innerText")
                self.assertIn("Messages 1 to %d of %d" % (len(subjects), len(subjects)), text)
                listed = tab.evaluate("[...document.querySelectorAll('input[name=MSG]')]"
                                      ".map(b => b.closest('tr').cells[3].innerText).join('|')")
                # A subject's first two words name its message.
                self.assertEqual(sorted(" ".join(cell.split()[:2]) for cell in listed.split("|")), sorted(subjects))
        tab.screenshot(os.path.join(SHOTS, "webuser-search-charsets.png"))


if __name__ == "__main__":
    unittest.main()
