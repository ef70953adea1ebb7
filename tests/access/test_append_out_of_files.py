"""An IMAP APPEND while the process has run out of descriptors, under prlimit: a session logged
in before SMTP sessions took the last ones gets its NO in bounded time instead of waiting with
its worker and its connection for a queue file that cannot be made; once the sessions end,
APPEND stores again."""

import socket
import time
import unittest

from pelum_descriptors import LIMIT, exhaust, line, mail_path
from pelum_server import wait_until


def tagged(sock, tag, seconds):
    """The tagged reply to a command, or None by the deadline."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        reply = line(sock)
        if not reply:
            return None
        if reply.startswith(tag + b" ") or reply.startswith(b"+"):
            return reply
    return None


class AppendOutOfFiles(unittest.TestCase):
    def test_an_append_is_answered(self):
        mail = mail_path()
        with mail:
            imap = socket.create_connection(("127.0.0.1", mail.imap_port), 20)
            self.addCleanup(imap.close)
            line(imap)
            imap.sendall(b"a LOGIN postmaster %s\r\nb SELECT INBOX\r\n" % mail.password.encode())
            self.assertTrue(tagged(imap, b"a", 20).startswith(b"a OK"))
            self.assertTrue(tagged(imap, b"b", 20).startswith(b"b OK"))
            held = []
            try:
                held = exhaust(mail)
                self.assertGreater(len(held), LIMIT // 2)
                imap.sendall(b"c APPEND INBOX {12}\r\n")
                reply = tagged(imap, b"c", 45)
                self.assertIsNotNone(reply, "no answer to APPEND")
                if reply.startswith(b"+"):
                    imap.sendall(b"Subject: x\r\n\r\n")
                    reply = tagged(imap, b"c", 45)
                self.assertRegex(reply, rb"^c (OK|NO)")
            finally:
                for s in held:
                    s.close()

            def appended():
                imap.sendall(b"d APPEND INBOX {12+}\r\nSubject: y\r\n\r\n")
                return (tagged(imap, b"d", 30) or b"").startswith(b"d OK")
            self.assertTrue(wait_until(appended, 60, 0.5))


if __name__ == "__main__":
    unittest.main()
