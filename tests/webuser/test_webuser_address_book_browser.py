"""The WebUser Address Book in headless Chromium, in a UTF-8 session: entries typed with
non-ASCII names and with commas, quotes, brackets, parentheses and markup in them, as stored,
as listed on the page, picked into Compose and read back by Python's email from the message
sent; deleting entries. Screenshots go to the build tree's screenshots/ folder."""

import email
import email.policy
import json
import os
import time
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_plist import read_plist
from pelum_rfc_check import message_problems

UTF8 = 'UseUTF8Mode = "Reading and Composing"; Charset = "utf-8";'

# (what the user types before the address, the name the entry and the message must hold)
NAMES = [
    ("Jürgen Groß", "Jürgen Groß"),
    ("Łukasz", "Łukasz"),
    ("山田", "山田"),
    ('"Doe, John"', "Doe, John"),
    ('"Ann \\"Q\\" Lee"', 'Ann "Q" Lee'),
    ('"x <y> (z)"', "x <y> (z)"),
    ('"<b>bold</b> & co"', "<b>bold</b> & co"),
    ('"Back\\\\slash"', "Back\\slash"),
    ('"' + "Żółw " * 25 + 'end"', "Żółw " * 25 + "end"),
]


class AddressBookInChromium(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "SETWEBUSER ann {%s}" % UTF8)
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def options(self, tab):
        return json.loads(tab.evaluate("JSON.stringify(Array.from(document.querySelectorAll("
                                       "'select[name=Book] option')).map(o => o.textContent))"))

    def stored(self):
        """The account's address book entries as stored: entry name -> attributes."""
        account = read_plist(self.sites.server.path("Accounts", "ann.macnt", "account.dst"))
        return account["addressbook"]["#subset"]

    def test_names_stored_listed_picked_and_sent(self):
        box = self.imap("ann")
        tab = self.logged_in("ann")
        address = tab.evaluate("document.body.innerText.match(/ann@[^\\s,]+/)[0]")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        for typed, name in NAMES:
            with self.subTest(typed=typed):
                tab.open(home + "AddressBook.html")
                self.type_into(tab, "input[name=NewBookEntry]", "%s <%s>" % (typed, address))
                self.click(tab, "input[name=AddBook]", "document.title == 'Address Book'")
                self.assertIn("%s <%s>" % (name, address), self.options(tab))
                self.check_dom(tab, [name], typed)
            # Entries are named by the clock's two-second step: one per step.
            time.sleep(2.1)
        tab.screenshot(os.path.join(SHOTS, "webuser-address-book.png"))
        self.assertEqual(sorted(self.options(tab)), sorted("%s <%s>" % (n, address) for _, n in NAMES))
        self.assert_tidy(tab.html().encode("utf-8"))
        # Stored unchanged: the names in UTF-8 as the page posted them.
        stored = self.stored().values()
        names = sorted(e["addressbook.CommonName"].encode("latin-1").decode("utf-8") for e in stored)
        self.assertEqual(names, sorted(n for _, n in NAMES))
        self.assertEqual({e["addressbook.Email"] for e in stored}, {address})

        tab.open(home + "Compose.html")
        self.click(tab, "input[name=OpenBook]", "document.title == 'Compose'")
        tab.evaluate("document.querySelectorAll('select[name=Book] option').forEach(o => o.selected = true); 1")
        self.click(tab, "input[name=ToBook]", "document.title == 'Compose'")
        self.type_into(tab, "input[name=Subject]", "book picks")
        tab.screenshot(os.path.join(SHOTS, "webuser-address-book-compose.png"))
        self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        found = []
        for _ in range(100):
            box.select("INBOX")
            found = box.search(None, "SUBJECT", '"book picks"')[1][0].split()
            if found:
                break
            time.sleep(0.2)
        self.assertTrue(found)
        raw = box.fetch(found[-1], "(RFC822)")[1][0][1]
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(message_problems(raw), [], raw.decode("latin-1"))
        # Python's parser keeps the folding blank between two encoded words of a long name
        # (RFC 2047 drops it); no name here holds two blanks.
        self.assertEqual(sorted(" ".join(a.display_name.split()) for a in message["To"].addresses),
                         sorted(n for _, n in NAMES), raw.decode("latin-1"))
        self.assertEqual({a.addr_spec for a in message["To"].addresses}, {address})
        self.assertEqual(tab.errors(), [])

        # Longer than an entry may be: refused whole, as cut short the text could parse as another
        # address. The field's limit counts characters, the entry's bytes; a client without the
        # page posts any length.
        for text, limited in (("Ż" * 200 + " <%s>" % address, True), ("ann@" + "d" * 300 + ".example", False)):
            with self.subTest(text=text[:20]):
                tab.open(home + "AddressBook.html")
                if not limited:
                    tab.evaluate("document.querySelector('input[name=NewBookEntry]').removeAttribute('maxlength'); 1")
                self.type_into(tab, "input[name=NewBookEntry]", text)
                self.click(tab, "input[name=AddBook]", "document.title == 'Address Book'")
                self.assertIn("the entry is longer than 254 bytes", tab.evaluate("document.body.innerText"))
                self.assertEqual(len(self.stored()), len(NAMES))

        # Deleting two entries leaves the others.
        tab.open(home + "AddressBook.html")
        tab.evaluate("Array.from(document.querySelectorAll('select[name=Book] option')).slice(0, 2)"
                     ".forEach(o => o.selected = true); 1")
        self.click(tab, "input[name=DeleteBook]", "document.title == 'Address Book'")
        self.assertEqual(len(self.options(tab)), len(NAMES) - 2)
        self.assertEqual(len(self.stored()), len(NAMES) - 2)


if __name__ == "__main__":
    unittest.main()
