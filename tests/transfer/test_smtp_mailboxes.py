"""SMTP receiving into mailboxes on the real server: what smtplib and raw sessions send lands in
the postmaster's INBOX byte for byte after the server's own header lines (read back with
poplib): plain and pipelined sessions, "." and "From " lines, 8-bit bodies, a 20 MB message and
100 recipients; AUTH LOGIN, PLAIN and CRAM-MD5 against the stored account."""

import base64
import re
import smtplib
import time
import unittest

from pelum_mail import MailPath, after_server_lines, server_lines
from smtp_support import Conversation

HEAD = b"From: s@remote.example\r\nTo: postmaster\r\nDate: Sun, 27 Dec 2026 00:00:00 +0000\r\n"


def message(subject, body):
    return HEAD + b"Message-ID: <" + subject + b"@remote.example>\r\nSubject: " + subject + \
        b"\r\n\r\n" + body


class MailboxDelivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Detailing: "postmaster+N" reaches the postmaster, so 100 recipients are all local.
        # CRAM-MD5 is offered only while passwords are kept readable, the postmaster's too.
        readable = {"DomainDefault": {"AccountDefaults": {"PasswordEncryption": "clear"}}}
        cls.mail = MailPath(smtp={"InputSizeLimit": "30M"}, first_settings=readable,
                            settings=dict(readable, LOCAL={"Detailing": "Enabled"})).__enter__()
        cls.seen = 0

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def arrived(self, count):
        """The next `count` messages of the INBOX, as RETR gives them."""
        self.assertTrue(self.mail.wait_messages(self.seen + count), "not delivered")
        raws = self.mail.pop_raw()
        new, type(self).seen = raws[self.seen:], len(raws)
        self.assertEqual(len(new), count)
        return new

    def rcpt(self, local="postmaster"):
        return "%s@%s" % (local, self.mail.domain)

    def test_bodies_land_byte_for_byte(self):
        cases = [
            message(b"dots", b"first\r\n.leading dot\r\n..two dots\r\n.\t\r\n.\r\nlast\r\n"),
            message(b"from", b"From the start\r\n>From quoted\r\n>>From twice\r\n\r\nFrom after a blank\r\n"),
            message(b"eight", "Grüße, ünïcödé\r\n".encode("utf-8") + bytes(range(0x80, 0x100)) + b"\r\n"),
            message(b"blanks", b"\r\n\r\nafter blanks\r\n\r\n"),
        ]
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
            for text in cases:
                client.sendmail("s@remote.example", [self.rcpt()], text)
        raws = self.arrived(len(cases))
        self.assertEqual([after_server_lines(r) for r in raws], cases)
        for raw in raws:
            head = server_lines(raw)
            self.assertTrue(head.startswith(b"Return-Path: <s@remote.example>\r\n"), head)
            self.assertIn(b"Received: from [127.0.0.1] (HELO ", head)

    def test_pipelined_session(self):
        c = Conversation(self.mail.smtp_port)
        self.assertIn("250-PIPELINING", c.command("EHLO client.example"))
        texts = [message(b"piped%d" % i, b".dot\r\nFrom x\r\nbody %d\r\n" % i) for i in (1, 2)]
        envelope = ("MAIL FROM:<p@remote.example>\r\nRCPT TO:<%s>\r\nDATA\r\n" % self.rcpt()).encode()
        c.send(envelope)
        self.assertEqual([int(c.reply()[-1][:3]) for _ in range(3)], [250, 250, 354])
        stuffed = [t.replace(b"\r\n.", b"\r\n..") for t in texts]
        c.send(stuffed[0] + b".\r\n" + envelope)
        self.assertEqual([int(c.reply()[-1][:3]) for _ in range(4)], [250, 250, 250, 354])
        c.send(stuffed[1] + b".\r\nRSET\r\nQUIT\r\n")
        self.assertEqual([int(c.reply()[-1][:3]) for _ in range(3)], [250, 250, 221])
        c.close()
        self.assertEqual([after_server_lines(r) for r in self.arrived(2)], texts)

    def test_twenty_megabytes_and_a_hundred_recipients(self):
        line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+=/\r\n"
        big = message(b"big", line * (20 * 1024 * 1024 // len(line) + 1))
        many = message(b"many", b"to a hundred\r\n")
        recipients = [self.rcpt("postmaster+%03d" % i) for i in range(100)]
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=300) as client:
            client.sendmail("s@remote.example", [self.rcpt()], big)
            self.assertEqual(client.sendmail("s@remote.example", recipients, many), {})
        raws = self.arrived_at_least(2)
        texts = [after_server_lines(r) for r in raws]
        self.assertEqual(texts[0], big)
        self.assertTrue(all(t == many for t in texts[1:]), "a copy differs")
        # Every recipient is named in the X-Real-To lines of the copies, once.
        named = []
        for raw in raws[1:]:
            head = server_lines(raw).replace(b"\r\n ", b" ").replace(b"\r\n\t", b" ")
            for field in re.findall(rb"^X-Real-To: (.*)$", head, re.M):
                named += re.findall(rb"postmaster\+\d{3}", field)
        self.assertEqual(sorted(set(named)), sorted(r.split("@")[0].encode() for r in recipients))

    def arrived_at_least(self, count):
        """Waits for `count` more, then gives every new one (copies still arriving included)."""
        self.assertTrue(self.mail.wait_messages(self.seen + count), "not delivered")
        previous = -1
        raws = []
        for _ in range(50):
            raws = self.mail.pop_raw()
            if len(raws) == previous:
                break
            previous = len(raws)
            time.sleep(0.5)
        new, type(self).seen = raws[self.seen:], len(raws)
        return new

    def test_auth_by_each_method_against_the_stored_account(self):
        for method in ("LOGIN", "PLAIN", "CRAM-MD5"):
            with self.subTest(method), smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
                client.ehlo("client.example")
                self.assertIn(method, client.esmtp_features["auth"].split())
                # One wrong password by this method alone (login() would try every method, and
                # the failed-login delays double past the third).
                answer = getattr(client, "auth_" + method.lower().replace("-", "_"))
                client.user, client.password = "postmaster", self.mail.password + "x"
                with self.assertRaises(smtplib.SMTPAuthenticationError):
                    client.auth(method, answer, initial_response_ok=False)
                client.password = self.mail.password
                code, _ = client.auth(method, answer)
                self.assertEqual(code, 235)
                client.sendmail("postmaster@" + self.mail.domain, [self.rcpt()],
                                message(b"auth-" + method.encode(), b"sent after AUTH\r\n"))
        raws = self.arrived(3)
        self.assertEqual([after_server_lines(r) for r in raws],
                         [message(b"auth-" + m, b"sent after AUTH\r\n") for m in (b"LOGIN", b"PLAIN", b"CRAM-MD5")])
        self.assertNotIn(self.mail.password, self.mail.server.log_text())


    def test_a_response_that_is_not_base64_is_refused_with_501(self):
        """Bytes outside the alphabet are an error of the client, never skipped: "=" padding
        in the middle, a blank or "!" inside credentials that decode right without them."""
        plain = base64.b64encode(b"\0postmaster\0" + self.mail.password.encode()).decode()
        user = base64.b64encode(b"postmaster").decode()
        password = base64.b64encode(self.mail.password.encode()).decode()
        cases = [
            ("initial PLAIN", ["AUTH PLAIN " + plain[:4] + "!" + plain[4:]]),
            ("initial PLAIN padded inside", ["AUTH PLAIN YQ==" + plain]),
            ("PLAIN answer", ["AUTH PLAIN", plain[:8] + " " + plain[8:]]),
            ("LOGIN name", ["AUTH LOGIN", "!!!" + user]),
            ("LOGIN password", ["AUTH LOGIN", user, password + "!"]),
            ("initial LOGIN name", ["AUTH LOGIN " + user + "*"]),
            ("CRAM-MD5 answer", ["AUTH CRAM-MD5", "!!!!"]),
        ]
        c = Conversation(self.mail.smtp_port)
        try:
            c.command("EHLO client.example")
            for label, lines in cases:
                with self.subTest(label):
                    for line in lines[:-1]:
                        self.assertEqual(c.code(line), 334)
                    self.assertEqual(c.code(lines[-1]), 501)
            # The session goes on, and the same credentials sent right log in.
            self.assertEqual(c.code("AUTH PLAIN " + plain), 235)
            self.assertEqual(c.code("QUIT"), 221)
        finally:
            c.close()

    def test_a_plain_response_with_a_nul_in_the_password_is_malformed(self):
        """A further NUL is refused as a response without two is, as an initial response and as
        an answer, though the password before it is right: no password is cut at a NUL."""
        secret = self.mail.password.encode()
        blobs = [b"postmaster\0" + secret, b"\0postmaster\0" + secret + b"\0",
                 b"\0postmaster\0" + secret + b"\0x"]
        c = Conversation(self.mail.smtp_port)
        try:
            c.command("EHLO client.example")
            replies = set()
            for blob in blobs:
                token = base64.b64encode(blob).decode()
                with self.subTest(blob=blob):
                    replies.add(tuple(c.command("AUTH PLAIN " + token)))
                    self.assertEqual(c.code("AUTH PLAIN"), 334)
                    replies.add(tuple(c.command(token)))
            self.assertEqual(len(replies), 1, replies)
            self.assertTrue(next(iter(replies))[0].startswith("5"), replies)
            plain = base64.b64encode(b"\0postmaster\0" + secret).decode()
            self.assertEqual(c.code("AUTH PLAIN " + plain), 235)
            self.assertEqual(c.code("QUIT"), 221)
        finally:
            c.close()


if __name__ == "__main__":
    unittest.main()
