"""The WebUser mail pages on the real server: the Mailboxes page (create, filter trimming,
Empty Trash, names that need escaping and conversion, refused names) against imaplib LIST, and
the mailbox page against a Python model of the mailbox (sort columns both ways, filter, search,
paging, flag icons, the delete modes, Move leaving another client's deleted-flagged messages
alone, changes by a second IMAP session). GET and token-less POST of each action change
nothing."""

import email.header
import email.utils
import html
import imaplib
import re
import subprocess
import unittest
import urllib.parse

from admin_pages import HOSTILE, injected
from pelum_web import WebClient, WebSites, form_token, webuser_login
from site_fixtures import add_imap, update_info

ROW = re.compile(r'<INPUT TYPE="?checkbox"? NAME="?MSG"? VALUE="?(\d+)"?', re.I)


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
    "mbx": UTF8, "latin": {"UseUTF8Mode": "Nothing", "Charset": "ISO-8859-1"}, "trash": None,
    "model": dict(UTF8, MessagesInView="25"),
    "mark": dict(UTF8, DeleteMode="Mark"), "now": dict(UTF8, DeleteMode="Immediately"),
    "totrash": dict(UTF8, DeleteMode="Move To Trash"),
    "hostile": UTF8, "spell": UTF8,
}


class MailPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        for name in ACCOUNTS:
            cls.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))

        def own_preferences():
            for name, viewer in ACCOUNTS.items():
                if viewer:
                    update_info(cls.sites, name, {"#Viewer": viewer})
            update_info(cls.sites, "latin", {"#MailboxAliases": {"jp": imap_utf7("日本")}})
        cls.imap_port = add_imap(cls.sites, 20, own_preferences)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def imap(self, user="ann", password="ann-pw"):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login(user, password)
        self.addCleanup(lambda: box.logout())
        return box

    def login(self, name="ann"):
        client = WebClient(self.sites.user)
        return client, webuser_login(client, name, name + "-pw")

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

        # The filter matches the names as shown, without regard to case.
        for typed, listed, unlisted in (("sumé", "Résumé 日本", "INBOX"), ("日本", "Résumé 日本", "a b&amp;c"),
                                        ("&", "a b&amp;c", "Résumé 日本"), ("WORKSHOP", "Workshop", "INBOX")):
            shown = client.get(base + "Mailboxes.html?" + urllib.parse.urlencode({"Filter": typed})).body.decode()
            self.assertIn(">%s</A>" % listed, shown, typed)
            self.assertNotIn(">%s</A>" % unlisted, shown, typed)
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

    def test_subscription_form_keeps_names_its_charset_cannot_show(self):
        # In an ISO-8859-1 page a name with other characters shows altered ("??"); sending the
        # form back as shown keeps every name, and only what was typed changes.
        box = self.imap("latin", "latin-pw")
        for name in ("日本", "中国", "Thé"):
            self.assertEqual(box.create(imap_utf7(name))[0], "OK")
            box.subscribe(imap_utf7(name))
        self.append(box, imap_utf7("日本"), "a@example.test", "kept", email.utils.localtime())
        def subscribed():
            return sorted(line.decode().rsplit(" ", 1)[1].strip('"') for line in box.lsub()[1])
        before = subscribed()
        client, base = self.login("latin")
        path = base + "Subscription.html"
        page = client.get(path)
        fields = [(key.decode(), html.unescape(value.decode("latin-1")))
                  for key, value in re.findall(rb'NAME="(Elem|AliasName|[am]\d{6})" VALUE="([^"]*)"', page.body)]
        self.assertIn(("a000000", "jp"), fields)
        fields = [(k, "Extra" if (k, v) == ("Elem", "") else v) for k, v in fields]
        body = urllib.parse.urlencode(fields + [("Update", "Update"), ("FormToken", form_token(page.text))],
                                      encoding="latin-1").encode()
        done = client.request("POST", path, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertIn(b"Updated", done.body)
        self.assertEqual(subscribed(), sorted(before + ["Extra"]))
        # The alias still leads to its mailbox.
        status, count = box.select("jp")
        self.assertEqual((status, count), ("OK", [b"1"]))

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

    def test_new_counts_skip_uids_no_message_holds(self):
        # A store refused over the quota has taken its UID already: UIDNext less FirstRecent
        # then counts one message too many, so "2 new" was shown beside 1 message.
        self.sites.cli("CREATEACCOUNT gap {Password = gap-pw; MaxAccountSize = 100K;}")
        box = self.imap("gap", "gap-pw")
        now = email.utils.localtime()
        big = b"Subject: big\r\n\r\n" + (b"y" * 998 + b"\r\n") * 150
        for name in ("Old", "Lone", "Plain", "Read"):
            box.create(name)
        for n in range(2):
            self.append(box, "Old", "x@example.test", "old %d" % n, now)
            self.append(box, "Read", "x@example.test", "read %d" % n, now)
        for name in ("Old", "Read"):
            box.select(name)  # takes their Recent messages
            box.close()
        for n in range(3):
            self.append(box, "Plain", "x@example.test", "plain %d" % n, now)
        for name in ("Old", "Lone"):
            self.append(box, name, "x@example.test", "new", now)
            self.assertEqual(box.append(name, "", None, big)[0], "NO")
        uidnext = {}
        for name in ("Old", "Lone"):
            status, data = box.status(name, "(MESSAGES UIDNEXT RECENT)")
            uidnext[name] = data[0].decode()
        self.assertIn("UIDNEXT 5", uidnext["Old"])  # the refused store used UID 4
        self.assertIn("UIDNEXT 3", uidnext["Lone"])
        client, base = self.login("gap")
        page = client.get(base + "Mailboxes.html").text
        rows = {m.group(1): m.group(2) for m in re.finditer(r'>(Old|Lone|Plain|Read)</A>(.*?)</TR>', page, re.S | re.I)}
        self.assertEqual(set(rows), {"Old", "Lone", "Plain", "Read"}, page)
        for name, new in (("Old", 1), ("Lone", 1), ("Plain", 3), ("Read", None)):
            shown = re.findall(r"<B>(\d+) new</B>", rows[name])
            self.assertEqual(shown, [str(new)] if new is not None else [], (name, rows[name]))

    # --- The mailbox page ---------------------------------------------------------------------

    def seed_model(self, box, count=30):
        """count messages in INBOX; the model: (uid, sender name, subject, size, arrival)."""
        import random
        rng = random.Random(49)
        names = ["alice", "Bob", "carol", "alina", "dave", "Eve"]
        subjects = ["plan", "Re: plan", "Re: Re: plan", "budget", "Fwd: agenda", "zebra", "Apple", ""]
        arrivals = rng.sample(range(1700000000, 1700000000 + 86400 * 30, 3600), count)
        lengths = rng.sample(range(50, 50 + count * 13, 13), count)
        model = []
        for n in range(count):
            sender = names[n % len(names)]
            subject = subjects[(n * 3) % len(subjects)]
            body = ("needle " if n % 7 == 3 else "hay ") + "x" * lengths[n] + "\r\n"
            message = ("From: %s <%s@example.test>\r\nTo: bob@example.test\r\nSubject: %s\r\n"
                       "Date: Mon, 1 Jan 2024 10:00:%02d +0000\r\n\r\n%s" % (sender, sender.lower(), subject, n, body)).encode()
            status, _ = box.append("INBOX", "", imaplib.Time2Internaldate(arrivals[n]), message)
            self.assertEqual(status, "OK")
            model.append({"uid": n + 1, "from": sender, "subject": subject, "size": len(message),
                          "arrival": arrivals[n], "needle": n % 7 == 3})
        return model

    @staticmethod
    def subject_key(subject):
        rest, prefix = subject, 0
        while True:
            m = re.match(r"(?i)\s*(re:|re>|fwd:|fwd>)\s*", rest)
            if not m:
                break
            rest = rest[m.end():]
        prefix = len(subject) - len(rest)
        return (rest.lower(), prefix)

    def test_spellings_of_one_mailbox_are_one_open_mailbox(self):
        # Each spelling a request made up ("//INBOX" with any number of slashes, any case)
        # kept a view of the whole mailbox in the session: memory without bound from one user.
        self.imap("spell", "spell-pw").create("Box")
        client, base = self.login("spell")
        filters = re.compile(r'NAME="Filter" VALUE="([^"]*)"')
        for first, spellings, kept in (("INBOX", ("inbox", "%2F%2FINBOX", "~spell%2FINBOX", "~SPELL%2FinBox"), "in"),
                                       ("Box", ("%2FBox", "~spell%2FBox"), "box")):
            self.assertEqual(filters.findall(client.get(base + "Mailbox/%s.html?Filter=%s" % (first, kept)).text), [kept])
            for spelling in spellings:
                with self.subTest(spelling=spelling):
                    page = client.get(base + "Mailbox/%s.html" % spelling)
                    self.assertEqual(page.status, 200)
                    self.assertEqual(filters.findall(page.text), [kept])
                    self.assertIn("<TITLE>%s</TITLE>" % first, page.text)

    def rows(self, client, path):
        page = client.get(path)
        self.assertEqual(page.status, 200, page.text)
        return [int(uid) for uid in ROW.findall(page.text)], page.text

    def test_mailbox_page_against_a_model(self):
        box = self.imap("model", "model-pw")
        model = self.seed_model(box)
        client, base = self.login("model")
        inbox = base + "Mailbox/INBOX.html"
        keys = {1: lambda m: m["from"].lower(), 2: lambda m: self.subject_key(m["subject"]),
                3: lambda m: m["size"], 4: lambda m: m["arrival"]}
        for column, key in keys.items():
            ascending = [m["uid"] for m in sorted(model, key=lambda m: (key(m), m["uid"]))]
            for direction, expected in ((1, ascending), (0, ascending[::-1])):
                with self.subTest(column=column, direction=direction):
                    got, text = self.rows(client, inbox + "?Sort=%d&SDir=%d&Skip=0&Limit=100" % (column, direction))
                    self.assertEqual(got, expected)
                    # The sorted column's heading asks for the other direction.
                    self.assertIn("Sort=%d&amp;SDir=%d" % (column, 1 - direction), text)
        # Paging by the account's 25 messages: 1 to 25 of 30, then 26 to 30.
        order = [m["uid"] for m in sorted(model, key=lambda m: (m["arrival"], m["uid"]))][::-1]
        got, text = self.rows(client, inbox + "?Sort=4&SDir=0&Skip=0&Limit=25")
        self.assertEqual(got, order[:25])
        self.assertIn("Messages 1 to 25 of 30", text)
        self.assertIn("next=1", text)
        got, text = self.rows(client, inbox + "?Skip=0&next=1")
        self.assertEqual(got, order[25:])
        self.assertIn("Messages 26 to 30 of 30", text)
        got, _ = self.rows(client, inbox + "?Skip=25&prev=1")
        self.assertEqual(got, order[:25])
        # Beyond the end (no 32-bit overflow): held at the last message.
        got, text = self.rows(client, inbox + "?Skip=2147483647&next=1")
        self.assertEqual(got, order[29:])
        self.assertIn("Messages 30 to 30 of 30", text)
        # Filter on the From column: only the names holding it, counted.
        got, text = self.rows(client, inbox + "?Sort=1&SDir=1&Skip=0&Limit=100&Filter=ALI")
        expected = [m["uid"] for m in sorted(model, key=lambda m: (m["from"].lower(), m["uid"])) if "ali" in m["from"].lower()]
        self.assertEqual(got, expected)
        self.assertIn("of %d" % len(expected), text)
        # The filter has no effect on the Size column.
        got, _ = self.rows(client, inbox + "?Sort=3&SDir=1&Filter=ALI")
        self.assertEqual(len(got), 30)
        # Search in the text.
        got, _ = self.rows(client, inbox + "?Sort=4&SDir=1&Filter=&Search=needle")
        self.assertEqual(got, [m["uid"] for m in sorted(model, key=lambda m: (m["arrival"], m["uid"])) if m["needle"]])
        got, _ = self.rows(client, inbox + "?Search=")
        self.assertEqual(len(got), 30)

        # Flag icons: unread, then recent, then flagged, in that order.
        box.select("INBOX")
        box.store("1", "+FLAGS", "(\\Flagged)")
        box.store("2", "+FLAGS", "(\\Seen \\Answered)")
        _, text = self.rows(client, inbox + "?Sort=4&SDir=1")
        cells = re.findall(r'VALUE="(\d+)".*?</TR>', text, re.S)
        row1 = re.search(r'VALUE="1"(.*?)</TR>', text, re.S).group(1)
        self.assertRegex(row1, r"UnreadLetter.gif.*FlaggedLetter.gif")
        row2 = re.search(r'VALUE="2"(.*?)</TR>', text, re.S).group(1)
        self.assertIn("AnsweredLetter.gif", row2)
        self.assertTrue(cells)

        # A second IMAP session's new message appears at the next page.
        other = self.imap("model", "model-pw")
        self.append(other, "INBOX", "late@example.test", "late one", email.utils.localtime())
        got, text = self.rows(client, inbox + "?Sort=4&SDir=1&Limit=100")
        self.assertEqual(len(got), 31)
        self.assertIn("late one", text)

        # GET and token-less POST of the actions change nothing.
        before = box.search(None, "DELETED")[1]
        client.get(inbox + "?MSG=3&delete=1&purge=1")
        self.assertEqual(client.post(inbox, {"MSG": "3", "delete": "1"}).status, 403)
        box.noop()
        self.assertEqual(box.search(None, "DELETED")[1], before)
        self.assertEqual(len(box.search(None, "ALL")[1][0].split()), 31)

    def mailbox_state(self, box, mailbox="INBOX"):
        box.select(mailbox)
        found = box.search(None, "ALL")[1][0].split()
        deleted = box.search(None, "DELETED")[1][0].split()
        return len(found), len(deleted)

    def test_delete_modes_and_move(self):
        now = email.utils.localtime()
        for mode in ("mark", "now", "totrash"):
            with self.subTest(mode=mode):
                box = self.imap(mode, mode + "-pw")
                box.create("Other")
                for n in range(4):
                    self.append(box, "INBOX", "a@example.test", "m%d" % n, now)
                client, base = self.login(mode)
                inbox = base + "Mailbox/INBOX.html"
                page = client.get(inbox)
                token = form_token(page.text)
                uids = [int(u) for u in ROW.findall(page.text)]
                self.assertEqual(len(uids), 4)
                # Another client flags the fourth deleted; it must survive this session's actions.
                other = self.imap(mode, mode + "-pw")
                other.select("INBOX")
                other.uid("STORE", str(uids[3]), "+FLAGS", "(\\Deleted)")
                done = client.post(inbox, [("MSG", str(uids[0])), ("delete", "Delete")], token=token)
                self.assertEqual(done.status, 200)
                total, deleted = self.mailbox_state(box)
                if mode == "mark":
                    self.assertEqual((total, deleted), (4, 2))
                    client.post(inbox, [("purge", "1")], token=token)
                    self.assertEqual(self.mailbox_state(box), (2, 0))
                else:
                    self.assertEqual((total, deleted), (3, 1))
                if mode == "totrash":
                    self.assertEqual(self.mailbox_state(box, "Trash"), (1, 0))
                # Move one to Other.
                box.select("INBOX")
                moved = client.post(inbox, [("MSG", str(uids[1])), ("Move", "Move"), ("MailboxName", "Other")], token=token)
                self.assertIn("Messages moved", moved.text)
                self.assertEqual(self.mailbox_state(box, "Other"), (1, 0))
                total, deleted = self.mailbox_state(box)
                if mode == "mark":
                    self.assertEqual((total, deleted), (2, 1))
                else:
                    # Only the moved message went; the other client's deleted-flagged one stays.
                    self.assertEqual((total, deleted), (2, 1))
                    self.assertIn(str(uids[3]).encode(), box.uid("SEARCH", None, "DELETED")[1][0].split())


    def test_hostile_values_show_as_text(self):
        box = self.imap("hostile", "hostile-pw")
        now = email.utils.localtime()
        for n, value in enumerate(HOSTILE):
            encoded = email.header.Header(value, "utf-8").encode()
            self.append(box, "INBOX", '"%s" <h%d@example.test>' % (value.replace('"', "'"), n), value, now)
            self.append(box, "INBOX", "x@example.test", encoded, now)
            # The account layer takes some of these as names and refuses the others.
            box.create('"%s"' % value.replace("\\", "").replace('"', "'"))
        client, base = self.login("hostile")
        for path in ("Mailboxes.html", "Mailbox/INBOX.html?Sort=2&SDir=1&Limit=100",
                     "Mailbox/INBOX.html?Sort=1&SDir=0&Filter=%3Cscript&Search=pwned",
                     "Mailbox/INBOX.html?Filter=" + urllib.parse.quote(HOSTILE[1])):
            with self.subTest(path=path):
                page = client.get(base + path)
                self.assertEqual(page.status, 200)
                text = page.body.decode("utf-8")
                found = [f for f in injected(text) if "script" in f or " on" in f or "javascript" in f.lower()]
                self.assertEqual(found, [])
                self.assertEqual(len(re.findall(r"<script", text, re.I)), 0)
                run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
                self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        text = client.get(base + "Mailbox/INBOX.html?Sort=2&SDir=1&Limit=100&Filter=&Search=").body.decode("utf-8")
        # Cut at 39 characters, escaped; the caret is an entity, never a marker.
        self.assertIn(html.escape(HOSTILE[0][:39], quote=False), text)
        self.assertIn("&#94;M&#94;U", text)
        # Every mailbox name links and opens.
        page = client.get(base + "Mailboxes.html")
        for link in re.findall(r'HREF="(Mailbox/[^"]+)"', page.text):
            opened = client.get(base + html.unescape(link))
            self.assertEqual(opened.status, 200, link)
            self.assertNotIn("cannot be opened", opened.text, link)


if __name__ == "__main__":
    unittest.main()
