"""A login while the process has run out of descriptors, under prlimit: SMTP sessions held up to
the open-files guard and their transactions in DATA take the last ones, so the account's files cannot
be opened. The right password must not be told it is wrong (a client would ask for a new one,
and the failure counted against the address and the name); once the sessions end it works."""

import os
import re
import socket
import unittest

import pelum_mail
from pelum_server import wait_until

LIMIT = 256


def line(sock):
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = sock.recv(1)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk
    return data


def pop_login(port, password):
    """The PASS reply of one POP login (None when the connection got no greeting)."""
    with socket.create_connection(("127.0.0.1", port), 20) as s:
        s.settimeout(20)
        if not line(s).startswith(b"+OK"):
            return None
        s.sendall(b"USER postmaster\r\n")
        line(s)
        s.sendall(b"PASS %s\r\n" % password.encode())
        reply = line(s)
        s.sendall(b"QUIT\r\n")
        return reply


class LoginOutOfFiles(unittest.TestCase):
    def test_an_account_that_cannot_be_read_is_no_wrong_password(self):
        mail = pelum_mail.MailPath()
        mail.smtp_settings["Listener"]["MaxInputChannels"] = 1000
        mail.server.prefix = ["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT), "--"]
        with mail:
            held = []
            try:
                for _ in range(LIMIT + 20):
                    s = socket.create_connection(("127.0.0.1", mail.smtp_port), 20)
                    s.settimeout(60)
                    if not line(s).startswith(b"220"):
                        s.close()
                        break
                    held.append(s)
                self.assertGreater(len(held), LIMIT // 2)
                # Each transaction in DATA holds a queue file open; the bodies never come.
                rcpt = b"RCPT TO:<postmaster@%s>\r\n" % mail.domain.encode()
                for s in held:
                    s.sendall(b"HELO x\r\nMAIL FROM:<a@example.org>\r\n" + rcpt + b"DATA\r\n")
                wait_until(lambda: len(os.listdir("/proc/%d/fd" % mail.server.process.pid)) > LIMIT - 8, 20)
                reply = wait_until(lambda: pop_login(mail.pop_port, mail.password), 30, 0.2)
                self.assertIsNotNone(reply)
                self.assertRegex(reply, rb"^(\+OK|-ERR failed to read the account)", reply)
            finally:
                for s in held:
                    s.close()
            reply = wait_until(lambda: (pop_login(mail.pop_port, mail.password) or b"").startswith(b"+OK"),
                               30, 0.2)
            self.assertTrue(reply)


if __name__ == "__main__":
    unittest.main()
