"""What a failed program said reaches the sender's failure report as text: bytes it wrote to its
error output that are no text (a NUL, a terminal's colour codes) neither cut the reason short
nor go into the report raw."""

import os
import shutil
import smtplib
import tempfile
import unittest

from pelum_mail import MailPath


class ProgramReports(unittest.TestCase):
    def test_error_output_with_control_bytes_is_reported_whole(self):
        apps = tempfile.mkdtemp(prefix="pelum-apps-")
        self.addCleanup(shutil.rmtree, apps, ignore_errors=True)
        os.chmod(apps, 0o755)
        program = os.path.join(apps, "noisy")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\nprintf '\\033[31mcolour\\000after\\tthe nul' >&2\nexit 3\n")
        os.chmod(program, 0o755)
        with MailPath(settings={"PIPE": {"AppDirectory": apps, "PollInterval": "1"}}) as mail:
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as c:
                c.sendmail("postmaster@" + mail.domain, ["noisy@pipe"], "Subject: to a program\r\n\r\nx\r\n")
            self.assertTrue(mail.wait_messages(1, 60), mail.server.log_text()[-2000:])
            report = mail.pop_raw()[0]
        self.assertIn(b"[31mcolour after the nul (exit 3)", report)
        self.assertEqual([c for c in report if c < 32 and c not in (9, 10, 13)], [])


if __name__ == "__main__":
    unittest.main()
