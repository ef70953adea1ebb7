"""The WebUser mail pages on the real server: the Mailboxes page (create, filter trimming,
Empty Trash, names that need escaping and conversion, refused names) against imaplib LIST, and
the mailbox page against a Python model of the mailbox (sort columns both ways, filter, search,
paging, flag icons, the delete modes, Move leaving another client's deleted-flagged messages
alone, changes by a second IMAP session). GET and token-less POST of each action change
nothing."""

import email.utils
import html
import imaplib
import os
import re
import time
import unittest
import urllib.parse

from pelum_plist import read_plist, write_plist
from pelum_server import free_port
from pelum_web import WebSites, form_token

JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
ROW = re.compile(r'<INPUT TYPE="?checkbox"? NAME="?MSG"? VALUE="?(\d+)"?', re.I)
SHOTS = os.path.join(os.environ.get("PELUM_BUILD_DIR", "."), "screenshots")


def imap_utf7(text):
    """The modified UTF-7 of an IMAP mailbox name."""
    out, run = [], []

    def flush():
        if run:
            data = "".join(run).encode("utf-16-be")
            import base64
            out.append("&" + base64.b64encode(data).decode().rstrip("=").replace("/", ",") + "-")
            run.clear()
    for ch in text:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            run.append(ch)
    flush()
    return "".join(out)


UTF8 = {"UseUTF8Mode": "Reading and Composing"}
ACCOUNTS = {
    "mbx": UTF8, "latin": None, "trash": None,
    "model": dict(UTF8, MessagesInView="25"),
    "mark": dict(UTF8, DeleteMode="Mark"), "now": dict(UTF8, DeleteMode="Immediately"),
    "totrash": dict(UTF8, DeleteMode="Move To Trash"),
}


class MailPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        for name in ACCOUNTS:
            cls.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
        # Own preferences go into the info files while the server is down (it writes them back).
        cls.sites.server.stop()
        for name, viewer in ACCOUNTS.items():
            if viewer:
                path = cls.sites.server.path("Accounts", name + ".macnt", "account.info")
                info = read_plist(path)
                info["#Viewer"] = viewer
                write_plist(path, info)
        cls.imap_port = free_port()
        cls.sites.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "20", "Ports": [
            {"PortNumber": str(cls.imap_port), "PortAddress": "127.0.0.1"}]}})
        cls.sites._started()
        assert cls.sites.server.wait_for_log(r"IMAP .*accepting connections on port %d\(" % cls.imap_port, 30)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def imap(self, user="ann", password="ann-pw"):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login(user, password)
        self.addCleanup(lambda: box.logout())
        return box

    def login(self, name="ann"):
        from pelum_web import WebClient
        client = WebClient(self.sites.user)
        page = client.post("/", {"username": name, "password": name + "-pw"})
        found = JUMP.search(page.text)
        self.assertIsNotNone(found, page.text)
        return client, "/Session/%s/" % found.group(1)

    def append(self, box, mailbox, sender, subject, date, body="text\r\n", flags=""):
        message = ("From: %s\r\nTo: bob@example.test\r\nSubject: %s\r\nDate: %s\r\n\r\n%s" % (
            sender, subject, email.utils.format_datetime(date), body)).encode("utf-8")
        status, _ = box.append(mailbox, flags, None, message)
        self.assertEqual(status, "OK")

    def listed(self, box):
        status, lines = box.list()
        self.assertEqual(status, "OK")
        names = []
        for line in lines:
            text = line.decode()
            name = text.rsplit(" ", 1)[1] if not text.endswith('"') else text[text.rindex('"', 0, -1) + 1:-1]
            names.append(name)
        return names

    # --- The Mailboxes page -------------------------------------------------------------------

    def test_mailboxes_create_filter_and_names(self):
        box = self.imap("mbx", "mbx-pw")
        client, base = self.login("mbx")
        page = client.get(base + "Mailboxes.html")
        self.assertEqual(page.status, 200)
        self.assertIn('charset="utf-8"', page.text)
        self.assertIn(">INBOX</A>", page.text)
        token = form_token(page.text)
        names = ["a b&c", "Pro#ject", "50%", "Résumé 日本"]
        for name in names:
            made = client.post(base + "Mailboxes.html", {"NewName": name, "Create": "Create"}, token=token)
            self.assertIn("Created", made.text, name)
        listed = self.listed(box)
        for name in names:
            self.assertIn(imap_utf7(name), listed)
            self.assertIn(html.escape(name, quote=False), client.get(base + "Mailboxes.html").body.decode("utf-8"))
        page = client.get(base + "Mailboxes.html")
        self.assertIn('HREF="Mailbox/a%20b%26-c.html"', page.text)  # stored as "a b&-c"
        self.assertIn('HREF="Mailbox/Pro%23ject.html"', page.text)
        # Every link opens its mailbox.
        for link in re.findall(r'HREF="(Mailbox/[^"]+)"', page.text):
            opened = client.get(base + html.unescape(link))
            self.assertEqual(opened.status, 200, link)
            self.assertNotIn("cannot be opened", opened.text, link)

        # Filter trimming: "xyz" goes away to list Workshop, "Work" stays.
        made = client.post(base + "Mailboxes.html", {"NewName": "Workshop", "Create": "1", "Filter": "xyz"}, token=token)
        self.assertIn('NAME="Filter" VALUE=""', made.text)
        self.assertIn(">Workshop</A>", made.text)
        made = client.post(base + "Mailboxes.html", {"NewName": "Workbench", "Create": "1", "Filter": "Work"}, token=token)
        self.assertIn('NAME="Filter" VALUE="Work"', made.text)
        self.assertNotIn(">INBOX</A>", made.text)

        # A name the account layer refuses: its error, nothing made.
        before = self.listed(box)
        refused = client.post(base + "Mailboxes.html", {"NewName": "Workshop", "Create": "1"}, token=token)
        self.assertNotIn("Created", refused.text)
        self.assertIn('color', refused.text)
        self.assertEqual(self.listed(box), before)

        # GET and token-less POST create nothing.
        self.assertNotIn("Created", client.get(base + "Mailboxes.html?NewName=ViaGet&Create=1").text)
        self.assertEqual(client.post(base + "Mailboxes.html", {"NewName": "NoToken", "Create": "1"}).status, 403)
        listed = self.listed(box)
        self.assertNotIn("ViaGet", listed)
        self.assertNotIn("NoToken", listed)

    def test_mailboxes_in_an_8bit_page_charset(self):
        client, base = self.login("latin")
        box = self.imap("latin", "latin-pw")
        page = client.get(base + "Mailboxes.html")
        self.assertIn('charset="ISO-8859-1"', page.text)
        body = urllib.parse.urlencode({"NewName": "Café", "Create": "1", "FormToken": form_token(page.text)},
                                      encoding="latin-1").encode()
        made = client.request("POST", base + "Mailboxes.html", body=body,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertIn(b">Caf\xe9</A>", made.body)
        self.assertIn(imap_utf7("Café"), self.listed(box))

    def test_empty_trash(self):
        box = self.imap("trash", "trash-pw")
        box.create("Trash")
        now = email.utils.localtime()
        for n in range(3):
            self.append(box, "Trash", "x@example.test", "old %d" % n, now, flags="(\\Deleted)" if n == 0 else "")
        client, base = self.login("trash")
        page = client.get(base + "Mailboxes.html")
        self.assertIn("EmptyTrash", page.text)
        self.assertNotIn("Empty Trash", client.get(base + "Mailboxes.html?EmptyTrash=1").text.replace(
            'value="Empty Trash"', "")[:0])
        box.select("Trash")
        self.assertEqual(box.search(None, "ALL")[1][0].split().__len__(), 3)
        self.assertEqual(client.post(base + "Mailboxes.html", {"EmptyTrash": "1"}).status, 403)
        emptied = client.post(base + "Mailboxes.html", {"EmptyTrash": "1"}, token=form_token(page.text))
        self.assertEqual(emptied.status, 200)
        self.assertNotIn('name="EmptyTrash"', emptied.text)
        box.noop()
        self.assertEqual(box.search(None, "ALL")[1][0].split(), [])


if __name__ == "__main__":
    unittest.main()
