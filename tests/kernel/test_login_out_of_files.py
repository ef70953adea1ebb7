"""A login while the process has run out of descriptors, under prlimit: SMTP sessions held up to
the open-files guard and their transactions in DATA take the last ones, so the account's files cannot
be opened. The right password must not be told it is wrong (a client would ask for a new one,
and the failure counted against the address and the name); once the sessions end it works."""

import socket
import unittest

from pelum_descriptors import LIMIT, exhaust, line, mail_path
from pelum_server import wait_until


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
        mail = mail_path()
        with mail:
            held = []
            try:
                held = exhaust(mail)
                self.assertGreater(len(held), LIMIT // 2)
                reply = wait_until(lambda: pop_login(mail.pop_port, mail.password), 30, 0.2)
                self.assertIsNotNone(reply)
                # Or the right password opened the account and a session took the last
                # descriptor before its mailbox: that failure is the server's too.
                self.assertRegex(reply, rb"^(\+OK|-ERR failed to read the account|"
                                        rb"-ERR too many files open in this process)", reply)
            finally:
                for s in held:
                    s.close()
            reply = wait_until(lambda: (pop_login(mail.pop_port, mail.password) or b"").startswith(b"+OK"),
                               30, 0.2)
            self.assertTrue(reply)


if __name__ == "__main__":
    unittest.main()
