"""Return-Receipt-To against the real server: a message carrying it draws a delivery report to
its sender, unless the sender's RCPT said NOTIFY=NEVER, which asks for no report at all."""

import os
import smtplib
import unittest

from pelum_mail import MailPath
from pelum_rfc_check import dsn_blocks, dsn_problems
from pelum_server import wait_until


class ReturnReceipt(unittest.TestCase):
    def test_a_receipt_unless_the_sender_asked_for_none(self):
        with MailPath(settings={"Main": {"DequeuerWaitTime": "0"}}) as mail:
            me = "postmaster@" + mail.domain
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                for subject, notify in (("asked", []), ("never", ["NOTIFY=NEVER"])):
                    client.ehlo("client.example")
                    self.assertEqual(client.mail(me)[0], 250)
                    self.assertEqual(client.rcpt(me, notify)[0], 250)
                    self.assertEqual(client.data("Subject: %s\r\nReturn-Receipt-To: %s\r\n\r\nx\r\n"
                                                 % (subject, me))[0], 250)
            queue = mail.server.path("Queue")
            self.assertTrue(mail.wait_messages(3), mail.pop_raw())
            self.assertTrue(wait_until(lambda: not [n for n in os.listdir(queue) if n.endswith(".msg")],
                                       timeout=30), os.listdir(queue))
            reports = [raw for raw in mail.pop_raw() if b"multipart/report" in raw]
            self.assertEqual([r for r in reports if b"Subject: Delivery report: asked\r\n" in r], reports)
            self.assertEqual(dsn_problems(reports[0]), [])
            self.assertEqual(dict(dsn_blocks(reports[0])[1])["Action"], "delivered")


if __name__ == "__main__":
    unittest.main()
