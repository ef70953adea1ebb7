"""WebUser pages served in a legacy charset, in headless Chromium: text the page's charset cannot
hold, typed into the compose form, is posted by the browser as "&#N;" references; the message
sent must carry the characters themselves, and the address book and the signature keep them.
Screenshots go to the build tree's screenshots/."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites

KOI8 = 'UseUTF8Mode = Nothing; Charset = "koi8-r";'
# (account, its WebUser settings, subject typed, body typed)
CASES = (
    ("kira", KOI8,
     "Привет 日本", "Текст: 日本語 и ещё\nвторая строка"),
    ("lena", 'UseUTF8Mode = Nothing; Charset = "iso-8859-1";',
     "Grüße ≠ 日本", "Preis 5 € für Ärger — 日本\n&#38; bleibt"),
)


class LegacyCharsetForms(unittest.TestCase, WebUserTabs, BrowserChecks):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        for name, settings, _, _ in CASES + (("mila", KOI8, "", ""),):
            cls.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name),
                          "SETWEBUSER %s {%s}" % (name, settings))
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def test_characters_the_page_lacks_arrive_in_the_message(self):
        for name, _, subject, body in CASES:
            with self.subTest(account=name):
                tab = self.logged_in(name)
                self.click(tab, 'a[href$="/Compose.html"]', "document.title == 'Compose'")
                self.assertNotEqual(tab.evaluate("document.characterSet").lower(), "utf-8")
                self.type_into(tab, "input[name=To]", name)
                self.type_into(tab, "input[name=Subject]", subject)
                self.type_into(tab, "textarea[name=Body]", body)
                tab.screenshot(os.path.join(SHOTS, "webuser-legacy-compose-%s.png" % name))
                self.click(tab, "input[name=Send]", "document.body.innerText.includes('Message sent')")
                message = self.messages(name)[-1]
                self.assertEqual(str(message["Subject"]), subject)
                text = message.get_body(("plain",)).get_content()
                # A reference the user typed as text stays as typed.
                self.assertEqual(text.replace("\r\n", "\n").rstrip("\n"), body)

    def test_an_address_book_name_the_page_lacks_is_kept_as_typed(self):
        tab = self.logged_in("kira")
        tab.open(tab.evaluate("location.href").replace("Hello.html", "AddressBook.html"))
        self.type_into(tab, "input[name=NewBookEntry]", "Иван 日本 <ivan@example.com>")
        self.click(tab, "input[name=AddBook]")
        tab.screenshot(os.path.join(SHOTS, "webuser-legacy-address-book.png"))
        shown = tab.evaluate("document.body.innerText")
        self.assertIn("Иван 日本", shown)
        self.assertNotIn("&#", shown)

    def test_a_signature_the_page_lacks_is_kept_and_composed(self):
        signature = "-- \nМила 日本"
        tab = self.logged_in("mila")
        self.click(tab, 'a[href$="/Settings.html"]', "document.title == 'Settings'")
        self.type_into(tab, "textarea[name=Signature]", signature)
        self.click(tab, "input[name=Update]")
        tab.screenshot(os.path.join(SHOTS, "webuser-legacy-signature.png"))
        self.assertEqual(tab.evaluate("document.querySelector('textarea[name=Signature]').value"), signature)
        self.click(tab, 'a[href$="/Compose.html"]', "document.title == 'Compose'")
        self.assertIn(signature, tab.evaluate("document.querySelector('textarea[name=Body]').value"))


if __name__ == "__main__":
    unittest.main()
