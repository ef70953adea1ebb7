"""Delivery reports for mail that reaches its holder through the cluster (tests/net/clusterrig.py):
a message sent with smtplib to the frontend with DSN options (NOTIFY=SUCCESS,FAILURE, RET,
ENVID, ORCPT) brings its sender, itself an account of the shared domain read with imaplib,
exactly one report: "delivered" with the envelope id and the original recipient when it lands,
and "failed" with the reason, never "delivered", when the holder's account cannot take mail
(over its quota, or with mail receiving off) or its rules refuse the message, and none at all
for NOTIFY=NEVER; nothing of it stays queued anywhere."""

import email
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterDeliveryReports(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = clusterrig.ClusterRig(extra_hosts=("probe",),
                                        accounts={DOMAIN: ["ann", "bob", "cid", "dan", "eve"]}).__enter__()
        cls.addClassCleanup(cls.rig.close)
        if not cls.rig.wait_registered():
            raise AssertionError("the members did not register")
        # Reports wait for no further outcome of their message; a refused account fails at once.
        for host in cls.rig.servers:
            admin = cls.rig.admin(host)
            try:
                admin.ok("UPDATEMODULE LOCAL {WaitIfDisabled = 0;}")
            finally:
                admin.close()

    def messages(self, account):
        """The whole messages of the account's INBOX on its holder."""
        rig = self.rig
        host = rig.host_of(rig.holder(account, DOMAIN))
        with rig.inside("probe"):
            imap = clusterrig.imaplib.IMAP4(rig.ips[host], rig.PORTS["IMAP"], timeout=30)
        try:
            imap.login("%s@%s" % (account, DOMAIN), rig.account_password(account))
            count = int(imap.select("INBOX", readonly=True)[1][0])
            if count == 0:
                return []
            _, data = imap.fetch("1:*", "(RFC822)")
            return [email.message_from_bytes(item[1]) for item in data if isinstance(item, tuple)]
        finally:
            imap.logout()

    def send_with_dsn(self, rcpt, subject, size=100, notify="SUCCESS,FAILURE"):
        rig = self.rig
        text = ("From: bob@%s\r\nTo: %s\r\nSubject: %s\r\n\r\n%s\r\n" % (DOMAIN, rcpt, subject, "z" * size)).encode()
        with rig.inside("probe"):
            client = clusterrig.smtplib.SMTP(rig.ips["frontend1"], rig.PORTS["SMTP"], timeout=30)
        with client:
            refused = client.sendmail("bob@" + DOMAIN, [rcpt], text, mail_options=["RET=HDRS", "ENVID=env-" + subject.replace(" ", "-")],
                                      rcpt_options=["NOTIFY=" + notify, "ORCPT=rfc822;" + rcpt.upper()])
        self.assertEqual(refused, {})

    def reports_for(self, subject):
        return [m for m in self.messages("bob") if m["Subject"].endswith(": " + subject)]

    def status_of(self, report):
        part = [p for p in report.walk() if p.get_content_type() == "message/delivery-status"][0]
        return "".join(str(block) for block in part.get_payload())

    def settle(self, subject):
        """The one report for subject, after every queue has drained."""
        rig = self.rig
        self.assertTrue(wait_until(lambda: self.reports_for(subject), timeout=60), subject)
        self.assertTrue(wait_until(lambda: not any(rig.queued(h) for h in rig.servers), timeout=30),
                        {h: rig.queued(h) for h in rig.servers})
        time.sleep(1)
        reports = self.reports_for(subject)
        self.assertEqual(len(reports), 1, [r["Subject"] for r in reports])
        return reports[0]

    def test_delivered_message_reports_once_with_its_envelope(self):
        self.send_with_dsn("ann@" + DOMAIN, "landed")
        report = self.settle("landed")
        self.assertEqual(report["Subject"], "Delivery report: landed")
        status = self.status_of(report)
        self.assertIn("Original-Envelope-Id: env-landed", status)
        self.assertIn("Original-Recipient: rfc822;ANN@SHARED.TEST", status)
        self.assertIn("Action: delivered", status)
        self.assertEqual([m["Subject"] for m in self.messages("ann")], ["landed"])

    def test_account_that_cannot_take_mail_fails_truthfully(self):
        rig = self.rig
        # cid is over its quota; dan may not receive mail.
        self.send_with_dsn("cid@" + DOMAIN, "filler", size=3000)
        self.assertTrue(wait_until(lambda: len(self.messages("cid")) == 1, timeout=30))
        self.settle("filler")
        admin = rig.admin("controller")
        try:
            admin.ok("UPDATEACCOUNT cid@%s {MaxAccountSize = 1K;}" % DOMAIN)
            admin.ok("UPDATEACCOUNT dan@%s {AccessModes = (POP, IMAP);}" % DOMAIN)
        finally:
            admin.close()
        for account, reason in (("cid", "account is full"), ("dan", "mail receiving disabled")):
            with self.subTest(account=account):
                subject = "refused " + account
                self.send_with_dsn("%s@%s" % (account, DOMAIN), subject)
                report = self.settle(subject)
                self.assertEqual(report["Subject"], "Undeliverable mail: " + subject)
                status = self.status_of(report)
                self.assertIn("Action: failed", status)
                self.assertIn("Original-Envelope-Id: env-" + subject.replace(" ", "-"), status)
                self.assertIn(reason, report.get_payload()[0].get_payload())
                self.assertNotIn(subject, [m["Subject"] for m in self.messages(account)])

    def test_refusal_by_the_holders_rules_reports_as_asked(self):
        rig = self.rig
        holder = rig.host_of(rig.holder("eve", DOMAIN))
        admin = rig.admin(holder)
        try:
            admin.ok('SETACCOUNTRULES eve@%s ((1, refuse, ((Subject, is, "ruled*")), (("Reject with", "not wanted"))))'
                     % DOMAIN)
        finally:
            admin.close()
        self.send_with_dsn("eve@" + DOMAIN, "ruled quiet", notify="NEVER")
        self.send_with_dsn("eve@" + DOMAIN, "ruled out")
        report = self.settle("ruled out")
        self.assertEqual(report["Subject"], "Undeliverable mail: ruled out")
        self.assertIn("Action: failed", self.status_of(report))
        self.assertIn("Original-Envelope-Id: env-ruled-out", self.status_of(report))
        self.assertEqual(self.reports_for("ruled quiet"), [])
        self.assertEqual(self.messages("eve"), [])


if __name__ == "__main__":
    unittest.main()
