"""The WebUser compose page, address book and Settings page on the real server: messages sent
from the page (multipart uploads built with Python's email) read back over IMAP and parsed by
Python's email (fields, no Bcc, attachments byte for byte, RFC 2047 subjects, In-Reply-To, the
Sent copy and the draft with their flags); header-injection attempts; Sender for a foreign
From; reply quoting against a Python model of the wrap rule; the address book (add, list,
pick into To, delete); Settings and the password change; GET and token-less POST change
nothing."""

import email
import email.header
import email.policy
import email.utils
import html
import imaplib
import re
import time
import unittest
import urllib.parse
import uuid

import subprocess

from admin_pages import HOSTILE
from pelum_web import WebClient, WebSites, form_token, webuser_login

DOMAIN = "corp.test"
UTF8 = 'UseUTF8Mode = "Reading and Composing"; EncodeHeaders = YES; Charset = "utf-8"; '
ACCOUNTS = {
    "ann": UTF8 + "DraftsBox = Drafts; SentBox = Sent; AutoWrap = NO;",
    "bob": UTF8,
    "carol": UTF8,
    "dora": UTF8,
    "latin": 'UseUTF8Mode = Nothing; EncodeHeaders = YES; Charset = "iso-8859-1";',
    "plain": UTF8 + 'DraftsBox = "";',
    "pwd": UTF8,
}


# A file name whose Content-Disposition cannot be one line.
LONG_NAME = "長いファイル名の報告書" * 12 + ".txt"


def quote_model(body, prefix, mailer_width):
    """The reply quoting rule, written from its description."""
    width = max(mailer_width - len(prefix), 0)
    width = max(width, 40)
    out = []
    for line in re.split(r"\r\n|\r|\n", body.rstrip("\n")):
        rest, pieces = line, []
        while len(rest) >= width:
            cut = None
            for i in range(min(width, len(rest) - 1), width // 2 - 1, -1):
                if rest[i] in " \t":
                    cut = i
                    break
            if cut is None:
                cut = width
                while cut < len(rest) and rest[cut] not in " \t":
                    cut += 1
            end, nxt = cut, cut
            while end > 0 and rest[end - 1] in " \t":
                end -= 1
            while nxt < len(rest) and rest[nxt] in " \t":
                nxt += 1
            pieces.append(rest[:end])
            rest = rest[nxt:]
            if not rest:
                rest = None
                break
        if rest is not None:
            pieces.append(rest)
        out.extend(prefix + p for p in pieces)
    return "\n".join(out) + "\n"


def form_data(fields, files=()):
    """multipart/form-data whose part headers are made with Python's email: fields in UTF-8,
    files (name, filename, bytes, type) as they are."""
    from email.message import Message
    boundary = "b" + uuid.uuid4().hex
    out = []
    parts = [(name, None, value.encode("utf-8"), "text/plain; charset=utf-8") for name, value in fields]
    parts += list(files)
    for name, filename, data, kind in parts:
        head = Message(policy=email.policy.HTTP)
        head["Content-Type"] = kind
        head.add_header("Content-Disposition", "form-data", name=name,
                        **({"filename": filename} if filename is not None else {}))
        out.append(b"--" + boundary.encode() + b"\r\n" + head.as_bytes(policy=email.policy.HTTP) + data + b"\r\n")
    return b"".join(out) + b"--" + boundary.encode() + b"--\r\n", "multipart/form-data; boundary=" + boundary


def field(page, name):
    """The value of the page's text input of that name, unescaped."""
    found = re.search(r'NAME="%s" VALUE="([^"]*)"' % re.escape(name), page.text, re.I)
    return html.unescape(found.group(1)) if found else None


def browser_text(markup):
    """A text area's value as a browser takes it: the first line break after the tag is dropped."""
    text = html.unescape(markup).replace("\r\n", "\n")
    return text[1:] if text.startswith("\n") else text


def textarea(page, name="Body"):
    found = re.search(r'<TEXTAREA[^>]*name="%s"[^>]*>(.*?)</TEXTAREA>' % name, page.text, re.S | re.I)
    return browser_text(found.group(1))


class Compose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        commands = ["CREATEDOMAIN " + DOMAIN]
        for name, prefs in ACCOUNTS.items():
            commands.append("CREATEACCOUNT %s@%s {Password = %s-pw; PWDAllowed = YES;}" % (name, DOMAIN, name))
            commands.append("SETWEBUSER %s@%s {%s}" % (name, DOMAIN, prefs))
        commands.append("SETACCOUNTALIASES ann@%s (annie)" % DOMAIN)
        for name, rights in (("dadmin", "Domain"), ("wadmin", "Domain, WebUserSettings")):
            commands += ["CREATEACCOUNT %s@%s {Password = %s-pw;}" % (name, DOMAIN, name),
                         "SETACCOUNTRIGHTS %s@%s (%s)" % (name, DOMAIN, rights)]
        commands.append('CREATEACCOUNT filt@%s {Password = filt-pw; RulesAllowed = "Filter Only";}' % DOMAIN)
        commands.append("CREATEACCOUNT vac@%s {Password = vac-pw; RulesAllowed = Any;}" % DOMAIN)
        for name in ("eve", "fay", "gil", "hal"):
            commands.append("CREATEACCOUNT %s@%s {Password = %s-pw;}" % (name, DOMAIN, name))
        cls.sites.cli(*commands)
        box = cls.imap_login("ann")
        for name in ("Drafts", "Sent"):
            box.create(name)
        box.logout()

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    @classmethod
    def imap_login(cls, user, password=None):
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login("%s@%s" % (user, DOMAIN), password or user + "-pw")
        return box

    def imap(self, user):
        box = self.imap_login(user)
        self.addCleanup(box.logout)
        return box

    def login(self, name):
        client = WebClient(self.sites.user)
        return client, webuser_login(client, "%s@%s" % (name, DOMAIN), name + "-pw")

    def compose(self, client, base, fields, files=(), token=True, query=""):
        page = client.get(base + "Compose.html" + query)
        self.assertEqual(page.status, 200, page.text)
        fields = list(fields) + ([("FormToken", form_token(page.text))] if token else [])
        body, kind = form_data(fields, files)
        return client.request("POST", base + "Compose.html", body=body, headers={"Content-Type": kind})

    def wait_messages(self, box, mailbox, count, timeout=15):
        deadline = time.time() + timeout
        while True:
            box.select(mailbox)
            found = box.search(None, "ALL")[1][0].split()
            if len(found) >= count or time.time() > deadline:
                return found
            time.sleep(0.2)

    def wait_subject(self, user, token, count=1, timeout=15):
        """The parsed messages of the user's INBOX whose Subject holds the ASCII token."""
        box = self.imap(user)
        deadline = time.time() + timeout
        while True:
            box.select("INBOX")
            found = box.search(None, "SUBJECT", '"%s"' % token)[1][0].split()
            if len(found) >= count or time.time() > deadline:
                return [self.fetch(box, n)[0] for n in found], [box.fetch(n, "(RFC822)")[1][0][1] for n in found]
            time.sleep(0.2)

    def fetch(self, box, number):
        data = box.fetch(number, "(FLAGS RFC822)")[1]
        flags = data[0][0].decode()
        return email.message_from_bytes(data[0][1], policy=email.policy.default), flags

    # --- Sending ------------------------------------------------------------------------------

    def test_send_with_attachments_sent_copy_and_bcc(self):
        client, base = self.login("ann")
        blob = bytes(range(256)) * 700 + b"\x00tail"
        small = b"x" * 54 * 3
        subject = "Grüße – 日本語 report t-attach"
        reply = self.compose(client, base, [
            ("To", "Bob Example <bob@%s>" % DOMAIN), ("Cc", "carol"), ("Bcc", "dora@" + DOMAIN),
            ("Subject", subject), ("Body", "Hello Bob,\r\nthe files.\r\n"), ("SaveSent", "1"),
            ("charset", "utf-8"), ("Filled", "1"), ("Send", "Send")],
            files=[("Attachment", "C:\\Users\\ann\\data.bin", blob, "application/octet-stream"),
                   ("Attachment", "", b"", "application/octet-stream"),
                   ("Attachment", "/home/ann/three.txt", small, "text/plain"),
                   ("Attachment", LONG_NAME, b"long", "text/plain")])
        self.assertEqual(reply.status, 200)
        self.assertIn("Hello.html?Info=Message+sent", reply.text)
        for user in ("bob", "carol", "dora"):
            messages, raws = self.wait_subject(user, "t-attach")
            self.assertEqual(len(messages), 1, user)
            message = messages[0]
            self.assertEqual(str(message["Subject"]), subject)
            self.assertIsNone(message["Bcc"], user)
            self.assertEqual(message["To"].addresses[0].addr_spec, "bob@" + DOMAIN)
            # Typed without a domain, sent with the one it was delivered in.
            self.assertEqual(str(message["Cc"]), "carol@" + DOMAIN)
            self.assertTrue(message["Message-ID"].startswith("<web-"))
            self.assertTrue(message["X-Mailer"].startswith("Pelandorium Vym Web Mailer v."))
            self.assertIsNone(message["Sender"])
            attachments = [(p.get_filename(), p.get_payload(decode=True)) for p in message.iter_attachments()]
            self.assertEqual([name for name, _ in attachments], ["data.bin", "three.txt", LONG_NAME])
            self.assertTrue(attachments[0][1] == blob and attachments[1][1] == small, "attachment bytes differ")
            self.assertEqual(message.get_body(("plain",)).get_content().replace("\r\n", "\n"), "Hello Bob,\nthe files.\n")
        text = raws[0]
        self.assertIn(b"Received: from ", text)
        self.assertTrue(all(len(line) <= 998 for line in text.split(b"\r\n")))
        box = self.imap("ann")
        found = self.wait_messages(box, "Sent", 1)
        message, flags = self.fetch(box, found[-1])
        self.assertIn("\\Seen", flags)
        self.assertIsNone(message["Bcc"])
        self.assertIsNone(message["Received"])
        self.assertEqual(str(message["Subject"]), subject)

    def test_a_line_too_long_for_8bit_goes_quoted_printable(self):
        # A pasted link or data line no wrap can cut: the text arrives whole, in lines a mail
        # peer takes; text of ordinary lines stays 8bit.
        client, base = self.login("ann")
        text = "Grüße, see\nhttps://example.test/" + "päth/" * 400 + "\nend\n"
        for subject, body, encoding in (("t-long", text, "quoted-printable"), ("t-short", "Grüße\nend\n", "8bit")):
            sent = self.compose(client, base, [("To", "bob"), ("Subject", subject), ("Body", body.replace("\n", "\r\n")),
                                               ("SaveSent", "1"), ("charset", "utf-8"), ("Filled", "1"), ("Send", "1")])
            self.assertIn("Info=Message+sent", sent.text)
            messages, raws = self.wait_subject("bob", subject)
            self.assertEqual(messages[-1]["Content-Transfer-Encoding"], encoding)
            self.assertEqual(messages[-1].get_content().replace("\r\n", "\n"), body)
            self.assertTrue(all(len(line) <= 998 for line in raws[-1].split(b"\r\n")), subject)

    def test_text_width_counts_characters(self):
        # Greek and Japanese take two and three bytes a character: a line that fits the text
        # width on the screen arrives whole, a longer one is cut at a blank within the width,
        # and the reply quotes as the width reads.
        fits = "Καλημέρα σας φίλοι μου πώς είστε σήμερα"
        japanese = "日本語 のテキスト です 今日は 良い 天気 ですね"
        long = fits + " " + fits
        client, base = self.login("bob")
        sent = self.compose(client, base, [("To", "ann"), ("Subject", "t-width"),
                                           ("Body", "\r\n".join([fits, japanese, long])), ("charset", "utf-8"),
                                           ("Filled", "1"), ("Send", "1")])
        self.assertIn("Info=Message+sent", sent.text)
        messages, _ = self.wait_subject("ann", "t-width")
        lines = messages[-1].get_content().replace("\r\n", "\n").splitlines()
        self.assertEqual(lines[:2], [fits, japanese])
        self.assertEqual(" ".join(lines[2:]), long)
        self.assertEqual([len(line) for line in lines[2:]], [58, 20])
        box = self.imap("bob")
        text = "\n".join([fits, japanese, long, long + " " + japanese]) + "\n"
        box.append("INBOX", "", None, ("From: zed@elsewhere.test\r\nSubject: t-width-quote\r\n"
                                       "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                                       text.replace("\n", "\r\n")).encode())
        uid = self.uid_of(box, "INBOX", "SUBJECT", "t-width-quote")
        page = client.get(base + "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid)
        quoted = html.unescape(page.body.decode("utf-8")).replace("\r\n", "\n")
        self.assertIn(quote_model(text, "> ", 60), quoted)

    def test_saved_message_attached(self):
        # A browser names a saved ".eml" message/rfc822; such a body may not be sent in Base64.
        client, base = self.login("ann")
        page = client.get(base + "Compose.html")
        saved = b"From: a@x.test\r\nSubject: inner\r\n\r\ninner body\r\n"
        fields = [("To", "bob"), ("Subject", "t-eml"), ("Body", "see"), ("charset", "utf-8"), ("Filled", "1"),
                  ("Send", "1"), ("FormToken", form_token(page.text))]
        body = b"".join(b'--b\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' % (n.encode(), v.encode())
                        for n, v in fields)
        for name, kind in (("saved.eml", b"message/rfc822"), ("parts.bin", b"multipart/mixed")):
            body += (b'--b\r\nContent-Disposition: form-data; name="Attachment"; filename="%s"\r\n'
                     b"Content-Type: %s\r\n\r\n%s\r\n" % (name.encode(), kind, saved))
        sent = client.request("POST", base + "Compose.html", body=body + b"--b--\r\n",
                              headers={"Content-Type": "multipart/form-data; boundary=b"})
        self.assertIn("Info=Message+sent", sent.text)
        messages, _ = self.wait_subject("bob", "t-eml")
        attachments = list(messages[-1].iter_attachments())
        self.assertEqual([(a.get_filename(), a.get_content_type(), a.get_payload(decode=True)) for a in attachments],
                         [("saved.eml", "application/octet-stream", saved), ("parts.bin", "application/octet-stream", saved)])

    def test_bcc_only_and_no_recipient(self):
        client, base = self.login("plain")
        reply = self.compose(client, base, [("Bcc", "dora"), ("Subject", "only bcc"), ("Body", ""),
                                            ("Filled", "1"), ("Send", "1")])
        self.assertIn("Hello.html", reply.text)
        sent, _ = self.wait_subject("dora", "only bcc")
        self.assertEqual(len(sent), 1)
        self.assertIsNone(sent[0]["Bcc"])
        # An empty body without attachments: no text part, no Content-Type of its own.
        self.assertIsNone(sent[0]["Content-Type"])
        refused = self.compose(client, base, [("Subject", "nobody"), ("Body", "x"), ("Filled", "1"),
                                              ("Send", "1")])
        self.assertIn("No E-mail address is specified", refused.text)
        self.assertEqual(field(refused, "Subject"), "nobody")

    def test_what_is_no_address_is_refused_before_queueing(self):
        client, base = self.login("gil")
        refused = [("Cc", "<script>window.pwned=1</script>", "Cc"), ("To", "hal, a@@b.test", "To"),
                   ("Bcc", "Hal <hal@%s" % DOMAIN, "Bcc"), ("To", "hal@%s; gil" % DOMAIN, "To"),
                   ("Cc", '"hal@%s' % DOMAIN, "Cc")]
        for name, value, shown in refused:
            with self.subTest(value=value):
                fields = {"To": "hal", "Subject": "no-address", "Body": "b"}
                fields[name] = value
                page = self.compose(client, base, list(fields.items()) + [("Filled", "1"), ("Send", "1")])
                self.assertIn("the %s field holds text that is not an E-mail address" % shown, page.text)
                self.assertEqual(field(page, name), value)
        # Address lists in every form a person types them go out.
        page = self.compose(client, base, [("To", "Hal Example <hal@%s> (by name)" % DOMAIN),
                                           ("Cc", 'Friends: "Gil, G." <gil>;'), ("Subject", "lists-ok"),
                                           ("Body", "b"), ("Filled", "1"), ("Send", "1")])
        self.assertIn("Hello.html", page.text)
        self.assertEqual(len(self.wait_subject("hal", "lists-ok")[0]), 1)
        # The copy to gil came after the refusals: no bounce of one came before it.
        mine, _ = self.wait_subject("gil", "lists-ok")
        self.assertEqual(len(mine), 1)
        box = self.imap("gil")
        box.select("INBOX")
        self.assertEqual(len(box.search(None, "ALL")[1][0].split()), 1)
        self.assertEqual(self.wait_subject("hal", "no-address", timeout=0)[0], [])

    def test_a_form_shown_again_says_its_files_are_gone(self):
        # A browser never refills a file field: after a refusal or the address book the page
        # says so, rather than let the message go without the files.
        client, base = self.login("gil")
        chosen = [("Attachment", "report.txt", b"data", "text/plain")]
        empty = [("Attachment", "", b"", "application/octet-stream")]
        notice = "The files chosen to attach were not kept: choose them again"
        for button, files, shown in ((("Send", "1"), chosen, "not an E-mail address. " + notice),
                                     (("Send", "1"), empty, "not an E-mail address</FONT>"),
                                     (("OpenBook", "1"), chosen, ">" + notice)):
            with self.subTest(button=button, files=len(files[0][2])):
                page = self.compose(client, base, [("To", "a@@b.test"), ("Subject", "t-files"), ("Body", "b"),
                                                   ("Filled", "1"), button], files=files)
                self.assertIn(shown, page.text)
                self.assertEqual(field(page, "Subject"), "t-files")

    def test_header_injection_table(self):
        client, base = self.login("plain")
        victim = "carol@" + DOMAIN
        box = self.imap("carol")
        before = len(self.wait_messages(box, "INBOX", 0, timeout=0))
        refused = [("To", "bob\r\nBcc: " + victim), ("Cc", "bob\nBcc: " + victim),
                   ("Bcc", "bob\x00" + victim), ("To", "bob\rX: y")]
        for name, value in refused:
            fields = {"To": "bob", "Subject": "refused-inject", "Body": "b"}
            fields[name] = value
            page = self.compose(client, base, list(fields.items()) + [("Filled", "1"), ("Send", "1")])
            self.assertIn("address fields cannot hold line breaks", page.text, repr(value))
            self.assertNotIn("Hello.html?Info", page.text)
        # In Subject the breaks become blanks; a very long subject is folded, never a long line.
        long_subject = "inj-4 " + "word " * 400 + "x" * 2000
        for subject in ["inj-1\r\nBcc: %s" % victim, "inj-2\nFrom: evil@x.test", "inj-3\x00b", long_subject]:
            page = self.compose(client, base, [("To", "bob"), ("Subject", subject), ("Body", "b"),
                                               ("Filled", "1"), ("Send", "1")])
            self.assertIn("Hello.html", page.text, repr(subject[:40]))
        _, raws = self.wait_subject("bob", "inj-", 4)
        self.assertEqual(len(raws), 4)
        subjects = []
        for raw in raws:
            head = raw.split(b"\r\n\r\n", 1)[0]
            for line in head.split(b"\r\n"):
                self.assertLessEqual(len(line), 998)
                self.assertTrue(line[:1] in (b" ", b"\t") or re.match(rb"^[!-9;-~]+:", line), line[:80])
            message = email.message_from_bytes(raw, policy=email.policy.default)
            self.assertIsNone(message["Bcc"])
            self.assertEqual(len(message.get_all("From")), 1)
            subjects.append(str(message["Subject"]))
        self.assertIn("inj-1  Bcc: " + victim, subjects)
        self.assertIn("inj-3 b", subjects)
        self.assertIn(" ".join(long_subject.split()), [" ".join(s.split()) for s in subjects])
        time.sleep(0.5)
        self.assertEqual(len(self.wait_messages(box, "INBOX", 0, timeout=0)), before)

    def test_from_outside_the_account_gets_sender(self):
        client, base = self.login("ann")
        for user_from, sender in [("Boss <boss@elsewhere.test>", "ann@" + DOMAIN),
                                  ("Ann <annie@%s>" % DOMAIN, None)]:
            page = client.get(base + "Settings.html")
            changed = client.post(base + "Settings.html", {"UserFrom": user_from, "Update": "1", "SaveDrafts": "1",
                                                           "DraftsBox": "Drafts", "SaveSent": "1", "SentBox": "Sent"},
                                  token=form_token(page.text))
            self.assertIn("Updated", changed.text)
            sent = self.compose(client, base, [("To", "dora"), ("Subject", "from " + user_from),
                                               ("Body", "x"), ("Filled", "1"), ("Send", "1")])
            self.assertIn("Hello.html", sent.text)
            messages, _ = self.wait_subject("dora", "from " + user_from)
            message = messages[-1]
            self.assertEqual(message["From"].addresses[0].addr_spec, user_from.split("<")[1].rstrip(">"))
            self.assertEqual(message["Sender"] and message["Sender"].addresses[0].addr_spec, sender)
        page = client.get(base + "Settings.html")
        client.post(base + "Settings.html", {"UserFrom": "ann@" + DOMAIN, "Update": "1", "SaveDrafts": "1",
                                             "DraftsBox": "Drafts", "SaveSent": "1", "SentBox": "Sent"},
                    token=form_token(page.text))

    def test_latin_page_subject(self):
        client, base = self.login("latin")
        page = client.get(base + "Compose.html")
        self.assertIn('charset="iso-8859-1"', page.text.lower())
        body = urllib.parse.urlencode({"To": "bob", "Subject": "Café crème lat-1", "Body": "Voilà",
                                       "charset": "ISO-8859-1", "Filled": "1", "Send": "1",
                                       "FormToken": form_token(page.text)}, encoding="latin-1").encode()
        sent = client.request("POST", base + "Compose.html", body=body,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertIn("Hello.html", sent.text)
        _, raws = self.wait_subject("bob", "lat-1")
        raw = [r for r in raws if b"latin@" in r][-1]
        self.assertIn(b"=?ISO-8859-1?Q?", raw)
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(str(message["Subject"]), "Café crème lat-1")
        self.assertEqual(message.get_content().strip(), "Voilà")

    def test_utf8_page_with_a_narrower_charset(self):
        # What the chosen charset holds goes in it; anything else sends the whole message in UTF-8.
        client, base = self.login("bob")
        for subject, body, sent_in in [("Café narrow-1", "Voilà", "iso-8859-1"),
                                       ("Café 5 € narrow-2", "Preis: 5 € – 日本", "utf-8")]:
            page = self.compose(client, base, [("To", "carol"), ("Subject", subject), ("Body", body),
                                               ("charset", "ISO-8859-1"), ("Filled", "1"), ("Send", "1")])
            self.assertIn("Info=Message+sent", page.text)
            messages, _ = self.wait_subject("carol", subject.split()[-1])
            message = messages[-1]
            self.assertEqual(str(message["Subject"]), subject)
            self.assertEqual(message.get_content_charset(), sent_in)
            self.assertEqual(message.get_content().strip(), body)

    # --- Drafts -------------------------------------------------------------------------------

    def test_drafts(self):
        client, base = self.login("ann")
        saved = self.compose(client, base, [("To", "bob"), ("Bcc", "secret@x.test"), ("Subject", "draft one"),
                                            ("Body", "later"), ("Filled", "1"), ("Save", "1")])
        self.assertIn("Info=Draft+saved", saved.text)
        box = self.imap("ann")
        found = self.wait_messages(box, "Drafts", 1)
        message, flags = self.fetch(box, found[-1])
        self.assertIn("\\Draft", flags)
        self.assertIn("\\Seen", flags)
        self.assertEqual(message["Bcc"], "secret@x.test")
        # Editing the draft fills the form from it.
        uid = box.fetch(found[-1], "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
        edit = client.get(base + "Compose.html?Operation=EditDraft&OrigMailbox=Drafts&OrigMessage=" + uid)
        self.assertEqual(field(edit, "Bcc"), "secret@x.test")
        self.assertEqual(field(edit, "Subject"), "draft one")
        # Without a Drafts mailbox: nothing stored, and the page says why.
        client, base = self.login("plain")
        page = client.get(base + "Compose.html")
        self.assertNotIn('name="Save"', page.text)
        refused = self.compose(client, base, [("To", "bob"), ("Subject", "d"), ("Body", "x"),
                                              ("Filled", "1"), ("Save", "1")])
        self.assertIn("no Drafts mailbox", refused.text)

    # --- Replies ------------------------------------------------------------------------------

    def test_reply_link_from_a_mailbox_named_with_a_percent(self):
        box = self.imap("ann")
        name = "Offers 50%41"
        self.assertEqual(box.create('"%s"' % name)[0], "OK")
        box.append('"%s"' % name, "", None, b"From: zed@elsewhere.test\r\nSubject: deal\r\n"
                   b"Message-ID: <pct-1@elsewhere.test>\r\n\r\nbody\r\n")
        client, base = self.login("ann")
        page = client.get(base + "Message/%s/1.html" % urllib.parse.quote(name, safe=""))
        self.assertEqual(page.status, 200)
        link = re.search(r'href="(/Session/[^"]*Operation=Reply&amp;[^"]*)"', page.text).group(1)
        reply = client.get(html.unescape(link))
        self.assertEqual(field(reply, "Subject"), "Re: deal")
        self.assertEqual(field(reply, "To"), "zed@elsewhere.test")

    def test_reply_quoting_and_in_reply_to(self):
        box = self.imap("ann")
        line = "The quick brown fox jumps over the lazy dog and " * 3
        text = line + "\n" + "x" * 90 + " tail\n" + ("a" * 38 + " " + "b" * 20) + "\n\nshort\n"
        original = ("From: Zed <zed@elsewhere.test>\r\nReply-To: replies@%s\r\nTo: ann@%s, other@%s\r\n"
                    "Cc: cc1@%s\r\nSubject: Re: RE: Re: hello\r\nMessage-ID: <orig-1@elsewhere.test>\r\n"
                    "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s" % (
                        DOMAIN, DOMAIN, DOMAIN, DOMAIN, text.replace("\n", "\r\n"))).encode()
        box.append("INBOX", "", None, original)
        box.select("INBOX")
        uid = box.search(None, "HEADER", "Message-ID", "orig-1")[1][0].split()[-1]
        uid = box.fetch(uid, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
        client, base = self.login("ann")
        query = "?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid
        page = client.get(base + "Compose.html" + query)
        self.assertEqual(field(page, "To"), "replies@" + DOMAIN)
        self.assertEqual(field(page, "Subject"), "Re: hello")
        body = textarea(page)
        self.assertTrue(body.startswith("On Mon, 1 Jun 2026 10:00:00 +0000\n Zed <zed@elsewhere.test> wrote:\n"), body[:120])
        self.assertIn(quote_model(text, "> ", 60), body)
        every = client.get(base + "Compose.html?Operation=ReplyAll&OrigMailbox=INBOX&OrigMessage=" + uid)
        # The replying user's own address is not among the recipients.
        self.assertEqual(field(every, "To"), "replies@%s,other@%s" % (DOMAIN, DOMAIN))
        self.assertEqual(field(every, "Cc"), "cc1@" + DOMAIN)
        # Sending the reply: In-Reply-To, and the original is answered.
        fields = [("To", "bob"), ("Subject", "Re: hello"), ("Body", "ok"), ("Filled", "1"),
                  ("Operation", "Reply"), ("OrigMailbox", "INBOX"), ("OrigMessage", uid), ("Send", "1")]
        page = client.get(base + "Compose.html" + query)
        body_bytes, kind = form_data(fields + [("FormToken", form_token(page.text))])
        sent = client.request("POST", base + "Compose.html", body=body_bytes, headers={"Content-Type": kind})
        self.assertIn("Message/INBOX/%s.html" % uid, sent.text)
        box.select("INBOX")
        flags = box.fetch(box.search(None, "HEADER", "Message-ID", "orig-1")[1][0].split()[-1], "(FLAGS)")[1][0]
        self.assertIn(b"\\Answered", flags)
        messages, _ = self.wait_subject("bob", "Re: hello")
        message = messages[-1]
        self.assertEqual(message["In-Reply-To"], "<orig-1@elsewhere.test>")
        # Forward: the original travels as message/rfc822 and is shown in the form.
        forward = client.get(base + "Compose.html?Operation=Forward&OrigMailbox=INBOX&OrigMessage=" + uid)
        self.assertEqual(field(forward, "Subject"), "Fwd: hello")
        self.assertIn("zed@elsewhere.test", forward.text)

    def uid_of(self, box, mailbox, *criteria):
        """The UID of the last message of the mailbox that the search criteria find."""
        box.select(mailbox)
        number = box.search(None, *criteria)[1][0].split()[-1]
        return box.fetch(number, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")

    def test_reply_and_draft_keep_non_ascii_text(self):
        # The text of the original comes into the form as the user reads it, whether it was
        # written in UTF-8 or in Latin-1.
        box = self.imap("ann")
        client, base = self.login("ann")
        text = "Grüße, Jörg – 日本"
        for charset, encoding, body, shown in (("utf-8", "8bit", text.encode(), text),
                                               ("iso-8859-1", "quoted-printable", b"Gr=FC=DFe, J=F6rg", "Grüße, Jörg")):
            box.append("INBOX", "", None, (
                "From: zed@elsewhere.test\r\nSubject: t-8bit\r\nMessage-ID: <8bit-%s@elsewhere.test>\r\n"
                "Content-Type: text/plain; charset=%s\r\nContent-Transfer-Encoding: %s\r\n\r\n" % (
                    charset, charset, encoding)).encode() + body + b"\r\n")
            uid = self.uid_of(box, "INBOX", "HEADER", "Message-ID", "8bit-" + charset)
            page = client.get(base + "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid)
            quoted = html.unescape(page.body.decode("utf-8")).replace("\r\n", "\n")
            self.assertIn("\n> " + shown + "\n", quoted, charset)
        saved = self.compose(client, base, [("To", "bob"), ("Subject", "t-8bit draft"), ("Body", text + "\r\n"),
                                            ("charset", "utf-8"), ("Filled", "1"), ("Save", "1")])
        self.assertIn("Info=Draft+saved", saved.text)
        uid = self.uid_of(box, "Drafts", "SUBJECT", '"t-8bit draft"')
        edit = client.get(base + "Compose.html?Operation=EditDraft&OrigMailbox=Drafts&OrigMessage=" + uid)
        found = re.search(r"<TEXTAREA[^>]*>(.*?)</TEXTAREA>", edit.body.decode("utf-8"), re.S | re.I)
        self.assertEqual(browser_text(found.group(1)), text + "\n")

    def test_draft_opened_again_shows_the_names_typed(self):
        # The draft keeps non-ASCII names in RFC 2047 words; the form shows what was typed, and
        # sending it from there reaches each recipient under the same name.
        client, base = self.login("ann")
        typed = {"To": '"Ünal, Ayşe" <bob@%s>, carol' % DOMAIN, "Cc": "Zoë <eve@%s>" % DOMAIN,
                 "Bcc": "Jörg <dora@%s>" % DOMAIN}
        saved = self.compose(client, base, list(typed.items()) + [
            ("Subject", "t-names draft"), ("Body", "x"), ("charset", "utf-8"), ("Filled", "1"), ("Save", "1")])
        self.assertIn("Info=Draft+saved", saved.text)
        uid = self.uid_of(self.imap("ann"), "Drafts", "SUBJECT", '"t-names draft"')
        edit = client.get(base + "Compose.html?Operation=EditDraft&OrigMailbox=Drafts&OrigMessage=" + uid)
        page = edit.body.decode("utf-8")
        shown = {name: html.unescape(re.search(r'NAME="%s" VALUE="([^"]*)"' % name, page).group(1)) for name in typed}
        self.assertEqual(shown, typed)
        sent = self.compose(client, base, list(shown.items()) + [
            ("Subject", "t-names sent"), ("Body", "x"), ("charset", "utf-8"), ("Filled", "1"), ("Send", "1")])
        self.assertIn("Info=Message+sent", sent.text)
        messages, _ = self.wait_subject("dora", "t-names sent")
        self.assertEqual([(a.display_name, a.addr_spec) for a in messages[-1]["To"].addresses],
                         [("Ünal, Ayşe", "bob@" + DOMAIN), ("", "carol@" + DOMAIN)])
        self.assertEqual(str(messages[-1]["Cc"]), "Zoë <eve@%s>" % DOMAIN)
        self.assertIsNone(messages[-1]["Bcc"])

    def test_reply_all_to_names_with_commas_and_an_empty_group(self):
        # Names sent as RFC 2047 words holding a comma: each stays one address of the reply;
        # the empty group of a message sent to Bcc recipients only names no one.
        box = self.imap("ann")
        box.append("INBOX", "", None, (
            "From: =?utf-8?Q?M=C3=BCller=2C_Hans?= <eve@%s>\r\nTo: undisclosed-recipients:;\r\n"
            "Cc: =?utf-8?Q?Sch=C3=B6n=2C_Eva?= <fay@%s>\r\nSubject: comma names\r\n"
            "Message-ID: <comma-1@elsewhere.test>\r\n\r\nhi\r\n" % (DOMAIN, DOMAIN)).encode())
        box.select("INBOX")
        uid = box.search(None, "HEADER", "Message-ID", "comma-1")[1][0].split()[-1]
        uid = box.fetch(uid, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
        client, base = self.login("ann")
        page = client.get(base + "Compose.html?Operation=ReplyAll&OrigMailbox=INBOX&OrigMessage=" + uid)
        shown = {name: html.unescape(re.search(r'NAME="%s" VALUE="([^"]*)"' % name, page.body.decode("utf-8")).group(1))
                 for name in ("To", "Cc")}
        self.assertEqual(shown, {"To": '"Müller, Hans" <eve@%s>,undisclosed-recipients:;' % DOMAIN,
                                 "Cc": '"Schön, Eva" <fay@%s>' % DOMAIN})
        sent = self.compose(client, base, [("To", shown["To"]), ("Cc", shown["Cc"]), ("Subject", "Re: comma names"),
                                           ("Body", "ok"), ("charset", "utf-8"), ("Filled", "1"), ("Send", "1")])
        self.assertIn("Info=Message+sent", sent.text)
        messages, _ = self.wait_subject("eve", "Re: comma names")
        self.assertEqual([(a.display_name, a.addr_spec) for a in messages[-1]["To"].addresses],
                         [("Müller, Hans", "eve@" + DOMAIN)])
        self.assertEqual([a.display_name for a in messages[-1]["Cc"].addresses], ["Schön, Eva"])
        time.sleep(1)
        self.assertEqual(self.wait_subject("ann", "Undeliverable", timeout=0)[0], [])

    # --- Address book -------------------------------------------------------------------------

    def test_address_book(self):
        client, base = self.login("ann")
        page = client.get(base + "AddressBook.html")
        self.assertEqual(page.status, 200)
        token = form_token(page.text)
        added = client.post(base + "AddressBook.html", {"NewBookEntry": "Real Name <real@x.test>", "AddBook": "1"},
                            token=token)
        self.assertIn("Updated", added.text)
        client.post(base + "AddressBook.html", {"NewBookEntry": "plain@x.test", "AddBook": "1"}, token=token)
        for bad in ["Evil\r\nBcc: x@y.test <e@x.test>", "not an address"]:
            refused = client.post(base + "AddressBook.html", {"NewBookEntry": bad, "AddBook": "1"}, token=token)
            self.assertNotIn("Updated", refused.text)
        listing = client.get(base + "AddressBook.html").text
        self.assertIn("Real Name &lt;real@x.test&gt;</OPTION>", listing)
        entries = dict((html.unescape(t), v) for v, t in re.findall(r'<OPTION value="([^"]*)">([^<]*)</OPTION>', listing))
        self.assertEqual(sorted(entries), ["Real Name <real@x.test>", "plain@x.test"])
        # GET and token-less POST add and delete nothing.
        client.get(base + "AddressBook.html?NewBookEntry=get@x.test&AddBook=1")
        self.assertEqual(client.post(base + "AddressBook.html", {"NewBookEntry": "t@x.test", "AddBook": "1"}).status, 403)
        self.assertNotIn("get@x.test", client.get(base + "AddressBook.html").text)
        # Picked into To on the compose page.
        opened = client.get(base + "Compose.html?To=first@x.test")
        fields = [("To", "first@x.test"), ("Filled", "1"), ("AddressBook", "1"), ("ToBook", "1"),
                  ("Book", entries["Real Name <real@x.test>"]), ("Book", entries["plain@x.test"]),
                  ("FormToken", form_token(opened.text))]
        body, kind = form_data(fields)
        picked = client.request("POST", base + "Compose.html", body=body, headers={"Content-Type": kind})
        self.assertEqual(field(picked, "To"), 'first@x.test, "Real Name" <real@x.test>, <plain@x.test>')
        deleted = client.post(base + "AddressBook.html", {"Book": entries["plain@x.test"], "DeleteBook": "1"},
                              token=token)
        self.assertIn("Updated", deleted.text)
        self.assertNotIn("plain@x.test", deleted.text)

    def test_a_book_name_beyond_the_page_charset_keeps_its_lines_within_76(self):
        # The Latin-1 page cannot hold the name: it enters the field as UTF-8 encoded words, the
        # first of which opens the sent To line (RFC 2047 2 limits such lines to 76).
        client, base = self.login("latin")
        name = "長い名前の山田太郎さん" * 2

        def post(path, fields, page):
            body = urllib.parse.urlencode(fields + [("FormToken", form_token(page.text))], encoding="latin-1")
            return client.request("POST", base + path, body=body.encode(),
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        typed = "".join("&#%d;" % ord(c) for c in name) + " <yamada@x.test>"
        added = post("AddressBook.html", [("NewBookEntry", typed), ("AddBook", "1")],
                     client.get(base + "AddressBook.html"))
        self.assertIn("Updated", added.text)
        listing = client.get(base + "AddressBook.html").text
        entry = [v for v, t in re.findall(r'<OPTION value="([^"]*)">([^<]*)</OPTION>', listing) if "yamada" in t]
        picked = post("Compose.html", [("Filled", "1"), ("AddressBook", "1"), ("ToBook", "1"),
                                       ("Book", html.unescape(entry[0])), ("charset", "ISO-8859-1")],
                      client.get(base + "Compose.html"))
        to = field(picked, "To")
        self.assertTrue(to.startswith("=?utf-8?Q?"), to)
        sent = post("Compose.html", [("To", to + ", bob"), ("Subject", "book-words"), ("Body", "x"),
                                     ("charset", "ISO-8859-1"), ("Filled", "1"), ("Send", "1")], picked)
        self.assertIn("Hello.html", sent.text)
        messages, raws = self.wait_subject("bob", "book-words")
        header = raws[-1].split(b"\r\n\r\n")[0].decode("ascii").replace("\r\n", "\n")
        lines = re.search(r"(?m)^To: .*(?:\n[ \t].*)*", header).group(0).split("\n")
        self.assertGreater(len(lines), 1, lines)
        self.assertLessEqual(max(len(line) for line in lines), 76, lines)
        # Decoded as RFC 2047 reads adjacent words: the blanks between them dropped.
        value = "".join(lines)[len("To: "):]
        self.assertEqual("".join(b.decode(c or "ascii") for b, c in email.header.decode_header(value)),
                         name + " <yamada@x.test>, bob@" + DOMAIN)

    # --- Settings and password ----------------------------------------------------------------

    def test_settings_and_password(self):
        client, base = self.login("pwd")
        page = client.get(base + "Settings.html")
        self.assertEqual(page.status, 200)
        token = form_token(page.text)
        self.assertEqual(client.post(base + "Settings.html", {"MailerWidth": "72", "Update": "1"}).status, 403)
        client.get(base + "Settings.html?MailerWidth=72&Update=1")
        changed = client.post(base + "Settings.html", {"MailerWidth": "72", "Update": "1", "Signature": "-- \npwd",
                                                       "Column": ["0", "6", "2"], "Def-Columns": "1",
                                                       "SortCol": "2"}, token=token)
        self.assertIn("Updated", changed.text)
        self.assertIn('<TEXTAREA', changed.text)
        compose = client.get(base + "Compose.html")
        self.assertIn('cols="72"', compose.text)
        self.assertEqual(textarea(compose), "\n-- \npwd")
        # Password: a wrong old one, a mismatch, then the change.
        for fields, text in [({"OldPassword": "wrong", "NewPassword1": "n1", "NewPassword2": "n1"}, "incorrect"),
                             ({"OldPassword": "pwd-pw", "NewPassword1": "n1", "NewPassword2": "n2"},
                              "two passwords are not the same"),
                             ({"OldPassword": "pwd-pw", "NewPassword1": "a b", "NewPassword2": "a b"},
                              "incorrect password string")]:
            refused = client.post(base + "Settings.html", dict(fields, ModifyPassword="1"), token=token)
            self.assertIn(text, refused.text)
        self.imap_login("pwd").logout()
        done = client.post(base + "Settings.html", {"OldPassword": "pwd-pw", "NewPassword1": "new-pw",
                                                    "NewPassword2": "new-pw", "ModifyPassword": "1"}, token=token)
        self.assertIn("Updated", done.text)
        self.imap_login("pwd", "new-pw").logout()
        with self.assertRaises(imaplib.IMAP4.error):
            self.imap_login("pwd", "pwd-pw")
        self.assertNotIn("new-pw", self.sites.server.log_text() if hasattr(self.sites.server, "log_text") else "")

    # --- The WebAdmin WebUser-settings pages -------------------------------------------------

    def admin(self, who="postmaster"):
        if who == "postmaster":
            return WebClient(self.sites.admin, user=who, password=self.sites.password), "/Domains/%s/" % DOMAIN
        return WebClient(self.sites.admin, user="%s@%s" % (who, DOMAIN), password=who + "-pw"), \
            "/Admin/%s/Admin/" % DOMAIN

    def test_webadmin_webuser_settings_pages(self):
        client, base = self.admin()
        # Every domain's defaults: no Default/Custom choice, the field list always stored.
        server = client.get("/Domains/WebUserSettings.html")
        self.assertEqual(server.status, 200, server.text)
        self.assertNotIn('NAME="Def-Fields"', server.text)
        self.assertEqual(client.post("/Domains/WebUserSettings.html", {"MailerWidth": "90", "Update": "1"}).status, 403)
        stored = client.post("/Domains/WebUserSettings.html", {"MailerWidth": "90", "Field": ["", " "], "Update": "1"},
                             token=form_token(server.text))
        self.assertIn("Updated", stored.text)
        self.assertIn("<TD><INPUT", stored.text)
        # A domain's defaults: Default chosen removes the domain's own list.
        path = base + "Account/*Defaults/WebUserSettings.html"
        page = client.get(path)
        self.assertEqual(page.status, 200, page.text)
        done = client.post(path, {"Def-Fields": "1", "Field": ["From", "Date"], "Update": "1"}, token=form_token(page.text))
        self.assertIn("Updated", done.text)
        self.assertIn('VALUE="Date"', done.text)
        done = client.post(path, {"Def-Fields": "0", "Update": "1"}, token=form_token(page.text))
        self.assertNotIn('VALUE="Date"', done.text)
        # One account: columns Status, -nothing-, Subject with the sort on the third position.
        path = base + "Account/eve/WebUserSettings.html"
        page = client.get(path)
        self.assertEqual(page.status, 200, page.text)
        done = client.post(path, {"Def-Columns": "1", "Column": ["0", "6", "2"], "SortCol": "2",
                                  "Signature": "eve's <b>sig</b>", "SaveDrafts": "1", "DraftsBox": "Drafts",
                                  "Update": "1"}, token=form_token(page.text))
        self.assertIn("Updated", done.text)
        self.assertIn("eve&#39;s &lt;b&gt;sig&lt;/b&gt;", done.text)
        session = __import__("pelum_pwd").PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            prefs = session.value("GETWEBUSER eve@%s" % DOMAIN)
        finally:
            session.close()
        self.assertEqual(prefs.get("Columns"), ["Status", "Subject"])
        self.assertEqual(prefs.get("SortCol"), "2")
        self.assertEqual(prefs.get("DraftsBox"), "Drafts")
        # The change reaches a new WebUser session: the width of the server defaults, eve's signature.
        user, ubase = self.login("eve")
        compose = user.get(ubase + "Compose.html")
        self.assertIn('cols="90"', compose.text)
        self.assertIn("eve's <b>sig</b>", textarea(compose))
        self.assertIn('name="Save"', compose.text)
        # A domain administrator without the right sees the form read-only and changes nothing.
        reader, rbase = self.admin("dadmin")
        shown = reader.get(rbase + "Account/fay/WebUserSettings.html")
        self.assertEqual(shown.status, 200, shown.text)
        self.assertNotIn('name="Update"', shown.text)
        self.assertIn("<PRE>", shown.text)
        reader.post(rbase + "Account/fay/WebUserSettings.html", {"MailerWidth": "40", "Update": "1"},
                    token=form_token(shown.text))
        writer, wbase = self.admin("wadmin")
        shown = writer.get(wbase + "Account/fay/WebUserSettings.html")
        self.assertIn('name="Update"', shown.text)
        session = __import__("pelum_pwd").PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            self.assertNotIn("MailerWidth", session.value("GETWEBUSER fay@%s" % DOMAIN))
        finally:
            session.close()
        # Put the server defaults back for the other tests.
        server = client.get("/Domains/WebUserSettings.html")
        client.post("/Domains/WebUserSettings.html", {"MailerWidth": "60", "Update": "1"}, token=form_token(server.text))

    # --- Rules -------------------------------------------------------------------------------

    def account_rules(self, name):
        session = __import__("pelum_pwd").PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value("GETACCOUNTRULES %s@%s" % (name, DOMAIN))
        finally:
            session.close()

    def test_rules_vacation_and_modes(self):
        client, base = self.login("vac")
        page = client.get(base + "Rules.html")
        self.assertEqual(page.status, 200, page.text)
        self.assertEqual(client.post(base + "Rules.html", {"Vacation": "1", "VacationText": "away", "Update": "1"}).status, 403)
        client.get(base + "Rules.html?Vacation=1&VacationText=away&Update=1")
        self.assertFalse(self.account_rules("vac"))
        done = client.post(base + "Rules.html", {"Vacation": "1", "VacationText": "I am <away> – zurück", "Update": "1"},
                           token=form_token(page.text))
        self.assertIn("Updated", done.text)
        self.assertIn("I am &lt;away&gt; – zurück", done.body.decode("utf-8"))
        self.assertTrue(self.account_rules("vac"))
        sender, sbase = self.login("fay")
        for n in (1, 2):
            sent = self.compose(sender, sbase, [("To", "vac"), ("Subject", "vacation test %d" % n), ("Body", "hi"),
                                                ("Filled", "1"), ("Send", "1")])
            self.assertIn("Hello.html", sent.text)
            self.wait_subject("vac", "vacation test %d" % n)
        replies, _ = self.wait_subject("fay", "vacation test", count=2, timeout=5)
        self.assertEqual(len(replies), 1, [str(m["Subject"]) for m in replies])
        # The non-ASCII text reads back as written, its charset named.
        self.assertEqual(replies[0].get_content_charset(), "utf-8")
        self.assertIn("I am <away> – zurück", replies[0].get_content())
        # "Filter Only": only its actions are offered; a forged action outside them stores nothing.
        client, base = self.login("filt")
        page = client.get(base + "Rules.html")
        made = client.post(base + "Rules.html", {"NewName": "r1", "Create": "1"}, token=form_token(page.text))
        self.assertIn("r1", made.text)
        before = self.account_rules("filt")
        rule = client.get(base + "Rule/r1.html")
        self.assertEqual(rule.status, 200, rule.text)
        self.assertNotIn("Execute", rule.text)
        self.assertNotIn("Redirect", rule.text)
        forged = client.post(base + "Rule/r1.html", {"ANUM": "0", "a000000": "7", "r000000": "/bin/sh", "Update": "1"},
                             token=form_token(rule.text))
        self.assertIn("not allowed", forged.text)
        self.assertEqual(self.account_rules("filt"), before)

    # --- Hostile values and tidy -------------------------------------------------------------

    def tidy(self, page):
        found = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True, timeout=30)
        self.assertNotIn(b"Error:", found.stderr, found.stderr.decode(errors="replace"))

    def assertNoActiveMarkup(self, page):
        from html.parser import HTMLParser
        found = []

        class Reader(HTMLParser):
            def handle_starttag(self, tag, attrs):
                if tag in ("script", "img", "iframe", "object", "svg"):
                    found.append(tag)
                found.extend(name for name, _ in attrs if name.startswith("on"))
                found.extend(v for name, v in attrs if name in ("href", "src") and v and "javascript:" in v.lower())
        Reader().feed(page.text)
        self.assertEqual(found, [])

    def test_hostile_values_show_as_text(self):
        client, base = self.login("plain")
        book = client.get(base + "AddressBook.html")
        rules = client.get(base + "Rules.html")
        for value in HOSTILE:
            # "plain" has no Drafts mailbox: the form comes back with everything as typed.
            shown = self.compose(client, base, [("Subject", value), ("Cc", value), ("Body", value), ("Filled", "1"),
                                                ("Save", "1")])
            self.assertNoActiveMarkup(shown)
            self.assertEqual(field(shown, "Subject"), value)
            self.assertEqual(field(shown, "Cc"), value)
            self.assertEqual(textarea(shown), value)
            self.tidy(shown)
            client.post(base + "AddressBook.html", {"NewBookEntry": '"%s" <h@x.test>' % value.replace('"', "'"),
                                                    "AddBook": "1"}, token=form_token(book.text))
            client.post(base + "Rules.html", {"NewName": value[:40], "Create": "1"}, token=form_token(rules.text))
        for page in ("AddressBook.html", "Rules.html", "Settings.html", "Directory.html", "Compose.html"):
            shown = client.get(base + page)
            self.assertEqual(shown.status, 200, page)
            self.assertNoActiveMarkup(shown)
            self.tidy(shown)
        self.assertIn("&lt;script&gt;", client.get(base + "AddressBook.html").text)

    # --- Tokens -------------------------------------------------------------------------------

    def test_get_and_tokenless_post_send_nothing(self):
        client, base = self.login("plain")
        page = client.get(base + "Compose.html?To=dora&Subject=viaget&Body=x&Filled=1&Send=1")
        self.assertNotIn("Hello.html?Info", page.text)
        refused = self.compose(client, base, [("To", "dora"), ("Subject", "notoken"), ("Body", "x"),
                                              ("Filled", "1"), ("Send", "1")], token=False)
        self.assertEqual(refused.status, 403)
        refused = self.compose(client, base, [("To", "dora"), ("Subject", "notoken"), ("Body", "x"),
                                              ("Filled", "1"), ("Save", "1")], token=False)
        self.assertEqual(refused.status, 403)
        time.sleep(0.5)
        box = self.imap("dora")
        box.select("INBOX")
        self.assertEqual(box.search(None, "SUBJECT", "viaget")[1][0], b"")
        self.assertEqual(box.search(None, "SUBJECT", "notoken")[1][0], b"")


if __name__ == "__main__":
    unittest.main()
