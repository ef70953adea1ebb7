"""The IMAP secure port of the real server against an SSL 3.0 client of our own that misbehaves:
records out of bounds, of another version or type, a hello spread over thousands of records,
messages out of order, a renegotiation, a close_notify followed by data. Each gets its alert
(the last the server's own close_notify, the data unanswered) at once, and a sound client is served right after. A key exchange block that is too
short, too long, badly padded or of the wrong version is answered exactly as a good block with
another pre-master secret: the change cipher spec, then the alert for the Finished record."""

import os
import time
import unittest

from pelum_server import MailServer, free_port
from pelum_ssl3 import SSL3Client, SSL3Closed, certificate_key, handshake_message, key_material, record

BAD_RECORD_MAC, UNEXPECTED, HANDSHAKE_FAILURE, ILLEGAL = (2, 20), (2, 10), (2, 40), (2, 47)
CLOSE_NOTIFY = (1, 0)


def hello(c, **options):
    return handshake_message(1, c.hello_body(**options))


def after_hello(c):
    c.send_handshake(1, c.hello_body())
    c.read_server_flight()


def spread(c):
    """A hello listing 10,000 unknown suites before a known one, one byte per record."""
    message = hello(c, suites=tuple(range(0x100, 0x100 + 10000)) + (0x0004,))
    c.send_raw(b"".join(record(22, message[i:i + 1]) for i in range(len(message))))
    c.read_server_flight()
    return "flight"


def secured(c):
    c.handshake()
    c.recv_line()


class HostileClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MailServer()
        cls.port = free_port()
        cls.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "10", "Ports": [
            {"PortNumber": str(cls.port), "PortAddress": "[127.0.0.1]", "InitialSecurity": "on"}]}})
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def sound_client_served(self):
        c = SSL3Client(self.port)
        try:
            c.handshake()
            self.assertTrue(c.recv_line().startswith(b"* OK "))
            c.send_data(b"a1 NOOP\r\n")
            self.assertEqual(c.recv_line(), b"a1 OK completed\r\n")
        finally:
            c.close()

    def test_malformed_records_and_messages(self):
        cases = [
            ("empty record", lambda c: c.send_raw(record(22, b"")), BAD_RECORD_MAC),
            ("2^14 + 2048 plain bytes", lambda c: c.send_raw(record(22, b"x" * 18432)), BAD_RECORD_MAC),
            ("length past 2^14 + 2048", lambda c: c.send_raw(b"\x16\x03\x00\x48\x01" + b"x" * 18433), BAD_RECORD_MAC),
            ("major version 2", lambda c: c.send_raw(record(22, hello(c), major=2)), HANDSHAKE_FAILURE),
            ("unknown content type", lambda c: c.send_raw(record(99, b"abc")), UNEXPECTED),
            ("change cipher spec first", lambda c: c.send_raw(record(20, b"\x01")), UNEXPECTED),
            ("data first", lambda c: c.send_raw(record(23, b"a1 NOOP\r\n")), UNEXPECTED),
            ("session id of 33 bytes", lambda c: c.send_raw(record(22, hello(c, session_id=b"i" * 33))), ILLEGAL),
            ("no known suite", lambda c: c.send_raw(record(22, hello(c, suites=(0x0001, 0x002F)))),
             HANDSHAKE_FAILURE),
            ("Finished first", lambda c: c.send_handshake(20, b"f" * 36), UNEXPECTED),
            ("change cipher spec before the key exchange", lambda c: (after_hello(c), c.send_record(20, b"\x01")),
             UNEXPECTED),
            ("renegotiation", lambda c: (secured(c), c.send_handshake(1, c.hello_body())), UNEXPECTED),
            ("data after close_notify", lambda c: (secured(c), c.send_record(21, b"\x01\x00"),
                                                   c.send_data(b"a1 NOOP\r\n")), CLOSE_NOTIFY),
        ]
        for what, misbehave, alert in cases:
            with self.subTest(what):
                c = SSL3Client(self.port)
                try:
                    misbehave(c)
                    started = time.monotonic()
                    self.assertEqual(c.recv_alert_or_close(), alert)
                    self.assertLess(time.monotonic() - started, 15)
                finally:
                    c.close()
                self.sound_client_served()
        c = SSL3Client(self.port)
        try:
            self.assertEqual(spread(c), "flight")
        finally:
            c.close()
        self.sound_client_served()

    def test_key_exchange_blocks_are_not_told_apart(self):
        def good_block(c):
            return c.premaster_block()[1]

        def padded(c, block_type, version=b"\x03\x00", body=46):
            n, e = certificate_key(c.certificate)
            k = (n.bit_length() + 7) // 8
            pad = bytes([0xFF]) * (k - 3 - 2 - body) if block_type == 1 else \
                bytes(b % 255 + 1 for b in os.urandom(k - 3 - 2 - body))
            block = bytes([0, block_type]) + pad + b"\x00" + version + os.urandom(body)
            return pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")

        blocks = [
            ("good padding, another secret", good_block),
            ("one byte", lambda c: b"\x01"),
            ("one byte too long", lambda c: good_block(c) + b"\x00"),
            ("block type 1", lambda c: padded(c, 1)),
            ("version 2.0 inside", lambda c: padded(c, 2, b"\x02\x00")),
            ("47 bytes inside", lambda c: padded(c, 2, body=45)),
        ]
        answers = {}
        for what, block in blocks:
            c = SSL3Client(self.port)
            try:
                after_hello(c)
                c.send_handshake(16, block(c))
                # The client goes on with a secret of its own, so its Finished cannot check.
                c.master = key_material(b"\x03\x00" + os.urandom(46), c.client_random, c.server_random, 48)
                c.install_keys()
                c.send_change_cipher()
                c.send_handshake(20, c.finished(b"CLNT"))
                shape = []
                try:
                    while True:
                        header = c.recv_exact(5)
                        shape.append((header[0], len(c.recv_exact(int.from_bytes(header[3:5], "big")))))
                except (SSL3Closed, OSError):
                    pass
                answers[what] = shape
            finally:
                c.close()
        # The server's change cipher spec, then one protected alert, for every block alike.
        self.assertEqual(answers["good padding, another secret"], [(20, 1), (21, 18)])
        for what, _ in blocks:
            self.assertEqual(answers[what], answers["good padding, another secret"], what)
        self.sound_client_served()


if __name__ == "__main__":
    unittest.main()
