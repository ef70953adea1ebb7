"""WebUser in headless Chromium with messages whose Subject, From and To phrases are raw 8-bit
text, no encoded words: UTF-8 (as internationalised mail and careless senders write it) and
Latin-1 (read by the message's charset). In a UTF-8 session and in a Latin-1 one the listing,
the message page, the Reply All form, the sent reply and the address book's taken sender all
show the text as written; the reply is sound under a strict reading and answers the original's
Message-ID. Screenshots go to the build tree's screenshots/ folder."""

import email
import os
import time
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_rfc_check import STRICT, message_problems

SUBJECT, SENDER, RECIPIENT = "Grüße", "Jürgen Groß", "Ånne Ström"
TYPED = "Très bien, merci"
# (label, how the header's bytes are written, the body's charset, which a reply composed in the
# session's charset takes)
FORMS = [("utf8", "utf-8", "utf-8"), ("latin1", "latin-1", "iso-8859-1"), ("utf8-latin1", "utf-8", "iso-8859-1")]


class RawHeaderTextInChromium(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT lat {Password = lat-pw;}",
                      "CREATEACCOUNT bob {Password = bob-pw;}",
                      'SETWEBUSER lat {UseUTF8Mode = Nothing; Charset = "iso-8859-1";}')
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def original(self, box, user, address, label, header_codec, charset):
        """Empties INBOX and appends the message; its subject and UID. The sender is the user, the
        recipient bob."""
        if box.select("INBOX")[1][0] != b"0":
            box.store("1:*", "+FLAGS", "\\Deleted")
            box.expunge()
        subject = "%s %s" % (SUBJECT, label)
        header = ("From: %s <%s>\r\nTo: %s <%s>\r\nSubject: %s\r\nMessage-ID: <%s-%s@elsewhere.test>\r\n"
                  "References: <first@elsewhere.test>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=%s\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                  % (SENDER, address, RECIPIENT, "bob@" + address.split("@")[1], subject, user, label, charset))
        self.assertEqual(box.append("INBOX", "", None, header.encode(header_codec) + "Hallo Köln\r\n".encode(charset))[0], "OK")
        box.select("INBOX")
        found = box.search(None, "ALL")[1][0].split()[-1]
        return subject, box.fetch(found, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")

    def shown(self, tab, texts, where):
        """The texts are on the page, and no UTF-8 read as Latin-1 ("Ã") nor a lost character."""
        self.check_dom(tab, texts, where)
        text = tab.evaluate("document.body.innerText")
        self.assertNotIn("Ã", text, where)
        self.assertNotIn("\ufffd", text, where)

    def reply(self, box, subject):
        deadline = time.time() + 20
        while True:
            box.select("INBOX")
            found = box.search(None, "HEADER", "In-Reply-To", "elsewhere.test")[1][0].split()
            if found or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(found, "the reply to %s never arrived" % subject)
        raw = box.fetch(found[-1], "(RFC822)")[1][0][1]
        box.store(found[-1], "+FLAGS", "\\Deleted")
        box.expunge()
        return raw

    def test_shown_replied_and_taken_as_written(self):
        for user in ("ann", "lat"):
            box = self.imap(user)
            tab = self.logged_in(user)
            home = tab.evaluate("location.href").replace("Hello.html", "")
            address = tab.evaluate("document.body.innerText.match(/%s@\\S+/)[0]" % user)
            for label, header_codec, charset in FORMS:
                with self.subTest(user=user, form=label):
                    subject, uid = self.original(box, user, address, label, header_codec, charset)
                    tab.open(home + "Mailbox/INBOX.html")
                    self.shown(tab, [subject, SENDER], "listing")
                    tab.screenshot(os.path.join(SHOTS, "webuser-raw-%s-%s-listing.png" % (user, label)))
                    tab.open(home + "Message/INBOX/%s.html" % uid)
                    self.shown(tab, [subject, SENDER, "Hallo Köln"], "message page")
                    tab.open(home + "Compose.html?Operation=ReplyAll&OrigMailbox=INBOX&OrigMessage=" + uid)
                    tab.wait_for("document.readyState == 'complete'")
                    value = "document.querySelector('input[name=%s]').value"
                    self.assertEqual(tab.evaluate(value % "Subject"), "Re: " + subject)
                    self.assertEqual(tab.evaluate(value % "To"),
                                     "%s <%s>,%s <bob@%s>" % (SENDER, address, RECIPIENT, address.split("@")[1]))
                    self.assertIn(" %s <%s> wrote:\n> Hallo Köln" % (SENDER, address),
                                  tab.evaluate("document.querySelector('textarea').value"))
                    tab.evaluate("var t = document.querySelector('textarea'); t.focus(); t.setSelectionRange(0, 0); 1")
                    tab.send("Input.insertText", {"text": TYPED + "\n"})
                    tab.screenshot(os.path.join(SHOTS, "webuser-raw-%s-%s-reply.png" % (user, label)))
                    self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")

                    raw = self.reply(box, subject)
                    self.assertEqual(message_problems(raw), [], raw.decode("latin-1"))
                    sent = email.message_from_bytes(raw, policy=STRICT)
                    self.assertEqual(str(sent["Subject"]), "Re: " + subject)
                    self.assertEqual([a.display_name for a in sent["To"].addresses], [SENDER, RECIPIENT])
                    self.assertEqual(sent["In-Reply-To"], "<%s-%s@elsewhere.test>" % (user, label))
                    self.assertEqual(sent.get_body(("plain",)).get_content().splitlines()[0], TYPED)

                    # The sender taken into the address book keeps the name.
                    tab.open(home + "Message/INBOX/%s.html" % uid)
                    self.click(tab, "input[name=TakeAddress]")
                    tab.open(home + "AddressBook.html")
                    self.shown(tab, [SENDER], "address book")
                    tab.screenshot(os.path.join(SHOTS, "webuser-raw-%s-%s-book.png" % (user, label)))
            self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
