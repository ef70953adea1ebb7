"""Mail to an account over its MaxAccountSize against the real server, with LOCAL's WaitIfFull
at its default of 0: a message that does not fit fails at once, its sender gets the report
naming the full account, and mail that still fits is delivered beside it."""

import email
import email.policy
import os
import smtplib
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

DOMAIN = "full.test"
# Account name and kind: the text mailbox and the directory mailbox check the quota apart.
ACCOUNTS = (("textbox", ""), ("dirbox", "MailDirMailbox"))


class AccountFull(unittest.TestCase):
    def test_a_message_that_does_not_fit_fails_back_to_its_sender(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEDOMAIN " + DOMAIN)
            for name, kind in ACCOUNTS:
                admin.ok("CREATEACCOUNT %s@%s %s {Password = pw; MaxAccountSize = 2K;}"
                         % (name, DOMAIN, kind))
            admin.close()
            sender = "postmaster@" + mail.domain
            large = "Subject: too large\r\n\r\n" + ("x" * 70 + "\r\n") * 60
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                for name, _ in ACCOUNTS:
                    client.sendmail(sender, ["%s@%s" % (name, DOMAIN)], large)
                    client.sendmail(sender, ["%s@%s" % (name, DOMAIN)],
                                    "Subject: fits\r\n\r\nsmall\r\n")

            reports = mail.pop_texts(len(ACCOUNTS), timeout=60)
            for name, _ in ACCOUNTS:
                with self.subTest(account=name):
                    self.assertTrue(any(("%s@%s" % (name, DOMAIN)).encode() in r and
                                        b"account is full (quota exceeded)" in r
                                        for r in reports), reports)
            # Each report's recipient block names the cause: mailbox full.
            for r in reports:
                parsed = email.message_from_bytes(r, policy=email.policy.compat32)
                status = [p for p in parsed.walk() if p.get_content_type() == "message/delivery-status"]
                self.assertEqual([(b["Action"], b["Status"]) for b in status[0].get_payload()[1:]],
                                 [("failed", "5.2.2")], r)
            queue = mail.server.path("Queue")
            self.assertTrue(wait_until(lambda: not [n for n in os.listdir(queue)
                                                    if n.endswith(".msg")], timeout=30),
                            os.listdir(queue))
            for name, kind in ACCOUNTS:
                with self.subTest(account=name):
                    self.assertEqual(self.subjects(mail, name, kind), ["fits"])

    @staticmethod
    def subjects(mail, name, kind):
        folder = mail.server.path("Domains", DOMAIN)
        texts = []
        if kind == "MailDirMailbox":
            box = os.path.join(folder, name + ".mdir")
            for entry in sorted(os.listdir(box)):
                with open(os.path.join(box, entry), "rb") as f:
                    texts.append(f.read())
        else:
            with open(os.path.join(folder, name + ".macnt", "INBOX.mbox"), "rb") as f:
                texts = f.read().split(b"\nFrom ")
        return [line[len(b"Subject: "):].strip().decode() for text in texts
                for line in text.split(b"\n") if line.startswith(b"Subject: ")]


if __name__ == "__main__":
    unittest.main()
