"""Submission files taken while the queue's file system is full stay in "Submitted" rather than
being set aside as ".bad": once there is room each message arrives once and whole, and the folder
is empty. Needs root to mount a small tmpfs; skipped otherwise."""

import os
import unittest

from pelum_disk import fill, small_tmpfs
from pelum_mail import MailPath
from pelum_server import wait_until


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class SubmittedDiskFull(unittest.TestCase):
    def test_files_taken_on_a_full_disk_wait_for_room(self):
        mount = small_tmpfs(self, "pelum-subfull-")
        base = os.path.join(mount, "base")
        os.makedirs(base, 0o700)
        body = b"".join(b"line %05d of the body\n" % n for n in range(4000))
        with MailPath(base=base, settings={"PIPE": {"PollInterval": "1"}}) as mail:
            folder = mail.server.path("Submitted")
            names = ["full.sub", "later.sub"]
            for name in names:
                with open(os.path.join(folder, name[:-3] + "tmp"), "wb") as f:
                    f.write(b"Envelope-To: postmaster\nSubject: on a full disk %s\n\n" % name.encode()
                            + body)
            filler = os.path.join(mount, "filler")
            fill(filler)
            for name in names:
                os.rename(os.path.join(folder, name[:-3] + "tmp"), os.path.join(folder, name))
            # The log is on the full disk too: the folder shows what the reader did. A file
            # set aside goes within a pass or two after its two seconds of settling.
            self.assertFalse(wait_until(lambda: sorted(os.listdir(folder)) != names, timeout=20),
                             os.listdir(folder))
            os.unlink(filler)
            texts = mail.pop_texts(2)
            self.assertEqual(os.listdir(folder), [])
            # It was tried on the full disk, not only once there was room.
            self.assertTrue(mail.server.wait_for_log(r"full\.sub\}: failed to store|failed to submit", 10))
            for name in names:
                found = [t for t in texts if b"Subject: on a full disk %s" % name.encode() in t]
                self.assertEqual(len(found), 1, name)
                self.assertTrue(found[0].replace(b"\r\n", b"\n").endswith(body))

    def test_a_file_too_big_for_the_room_left_does_not_hold_back_smaller_ones(self):
        mount = small_tmpfs(self, "pelum-subroom-")
        base = os.path.join(mount, "base")
        os.makedirs(base, 0o700)
        big = b"".join(b"line %06d of a big body\n" % n for n in range(80000))
        with MailPath(base=base, settings={"PIPE": {"PollInterval": "1"}}) as mail:
            folder = mail.server.path("Submitted")
            files = {"a-big.sub": big, "b-small.sub": b"a small body\n"}
            for name, body in files.items():
                with open(os.path.join(folder, name[:-3] + "tmp"), "wb") as f:
                    f.write(b"Envelope-To: postmaster\nSubject: room for %s\n\n" % name.encode() + body)
            filler = os.path.join(mount, "filler")
            fill(filler)
            # Room for the small one and the log, not for a copy of the big one.
            os.truncate(filler, os.path.getsize(filler) - (256 << 10))
            for name in files:
                os.rename(os.path.join(folder, name[:-3] + "tmp"), os.path.join(folder, name))
            # Watched on the file, not by polling POP: each poll's log lines would eat the room
            # the delivery needs when the machine is slow.
            inbox = mail.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
            self.assertTrue(wait_until(lambda: os.path.exists(inbox) and os.path.getsize(inbox) > 0, timeout=60))
            texts = mail.pop_texts(1)
            self.assertIn(b"Subject: room for b-small.sub", texts[0])
            self.assertEqual(os.listdir(folder), ["a-big.sub"])
            os.unlink(filler)
            self.assertTrue(wait_until(lambda: os.listdir(folder) == [], timeout=20), os.listdir(folder))


if __name__ == "__main__":
    unittest.main()
