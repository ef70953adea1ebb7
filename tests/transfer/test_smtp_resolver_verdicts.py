"""What delivery makes of odd and hostile name server answers, from a scripted name server of
the test's own on a loopback address (the server runs in a mount namespace whose resolv.conf
names it): answers that say for certain no host takes the mail bounce at once; a failing
server or an answer that does not parse leaves the mail waiting; the MX hosts are taken by
preference, through a CNAME, from an answer past 512 bytes, and over TCP after a truncated
one. An address of 127.x stands for a host that would take the mail: it is this server, so
the delivery fails at once with a DNS-loop report naming which record led there. Needs root;
skipped otherwise."""

import os
import smtplib
import socket
import struct
import unittest

import pelum_resolver
from pelum_resolver import (ScriptedResolver, a_record, cname_record, dns_name, dns_record,
                            mx_record)
from pelum_server import wait_until
from smtp_support import TableResolverCase, host_name

MX, A = 15, 1
HERE = "127.0.0.9"


def truncated(query_id, question):
    return ScriptedResolver.reply(query_id, question, flags=0x8380)


def raw_mx(host, answers=1):
    """An MX answer of one record, claiming answers records; host gives the host's bytes from
    where they start in the answer."""
    def answer(query_id, question):
        start = 12 + len(question) + 2 + 10 + 2
        record = dns_record(MX, struct.pack(">H", 10) + host(start))
        return ScriptedResolver.reply(query_id, question, 0, [record], answers=answers)
    return answer


def script():
    # 40 records, some 1,200 bytes over UDP without TC; the first 30 are kept.
    many = [mx_record(100 - i, "mx%02d.big.test" % i) for i in range(40)]
    return {
        ("nxdomain.test", MX): (3, []),
        ("nxdomain.test", A): (3, []),
        ("nodata.test", MX): (0, []),
        ("nodata.test", A): (0, []),
        # Listed worst first: the preference decides.
        ("order.test", MX): (0, [mx_record(20, "second.order.test"), mx_record(10, "first.order.test")]),
        ("first.order.test", A): (0, [a_record(HERE)]),
        ("second.order.test", A): (0, [a_record(HERE)]),
        ("alias.test", MX): (0, [mx_record(10, "mail.alias.test")]),
        ("mail.alias.test", A): (0, [cname_record("real.alias.test"),
                                     dns_record(A, socket.inet_aton(HERE),
                                                dns_name("real.alias.test"))]),
        ("fallback.test", MX): (0, []),
        ("fallback.test", A): (0, [a_record(HERE)]),
        ("big.test", MX): (0, many),
        ("mx29.big.test", A): (0, [a_record(HERE)]),
        ("tcp.test", MX): truncated,
        ("mail.tcp.test", A): (0, [a_record(HERE)]),
        ("servfail.test", MX): (2, []),
        ("refused.test", MX): (5, []),
        ("unnamed.test", MX): (0, [mx_record(10, "gone.unnamed.test")]),
        # A label, then a pointer back to it; a label of the reserved 0x40 kind; more records
        # than the answer holds.
        ("loop.test", MX): raw_mx(lambda at: b"\x04mail" + struct.pack(">H", 0xC000 | at)),
        ("label.test", MX): raw_mx(lambda at: b"\x44mail\x00"),
        ("counts.test", MX): raw_mx(lambda at: dns_name("mail.counts.test"), answers=9),
    }


@unittest.skipUnless(pelum_resolver.available(), "needs root and unshare")
class ResolverVerdicts(TableResolverCase):
    bounced = {
        "nxdomain.test": "host name is unknown",
        "nodata.test": "nodata.test: no DNS A-data returned",
        "order.test": "DNS Loop: MX-record first.order.test points back to us",
        "alias.test": "DNS Loop: MX-record mail.alias.test points back to us",
        "fallback.test": "DNS Loop: A-record for fallback.test points back to us",
        "big.test": "DNS Loop: MX-record mx29.big.test points back to us",
        "tcp.test": "DNS Loop: MX-record mail.tcp.test points back to us",
    }
    waiting = {
        "servfail.test": "failed to find relays: DNS server failure",
        "refused.test": "failed to find relays: DNS operation is refused",
        "unnamed.test": r"failed to resolve 'gone\.unnamed\.test':.*host name is unknown",
        "loop.test": "failed to find relays: bad MX record format",
        "label.test": "failed to find relays: bad MX record format",
        "counts.test": "failed to find relays: bad RR format in DNS MX response",
    }

    settings = {"LogLevel": "5"}

    @classmethod
    def resolver(cls):
        return ScriptedResolver(script(), tcp={
            ("tcp.test", MX): (0, [mx_record(10, "mail.tcp.test")])})

    def test_answers_decide_between_bouncing_and_waiting(self):
        sender = "postmaster@" + host_name(self.server.smtp_port)
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=30) as client:
            for domain in list(self.bounced) + list(self.waiting):
                client.sendmail(sender, ["someone@" + domain],
                                b"Subject: to %s\r\n\r\nhi\r\n" % domain.encode())
        inbox = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")

        def reports():
            if not os.path.exists(inbox):
                return None
            with open(inbox, encoding="latin-1") as f:
                text = f.read()
            return text if all("someone@" + d in text for d in self.bounced) else None

        text = wait_until(reports, 60, 0.2)
        self.assertIsNotNone(text, self.server.log_text()[-4000:])
        for domain, report in self.bounced.items():
            with self.subTest(domain):
                self.assertIn(report, text)
        for domain, line in self.waiting.items():
            with self.subTest(domain):
                self.assertIsNotNone(self.server.wait_for_log(line, 30), domain)
        # Read again: a bounce for a waiting domain may come after its log line.
        with open(inbox, encoding="latin-1") as f:
            text = f.read()
        for domain in self.waiting:
            with self.subTest(domain):
                self.assertNotIn("someone@" + domain, text)
        # The best MX host took the mail: the other was never asked about.
        log = self.server.log_text()
        self.assertFalse("resolving 'second.order.test'" in log)
        self.assertFalse("+++" in log)


if __name__ == "__main__":
    unittest.main()
