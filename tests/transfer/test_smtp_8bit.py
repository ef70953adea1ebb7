"""Outgoing SMTP and 8-bit text: the MAIL command announces BODY=8BITMIME exactly when the
text holds an 8-bit byte and the peer's EHLO offered 8BITMIME; a peer that did not still gets
the text, unchanged."""

import smtplib
import unittest

from pelum_server import MailServer, free_port
from smtp_sink import Sink


def route(local, domain, port):
    return "%s%%%s@127.0.0.1.%d.smtp" % (local, domain, port)


class EightBitText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.offering = Sink(ehlo=(b"250-sink.example", b"250-8BITMIME", b"250 SIZE 100000000"))
        cls.pipelined = Sink(ehlo=(b"250-sink.example", b"250-PIPELINING", b"250 8BITMIME"))
        cls.plain = Sink(ehlo=(b"250-sink.example", b"250 SIZE 100000000"))
        cls.smtp_port = free_port()
        cls.server = MailServer()
        cls.server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "Listener": {"Ports": [
            {"PortNumber": str(cls.smtp_port), "PortAddress": "127.0.0.1"}]}})
        cls.server.start()
        cls.server.wait_for_log(r"accepting connections on port %d" % cls.smtp_port)
        with smtplib.SMTP("127.0.0.1", cls.smtp_port, timeout=30) as client:
            client.ehlo("client.example")
            cls.domain = client.ehlo_resp.split(b"\n")[0].split()[0].decode()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.offering.close()
        cls.pipelined.close()
        cls.plain.close()
        cls.server.cleanup()

    def relay(self, sink, subject, body):
        sender = "postmaster@%s" % self.domain
        text = b"From: %s\r\nSubject: %s\r\n\r\n" % (sender.encode(), subject) + body
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(sender, [route("ann", "dest.example", sink.ports[0])], text)
        tag = b"Subject: %s\r\n" % subject
        arrived = lambda: [m for m in sink.received() if tag in m.data]
        self.assertTrue(sink.wait_for(lambda _: len(arrived()) == 1), subject)
        return arrived()[0]

    def test_body_parameter_follows_the_text_and_the_offer(self):
        long_ascii = b"".join(b"line %d of plain text\r\n" % i for i in range(600))
        cases = [
            # sink, subject, body, announced
            (self.offering, b"plain", b"hello\r\n", False),
            (self.offering, b"caf\xc3\xa9", b"hello\r\n", True),
            # The only 8-bit byte lies several text blocks in.
            (self.offering, b"deep", long_ascii + b"gr\xfc\xdf\r\n", True),
            (self.offering, b"plain after 8-bit", long_ascii, False),
            (self.pipelined, b"pipelined", b"gr\xfc\xdf\r\n", True),
            (self.pipelined, b"pipelined plain", b"hello\r\n", False),
            (self.plain, b"to a 7-bit peer", b"gr\xfc\xdf\r\n", False),
        ]
        for sink, subject, body, announced in cases:
            with self.subTest(subject=subject):
                got = self.relay(sink, subject, body)
                self.assertEqual("BODY=8BITMIME" in got.mail.split(), announced, got.mail)
                self.assertTrue(got.data.endswith(b"\r\n\r\n" + body), got.data[-100:])


if __name__ == "__main__":
    unittest.main()
