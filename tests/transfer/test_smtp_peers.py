"""Two of our servers as the two sites of one company, each the other's MX, in the private
network of tests/net: a.test in "near" (speaking to b.test only over STARTTLS), b.test in "far"
(sending all other mail through a.test), dnsmasq answering for both. Mail crosses whole, also
8-bit; delivery reports come back to the sender in RFC 3464 form; a size refusal comes back as
a report; a report nobody takes ends there; mail for a domain the two keep handing to each
other ends at the hop limit with one report; mail waiting for a site that was down goes once it
asks (ETRN); b.test keeps its certificate over a restart; a.test collects b.test's mail by
remote POP and runs a list whose subscribers are at b.test."""

import email
import email.policy
import re
import smtplib
import time
import unittest

from delivery_support import (WHY_NOT, RigTestCase, inbox_text, our_server, queue_files,
                              wait_inbox)
from netrig import inside
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_tls import custom_certificate, make_pair


def mbox_messages(server, account="postmaster"):
    """The account's INBOX messages as stored (LF line ends), without the mbox From lines."""
    text = inbox_text(server, account)
    return [m for m in re.split(r"(?m)^From .*\n", text) if m]


def without_received(raw):
    """The text below the header lines the servers put on top (Return-Path, X-Real-To, and the
    Received fields with their continuation lines)."""
    lines = raw.split("\n")
    i = 0
    while i < len(lines) and (re.match(r"(Return-Path|X-Real-To|Received):", lines[i])
                              or (i > 0 and lines[i][:1] in (" ", "\t"))):
        i += 1
    return "\n".join(lines[i:])


@unittest.skipIf(WHY_NOT, WHY_NOT)
class TwoSites(RigTestCase):
    far_addresses = 2
    stopped = ("a", "b")

    @classmethod
    def build(cls, rig):
        cls.a_ip, cls.b_ip = rig.near_ip, rig.far_ips[1]
        rig.dns(mx={"a.test": [(10, "mx.a.test")], "b.test": [(10, "mx.b.test")],
                    "loop.test": [(10, "mx.b.test")]},
                a={"mx.a.test": cls.a_ip, "mx.b.test": cls.b_ip})
        env = {"PELUM_TEST_SMTP_RETRY_SECONDS": "2"}
        pwd = {"Listener": {"MaxInputChannels": "5", "Ports": [{"PortNumber": "106"}]}}
        pop = {"Listener": {"MaxInputChannels": "5", "Ports": [{"PortNumber": "110"}]}}
        # a.test speaks to b.test only over STARTTLS.
        cls.a = our_server(rig, "near", "a.test", [cls.a_ip], env=env,
                           smtp={"RelayStrangers": "YES", "SecureHosts": ["b.test"],
                                 "ReleaseClients": "NO"},
                           accounts={"ann": "pw-ann"},
                           settings={"PWD": pwd, "RPOP": {"LogLevel": "5"}})
        # b.test sends whatever is not its own to a.test, which sends loop.test back by MX.
        cls.b = our_server(rig, "far", "b.test", [cls.b_ip], env=env,
                           smtp={"UseForeignServer": "YES", "ForeignServer": "[%s]" % cls.a_ip,
                                 "InputSizeLimit": "200000"},
                           accounts={"bob": "pw-bob", "carol": "pw-carol"},
                           settings={"PWD": pwd, "POP": pop})
        key, cert = make_pair(rig.workdir, "b.test")
        with inside(rig.ns("far")):
            admin = cls.admin(cls.b, cls.b_ip)
            admin.ok("UPDATEDOMAIN b.test " + custom_certificate(key, cert))
            admin.close()

    @staticmethod
    def admin(server, address):
        password = wait_until(server.first_password)
        return PWDAdmin(106, "postmaster", password, address)

    def send(self, which, sender, recipients, text, mail_options=(), rcpt_options=()):
        address = self.a_ip if which == "near" else self.b_ip
        with inside(self.rig.ns(which)):
            with smtplib.SMTP(address, 25, timeout=60, local_hostname="client.a.test") as client:
                client.ehlo()
                client.mail(sender, list(mail_options))
                for rcpt in recipients:
                    code, reply = client.rcpt(rcpt, list(rcpt_options))
                    self.assertEqual(code, 250, reply)
                code, reply = client.data(text)
                self.assertEqual(code, 250, reply)

    def reports(self, server, marker, account="postmaster", count=1, timeout=60):
        """The delivery reports in the account's INBOX that name marker, once count are there."""
        def found():
            got = [m for m in mbox_messages(server, account)
                   if "multipart/report" in m and marker in m]
            return got if len(got) >= count else None
        got = wait_until(found, timeout, 0.2) or []
        return [email.message_from_string(m, policy=email.policy.compat32) for m in got]

    @staticmethod
    def status_fields(report):
        status = [p for p in report.walk() if p.get_content_type() == "message/delivery-status"]
        assert len(status) == 1, report.as_string()
        return status[0].get_payload()

    def test_eight_bit_text_crosses_whole(self):
        text = ("From: ann@a.test\r\nTo: bob@b.test\r\nSubject: eight bit\r\n"
                "Date: Thu, 31 Dec 2026 01:00:00 +0000\r\nMessage-ID: <8bit.1@a.test>\r\n"
                "Content-Type: text/plain; charset=iso-8859-1\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\n"
                "Gr\xfc\xdfe aus M\xfcnchen\r\n.a dot\r\n\r\nlast line\r\n").encode("latin-1")
        self.send("near", "ann@a.test", ["bob@b.test"], text, mail_options=["BODY=8BITMIME"])
        self.assertTrue(wait_inbox(self.b, "eight bit", "bob"))
        (got,) = [m for m in mbox_messages(self.b, "bob") if "eight bit" in m]
        # The mbox separates messages with an empty line.
        self.assertEqual(without_received(got).encode("latin-1"),
                         text.replace(b"\r\n", b"\n") + b"\n")

    def test_reports_cross_back_to_the_sender(self):
        text = (b"From: ann@a.test\r\nTo: bob@b.test\r\nSubject: with reports\r\n"
                b"Message-ID: <dsn.1@a.test>\r\n\r\nbody\r\n")
        with inside(self.rig.ns("near")):
            with smtplib.SMTP(self.a_ip, 25, timeout=60, local_hostname="client.a.test") as c:
                c.ehlo()
                c.mail("ann@a.test", ["RET=HDRS", "ENVID=env-42"])
                self.assertEqual(c.rcpt("bob@b.test", ["NOTIFY=SUCCESS",
                                                       "ORCPT=rfc822;robert@b.test"])[0], 250)
                self.assertEqual(c.rcpt("nobody@b.test", ["NOTIFY=FAILURE"])[0], 250)
                self.assertEqual(c.data(text)[0], 250)
        self.assertTrue(wait_inbox(self.b, "with reports", "bob"))
        got = self.reports(self.a, "env-42", "ann", count=2)
        self.assertEqual(len(got), 2, [m.as_string() for m in got])
        by_action = {}
        for report in got:
            self.assertEqual(report.get_param("report-type"), "delivery-status")
            fields = self.status_fields(report)
            self.assertEqual(fields[0]["Original-Envelope-Id"].strip(), "env-42")
            for recipient in fields[1:]:
                by_action[recipient["Action"].strip()] = recipient
        self.assertEqual(sorted(by_action), ["delivered", "failed"])
        self.assertIn("bob@b.test", by_action["delivered"]["Final-Recipient"])
        self.assertEqual(by_action["delivered"]["Original-Recipient"].strip(),
                         "rfc822;robert@b.test")
        self.assertIn("nobody@b.test", by_action["failed"]["Final-Recipient"])
        self.assertTrue(by_action["failed"]["Status"].strip().startswith("5."))

    def test_a_refused_recipient_is_not_named_as_the_one_it_was_for(self):
        # The far site takes bob and refuses nobody: its copy is for bob alone.
        with inside(self.rig.ns("near")):
            with smtplib.SMTP(self.a_ip, 25, timeout=60, local_hostname="client.a.test") as c:
                c.ehlo()
                c.mail("ann@a.test")
                self.assertEqual(c.rcpt("bob@b.test")[0], 250)
                self.assertEqual(c.rcpt("nobody@b.test", ["NOTIFY=NEVER"])[0], 250)
                self.assertEqual(c.data(b"Subject: one of two\r\n\r\nx\r\n")[0], 250)
        self.assertTrue(wait_inbox(self.b, "one of two", "bob"))
        (got,) = [m for m in mbox_messages(self.b, "bob") if "one of two" in m]
        received = re.findall(r"(?m)^Received:.*\n(?:[ \t].*\n)*", got)
        self.assertRegex(received[0], r"by b\.test .*\n.* for bob@b\.test;")
        self.assertNotIn("nobody", got)

    def test_size_refused_by_the_peer_is_reported(self):
        body = b"".join(b"line %06d of a long message\r\n" % i for i in range(10000))
        text = b"From: ann@a.test\r\nSubject: too big\r\n\r\n" + body
        self.send("near", "ann@a.test", ["bob@b.test"], text)
        (report,) = self.reports(self.a, "too big", "ann")
        fields = self.status_fields(report)
        self.assertEqual(fields[1]["Action"].strip(), "failed")
        self.assertTrue(fields[1]["Status"].strip().startswith("5."))
        self.assertEqual([m for m in mbox_messages(self.b, "bob") if "too big" in m], [])

    def test_loop_between_the_two_ends_with_one_report(self):
        text = b"From: ann@a.test\r\nSubject: round and round\r\n\r\nloop\r\n"
        self.send("near", "ann@a.test", ["someone@loop.test"], text)
        reports = self.reports(self.a, "round and round", "ann")
        self.assertEqual(len(reports), 1)
        time.sleep(3)
        self.assertEqual(len(self.reports(self.a, "round and round", "ann", timeout=1)), 1)
        fields = self.status_fields(reports[0])
        self.assertEqual(fields[1]["Action"].strip(), "failed")
        self.assertTrue(wait_until(lambda: not queue_files(self.a) and not queue_files(self.b), 30))

    def test_the_link_is_secure(self):
        self.send("near", "ann@a.test", ["bob@b.test"], b"Subject: secure probe\r\n\r\nx\r\n")
        self.assertTrue(wait_inbox(self.b, "secure probe", "bob"))
        self.assertIsNotNone(self.a.wait_for_log(r"out: STARTTLS"))

    def ehlo_b(self):
        with inside(self.rig.ns("near")):
            with smtplib.SMTP(self.b_ip, 25, timeout=60, local_hostname="client.a.test") as c:
                return c.ehlo()[1].decode().split("\n")

    def test_the_main_domains_certificate_outlives_a_restart(self):
        self.assertIn("STARTTLS", self.ehlo_b())
        self.b.stop()
        self.b.start()
        self.assertIn("STARTTLS", self.ehlo_b())

    def test_a_peer_that_was_down_gets_its_mail_when_back(self):
        self.b.stop()
        try:
            self.send("near", "ann@a.test", ["bob@b.test"], b"Subject: while down\r\n\r\nx\r\n")
            self.assertIsNotNone(self.a.wait_for_log(r"failed to connect to mx\.b\.test", 30))
        finally:
            self.b.start()
        # Back: the far site asks for its mail at once rather than wait out the host's delay.
        with inside(self.rig.ns("far")):
            with smtplib.SMTP(self.a_ip, 25, timeout=60, local_hostname="mx.b.test") as client:
                client.ehlo()
                code, reply = client.docmd("ETRN", "b.test")
                self.assertEqual(code // 100, 2, reply)
        self.assertTrue(wait_inbox(self.b, "while down", "bob", timeout=60))
        self.assertTrue(wait_until(lambda: not queue_files(self.a), 30))

    def test_remote_pop_collects_from_the_other_site(self):
        text = (b"From: carol@b.test\r\nSubject: to collect\r\nMessage-ID: <c.1@b.test>\r\n"
                b"Date: Thu, 31 Dec 2026 01:00:00 +0000\r\n\r\nfetch me\r\n")
        self.send("far", "carol@b.test", ["carol@b.test"], text)
        self.assertTrue(wait_inbox(self.b, "to collect", "carol"))
        with inside(self.rig.ns("near")):
            admin = self.admin(self.a, self.a_ip)
            admin.ok('SETACCOUNTRPOP ann (("0", "", "%s", "carol", "pw-carol", "60", "Leave"))'
                     % self.b_ip)
            admin.close()
        self.assertTrue(wait_inbox(self.a, "to collect", "ann", timeout=90))
        (got,) = [m for m in mbox_messages(self.a, "ann") if "to collect" in m]
        self.assertEqual(without_received(got).encode(), text.replace(b"\r\n", b"\n") + b"\n")
        # Left on the server.
        self.assertTrue([m for m in mbox_messages(self.b, "carol") if "to collect" in m])

    def test_a_list_here_with_subscribers_there(self):
        with inside(self.rig.ns("near")):
            admin = self.admin(self.a, self.a_ip)
            admin.ok("CREATELIST team@a.test FOR ann")
            for address in ("bob@b.test", "carol@b.test", "ghost@b.test"):
                admin.ok("LIST team@a.test feed SILENTLY " + address)
            admin.close()
        self.send("near", "ann@a.test", ["team@a.test"],
                  b"From: ann@a.test\r\nSubject: list post\r\nMessage-ID: <lp.1@a.test>\r\n"
                  b"Date: Thu, 31 Dec 2026 01:00:00 +0000\r\n\r\nhello list\r\n")
        for account in ("bob", "carol"):
            self.assertTrue(wait_inbox(self.b, "list post", account))
            (got,) = [email.message_from_string(m) for m in mbox_messages(self.b, account)
                      if "list post" in m]
            self.assertEqual(got["List-Id"], "<team.a.test>")
            self.assertTrue(got.get_payload().startswith("hello list\n"))
        # The subscriber the far site refuses is dropped after its fatal bounce.
        self.assertIsNotNone(self.a.wait_for_log(r"Address ghost@b\.test has bounced\(fatal\)", 30))
        self.assertTrue(wait_until(lambda: not queue_files(self.a) and not queue_files(self.b), 30))

    def test_a_report_nobody_takes_ends_there(self):
        mark_a, mark_b = self.a.log_mark(), self.b.log_mark()
        self.send("near", "ghost2@b.test", ["nosuch@b.test"],
                  b"From: ghost2@b.test\r\nSubject: double bounce\r\n\r\nx\r\n")
        self.assertIsNotNone(self.a.wait_for_log(r"SMTP\(b\.test\)ghost2@b\.test failed", 30,
                                                 since=mark_a))
        self.assertTrue(wait_until(lambda: not queue_files(self.a) and not queue_files(self.b), 30))
        time.sleep(2)
        # One refused message and one refused report: nothing more crosses.
        self.assertEqual(self.b.log_text_since(mark_b).count("rejected: unknown user account"), 2)

    def test_zz_logs_hold_no_internal_errors(self):
        for server in (self.a, self.b):
            self.assertNotIn("+++", server.log_text())


if __name__ == "__main__":
    unittest.main()
