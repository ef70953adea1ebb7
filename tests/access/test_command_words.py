"""A command word is the whole word up to a blank or the end of the line: NOOP-x or LOGOUT.now is
an unknown command on every line protocol (IMAP and ACAP BAD, POP -ERR, SMTP and PWD 5xx), and
the session goes on as if it had not been sent."""

import socket
import unittest

from line_servers import start_line_server


# Per protocol: lines whose first word only starts like a command, the reply they must get,
# then a real command and the start of its reply (the session is still there).
CASES = {
    "IMAP": ([b"a NOOP-x", b"a LOGOUT.now", b"a CAPABILITY(", b"a noop/", b"a SETACL-x"],
             b"a BAD", b"b NOOP", b"b OK"),
    "ACAP": ([b"a NOOP-x", b"a LOGOUT.now", b"a noop:"], b"a BAD", b"b NOOP", b"b OK"),
    "POP": ([b"QUIT.now", b"CAPA-x", b"USER-x ann", b"quit/"], b"-ERR", b"CAPA", b"+OK"),
    "SMTP": ([b"QUIT.now", b"NOOP-x", b"EHLO.x client.test", b"RSET:"], b"5", b"NOOP", b"250"),
    "PWD": ([b"QUIT.now", b"HELP-x", b"USER-x ann"], b"5", b"HELP", b"200"),
}


class CommandWords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.ports = start_line_server("example.test")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def test_a_word_that_goes_on_is_unknown(self):
        for protocol, (lines, refusal, check, answer) in CASES.items():
            with self.subTest(protocol=protocol), \
                    socket.create_connection(("127.0.0.1", self.ports[protocol]), timeout=30) as s:
                f = s.makefile("rb")
                f.readline()
                for line in lines:
                    s.sendall(line + b"\r\n")
                    reply = f.readline()
                    self.assertTrue(reply.startswith(refusal), (line, reply))
                s.sendall(check + b"\r\n")
                reply = f.readline()
                # Multi-line answers (CAPA) end with their own terminator: the first line tells.
                self.assertTrue(reply.startswith(answer), (check, reply))


if __name__ == "__main__":
    unittest.main()
