"""Commands sent in the clear in the same packet as STARTTLS (STLS in POP) are never carried into
the secured session: on SMTP, POP, IMAP and ACAP the server gives its go-ahead, takes what follows
as the start of the client's hello (so the handshake fails with an alert), and no reply to the
injected command ever comes, in the clear or otherwise."""

import shutil
import socket
import tempfile
import time
import unittest

from pelum_mail import MailPath, listener
from pelum_server import free_port
from pelum_tls import give_certificate


def exchange(port, opening, packet, timeout=30, quiet=3):
    """The greeting and the replies to `opening` lines, then everything after `packet` until the
    server closes or stays silent for `quiet` seconds."""
    s = socket.create_connection(("127.0.0.1", port), timeout)
    try:
        f = s.makefile("rb")
        f.readline()
        for line in opening:
            s.sendall(line)
            while True:
                reply = f.readline()
                if not reply or reply[3:4] != b"-":
                    break
        s.sendall(packet)
        after = b""
        s.settimeout(quiet)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = f.read1(4096)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            after += chunk
        return after
    finally:
        s.close()


class StartTLSInjection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port, cls.acap_port = free_port(), free_port()
        cls.mail = MailPath(settings={"PWD": listener(cls.pwd_port), "ACAP": listener(cls.acap_port)})
        cls.mail.__enter__()
        cls.addClassCleanup(cls.mail.__exit__, None, None, None)
        folder = tempfile.mkdtemp(prefix="pelum-inject-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        give_certificate(cls.pwd_port, cls.mail.password, cls.mail.domain, folder)

    def test_commands_behind_the_switch_are_never_answered(self):
        m = self.mail
        cases = [
            ("SMTP", m.smtp_port, [b"EHLO client.example\r\n"],
             b"STARTTLS\r\nMAIL FROM:<a@evil.example>\r\nNOOP\r\n", b"220 "),
            ("POP", m.pop_port, [], b"STLS\r\nUSER postmaster\r\nNOOP\r\n", b"+OK "),
            ("IMAP", m.imap_port, [], b"a STARTTLS\r\nb NOOP\r\nc CAPABILITY\r\n", b"a OK "),
            ("ACAP", self.acap_port, [], b"a STARTTLS\r\nb NOOP\r\n", b"a OK "),
        ]
        for name, port, opening, packet, go_ahead in cases:
            with self.subTest(name):
                after = exchange(port, opening, packet)
                reply, _, rest = after.partition(b"\r\n")
                self.assertTrue(reply.startswith(go_ahead), after)
                # An SSL 3.0 alert record, or nothing: no line of the protocol.
                self.assertTrue(rest == b"" or rest[:3] == b"\x15\x03\x00", after)
                self.assertNotIn(b"OK", rest)
                self.assertNotIn(b"250", rest)


if __name__ == "__main__":
    unittest.main()
