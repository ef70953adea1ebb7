"""A failure report that cannot be written (its queue file finds no room, or the disk fails) is
not given up: the failed message stays in the queue and its sender gets the report once writes
succeed again. Before, the report was dropped and the message deleted, so the sender never
learnt of it."""

import glob
import os
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until


def file_number(path):
    return int(os.path.basename(path).split(".")[0])


class ReportWriteFault(unittest.TestCase):
    def test_an_unwritable_report_is_written_later_and_the_message_kept_till_then(self):
        for error in ("ENOSPC", "EIO"):
            with self.subTest(error=error):
                self.unwritable_report(error)

    def unwritable_report(self, error):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT small {Password = pw; MaxAccountSize = 2K;}")
            admin.close()
            queue = mail.server.path("Queue")
            # The message takes the first prepared file; the report one of the later ones.
            prepared = sorted(glob.glob(os.path.join(queue, "*.tmp")), key=file_number)
            self.assertGreater(len(prepared), 1, prepared)
            detach = inject(self, mail.server, "pwrite64", "error=" + error, prepared[1:])
            mark = mail.server.log_mark()
            large = "Subject: too large\r\n\r\n" + ("x" * 70 + "\r\n") * 60
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                client.sendmail("postmaster@" + mail.domain, ["small@" + mail.domain], large)
            self.assertTrue(mail.server.wait_for_log(r"report (composition|submission) failed", 60, since=mark))
            self.assertTrue(glob.glob(os.path.join(queue, "*.msg")), "the failed message was not kept")
            detach()
            reports = mail.pop_texts(1, timeout=90)
            self.assertEqual(len(reports), 1, reports)
            self.assertIn(b"small@" + mail.domain.encode(), reports[0])
            self.assertIn(b"account is full (quota exceeded)", reports[0])
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(queue, "*.msg")), timeout=30),
                            os.listdir(queue))
            self.assertEqual(len(mail.pop_raw()), 1, "the report was sent more than once")


if __name__ == "__main__":
    unittest.main()
