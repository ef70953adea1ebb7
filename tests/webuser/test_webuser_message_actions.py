"""The message page's actions and more of its corpus, on the real server: Redirect sends a copy
that arrives over IMAP, Take Address fills the address book from From, Move returns to the
mailbox in the delete modes that remove and stays in "Mark"; GET and token-less POST change
nothing. A signature made by `openssl cms -sign`, flowed text and ISO-2022-JP text render as
the page should. The Mailboxes page marks the mailbox of a list the account owns."""

import glob
import html
import imaplib
import os
import re
import subprocess
import tempfile
import time
import unittest
from email.mime.text import MIMEText

from pelum_plist import read_plist
from pelum_rfc_check import message_problems
from pelum_web import WebClient, WebSites, form_token, webuser_login
from site_fixtures import add_imap, update_info

ACCOUNTS = {"act": {"DeleteMode": "Mark"}, "bob": None, "carl": None, "gone": {"DeleteMode": "Immediately"},
            "trashy": {"DeleteMode": "Move To Trash"}, "dora": None}


def plain(subject, sender="ann@example.test", body="hello\r\n"):
    text = MIMEText(body, "plain", "us-ascii")
    text["From"], text["Subject"] = sender, subject
    return text.as_bytes()


def signed_message(folder, digest):
    """A multipart/signed message made by openssl cms -sign with a throw-away certificate."""
    key, cert, content = (os.path.join(folder, name) for name in ("key.pem", "cert.pem", "content.txt"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-subj", "/CN=signer.example.test", "-days", "2"], check=True, capture_output=True)
    with open(content, "wb") as f:
        f.write(b"Content-Type: text/plain; charset=us-ascii\r\n\r\nreally signed text\r\n")
    made = subprocess.run(["openssl", "cms", "-sign", "-in", content, "-signer", cert, "-inkey", key,
                           "-binary", "-md", digest], check=True, capture_output=True).stdout
    return b"From: signer@example.test\r\nSubject: cms signed\r\n" + made


FLOWED = (b"From: ann@example.test\r\nSubject: flowed\r\nMIME-Version: 1.0\r\n"
          b"Content-Type: text/plain; charset=us-ascii; format=flowed\r\n\r\n"
          b"a long line that \r\ncontinues here\r\nhard break\r\n> quoted that \r\n> flows\r\n")
ISO2022 = (b"From: =?iso-2022-jp?b?GyRCJTUlcyVXJWsbKEI=?= <jp@example.test>\r\nSubject: iso-2022\r\n"
           b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n"
           b"\x1b$B$3$s$K$A$O\x1b(B <b>bold</b> \x1b$B<b\x1b(B\r\n")
UNKNOWN = (b"From: ann@example.test\r\nSubject: unknown charset\r\nMIME-Version: 1.0\r\n"
           b"Content-Type: text/plain; charset=x-unknown-to-this-server\r\n\r\nplain words\r\n")


class MessageActions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        for name in ACCOUNTS:
            cls.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
        cls.sites.cli("CREATELIST team FOR act")

        def own_preferences():
            for name, viewer in ACCOUNTS.items():
                if viewer:
                    update_info(cls.sites, name, {"#Viewer": viewer})
        cls.imap_port = add_imap(cls.sites, 20, own_preferences)

    def imap(self, name):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login(name, name + "-pw")
        self.addCleanup(box.logout)
        return box

    def append(self, name, *messages, mailbox="INBOX"):
        box = self.imap(name)
        for data in messages:
            self.assertEqual(box.append(mailbox, "", None, data)[0], "OK")
        box.select(mailbox)
        return [int(u) for u in box.uid("SEARCH", None, "ALL")[1][0].split()][-len(messages):]

    def uids(self, name, mailbox="INBOX"):
        box = self.imap(name)
        box.select(mailbox, readonly=True)
        return [int(u) for u in box.uid("SEARCH", None, "ALL")[1][0].split()]

    def session(self, name):
        client = WebClient(self.sites.user)
        return client, webuser_login(client, name, name + "-pw")

    def open_message(self, name, uid, mailbox="INBOX"):
        client, base = self.session(name)
        url = base + "Message/%s/%d.html" % (mailbox, uid)
        page = client.get(url)
        self.assertEqual(page.status, 200)
        return client, base, url, form_token(page.text), page.text

    def address_book(self, name):
        found = glob.glob(self.sites.server.path("Accounts", name + ".*", "*.dst"))
        data = read_plist(found[0]) if found else {}
        # The file holds UTF-8; the reader gives its bytes as Latin-1.
        return [(entry.get("addressbook.Email"), entry.get("addressbook.CommonName").encode("latin-1").decode("utf-8"))
                for entry in data.get("addressbook", {}).get("#subset", {}).values()]

    def test_redirect(self):
        [uid] = self.append("act", plain("to be redirected"))
        client, _, url, token, page = self.open_message("act", uid)
        self.assertIn('name="RedirectAddresses"', page)
        # GET and a POST without the token send nothing.
        client.get(url + "?Redirect=1&RedirectAddresses=carl")
        self.assertEqual(client.post(url, {"Redirect": "1", "RedirectAddresses": "carl"}).status, 403)
        # An empty list is refused on the page; no list at all does nothing.
        page = client.post(url, {"Redirect": "1", "RedirectAddresses": ""}, token=token)
        self.assertEqual(page.status, 200)
        self.assertRegex(page.text, r"<Font color=#CC0000>[^<]+</FONT>")
        self.assertNotIn("Message redirected", page.text)
        page = client.post(url, {"Redirect": "1"}, token=token)
        self.assertNotIn("Message redirected", page.text)
        time.sleep(1)
        self.assertEqual(self.uids("carl"), [])
        page = client.post(url, {"Redirect": "1", "RedirectAddresses": "carl"}, token=token)
        self.assertIn("Message redirected", page.text)
        deadline = time.monotonic() + 20
        while not self.uids("carl") and time.monotonic() < deadline:
            time.sleep(0.2)
        box = self.imap("carl")
        box.select("INBOX", readonly=True)
        found = box.uid("SEARCH", None, "ALL")[1][0].split()
        self.assertEqual(len(found), 1)
        data = box.uid("FETCH", found[0], "(BODY.PEEK[])")[1][0][1]
        self.assertIn(b"Subject: to be redirected", data)
        self.assertEqual(message_problems(data), [], data)

    def test_mailbox_page_forwards_no_message_removed_meanwhile(self):
        client, base = self.session("act")
        url = base + "Mailbox/INBOX.html"
        # The page still lists a message another client removed since: forwarding or
        # redirecting it sends nothing and says so.
        for operation in ("Forward", "Redirect"):
            with self.subTest(operation):
                [removed] = self.append("act", plain("expunged elsewhere"))
                token = form_token(client.get(url).text)
                box = self.imap("act")
                box.select("INBOX")
                box.uid("STORE", str(removed), "+FLAGS", "(\\Deleted)")
                box.expunge()
                page = client.post(url, {operation: "1", "RedirectAddresses": "dora", "MSG": str(removed)}, token=token)
                self.assertEqual(page.status, 200)
                self.assertIn("some messages have been deleted", page.text)
                self.assertNotRegex(page.text, r"Messages (forwarded|redirected)")
        [kept] = self.append("act", plain("still here"))
        token = form_token(client.get(url).text)
        page = client.post(url, {"Forward": "1", "RedirectAddresses": "dora", "MSG": str(kept)}, token=token)
        self.assertIn("Messages forwarded", page.text)
        deadline = time.monotonic() + 20
        while not self.uids("dora") and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(1)
        box = self.imap("dora")
        box.select("INBOX", readonly=True)
        found = box.uid("SEARCH", None, "ALL")[1][0].split()
        self.assertEqual(len(found), 1)
        self.assertIn(b"Subject: FWD:still here", box.uid("FETCH", found[0], "(BODY.PEEK[])")[1][0][1])

    def test_take_address(self):
        uids = self.append("act", plain("joerg", "=?utf-8?q?J=C3=B6rg_Z?= <joerg@example.test>"),
                           plain("group", "undisclosed-recipients:;"), plain("no domain", "Local Name <solo>"))
        client, _, url, token, _ = self.open_message("act", uids[0])
        self.assertEqual(client.post(url, {"TakeAddress": "1"}).status, 403)
        client.get(url + "?TakeAddress=1")
        self.assertEqual(self.address_book("act"), [])
        page = client.post(url, {"TakeAddress": "1"}, token=token)
        self.assertIn("Address added", page.text)
        self.assertEqual(self.address_book("act"), [("joerg@example.test", "J\u00f6rg Z")])
        # A group names no sender: nothing added, nothing said.
        client, _, url, token, _ = self.open_message("act", uids[1])
        page = client.post(url, {"TakeAddress": "1"}, token=token)
        self.assertNotIn("Address added", page.text)
        self.assertEqual(len(self.address_book("act")), 1)
        # A bare local part is completed with the account's domain.
        client, _, url, token, _ = self.open_message("act", uids[2])
        page = client.post(url, {"TakeAddress": "1"}, token=token)
        self.assertIn("Address added", page.text)
        added = [entry for entry in self.address_book("act") if entry[1] == "Local Name"]
        self.assertEqual(len(added), 1)
        self.assertTrue(added[0][0].startswith("solo@") and len(added[0][0]) > 5, added)

    def test_move_in_each_delete_mode(self):
        for name in ("act", "gone", "trashy"):
            with self.subTest(mode=ACCOUNTS[name]["DeleteMode"]):
                self.imap(name).create("Kept")
                [uid] = self.append(name, plain("move me " + name))
                client, base, url, token, _ = self.open_message(name, uid)
                page = client.post(url, {"Move": "1", "MailboxName": "Kept"}, token=token)
                self.assertEqual(page.status, 200)
                self.assertEqual(len(self.uids(name, "Kept")), 1)
                if name == "act":
                    # "Mark": the message stays, marked, and the page shows it.
                    self.assertIn("Message moved", page.text)
                    self.assertIn(uid, self.uids(name))
                    box = self.imap(name)
                    box.select("INBOX", readonly=True)
                    self.assertIn("\\Deleted", box.uid("FETCH", str(uid), "(FLAGS)")[1][0].decode())
                else:
                    self.assertIn('URL=%sMailbox/INBOX.html"' % base, page.text)
                    self.assertNotIn(uid, self.uids(name))
                    back = client.get(base + "Mailbox/INBOX.html")
                    self.assertEqual(back.status, 200)

    def test_corpus(self):
        with tempfile.TemporaryDirectory() as folder:
            signed = [signed_message(folder, digest) for digest in ("sha1", "sha256", "sha512")]
        uids = self.append("bob", signed[0], FLOWED, ISO2022, signed[1], signed[2], UNKNOWN)
        client, base = self.session("bob")
        pages = [client.get(base + "Message/INBOX/%d.html" % uid) for uid in uids]
        for page in pages:
            self.assertEqual(page.status, 200)
        self.assertIn("signed, signature not verified", pages[0].text)
        self.assertIn("really signed text", pages[0].text)
        self.assertNotIn("Signature cannot be parsed", pages[0].text)
        # SHA-256 (what openssl signs with unless told otherwise) reads as SHA-1 does; a digest
        # the reader does not know is named as such, and the signed text still shows.
        self.assertIn("signed, signature not verified", pages[3].text)
        self.assertNotIn("Signature cannot be parsed", pages[3].text)
        self.assertIn("the signer used an unknown DigestAlgorithm", pages[4].text)
        self.assertNotIn("signed, signature not verified", pages[4].text)
        self.assertIn("really signed text", pages[4].text)
        # Soft breaks join their lines; the quoted lines stay quoted and flow too.
        flowed = pages[1].text
        self.assertRegex(flowed, r"a long line that\s*continues here")
        self.assertNotRegex(flowed, r"that\s*<BR>")
        self.assertRegex(flowed, r"(?s)<BLOCKQUOTE>.*quoted that\s*flows")
        # ISO-2022-JP: the page shows the same characters in EUC-JP, whose pairs hold no ASCII
        # byte, so that the pair "<b" is its kanji and the markup in the text shows as text.
        raw = pages[2].body
        self.assertRegex(raw, rb'(?i)<META charset="euc-jp">')
        self.assertIn(b"&lt;b&gt;bold&lt;/b&gt;", raw)
        self.assertNotIn(b"<b>bold", raw)
        text = ISO2022.split(b"\r\n\r\n", 1)[1].decode("iso-2022-jp").rstrip("\r\n")
        self.assertIn(html.escape(text, quote=False).encode("euc-jp") + b"<BR>", raw)
        self.assertIn("サンプル".encode("euc-jp") + b" &lt;jp@", raw)
        # A charset name the server has no table for is still the page's, whole.
        self.assertIn(b'<META charset="x-unknown-to-this-server">', pages[5].body)
        self.assertIn(b"plain words", pages[5].body)

    def test_mailboxes_marks_the_lists_mailbox(self):
        client, base = self.session("act")
        page = client.get(base + "Mailboxes.html").text
        rows = {m.group(1): m.group(0) for m in re.finditer(r'<TR><TD>(?:.(?!</TR>))*?<A HREF="Mailbox/([^"]+)\.html"'
                                                              r'.*?</TR>', page, re.S)}
        self.assertIn("team", rows, page)
        self.assertIn('<A HREF="List/team.html">list</A>', rows["team"])
        self.assertIn('<A HREF="Subscribers/team.html">subscribers</A>', rows["team"])
        self.assertEqual(client.get(base + "List/team.html").status, 200)
        self.assertEqual(client.get(base + "Subscribers/team.html").status, 200)
        self.assertNotIn("Subscribers/", rows["INBOX"])
        self.assertNotIn("Subscribers/", rows.get("team/reports", ""))
        # Another account's mailbox of the same name is no list of its.
        self.imap("bob").create("team")
        client, base = self.session("bob")
        self.assertNotIn("Subscribers/", client.get(base + "Mailboxes.html").text)
        self.assertEqual(client.get(base + "Subscribers/team.html").status, 404)
        self.assertEqual(client.get(base + "List/team.html").status, 404)


if __name__ == "__main__":
    unittest.main()
