"""SMTP while the process has run out of descriptors, under prlimit: sessions held up to the
open-files guard all start a transaction at once, so queue files cannot be made for every one.
Each MAIL still gets its answer in bounded time (250, or 451 when no queue file could be had)
rather than waiting with its worker and its connection until one comes; the queue file maker,
retrying every 10 ms here, keeps trying past its failure limit rather than stopping the server;
once the sessions end, mail is taken again."""

import smtplib
import time
import unittest

from pelum_descriptors import LIMIT, hold_sessions, line, mail_path, start_transactions
from pelum_server import wait_until


class SMTPOutOfFiles(unittest.TestCase):
    def test_every_mail_command_is_answered(self):
        mail = mail_path({"PELUM_TEST_TEMPFILE_RETRY_MILLISECONDS": "10"})
        with mail:
            held = []
            try:
                held = hold_sessions(mail)
                self.assertGreater(len(held), LIMIT // 2)
                start_transactions(mail, held)
                # The sessions wait at once, so one deadline bounds them all.
                deadline = time.monotonic() + 60
                answers = {}
                for s in held:
                    s.settimeout(max(0.2, deadline - time.monotonic()))
                    line(s)
                    answer = line(s)[:3]
                    answers[answer] = answers.get(answer, 0) + 1
                self.assertEqual(set(answers) - {b"250", b"451"}, set(), answers)
                self.assertIn(b"451", answers)
            finally:
                for s in held:
                    s.close()

            def taken():
                try:
                    with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                        client.sendmail("a@example.org", ["postmaster@" + mail.domain],
                                        b"Subject: after\r\n\r\nbody\r\n")
                    return True
                except (smtplib.SMTPException, OSError):
                    return False
            self.assertTrue(wait_until(taken, 60, 0.5))
            self.assertTrue(mail.wait_messages(1, 60))
            self.assertIsNone(mail.server.process.poll())
            self.assertNotIn("creator aborted", mail.server.log_text())


if __name__ == "__main__":
    unittest.main()
