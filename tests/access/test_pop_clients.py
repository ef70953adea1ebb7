"""POP sessions of the real server checked with independent clients. Mail reaches the
postmaster's INBOX both ways the server takes it (SMTP and the "Submitted" folder); Python's
poplib, curl and fetchmail (keep, then flush) retrieve every message byte for byte after the
server's own header lines; UIDL stays the same across sessions and a restart; DELE then QUIT
removes, DELE then a dropped connection keeps; STLS with the SSL 3.0 peer, and with a hello sent
in the same packet as the command."""

import os
import random
import shutil
import smtplib
import socket
import subprocess
import time
import unittest

from pelum_mail import MailPath, after_server_lines, fetchmail_deliveries, listener, run_fetchmail
from pelum_pwd import PWDAdmin
from pelum_server import free_port
from pelum_ssl3 import SSL3Client
from pelum_tls import custom_certificate, make_pair

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")


def make_messages(count=12):
    """Texts with LF line ends: dot lines, "From " lines, long lines, a big one, 8-bit bytes."""
    rng = random.Random(7)
    messages = []
    for i in range(count):
        lines = [f"From: sender{i}@example.test", "To: postmaster@example.test", f"Subject: message {i}",
                 f"Message-ID: <m{i}@example.test>", "Date: Sun, 27 Dec 2026 01:00:00 +0000", "",
                 f"Body of {i}.", ".starts with a dot", "..two dots", ".", "From the start",
                 ">From quoted", ">>From twice"]
        for _ in range(rng.randint(1, 40 if i != 5 else 4000)):
            lines.append("".join(rng.choice("abcdefghij .xyz\xe9") for _ in range(rng.randint(0, 200))))
        messages.append(("\n".join(lines) + "\n").encode("latin-1"))
    return messages


def wire(message):
    """The message as a client gets it after un-stuffing: CR LF line ends."""
    return message.replace(b"\n", b"\r\n")


class POPClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port = free_port()
        cls.mail = MailPath(settings={"PWD": listener(cls.pwd_port)}).__enter__()
        cls.messages = make_messages()
        half = len(cls.messages) // 2
        cls.mail.submit(cls.messages[:half])
        with smtplib.SMTP("127.0.0.1", cls.mail.smtp_port, timeout=60) as client:
            for m in cls.messages[half:]:
                client.sendmail("a@example.test", ["postmaster@" + cls.mail.domain], wire(m))
        assert cls.mail.wait_messages(len(cls.messages)), "messages did not reach the INBOX"
        cls.folder = os.path.join(cls.mail.server.workdir, "clients")
        os.mkdir(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def expected(self):
        return sorted(wire(m) for m in self.messages)

    def uidls(self):
        client = self.mail.pop()
        ids = [line.split()[1] for line in client.uidl()[1]]
        client.quit()
        return ids

    def test_1_poplib_retrieves_every_message_byte_for_byte(self):
        client = self.mail.pop()
        count, total = client.stat()
        self.assertEqual(count, len(self.messages))
        sizes = [int(line.split()[1]) for line in client.list()[1]]
        texts = []
        for number in range(1, count + 1):
            _, lines, _ = client.retr(number)
            raw = b"\r\n".join(lines) + b"\r\n"
            self.assertEqual(sizes[number - 1], len(raw))
            texts.append(after_server_lines(raw))
            _, lines, _ = client.top(number, 0)
            head = b"\r\n".join(lines) + b"\r\n"
            self.assertEqual(head, raw[:raw.index(b"\r\n\r\n") + 4])
        self.assertEqual(total, sum(sizes))
        self.assertEqual(sorted(texts), self.expected())
        client.quit()

    def test_2_uidl_is_stable_across_sessions_and_restarts(self):
        first = self.uidls()
        self.assertEqual(len(set(first)), len(self.messages))
        for uid in first:
            validity, number = uid.split(b".")
            self.assertTrue(validity.isdigit() and number.isdigit(), uid)
        self.assertEqual(self.uidls(), first)
        self.assertEqual(self.mail.stop(), 0)
        self.mail.start()
        self.assertEqual(self.uidls(), first)

    def test_3_curl_retrieves_messages(self):
        if shutil.which("curl") is None:
            self.skipTest("no curl")
        client = self.mail.pop()
        count = client.stat()[0]
        retrieved = [b"\r\n".join(client.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
        client.quit()
        url = f"pop3://postmaster:{self.mail.password}@127.0.0.1:{self.mail.pop_port}/"
        for number in (1, 6, 7, count):
            out = subprocess.run(["curl", "-s", "--max-time", "60", url + str(number)],
                                 capture_output=True, timeout=90)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, retrieved[number - 1])
            self.assertIn(after_server_lines(out.stdout), self.expected())

    def fetchmail(self, mode, target):
        home = os.path.join(self.folder, "home-" + mode)
        return run_fetchmail(home, "pop3", self.mail.pop_port, self.mail.password, mode, target)

    def fetched(self, target):
        return sorted(wire(text) for text in fetchmail_deliveries(target))

    def test_4_fetchmail_keep_then_flush(self):
        if shutil.which("fetchmail") is None:
            self.skipTest("no fetchmail")
        kept = os.path.join(self.folder, "kept")
        os.makedirs(kept, exist_ok=True)
        result = self.fetchmail("keep", kept)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.fetched(kept), self.expected())
        self.assertEqual(len(self.uidls()), len(self.messages))

    def test_5_dele_then_drop_keeps_and_dele_then_quit_removes(self):
        before = self.uidls()
        client = self.mail.pop()
        client.dele(1)
        client.sock.close()  # dropped without QUIT
        time.sleep(0.2)
        self.assertEqual(self.uidls(), before)
        client = self.mail.pop()
        client.dele(1)
        client.quit()
        self.assertEqual(self.uidls(), before[1:])

    def test_6_fetchmail_flush_takes_everything(self):
        if shutil.which("fetchmail") is None:
            self.skipTest("no fetchmail")
        left = [after_server_lines(raw) for raw in self.mail.pop_raw()]
        self.assertEqual(len(left), len(self.messages) - 1)
        flushed = os.path.join(self.folder, "flushed")
        os.makedirs(flushed, exist_ok=True)
        result = self.fetchmail("nokeep", flushed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.fetched(flushed), sorted(left))
        self.assertEqual(self.uidls(), [])

    def give_the_domain_a_certificate(self):
        # STLS needs the domain's key and certificate.
        admin = PWDAdmin(self.pwd_port, "postmaster", self.mail.password)
        self.addCleanup(admin.close)
        admin.ok("UPDATEDOMAIN %s %s" % (self.mail.domain, custom_certificate(*make_pair(self.folder, self.mail.domain))))
        self.addCleanup(admin.ok, "UPDATEDOMAIN %s {CertificateType = No;}" % self.mail.domain)

    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_7_stls_with_the_ssl3_peer(self):
        self.give_the_domain_a_certificate()
        out = subprocess.run(
            "(printf 'USER postmaster\\nPASS %s\\nSTAT\\nQUIT\\n'; sleep 2) | timeout 30 %s s_client "
            "-provider legacy -provider default -connect 127.0.0.1:%d -starttls pop3 -ssl3 "
            "-cipher 'RC4-SHA:RC4-MD5:@SECLEVEL=0' -ign_eof"
            % (self.mail.password, PEER, self.mail.pop_port),
            shell=True, capture_output=True, text=True, timeout=60)
        text = out.stdout + out.stderr
        self.assertIn("Protocol  : SSLv3", text)
        self.assertRegex(text, r"\+OK \d+ messages? in queue")
        self.assertRegex(text, r"\+OK \d+ \d+")

    def test_8_stls_with_the_hello_in_the_same_packet(self):
        self.give_the_domain_a_certificate()
        c = PipeliningClient(socket.create_connection(("127.0.0.1", self.mail.pop_port), 20))
        try:
            self.assertTrue(c.recv_line_in_the_clear().startswith(b"+OK "))
            c.handshake()
            self.assertEqual(c.reply, b"+OK start TLS negotiation\r\n")
            c.send_data(b"USER postmaster\r\n")
            self.assertTrue(c.recv_line().startswith(b"+OK"))
            c.send_data(b"PASS %s\r\nSTAT\r\n" % self.mail.password.encode())
            lines = b""
            for _ in range(20):
                if lines.count(b"\n") >= 2:
                    break
                lines += c.recv_data()
            self.assertRegex(lines, rb"^\+OK[^\n]*\n\+OK \d+ \d+\r\n$")
        finally:
            c.close()


class PipeliningClient(SSL3Client):
    """Sends its hello in the same packet as STLS and reads the reply line before the records."""

    def __init__(self, sock):
        super().__init__(None, sock=sock)
        self.prefix, self.reply = b"STLS\r\n", None

    def recv_line_in_the_clear(self):
        line = b""
        while not line.endswith(b"\n"):
            line += self.recv_exact(1)
        return line

    def send_raw(self, data):
        data, self.prefix = self.prefix + data, b""
        super().send_raw(data)

    def recv_record(self):
        if self.reply is None:
            self.reply = self.recv_line_in_the_clear()
        return super().recv_record()


if __name__ == "__main__":
    unittest.main()
