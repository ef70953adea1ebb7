"""The WebUser compose and Settings pages in headless Chromium: a message composed with a file
set into the attachment field over DevTools (DOM.setFileInputFiles) and sent by the page's own
button, the jump back to Hello, the message read over IMAP; the Settings page; tidy on the
pages. Screenshots go to the build tree's screenshots/ folder."""

import email
import email.policy
import imaplib
import os
import subprocess
import tempfile
import time
import unittest

from pelum_browser import SHOTS, start_browser_and_sites
from pelum_rfc_check import message_problems
UTF8 = 'UseUTF8Mode = "Reading and Composing"; Charset = "utf-8"; DraftsBox = Drafts; SentBox = Sent;'


class ComposeInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT bob {Password = bob-pw;}",
                      "SETWEBUSER ann {%s}" % UTF8)
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login("ann", "ann-pw")
        for name in ("Drafts", "Sent"):
            box.create(name)
        box.logout()

    def tidy(self, html):
        found = subprocess.run(["tidy", "-q", "-e"], input=html.encode("utf-8"), capture_output=True, timeout=30)
        self.assertNotIn(b"Error:", found.stderr, found.stderr.decode(errors="replace"))

    def compose_page(self, user, password):
        """A new tab logged in as the user, on the Compose page reached by the button bar."""
        tab = self.browser.page()
        tab.webuser_login(self.base, user, password)
        tab.evaluate("document.querySelector('a[href$=\"/Compose.html\"]').click(); 1")
        tab.wait_for("document.title == 'Compose' && document.readyState == 'complete'")
        return tab

    def attach(self, tab, data, suffix):
        """Puts a file of these bytes into the page's Attachment field, as a user picks one."""
        with tempfile.NamedTemporaryFile(suffix=suffix, delete=False) as upload:
            upload.write(data)
        self.addCleanup(os.unlink, upload.name)
        tab.send("DOM.enable")
        found = tab.send("Runtime.evaluate", {"expression": "document.querySelector('input[name=Attachment]')"})
        tab.send("DOM.setFileInputFiles", {"files": [upload.name], "objectId": found["result"]["objectId"]})
        return upload

    def test_compose_with_an_attachment_and_settings(self):
        tab = self.compose_page("ann", "ann-pw")
        self.tidy(tab.html())
        data = bytes(range(256)) * 40
        upload = self.attach(tab, data, "-report.bin")
        tab.evaluate("document.querySelector('input[name=To]').value='bob';"
                     "document.querySelector('input[name=Subject]').value='Grüße <b>aus</b> Chromium';"
                     "document.querySelector('textarea[name=Body]').value='Hallo Bob,\\nim Anhang.';1")
        tab.screenshot(os.path.join(SHOTS, "webuser-compose.png"))
        tab.evaluate("document.querySelector('input[name=Send]').click(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete'")
        self.assertIn("Message sent", tab.evaluate("document.body.innerText"))

        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        box.login("bob", "bob-pw")
        self.addCleanup(box.logout)
        deadline = time.time() + 15
        while True:
            box.select("INBOX")
            numbers = box.search(None, "ALL")[1][0].split()
            if numbers or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(numbers), 1)
        message = email.message_from_bytes(box.fetch(numbers[0], "(RFC822)")[1][0][1], policy=email.policy.default)
        self.assertEqual(str(message["Subject"]), "Grüße <b>aus</b> Chromium")
        attachments = list(message.iter_attachments())
        self.assertEqual(len(attachments), 1)
        self.assertEqual(attachments[0].get_filename(), os.path.basename(upload.name))
        self.assertTrue(attachments[0].get_payload(decode=True) == data)

        tab.evaluate("document.querySelector('a[href$=\"/Settings.html\"]').click(); 1")
        tab.wait_for("document.title == 'Settings' && document.readyState == 'complete'")
        self.tidy(tab.html())
        tab.screenshot(os.path.join(SHOTS, "webuser-settings.png"))
        tab.evaluate("document.querySelector('select[name=MailerWidth]').value='72';"
                     "document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("document.body.innerText.includes('Updated') && document.readyState == 'complete'")
        tab.evaluate("document.querySelector('a[href$=\"/AddressBook.html\"]').click(); 1")
        tab.wait_for("document.title == 'Address Book' && document.readyState == 'complete'")
        self.tidy(tab.html())
        self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertEqual(tab.errors(), [])

    def test_a_draft_edited_as_new_keeps_its_attachments(self):
        tab = self.compose_page("ann", "ann-pw")
        self.addCleanup(tab.close)
        data = b"%PDF-1.4\n" + bytes(range(256)) * 8
        upload = self.attach(tab, data, "-plan.pdf")
        tab.evaluate("document.querySelector('input[name=To]').value='ann';"
                     "document.querySelector('input[name=Subject]').value='Entwurf mit Anhang';"
                     "document.querySelector('textarea[name=Body]').focus(); 1")
        tab.send("Input.insertText", {"text": "Der Plan für Köln."})
        tab.evaluate("document.querySelector('input[name=Save]').click(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete'")
        self.assertIn("Draft saved", tab.evaluate("document.body.innerText"))

        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        box.select("Drafts")
        uid = box.uid("SEARCH", None, "SUBJECT", "Entwurf")[1][0].split()[-1].decode()
        # The draft's own page and its "Edit as new" link, as a user reaches them.
        tab.open(tab.evaluate("location.href").replace("Hello.html", "Message/Drafts/%s.html" % uid))
        tab.evaluate("[...document.querySelectorAll('a')].find(a => a.textContent == 'Edit as new').click(); 1")
        tab.wait_for("document.title == 'Compose' && document.readyState == 'complete'")
        self.assertEqual(tab.evaluate("document.querySelector('textarea[name=Body]').value").rstrip("\n"),
                         "Der Plan für Köln.")
        tab.evaluate("const t = document.querySelector('textarea[name=Body]'); t.focus();"
                     "t.selectionStart = t.selectionEnd = t.value.length; 1")
        tab.send("Input.insertText", {"text": " Grüße, Ärger gibt es keinen."})
        tab.screenshot(os.path.join(SHOTS, "webuser-compose-edit-draft.png"))
        tab.evaluate("document.querySelector('input[name=Send]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Message sent')")

        # Sent to ann herself: bob's inbox is another test's.
        inbox = box
        deadline = time.time() + 15
        while True:
            inbox.select("INBOX")
            numbers = inbox.search(None, "SUBJECT", "Entwurf")[1][0].split()
            if numbers or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(len(numbers), 1)
        message = email.message_from_bytes(inbox.fetch(numbers[0], "(RFC822)")[1][0][1], policy=email.policy.default)
        text = message.get_body(("plain",)).get_content()
        self.assertIn("Der Plan für Köln.", text)
        self.assertIn("Grüße, Ärger gibt es keinen.", text)
        attachments = list(message.iter_attachments())
        self.assertEqual([a.get_filename() for a in attachments], [os.path.basename(upload.name)])
        self.assertEqual(attachments[0].get_payload(decode=True), data)

    def test_a_message_composed_with_non_ascii_text_reads_strictly(self):
        tab = self.compose_page("ann", "ann-pw")
        self.addCleanup(tab.close)
        data = "Zeile für Zeile\n".encode("utf-8") * 20
        upload = self.attach(tab, data, "-Bücher, «neu».txt")
        for name, text in (("To", "Jürgen Bär <ann>, ann"), ("Cc", "\"Ünal, Ç.\" <ann>"),
                           ("Subject", "Grüße aus Köln — " + "sehr lange Betreffzeile " * 6)):
            tab.evaluate("document.querySelector('input[name=%s]').focus(); 1" % name)
            tab.send("Input.insertText", {"text": text})
        tab.evaluate("document.querySelector('textarea[name=Body]').focus(); 1")
        tab.send("Input.insertText", {"text": "Hallo Jürgen,\n" + "ein langer Satz ohne Ende " * 60 + "\n.\nEnde"})
        tab.screenshot(os.path.join(SHOTS, "webuser-compose-strict.png"))
        tab.evaluate("document.querySelector('input[name=Send]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Message sent')")
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        box.login("ann", "ann-pw")
        self.addCleanup(box.logout)
        deadline = time.time() + 15
        while True:
            box.select("INBOX")
            numbers = box.search(None, "SUBJECT", "sehr")[1][0].split()
            if numbers or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(numbers)
        raw = box.fetch(numbers[-1], "(RFC822)")[1][0][1]
        self.assertEqual(message_problems(raw), [], raw.decode("latin-1"))
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(str(message["Subject"]), "Grüße aus Köln — " + "sehr lange Betreffzeile " * 6)
        self.assertEqual([a.display_name for a in message["To"].addresses], ["Jürgen Bär", ""])
        self.assertEqual(message["Cc"].addresses[0].display_name, "Ünal, Ç.")
        # The page wraps long lines at blanks: the words arrive, in order.
        words = message.get_body(("plain",)).get_content().split()
        self.assertEqual(words, ("Hallo Jürgen, " + "ein langer Satz ohne Ende " * 60 + ". Ende").split())
        attachments = list(message.iter_attachments())
        self.assertEqual([a.get_filename() for a in attachments], [os.path.basename(upload.name)])
        self.assertEqual(attachments[0].get_payload(decode=True), data)

    def test_a_message_sent_after_the_session_ended_keeps_its_text(self):
        tab = self.compose_page("bob", "bob-pw")
        self.addCleanup(tab.close)
        typed = {"To": "Jürgen <ann>", "Subject": "Angebot für Köln </textarea><b>x</b>",
                 "Body": "Sehr geehrter Herr Müller,\nПривет & <b>bold</b>\n\nEnde"}
        for name, text in typed.items():
            tab.evaluate("document.querySelector('[name=%s]').focus(); 1" % name)
            tab.send("Input.insertText", {"text": text})
        # The session ends meanwhile (another tab logs out; a time-out refuses alike).
        other = self.browser.page()
        self.addCleanup(other.close)
        session = tab.evaluate("location.pathname.split('/')[2]")
        self.assertEqual(other.open("%s/Session/%s/Bye.html" % (self.base, session)), 200)
        other.evaluate("document.querySelector('form[action$=\"/Bye.html\"]').submit(); 1")
        other.wait_for("document.body && document.body.innerText.includes('has logged out')")
        tab.evaluate("document.querySelector('input[name=Send]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.title == 'Session ended'")
        tab.screenshot(os.path.join(SHOTS, "webuser-compose-session-ended.png"))
        kept = tab.evaluate("document.querySelector('textarea') ? document.querySelector('textarea').value : ''")
        for name, text in typed.items():
            self.assertIn(text, kept, name)
        self.assertEqual(tab.evaluate("document.querySelectorAll('b').length"), 1)

    def test_markup_typed_as_cc_is_refused_on_the_page(self):
        tab = self.compose_page("bob", "bob-pw")
        cc = "<script>window.pwned=1</script>"
        for name, value in (("To", "ann"), ("Cc", cc), ("Subject", "markup cc")):
            tab.evaluate("document.querySelector('input[name=%s]').focus(); 1" % name)
            tab.send("Input.insertText", {"text": value})
        tab.evaluate("document.querySelector('input[name=Send]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('not an E-mail address')")
        tab.screenshot(os.path.join(SHOTS, "webuser-compose-bad-cc.png"))
        self.assertIn("the Cc field holds text that is not an E-mail address", tab.evaluate("document.body.innerText"))
        # The typed text is back in its field as text, and nothing of it ran.
        self.assertEqual(tab.evaluate("document.querySelector('input[name=Cc]').value"), cc)
        self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertIsNone(tab.evaluate("window.pwned"))
        self.tidy(tab.html())


if __name__ == "__main__":
    unittest.main()
