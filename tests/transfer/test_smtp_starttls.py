"""STARTTLS on the SMTP port as a client sees it (RFC 3207): the session after the handshake
starts afresh, so the EHLO list, a login and the greeting name of the clear part are forgotten,
and a second STARTTLS is refused. Spoken with the tests' own SSL 3.0 client."""

import base64
import shutil
import socket
import tempfile
import unittest

from pelum_mail import MailPath, listener
from pelum_server import free_port
from pelum_ssl3 import SSL3Client
from pelum_tls import give_certificate


class Secured:
    """One SMTP session: replies read in the clear until `secure()`, over SSL 3.0 after."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), 30)
        self.tls = None
        self.buffer = b""
        self.greeting = self.reply()

    def read(self):
        return self.tls.recv_data() if self.tls else self.sock.recv(65536)

    def reply(self):
        lines = []
        for _ in range(200):
            while b"\r\n" in self.buffer:
                line, _, self.buffer = self.buffer.partition(b"\r\n")
                lines.append(line.decode("latin-1"))
                if line[3:4] != b"-":
                    return lines
            chunk = self.read()
            if not chunk:
                return lines
            self.buffer += chunk
        raise AssertionError("no whole reply: %r" % lines)

    def command(self, line):
        data = line.encode() + b"\r\n"
        if self.tls:
            self.tls.send_data(data)
        else:
            self.sock.sendall(data)
        return self.reply()

    def code(self, line):
        return int(self.command(line)[-1][:3])

    def secure(self):
        self.tls = SSL3Client(0, sock=self.sock)
        self.tls.handshake()

    def close(self):
        self.sock.close()


class StartTLS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port = free_port()
        cls.mail = MailPath(settings={"PWD": listener(cls.pwd_port)})
        cls.mail.__enter__()
        cls.addClassCleanup(cls.mail.__exit__, None, None, None)
        folder = tempfile.mkdtemp(prefix="pelum-smtptls-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        give_certificate(cls.pwd_port, cls.mail.password, cls.mail.domain, folder)

    def plain(self):
        return "AUTH PLAIN " + base64.b64encode(b"\0postmaster\0" + self.mail.password.encode()).decode()

    def test_the_secured_session_starts_afresh(self):
        c = Secured(self.mail.smtp_port)
        self.addCleanup(c.close)
        self.assertIn("250-STARTTLS", c.command("EHLO clear.example"))
        self.assertEqual(c.code(self.plain()), 235)
        self.assertEqual(c.code("AUTH PLAIN"), 503)
        self.assertEqual(c.command("STARTTLS")[0][:4], "220 ")
        c.secure()
        # The login of the clear part is gone: AUTH is taken again rather than "already".
        self.assertEqual(c.code(self.plain()), 235)
        self.assertEqual(c.code("AUTH PLAIN"), 503)
        ehlo = c.command("EHLO secure.example")
        self.assertEqual(ehlo[-1], "250 EHLO")
        self.assertNotIn("250-STARTTLS", ehlo)
        self.assertTrue(any(line.startswith("250-AUTH") for line in ehlo), ehlo)
        # Already secure: refused, and the session goes on.
        self.assertEqual(c.code("STARTTLS"), 454)
        self.assertEqual(c.code("NOOP"), 250)
        self.assertEqual(c.code("QUIT"), 221)

    def test_auth_refusals_leave_the_session_open(self):
        # RFC 4954 4: a cancelled exchange and a missing mechanism are 501, one not offered
        # 504; each leaves the client free to try again, and after a login AUTH is 503.
        c = Secured(self.mail.smtp_port)
        self.addCleanup(c.close)
        c.command("EHLO clear.example")
        cases = [(["AUTH PLAIN", "*"], 501), (["AUTH LOGIN", "*"], 501),
                 (["AUTH LOGIN", base64.b64encode(b"postmaster").decode(), "*"], 501),
                 (["AUTH"], 501), (["AUTH   "], 501), (["AUTH NOSUCH"], 504)]
        for lines, code in cases:
            replies = [c.command(line) for line in lines]
            self.assertTrue(all(r[-1].startswith("334 ") for r in replies[:-1]), (lines, replies))
            self.assertEqual(int(replies[-1][-1][:3]), code, (lines, replies))
        self.assertEqual(c.code(self.plain()), 235)
        self.assertEqual(c.code("AUTH"), 503)
        self.assertEqual(c.code("AUTH LOGIN"), 503)

    def test_a_transaction_and_argument_are_refused_without_a_switch(self):
        c = Secured(self.mail.smtp_port)
        self.addCleanup(c.close)
        c.command("EHLO clear.example")
        # A transaction open: out of order. An argument: a syntax error (RFC 3207 4).
        self.assertEqual(c.code("MAIL FROM:<>"), 250)
        self.assertEqual(c.code("STARTTLS"), 503)
        self.assertEqual(c.code("RSET"), 250)
        self.assertEqual(c.code("STARTTLS now"), 501)
        self.assertEqual(c.code("NOOP"), 250)


if __name__ == "__main__":
    unittest.main()
