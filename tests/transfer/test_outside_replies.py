"""Faults an outside client could reach, each with the reply it must get, from a client in its
own network namespace (a veth pair to the server's address): over-long lines in a message, a
bare CR in a header, GETQUOTAROOT on another account's mailbox, a NUL in a new account's name,
a control byte in an AUTH name; and the files the server makes are owner-only whatever the
umask. Needs root and `ip netns`; skipped otherwise."""

import base64
import mailbox
import os
import socket
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_mail import MailPath, listener  # noqa: E402
from pelum_pwd import PWDAdmin, PWDLines  # noqa: E402
from pelum_server import free_port, tear_down_if_failed, wait_until  # noqa: E402
from pelum_veth import VethPair, available, free_net  # noqa: E402

NET = free_net("10.233")
OURS, OUTSIDE = NET + ".1", NET + ".2"
NS = "outside%d" % os.getpid()
LONGEST = 32767  # the longest line taken, its line end not counted


def both(port):
    """A listener on the loopback (for the test's own set-up) and on the veth address."""
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}, {"PortNumber": port, "PortAddress": OURS}]}}


class Outside:
    """A line connection made from the outside namespace."""

    def __init__(self, port):
        with netrig.inside(NS):
            self.socket = socket.create_connection((OURS, port), 20)
        self.file = self.socket.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def send(self, data):
        self.socket.sendall(data)

    def ask(self, text, tag=None):
        """The reply's last line: the tagged one for IMAP, else the one without a "-"."""
        self.send(text.encode("latin-1") + b"\r\n")
        while True:
            line = self.line()
            if line == "" or (line.startswith(tag + " ") if tag else line[3:4] != "-"):
                return line

    def close(self):
        self.file.close()
        self.socket.close()


@unittest.skipUnless(available(), "needs root and ip netns")
class FromOutside(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mail = None
        with tear_down_if_failed(cls):
            VethPair(NS, OURS, OUTSIDE).up()
            cls.pwd, smtp, pop, imap = free_port(), free_port(), free_port(), free_port()
            cls.mask = os.umask(0)  # what the server makes must not follow it
            mail = MailPath(smtp=both(smtp), pop=both(pop), imap=both(imap), settings={"PWD": both(cls.pwd)})
            mail.smtp_port, mail.pop_port, mail.imap_port = smtp, pop, imap
            cls.mail = mail.__enter__()
            admin = PWDAdmin(cls.pwd, "postmaster", mail.password)
            for name in ("txt", "other", "paths"):
                admin.ok("CREATEACCOUNT %s TextMailbox {Password = x;}" % name)
            admin.close()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "mask", None) is not None:
            os.umask(cls.mask)
        # A stop that fails still leaves no pair behind.
        try:
            if cls.mail is not None:
                cls.mail.__exit__(None, None, None)
        finally:
            VethPair(NS, OURS, OUTSIDE).down()

    def mbox(self, name):
        path = self.mail.server.path("Accounts", name + ".mbox")
        if not os.path.exists(path):
            return []  # made by the first delivery, not by this reader
        box = mailbox.mbox(path, create=False)
        try:
            return [bytes(m) for m in box]
        finally:
            box.close()

    def delivered(self, name, count):
        self.assertTrue(wait_until(lambda: len(self.mbox(name)) >= count, timeout=20), "not delivered")
        return self.mbox(name)

    def test_message_lines(self):
        """One line limit, before the 250: a longer line gets 552 at the dot, naming it, on a
        connection that goes on; the longest line taken is stored whole."""
        cases = [
            ("longest", b"a" * LONGEST, "250"),
            ("one more", b"b" * (LONGEST + 1), "552"),
            ("200 KB", b"c" * 200000, "552"),
            ("in the header", b"X-Long: " + b"d" * LONGEST, "552"),
        ]
        client = Outside(self.mail.smtp_port)
        self.assertTrue(client.ask("EHLO outside.test").startswith("250"))
        before = len(self.mbox("txt"))
        for name, line, reply in cases:
            with self.subTest(name):
                self.assertTrue(client.ask("MAIL FROM:<a@outside.test>").startswith("250"))
                self.assertTrue(client.ask("RCPT TO:<txt@%s>" % self.mail.domain).startswith("250"))
                self.assertTrue(client.ask("DATA").startswith("354"))
                if line.startswith(b"X-"):
                    client.send(b"Subject: " + name.encode() + b"\r\n" + line + b"\r\n\r\nbody\r\n")
                else:
                    client.send(b"Subject: " + name.encode() + b"\r\n\r\n" + line + b"\r\nend\r\n")
                answer = client.ask(".")
                self.assertTrue(answer.startswith(reply), answer)
                if reply == "552":
                    self.assertIn("line", answer)
                self.assertTrue(client.ask("RSET").startswith("250"))
        client.ask("QUIT")
        client.close()
        stored = self.delivered("txt", before + 1)[before:]
        self.assertEqual(len(stored), 1)
        self.assertIn(b"\n" + b"a" * LONGEST + b"\n", stored[0])

    def test_bare_cr_in_a_header_ends_its_line(self):
        client = Outside(self.mail.smtp_port)
        client.ask("EHLO outside.test")
        client.ask("MAIL FROM:<a@outside.test>")
        client.ask("RCPT TO:<other@%s>" % self.mail.domain)
        client.ask("DATA")
        client.send(b"Subject: one\rX-Second: two\r\n\r\nbody\rkept\r\n")
        self.assertTrue(client.ask(".").startswith("250"))
        client.close()
        self.delivered("other", 1)
        with open(self.mail.server.path("Accounts", "other.mbox"), "rb") as f:
            head, body = f.read().split(b"\n\n", 1)
        self.assertNotIn(b"\r", head)
        self.assertIn(b"\nSubject: one\nX-Second: two\n", head)
        self.assertIn(b"body\rkept", body)  # in the body a bare CR is text

    def test_hostile_return_paths_leave_a_text_mailbox_as_it_is(self):
        """A "(" or a trailer's look-alike in a sender's address: ten opens find the same
        UIDs, flags and UID validity, and Python's reader finds every message."""
        paths = ['"x(y"@client.test', '"a(________-000000000099) Sun Jan 05 10:00:00 2003"@b.test',
                 '")"@x.test', '"a b"@c.test', "plain@d.test"]
        client = Outside(self.mail.smtp_port)
        client.ask("EHLO outside.test")
        for n, path in enumerate(paths):
            self.assertTrue(client.ask("MAIL FROM:<%s>" % path).startswith("250"), path)
            client.ask("RCPT TO:<paths@%s>" % self.mail.domain)
            client.ask("DATA")
            client.send(b"Subject: p-%d\r\n\r\nbody\r\n" % n)
            self.assertTrue(client.ask(".").startswith("250"))
        client.close()
        self.delivered("paths", len(paths))
        seen = set()
        for round in range(10):
            imap = Outside(self.mail.imap_port)
            imap.ask("a LOGIN paths x", "a")
            imap.send(b"b SELECT INBOX\r\n")
            selected = []
            while not (line := imap.line()).startswith("b "):
                selected.append(line)
            if round == 0:
                imap.ask("c STORE 2 +FLAGS (\\Flagged)", "c")
            imap.send(b"d UID FETCH 1:* (FLAGS)\r\n")
            fetched = []
            while not (line := imap.line()).startswith("d "):
                fetched.append(line.replace("\\Recent", "").replace("( ", "(").replace(" )", ")"))
            imap.ask("z LOGOUT", "z")
            imap.close()
            seen.add((tuple(l for l in selected if "UIDVALIDITY" in l), tuple(fetched)))
        self.assertEqual(len(seen), 1, seen)
        self.assertEqual(len(next(iter(seen))[1]), len(paths))
        self.assertEqual([m.split(b"Subject: ")[1][:3] for m in self.mbox("paths")],
                         [b"p-%d" % n for n in range(len(paths))])

    def test_getquotaroot_tells_nothing_of_other_accounts(self):
        client = Outside(self.mail.imap_port)
        self.assertTrue(client.ask("a LOGIN txt x", "a").startswith("a OK"))
        replies = {name: client.ask("q GETQUOTAROOT " + name, "q")
                   for name in ("~other/INBOX", "~nobody/INBOX", "~other/Missing")}
        self.assertEqual(set(replies.values()), {"q NO mailbox not found"}, replies)
        self.assertTrue(client.ask("q GETQUOTAROOT INBOX", "q").startswith("q OK"))
        client.ask("z LOGOUT", "z")
        client.close()

    def test_a_nul_in_a_new_account_name_is_refused(self):
        admin = Outside(self.pwd)
        self.assertTrue(admin.ask("USER postmaster").startswith("3"))
        self.assertTrue(admin.ask("PASS " + self.mail.password).startswith("2"))
        answer = admin.ask('CREATEACCOUNT "ab\\000cd" TextMailbox')
        self.assertFalse(answer.startswith("2"), answer)
        self.assertFalse(admin.ask("GETACCOUNT ab").startswith("2"))
        admin.ask("QUIT")
        admin.close()
        self.assertFalse(os.path.exists(self.mail.server.path("Accounts", "ab.mbox")))

    def test_a_control_byte_in_an_auth_name_is_refused(self):
        def plain(name, password="x"):
            return base64.b64encode(b"\0" + name + b"\0" + password.encode()).decode()

        for name, good in ((b"txt", True), (b"txt\rx", False), (b"txt\r", False), (b"txt\nx", False)):
            with self.subTest(name=name):
                smtp = Outside(self.mail.smtp_port)
                smtp.ask("EHLO outside.test")
                self.assertEqual(smtp.ask("AUTH PLAIN " + plain(name))[:3], "235" if good else "535")
                smtp.close()
                imap = Outside(self.mail.imap_port)
                self.assertEqual(imap.ask("a AUTHENTICATE PLAIN " + plain(name), "a")[:4],
                                 "a OK" if good else "a NO")
                imap.close()
                pop = Outside(self.mail.pop_port)
                self.assertEqual(pop.ask("AUTH PLAIN " + plain(name))[:3], "+OK" if good else "-ER")
                pop.close()

    def test_what_the_server_makes_is_owner_only(self):
        # The base, made under a umask of 0: settings, access rights, queue, logs, ProcessID.
        written = {os.path.join("Settings", m + ".settings")
                   for m in list(self.mail.server.LISTENING_MODULES) + list(self.mail.settings)}
        loose = []
        for folder, dirs, files in os.walk(self.mail.server.base):
            for name in dirs + files:
                path = os.path.join(folder, name)
                if os.path.relpath(path, self.mail.server.base) in written:
                    continue  # the test's own
                try:
                    mode = os.lstat(path).st_mode
                except FileNotFoundError:
                    continue  # a temporary file the running server renamed meanwhile
                if stat.S_IMODE(mode) & 0o077:
                    loose.append(os.path.relpath(path, self.mail.server.base))
        self.assertEqual(loose, [])
        self.assertTrue(os.path.exists(self.mail.server.path("ProcessID")))


if __name__ == "__main__":
    unittest.main()
