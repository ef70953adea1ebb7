"""A text mailbox written by another program (separators this server did not write), on the real
server through imaplib: the open that writes the file anew, killed (SIGKILL injected by strace)
at any of its renames, loses no message, and the next open leaves no copy of the file behind.
A removal killed past its journal is what STATUS counts after a restart, as an open finishes it.
A removal that writes the file anew and whose folder sync fails is not answered OK.
Skipped without strace or where it cannot attach."""

import imaplib
import os
import re
import shutil
import time
import unittest

from pelum_inject import KilledServerCase, inject
from pelum_server import wait_until

PASSWORD = "textbox9"
FOREIGN = b"".join(b"From someone@example.com Sat Jan  2 10:00:0%d 2027\nSubject: m%d\n\nbody\n\n" % (n, n)
                   for n in range(3))


class TextMailboxFaults(KilledServerCase):
    def subjects(self):
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        try:
            c.login("ann", PASSWORD)
            self.assertEqual(c.select("Box")[0], "OK")
            typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            self.assertEqual(typ, "OK", data)
            return sorted(part[1].strip() for part in data if isinstance(part, tuple))
        finally:
            c.logout()

    def test_a_rewriting_open_killed_at_any_rename_leaves_the_messages_and_no_copy(self):
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
        account = self.mail.server.path("Accounts", "ann.macnt")
        self.mail.server.stop()
        with open(os.path.join(account, "Box.mbox"), "wb") as f:
            f.write(FOREIGN)
        saved = self.mail.server.path("saved")
        shutil.copytree(account, saved)
        expected = [b"Subject: m%d" % n for n in range(3)]

        def check(when):
            self.assertEqual(self.subjects(), expected, when)
            # The counts and the UID validity a kill left unwritten are taken from the file.
            typ, data = self.imap_once("ann", PASSWORD, "status", "Box", "(MESSAGES UIDNEXT UIDVALIDITY)")
            self.assertEqual(typ, "OK", (when, data))
            counts = dict(re.findall(rb"(MESSAGES|UIDNEXT|UIDVALIDITY) (\d+)", data[0]))
            self.assertEqual(int(counts[b"MESSAGES"]), 3, (when, data))
            self.assertGreater(int(counts[b"UIDNEXT"]), 3, (when, data))
            self.assertNotEqual(int(counts[b"UIDVALIDITY"]), 0, (when, data))
            self.assertNotIn("Box.mbox.new", os.listdir(account), when)

        self.open_killed_at_each_rename("ann", PASSWORD, "Box", account, saved, check)

    def test_status_after_a_removal_killed_past_its_journal_counts_what_an_open_finds(self):
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
        self.assertEqual(self.imap_once("ann", PASSWORD, "create", "Box")[0], "OK")
        for flags, text in (("(\\Deleted)", b"Subject: gone\r\n\r\nbody\r\n"),
                            (None, b"Subject: kept\r\n\r\nbody\r\n")):
            self.assertEqual(self.imap_once("ann", PASSWORD, "append", "Box", flags, None, text)[0], "OK")
        time.sleep(0.3)
        self.assertIn(b"MESSAGES 2", self.imap_once("ann", PASSWORD, "status", "Box", "(MESSAGES)")[1][0])
        # A clean stop keeps those counts; the removal is then killed at its first write into
        # the mailbox file, when its journal is whole and the file still as it was.
        self.restart()
        box = self.mail.server.path("Accounts", "ann.macnt", "Box.mbox")
        inject(self, self.mail.server, "pwrite64,write", "signal=SIGKILL:when=1", [box])
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        try:
            c.login("ann", PASSWORD)
            c.select("Box")
            c.expunge()
        except (OSError, imaplib.IMAP4.abort):
            pass
        try:
            c.shutdown()
        except OSError:
            pass
        self.assertTrue(wait_until(lambda: self.mail.server.process.poll() is not None, timeout=20))
        self.assertTrue(os.path.exists(box + ".expunge"))
        self.restart(stop=False)
        typ, data = self.imap_once("ann", PASSWORD, "status", "Box", "(MESSAGES)")
        self.assertEqual(typ, "OK", data)
        opened = self.imap_once("ann", PASSWORD, "select", "Box")
        self.assertEqual(opened, ("OK", [b"1"]))
        self.assertIn(b"MESSAGES 1", data[0])

    def test_an_expunge_by_whole_rewrite_whose_folder_sync_fails_is_not_answered_ok(self):
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
        self.assertEqual(self.imap_once("ann", PASSWORD, "create", "Box")[0], "OK")
        gone = b"Subject: gone\r\n\r\nbody\r\n"
        self.assertEqual(self.imap_once("ann", PASSWORD, "append", "Box", "(\\Deleted)", None, gone)[0], "OK")
        account = self.mail.server.path("Accounts", "ann.macnt")
        box = os.path.join(account, "Box.mbox")
        # Another program appends behind it.
        with open(box, "ab") as f:
            f.write(FOREIGN)
        # The open's own rewrite fails, so that the separators stay foreign and the removal
        # writes the file anew; then the folder's sync after its rename fails.
        detach = inject(self, self.mail.server, "fdatasync", "error=EIO:when=1", [box + ".new"])
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        try:
            c.login("ann", PASSWORD)
            self.assertEqual(c.select("Box"), ("OK", [b"4"]))
            detach()
            with open(box, "rb") as f:
                self.assertTrue(f.read().endswith(FOREIGN))
            detach = inject(self, self.mail.server, "fsync", "error=EIO", [account])
            typ, data = c.expunge()
            detach()
            self.assertEqual(typ, "NO", data)
        finally:
            c.logout()
        # The file and what the server shows agree: the rewrite is in place.
        self.assertEqual(self.subjects(), [b"Subject: m%d" % n for n in range(3)])
        self.assertNotIn("Box.mbox.new", os.listdir(account))

if __name__ == "__main__":
    unittest.main()
