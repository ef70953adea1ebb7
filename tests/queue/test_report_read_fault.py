"""A failure report whose copy of the failed message meets a read error is not sent cut short
as if it held the whole message: it is composed again later, and the sender gets it whole."""

import glob
import os
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until


class ReportReadFault(unittest.TestCase):
    def test_a_copy_cut_by_a_read_error_is_made_again_later(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT small {Password = pw; MaxAccountSize = 2K;}")
            admin.close()
            queue = mail.server.path("Queue")
            prepared = [path[:-4] + ".msg" for path in glob.glob(os.path.join(queue, "*.tmp"))]
            self.assertTrue(prepared, os.listdir(queue))
            # Every read of the message file past a thread's fifth fails: the dequeuer's come
            # from the report's scan of the text and then its copy, some 100 KB in pieces.
            detach = inject(self, mail.server, "pread64", "error=EIO:when=6+", prepared)
            mark = mail.server.log_mark()
            body = "".join("line %05d of the returned message\r\n" % n for n in range(3000))
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                client.sendmail("postmaster@" + mail.domain, ["small@" + mail.domain],
                                "Subject: too large\r\n\r\n" + body + "last line\r\n", mail_options=["RET=FULL"])
            self.assertTrue(mail.server.wait_for_log(r"report composition failed", 60, since=mark),
                            mail.server.log_text()[-3000:])
            self.assertTrue(glob.glob(os.path.join(queue, "*.msg")), "the failed message was not kept")
            detach()
            reports = mail.pop_texts(1, timeout=90)
            self.assertEqual(len(reports), 1, reports)
            self.assertIn(b"account is full (quota exceeded)", reports[0])
            self.assertIn(b"line 02999 of the returned message\r\nlast line\r\n", reports[0])
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(queue, "*.msg")), timeout=30),
                            os.listdir(queue))
            self.assertEqual(len(mail.pop_raw()), 1, "the report was sent more than once")


if __name__ == "__main__":
    unittest.main()
