"""The ACAP module's WebAdmin pages on the real server: the ACAP monitor lists each session with
its client, account (escaped by the template layer), age and state, and the ACAP lines of the
Access settings page ("ACAPChannels", "ACAPLog") change the listener's channel limit and the
module's log level at once, all or nothing, through forms with the form token. And a second
reader of the address book: the WebUser message page's "Take Address" and the address-book page
add entries that ACAP SEARCH then lists, and entries stored by ACAP show on the address-book
page and in the account's ".dst" file."""

import glob
import html
import imaplib
import re
import socket
import unittest

from pelum_acap import ACAPClient
from pelum_plist import read_plist
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token

ACCESS = "/Settings/Access.html"
MONITOR = "/Monitors/ACAP.html"


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return found.group(1) if found else None


class ACAPPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"ACAP": {}, "IMAP": {}}, log_all=False).start()
        cls.port = cls.sites.ports["ACAP"]
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEDOMAIN corp.test",
                      "CREATEACCOUNT cy@corp.test {Password = cy-pw;}")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def client(self):
        client = ACAPClient("127.0.0.1", self.port, timeout=10)
        self.addCleanup(client.close)
        return client

    def stored(self):
        return read_plist(self.sites.server.path("Settings", "ACAP.settings"))

    def greets(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 5) as sock:
                sock.settimeout(3)
                return sock.recv(100).startswith(b"* ACAP")
        except OSError:
            return False

    def test_monitor_shows_logged_in_and_waiting_sessions(self):
        ann, cy, anonymous = self.client(), self.client(), self.client()
        ann.login("ann", "ann-pw")
        cy.login("cy@corp.test", "cy-pw")

        def shown():
            text = self.admin.get(MONITOR).text
            # A session's state may change a moment after its reply was read.
            done = ("Sessions: 3." in text and "<TD NOWRAP>cy@corp.test</TD>" in text
                    and text.count("<TD>Authenticated</TD>") == 2)
            return text if done else None
        text = wait_until(shown, 10)
        self.assertIsNotNone(text)
        self.assertIn("<TD NOWRAP>ann</TD>", text)
        self.assertEqual(text.count("<TD>Authenticated</TD>"), 2)
        self.assertEqual(text.count("<TD>Unauthenticated</TD>"), 1)
        self.assertEqual(text.count("<TD>[127.0.0.1]</TD>"), 3, text)
        # Every session waits for a command: no command time.
        self.assertEqual(len(re.findall(r"<TD></TD></TR>", text)), 3)
        for client in (ann, cy, anonymous):
            client.logout()
        self.assertIsNotNone(wait_until(lambda: "Sessions: 0." in self.admin.get(MONITOR).text, 10))

    def test_access_page_sets_the_channel_limit_and_log_level(self):
        try:
            page = self.admin.submit(ACCESS, {"ACAPChannels": "1", "ACAPLog": "2"}, button="Update")
            self.assertEqual(result(page), "Updated")
            stored = self.stored()
            self.assertEqual((stored["Listener"]["MaxInputChannels"], stored["LogLevel"]), ("1", "2"))
            self.assertIn('<OPTION VALUE="1" SELECTED', page.text.split('NAME="ACAPChannels"')[1][:200])
            first = self.client()
            self.assertTrue(first.greeting)
            self.assertFalse(self.greets())
            first.logout()
            self.assertTrue(wait_until(self.greets, 10))
            # Refused values store nothing; GET and a token-less POST change nothing.
            with open(self.sites.server.path("Settings", "ACAP.settings"), "rb") as f:
                before = f.read()
            for changes in ({"ACAPChannels": "x"}, {"ACAPChannels": "100001"},
                            {"ACAPChannels": "5", "ACAPLog": "9x"}):
                with self.subTest(changes=changes):
                    self.assertNotEqual(result(self.admin.submit(ACCESS, changes, button="Update")), "Updated")
            self.admin.get(ACCESS + "?Update=1&ACAPChannels=7")
            self.assertEqual(self.admin.post(ACCESS, {"Update": "1", "ACAPChannels": "7"}).status, 403)
            with open(self.sites.server.path("Settings", "ACAP.settings"), "rb") as f:
                self.assertEqual(f.read(), before)
        finally:
            page = self.admin.submit(ACCESS, {"ACAPChannels": "10", "ACAPLog": "5"}, button="Update")
            self.assertEqual(result(page), "Updated")

    def test_take_address_on_the_message_page_is_listed_by_acap(self):
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        try:
            imap.login("ann", "ann-pw")
            for sender in ('"Quoted, Name" <Quoted@Far.Test>', "bare", "<<<"):
                message = "From: %s\r\nSubject: hello\r\n\r\nbody\r\n" % sender
                self.assertEqual(imap.append("INBOX", "", None, message.encode())[0], "OK")
        finally:
            imap.logout()
        web = WebClient(self.sites.user)
        page = web.post("/", {"username": "ann", "password": "ann-pw"})
        session = re.search(r'URL=/Session/([^/"]+)/', page.text).group(1)
        added = []
        for uid in (1, 2, 3):
            path = "/Session/%s/Message/INBOX/%d.html" % (session, uid)
            page = web.get(path)
            self.assertIn('name="TakeAddress"', page.text)
            # A GET with the button's name adds nothing; the posted form does.
            web.get(path + "?TakeAddress=1")
            answer = web.post(path, {"TakeAddress": "Take Address"}, token=form_token(page.text))
            added.append(result(answer))
        self.assertEqual(added, ["Address added", "Address added", None])
        client = self.client()
        client.login("ann", "ann-pw")
        reply = client.search("/addressbook/~/", returns=["addressbook.Email", "addressbook.CommonName"])
        self.assertEqual(reply.status, "OK")
        values = sorted(values for _, values in reply.entries)
        self.assertEqual(len(values), 2, values)
        self.assertEqual(values[0], [b"Quoted@Far.Test", b"Quoted, Name"])
        # An address without a domain gets the account's (the main domain's name).
        self.assertRegex(values[1][0], rb"^bare@[a-z0-9.-]+$")
        self.assertEqual(values[1][1], b"")
        client.logout()

    def test_address_book_page_and_acap_read_one_data_set(self):
        web = WebClient(self.sites.user)
        page = web.post("/", {"username": "cy@corp.test", "password": "cy-pw"})
        session = re.search(r'URL=/Session/([^/"]+)/', page.text).group(1)
        book = "/Session/%s/AddressBook.html" % session
        page = web.get(book)
        page = web.post(book, {"NewBookEntry": '"Al <b>Pha</b>" <al@far.test>', "AddBook": "Add"},
                        token=form_token(page.text))
        self.assertEqual(page.status, 200)
        client = self.client()
        self.assertEqual(client.login("cy@corp.test", "cy-pw").status, "OK")
        reply = client.store(["/addressbook/~/bo", "addressbook.CommonName", "Bo Ta",
                              "addressbook.Email", "bo@far.test"])
        self.assertEqual(reply.status, "OK")
        reply = client.search("/addressbook/~/", returns=["addressbook.Email", "addressbook.CommonName"])
        self.assertEqual(reply.status, "OK")
        self.assertEqual(sorted(values for _, values in reply.entries),
                         [[b"al@far.test", b"Al <b>Pha</b>"], [b"bo@far.test", b"Bo Ta"]])
        client.logout()
        # Gone before the monitor test counts sessions.
        self.assertIsNotNone(wait_until(lambda: "Sessions: 0." in self.admin.get(MONITOR).text, 10))
        # The page lists both, the stored markup as text.
        text = web.get(book).text
        self.assertIn("bo@far.test", text)
        self.assertIn("Bo Ta", text)
        self.assertNotIn("<b>Pha</b>", text)
        self.assertIn(html.escape("<b>Pha</b>", quote=False), text)
        # And the data set's file holds both entries for any other reader.
        files = glob.glob(self.sites.server.path("Domains", "corp.test", "cy.*", "*.dst"))
        self.assertTrue(files, "no address book file")
        stored = read_plist(files[0])
        flat = repr(stored)
        self.assertIn("al@far.test", flat)
        self.assertIn("bo@far.test", flat)


if __name__ == "__main__":
    unittest.main()
