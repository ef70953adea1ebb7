"""Delivery through MX records of a name server that means harm, the test's own on a loopback
address (the server runs in a mount namespace whose resolv.conf names it): an MX host name is
a DNS name, never a place to connect to, so a port, brackets or line breaks in its labels
never steer the connection or break a log line. Needs root; skipped otherwise."""

import smtplib
import unittest

import pelum_resolver
from smtp_sink import Sink
from smtp_support import TableResolverCase


@unittest.skipUnless(pelum_resolver.available(), "needs root and unshare")
class HostileMX(TableResolverCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        port = b"%d" % cls.sink.ports[0]
        # Each domain's only MX host: labels no host name has.
        cls.cases = {
            "port.test": [b"127", b"0", b"0", b"1:" + port],
            "brackets.test": [b"[127", b"0", b"0", b"1]:" + port],
            "lines.test": [b"mx\r\nX-Forged: yes", b"lines", b"test"],
        }
        super().setUpClass()

    @classmethod
    def tables(cls):
        return {"mx": {d: [(10, h)] for d, h in cls.cases.items()}}

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.sink.close()

    def test_mx_names_that_are_no_host_names_are_not_used(self):
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=30) as client:
            for domain in self.cases:
                client.sendmail("someone@sender.example", ["victim@" + domain],
                                b"Subject: to %s\r\n\r\nhi\r\n" % domain.encode())
        for domain in self.cases:
            with self.subTest(domain):
                self.assertIsNotNone(self.server.wait_for_log(
                    r"SMTP-\d+\(%s\) MX host name refused" % domain.replace(".", r"\."), 30))
        self.assertEqual(self.sink.received(), [])
        self.assertNotIn("\nX-Forged", self.server.log_text())


if __name__ == "__main__":
    unittest.main()
