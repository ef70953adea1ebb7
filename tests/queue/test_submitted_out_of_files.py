"""A submission file that the reader cannot open because the process is out of descriptors
(EMFILE injected by strace into its open) stays in "Submitted" for a later pass instead of being
set aside as ".bad"; once descriptors come back it is taken, and its message arrives once.
Skipped without strace or where it cannot attach."""

import os
import unittest

from pelum_inject import inject
from pelum_mail import MailPath


class SubmittedOutOfFiles(unittest.TestCase):
    def test_a_file_that_cannot_be_opened_now_is_taken_later(self):
        with MailPath(settings={"PIPE": {"PollInterval": "1"}}) as mail:
            folder = mail.server.path("Submitted")
            path = os.path.join(folder, "later.sub")
            detach = inject(self, mail.server, "openat", "error=EMFILE", [path])
            mark = mail.server.log_mark()
            with open(os.path.join(folder, "later.tmp"), "wb") as f:
                f.write(b"Envelope-To: postmaster\nSubject: out of files\n\nbody\n")
            os.rename(os.path.join(folder, "later.tmp"), path)
            self.assertTrue(mail.server.wait_for_log(r"later\.sub\} failed to open", 30, mark))
            detach()
            self.assertTrue(mail.wait_messages(1, 60))
            self.assertEqual(os.listdir(folder), [])
            self.assertEqual([t.count(b"Subject: out of files") for t in mail.pop_texts(1)], [1])


if __name__ == "__main__":
    unittest.main()
