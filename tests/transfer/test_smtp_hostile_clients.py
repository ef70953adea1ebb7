"""The SMTP server against a client that spends its resources: one that pipelines commands and
never reads the replies must lose its connection once a reply cannot be written, rather than
hold the session through one write time-out per command it has buffered."""

import socket
import struct
import time
import unittest

from pelum_server import wait_until
from smtp_support import smtp_server

# The server's wait for a client that takes no replies, cut from 240 s.
WRITE_ENV = {"PELUM_TEST_WRITE_SECONDS": "2"}
TCP_ESTABLISHED = 1


def tcp_state(sock):
    return struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]


class UnreadReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = smtp_server(env=WRITE_ENV)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def test_a_client_that_reads_no_replies_is_cut_off(self):
        s = socket.socket()
        self.addCleanup(s.close)
        # A small window of ours: the server's replies back up soon.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(30)
        s.connect(("127.0.0.1", self.server.smtp_port))
        self.assertTrue(s.recv(1000).startswith(b"220 "))
        # NOOPs until the server stops taking them (its replies fill both buffers) or cuts the
        # connection, at most 64 MB and 60 s.
        s.setblocking(False)
        chunk = b"NOOP\r\n" * 10000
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
        # One reply's write time-out ends the session; every further buffered NOOP would cost
        # another one.
        self.assertTrue(wait_until(lambda: tcp_state(s) != TCP_ESTABLISHED, timeout=60),
                        "the connection outlived its failed reply")


if __name__ == "__main__":
    unittest.main()
