"""A directory mailbox on a disk that fails or was damaged, through the real server and imaplib:
an EXPUNGE whose removal the disk does not confirm (EIO injected into the folder's fsync by
strace) is not answered OK; message files left empty or cut short by a crash are named in the
log and served with the size their bytes have, beside the sound ones; the temporary file of a
settings rewrite that a kill (SIGKILL injected by strace) interrupted inside the account's folder
is deleted when the account is next opened; an open that gives a message claiming another's UID
a fresh one, killed at any of its renames, loses no message and leaves a new UID validity."""

import glob
import imaplib
import os
import re
import shutil
import time
import unittest

from pelum_inject import KilledServerCase, inject

PASSWORD = "faults9"


class DirectoryMailboxFaults(KilledServerCase):
    def setUp(self):
        super().setUp()
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
        self.folder = self.mail.server.path("Accounts", "ann.macnt", "Box.mdir")

    def session(self):
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        self.addCleanup(lambda: c.shutdown() if c.state != "LOGOUT" else None)
        c.login("ann", PASSWORD)
        return c

    def filled(self, texts):
        c = self.session()
        self.assertEqual(c.create("Box.mdir")[0], "OK")
        for text in texts:
            self.assertEqual(c.append("Box", None, None, text)[0], "OK")
        return c

    def files(self):
        return sorted(n for n in os.listdir(self.folder) if not n.startswith("."))

    def test_an_expunge_the_disk_does_not_confirm_is_not_acknowledged(self):
        c = self.filled([b"Subject: %d\r\n\r\nbody\r\n" % n for n in range(3)])
        self.assertEqual(c.select("Box")[0], "OK")
        self.assertEqual(c.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        detach = inject(self, self.mail.server, "fsync,fdatasync", "error=EIO", [self.folder])
        typ, data = c.expunge()
        detach()
        self.assertEqual(typ, "NO", data)
        self.assertEqual(len(self.files()), 2)
        # Without the fault the next removal is acknowledged.
        self.assertEqual(c.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        self.assertEqual(c.expunge()[0], "OK")
        self.assertEqual(len(self.files()), 1)
        c.logout()


    def test_empty_and_cut_files_are_named_and_served_as_they_are(self):
        texts = [b"Subject: %d\r\n\r\n" % n + b"a line of the body\r\n" * 10 for n in range(4)]
        self.filled(texts).logout()
        names = self.files()
        # What a crash of the disk leaves: a file with no bytes and one cut to fewer bytes than
        # the lines its name counts; a foreign file beside them.
        open(os.path.join(self.folder, names[0]), "wb").close()
        with open(os.path.join(self.folder, names[2]), "r+b") as f:
            f.truncate(5)
        with open(os.path.join(self.folder, "notes.txt"), "wb") as f:
            f.write(b"not a message\n")
        mark = self.mail.server.log_mark()
        c = self.session()
        self.assertEqual(c.select("Box")[0], "OK")
        typ, data = c.fetch("1:*", "(RFC822.SIZE BODY.PEEK[])")
        self.assertEqual(typ, "OK", data)
        # An empty text comes as a quoted string, the others as literals.
        served = [item if isinstance(item, tuple) else (item, b"") for item in data
                  if isinstance(item, tuple) or b'BODY[] ""' in item]
        self.assertEqual(len(served), 4)
        for head, body in served:
            size = int(re.search(rb"RFC822.SIZE (\d+)", head).group(1))
            self.assertEqual(size, len(body), head)
        self.assertEqual([served[1][1], served[3][1]], [texts[1], texts[3]])
        self.assertEqual(served[2][1], texts[2][:5])
        c.logout()
        # The log is written behind the replies.
        for name in (names[0], names[2], "notes.txt"):
            self.assertIsNotNone(self.mail.server.wait_for_log(re.escape(name), since=mark),
                                 self.mail.server.log_text_since(mark))

    def test_a_settings_rewrite_killed_leaves_no_temporary_file(self):
        settings = self.mail.server.path("Accounts", "ann.macnt", "account.settings")
        # Its one rename: the written file over the old one.
        killed = self.killed_in('UPDATEACCOUNT ann {RealName = "Ann";}', "rename,renameat,renameat2",
                                "signal=SIGKILL")
        self.assertTrue(killed)
        left = glob.glob(settings + ".*")
        self.assertEqual(len(left), 1)
        # Left by an earlier run, not written now: the next open of the account deletes it.
        old = time.time() - 3600
        os.utime(left[0], (old, old))
        self.session().logout()
        self.assertEqual(glob.glob(settings + ".*"), [])

    def uids(self, c):
        """UID VALIDITY of Box and its messages' subjects with their UIDs."""
        typ, data = c.select("Box")
        self.assertEqual(typ, "OK", data)
        validity = int(c.response("UIDVALIDITY")[1][0])
        typ, data = c.fetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(typ, "OK", data)
        found = [(part[1].strip(), int(re.search(rb"UID (\d+)", part[0]).group(1)))
                 for part in data if isinstance(part, tuple)]
        c.close()
        return validity, found

    def test_a_renumbering_open_killed_at_any_rename_loses_nothing_and_renews_uid_validity(self):
        c = self.filled([b"Subject: m%d\r\n\r\nbody\r\n" % n for n in range(5)])
        # UIDs 1 to 3 stay, the counter ahead of them at 6.
        self.assertEqual(c.select("Box")[0], "OK")
        self.assertEqual(c.store("4:5", "+FLAGS", "(\\Deleted)")[0], "OK")
        self.assertEqual(c.expunge()[0], "OK")
        c.logout()
        validity, before = self.uids(self.session())
        self.mail.server.stop()
        # A file put in by hand under UID 2.
        second = next(n for n in self.files() if n.startswith("2-"))
        date = second.split("-")[2]
        with open(os.path.join(self.folder, "2-S_______-%s-3" % date), "wb") as f:
            f.write(b"Subject: hand\r\n\r\nbody\r\n")
        account = os.path.dirname(self.folder)
        saved = os.path.join(self.mail.server.path(), "saved")
        shutil.copytree(account, saved)
        subjects = sorted([s for s, _ in before] + [b"Subject: hand"])

        def check(when):
            renewed, after = self.uids(self.session())
            self.assertEqual(sorted(s for s, _ in after), subjects, when)
            self.assertEqual(len({u for _, u in after}), len(after), (when, after))
            # Which of the two files clients knew as UID 2 is not known.
            self.assertNotEqual(renewed, validity, (when, before, after))

        # Killed at the renames of one open, one after another, until the open gets through.
        self.open_killed_at_each_rename("ann", PASSWORD, "Box", account, saved, check)


if __name__ == "__main__":
    unittest.main()
