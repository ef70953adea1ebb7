"""Delivery through MX records of a name server that means harm, the test's own on a loopback
address (the server runs in a mount namespace whose resolv.conf names it): an MX host name is
a DNS name, never a place to connect to, so a port, brackets or line breaks in its labels
never steer the connection or break a log line; a domain whose one MX record names the root
takes no mail, so its mail bounces at once. Needs root; skipped otherwise."""

import os
import smtplib
import unittest

import pelum_resolver
from smtp_sink import Sink
from pelum_server import wait_until
from smtp_support import TableResolverCase, host_name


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
        mx = {d: [(10, h)] for d, h in cls.cases.items()}
        mx["null.test"] = [(0, [])]
        # An address the mail must not go to instead.
        return {"mx": mx, "a": {"null.test": ["192.0.2.1"]}}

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

    def test_a_null_mx_bounces_at_once(self):
        sender = "postmaster@" + host_name(self.server.smtp_port)
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=30) as client:
            client.sendmail(sender, ["victim@null.test"], b"Subject: to null\r\n\r\nhi\r\n")
        inbox = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")

        def report():
            if not os.path.exists(inbox):
                return None
            with open(inbox, encoding="latin-1") as f:
                text = f.read()
            return text if "victim@null.test" in text else None

        # Not retried every DelayFailedTime until the mail expires: failed for good now.
        text = wait_until(report, 30, 0.2)
        self.assertIsNotNone(text, self.server.log_text()[-3000:])
        self.assertIn("null.test: the domain accepts no mail (its MX record is null)", text)
        self.assertIsNone(self.server.wait_for_log(r"connecting to \[192\.0\.2\.1\]", 1))


if __name__ == "__main__":
    unittest.main()
