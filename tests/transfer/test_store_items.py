"""The backend side of cluster delivery: a real server of the cluster (a controller, as a member
stops without one) takes TARGET and STORE from a Python frontend that proves the cluster secret, and the STORE items decide where the message
lands (read back with imaplib): a "#" item in that mailbox, "*" and an address in INBOX with the
address in X-Real-To (the target's own address listed once), no INBOX copy for a mailbox item alone, INBOX (and the
log saying so) for a mailbox that lets nobody post. The words are xtext; a line with an item that cannot be read stores
nothing and is refused. STOREs sent back to back are answered in order; those the connection left unanswered are not
kept."""

import base64
import email
import email.policy
import imaplib
import os
import re
import socket
import unittest

from pelum_cluster import mac
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

DOMAIN = "back.test"
SECRET = b"store-items-secret-store-items-secret-0123"


def xtext(text):
    return "".join(c if "!" <= c <= "~" and c not in "+=" else "+%02X" % ord(c) for c in text)


class Frontend:
    """An SMTP session to the backend that proved the secret."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.file = self.sock.makefile("rb")
        assert self.line().startswith("220 ")
        reply = self.ask("AUTH CLUSTER")
        assert reply.startswith("334 "), reply
        challenge = base64.b64decode(reply[4:])
        answer = mac(SECRET, b"smtp cluster", challenge).hexdigest().encode()
        reply = self.ask(base64.b64encode(answer).decode())
        assert reply.startswith("235 "), reply

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def ask(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def store(self, words, subject):
        text = "From: someone@far.example\r\nSubject: %s\r\n\r\nbody\r\n.\r\n" % subject
        self.sock.sendall(("STORE " + " ".join(words) + "\r\n" + text).encode("latin-1"))
        return self.line()

    def close(self):
        self.ask("QUIT")
        self.file.close()
        self.sock.close()


class StoreItems(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port = free_port()
        cls.path = MailPath(main={"DomainName": DOMAIN}, args=["--ClusterController"], settings={
            "PWD": listener(cls.pwd_port),
            "Cluster": {"FrontendAddresses": "127.0.0.1"}})
        server = cls.path.server
        os.makedirs(server.path("Settings"), 0o700, exist_ok=True)
        secret = server.path("Settings", "Cluster.secret")
        with open(os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(SECRET + b"\n")
        cls.path.__enter__()
        cls.addClassCleanup(cls.path.__exit__, None, None, None)
        admin = PWDAdmin(cls.pwd_port, "postmaster", cls.path.password)
        admin.ok("CREATEACCOUNT ann {Password=pw;}")
        admin.close()
        imap = cls.imap()
        for box in ("Box One", "Plain"):
            imap.create('"%s"' % box)
            imap.setacl('"%s"' % box, "anyone", "lrp")
        imap.create("Closed")
        imap.logout()

    @classmethod
    def imap(cls):
        imap = imaplib.IMAP4("127.0.0.1", cls.path.imap_port, timeout=30)
        imap.login("ann", "pw")
        return imap

    def messages(self, box):
        """Subject -> the message, for every message in the box."""
        imap = self.imap()
        try:
            status, _ = imap.select('"%s"' % box, readonly=True)
            self.assertEqual(status, "OK")
            _, numbers = imap.search(None, "ALL")
            found = {}
            for number in numbers[0].split():
                _, data = imap.fetch(number, "(RFC822)")
                message = email.message_from_bytes(data[0][1], policy=email.policy.compat32)
                found[message["Subject"]] = message
            return found
        finally:
            imap.logout()

    def setUp(self):
        self.frontend = Frontend(self.path.smtp_port)
        self.addCleanup(self.frontend.close)
        self.assertTrue(self.frontend.ask("TARGET ann %s" % DOMAIN).startswith("250 "))

    def test_items_choose_the_mailboxes(self):
        path = xtext('<"x y"@far.example>')
        real_to = xtext("<Ann.Alias@%s>" % DOMAIN)
        self.assertTrue(self.frontend.store([path, "#Box+20One", "*", real_to], "all three").startswith("250 "))
        self.assertTrue(self.frontend.store([path, "#Plain"], "plain only").startswith("250 "))
        self.assertTrue(self.frontend.store([path], "no items").startswith("250 "))
        self.assertTrue(wait_until(lambda: {"all three", "no items"} <= set(self.messages("INBOX"))
                                   and self.messages("Plain")))
        inbox, box, plain = self.messages("INBOX"), self.messages("Box One"), self.messages("Plain")
        self.assertNotIn("plain only", inbox)
        self.assertEqual(list(box), ["all three"])
        self.assertEqual(list(plain), ["plain only"])
        self.assertTrue(wait_until(lambda: re.search(r" LOCAL \[\d+\] delivered to Plain$", self.path.server.log_text(), re.M)))
        # The address item beside the target's own, which local delivery lists.
        self.assertEqual(inbox["all three"].get_all("X-Real-To"), ["<ann@%s>" % DOMAIN, "<Ann.Alias@%s>" % DOMAIN])
        self.assertEqual(inbox["no items"].get_all("X-Real-To"), ["<ann@%s>" % DOMAIN])
        self.assertEqual(inbox["all three"]["Return-Path"], '<"x y"@far.example>')

    def test_a_mailbox_that_lets_nobody_post_sends_the_message_to_inbox(self):
        path = xtext("<someone@far.example>")
        mark = self.path.server.log_mark()
        self.assertTrue(self.frontend.store([path, "#Closed"], "not posted").startswith("250 "))
        self.assertTrue(wait_until(lambda: "not posted" in self.messages("INBOX")))
        self.assertEqual(self.messages("Closed"), {})
        # The log names the mailbox that took it.
        line = wait_until(lambda: re.search(r" LOCAL \[\d+\] delivered to (\S+)", self.path.server.log_text_since(mark)))
        self.assertIsNotNone(line, self.path.server.log_text_since(mark))
        self.assertEqual(line.group(1), "INBOX")

    def test_an_item_that_cannot_be_read_stores_nothing(self):
        path = xtext("<someone@far.example>")
        for words in ([path, "#a#b"], [path, "bad+zz"], [path, "a+0D+0AX-Evil:+20yes"], ["+"]):
            with self.subTest(words=words):
                self.assertTrue(self.frontend.store(words, "refused").startswith("5"))
        # The session goes on: the next good line is stored.
        self.assertTrue(self.frontend.store([path], "after").startswith("250 "))
        self.assertTrue(wait_until(lambda: "after" in self.messages("INBOX")))
        self.assertNotIn("refused", self.messages("INBOX"))

    def test_pipelined_stores(self):
        """STOREs sent back to back are answered in their order, a refused one among them too,
        and each stored once; STOREs left unanswered because the connection ended in the text
        of the next one are stored by nobody (the member sends them again)."""
        path = xtext("<someone@far.example>")

        def store(words, subject):
            text = "From: someone@far.example\r\nSubject: %s\r\n\r\nbody\r\n.\r\n" % subject
            return ("STORE " + " ".join(words) + "\r\n" + text).encode("latin-1")
        subjects = ["piped %d" % n for n in range(5)]
        lines = [store([path], s) for s in subjects[:2]] + [store([path, "bad+zz"], "piped bad")]
        lines += [store([path], s) for s in subjects[2:]]
        self.frontend.sock.sendall(b"".join(lines))
        replies = [self.frontend.line() for _ in lines]
        self.assertEqual([r[:4] for r in replies], ["250 "] * 2 + ["500 "] + ["250 "] * 3, replies)
        numbers = [r.split()[1] for r in replies if r.startswith("250 ")]
        self.assertEqual(len(set(numbers)), 5)
        self.assertTrue(wait_until(lambda: set(subjects) <= set(self.messages("INBOX"))))

        # Two whole STOREs and the start of a third, then the connection ends.
        cut = Frontend(self.path.smtp_port)
        self.assertTrue(cut.ask("TARGET ann %s" % DOMAIN).startswith("250 "))
        torn = store([path], "torn 2")
        cut.sock.sendall(store([path], "torn 0") + store([path], "torn 1") + torn[:len(torn) // 2])
        cut.sock.close()
        self.assertTrue(self.frontend.store([path], "after torn").startswith("250 "))
        self.assertTrue(wait_until(lambda: "after torn" in self.messages("INBOX")))
        inbox = self.messages("INBOX")
        self.assertEqual([s for s in inbox if s.startswith("torn")], [])
        # Nothing else came twice.
        imap = self.imap()
        try:
            imap.select("INBOX", readonly=True)
            _, numbers = imap.search(None, "ALL")
            self.assertEqual(len(numbers[0].split()), len(inbox))
        finally:
            imap.logout()


if __name__ == "__main__":
    unittest.main()
