"""Sessions against a client that pipelines commands and never reads the replies: once a reply
cannot be written within the write time-out, the session ends and the connection is cut, on
every command port (POP, IMAP, ACAP, LDAP, PWD, WebAdmin kept alive, SMTP), rather than each
further buffered command costing another write time-out while the client holds a thread and a
channel."""

import socket
import struct
import time
import unittest

from pelum_server import MailServer, free_port, wait_until

# The servers' wait for a client that takes no data, cut from minutes.
WRITE_ENV = {"PELUM_TEST_WRITE_SECONDS": "2"}
TCP_ESTABLISHED = 1
PROTOCOLS = ("POP", "IMAP", "ACAP", "LDAP", "PWD", "HTTP", "SMTP")
# An anonymous simple bind, message 1.
LDAP_BIND = bytes.fromhex("300c020101600702010304008000")


def tcp_state(sock):
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


def listener(port):
    return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}


class UnreadReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = {p: free_port() for p in PROTOCOLS}
        cls.server = MailServer(env=WRITE_ENV)
        for module in ("POP", "IMAP", "ACAP", "LDAP", "PWD"):
            cls.server.write_settings(module, {"Listener": listener(cls.ports[module])})
        cls.server.write_settings("HTTP", {"AdminListener": listener(cls.ports["HTTP"]),
                                           "UserListener": {"MaxInputChannels": "0", "Ports": []}})
        # No name of a client is looked up: the test has no DNS.
        cls.server.write_settings("SMTP", {"Listener": listener(cls.ports["SMTP"]), "VerifyReturnPath": "nobody"})
        cls.server.start()
        cls.password = wait_until(cls.server.first_password)
        for module in PROTOCOLS:
            assert cls.server.wait_for_log(r"accepting connections on port %d" % cls.ports[module])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def cases(self):
        """(label, port, what goes before the pipelined commands, one command of them)."""
        login = b"USER postmaster\r\nPASS %s\r\n" % self.password.encode()
        return [
            ("POP NOOP", "POP", login, b"NOOP\r\n"),
            ("POP RETR of no message", "POP", login, b"RETR 99999\r\n"),
            ("POP before login", "POP", b"", b"XYZ\r\n"),
            ("IMAP NOOP", "IMAP", b'a LOGIN postmaster "%s"\r\n' % self.password.encode(), b"b NOOP\r\n"),
            ("IMAP before login", "IMAP", b"", b"b NOOP\r\n"),
            ("ACAP NOOP", "ACAP", b"", b"a NOOP\r\n"),
            ("LDAP bind", "LDAP", b"", LDAP_BIND),
            ("PWD NOOP", "PWD", login, b"NOOP\r\n"),
            ("PWD before login", "PWD", b"", b"NOOP\r\n"),
            ("HTTP kept GET", "HTTP", b"", b"GET /logo.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
            ("HTTP kept HEAD", "HTTP", b"", b"HEAD /logo.gif HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"),
            ("SMTP NOOP", "SMTP", b"", b"NOOP\r\n"),
        ]

    def test_a_client_that_reads_no_replies_is_cut_off(self):
        for label, protocol, first, command in self.cases():
            with self.subTest(label):
                s = socket.socket()
                self.addCleanup(s.close)
                # A small window of ours: the server's replies back up soon.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(30)
                s.connect(("127.0.0.1", self.ports[protocol]))
                if protocol not in ("LDAP", "HTTP"):
                    self.assertTrue(s.recv(1000), "no greeting")
                s.sendall(first)
                time.sleep(0.5)
                # Commands until the server stops taking them (its replies fill both buffers)
                # or cuts the connection, at most 64 MB and 60 s.
                s.setblocking(False)
                chunk = command * (60000 // len(command))
                sent, stalled_since, start = 0, None, time.monotonic()
                while sent < 64 << 20 and time.monotonic() - start < 60:
                    try:
                        sent += s.send(chunk)
                        stalled_since = None
                    except BlockingIOError:
                        stalled_since = stalled_since or time.monotonic()
                        if time.monotonic() - stalled_since > 3:
                            break
                        time.sleep(0.05)
                    except ConnectionError:
                        break
                self.assertLess(sent, 64 << 20, "the server took every command")
                # One reply's write time-out ends the session; every further buffered command
                # would cost another one.
                self.assertTrue(wait_until(lambda: tcp_state(s) != TCP_ESTABLISHED, timeout=30),
                                "the connection outlived its failed reply")


if __name__ == "__main__":
    unittest.main()
