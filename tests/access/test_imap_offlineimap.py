"""offlineimap keeps a Maildir and the postmaster's mailboxes in step over IMAP: the same
two-way run as with mbsync (flags, a deletion and a new message on each side, a folder made
locally), then a message with bare LF line ends and 8-bit header bytes, a folder whose name
needs modified UTF-7 and a sub-mailbox; no run copies a message twice, and the UIDs offlineimap
recorded stay those of the server."""

import glob
import os
import re
import shutil
import subprocess
import unittest

import test_imap_sync
from test_imap_sync import subject

OFFLINEIMAP = shutil.which("offlineimap")


@unittest.skipUnless(OFFLINEIMAP, "offlineimap is not installed")
class OfflineIMAPSync(test_imap_sync.MailboxSync):
    expunges_deleted = False

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.home, "meta"))
        with open(os.path.join(self.home, "offlineimaprc"), "w") as f:
            f.write("[general]\naccounts = server\nmetadata = %s/meta\n\n[Account server]\n"
                    "localrepository = near\nremoterepository = far\n\n[Repository near]\ntype = Maildir\n"
                    "localfolders = %s\n\n[Repository far]\ntype = IMAP\nremotehost = 127.0.0.1\n"
                    "remoteport = %d\nremoteuser = postmaster\nremotepass = %s\nssl = no\nstarttls = no\n"
                    % (self.home, self.maildir, self.mail.imap_port, self.mail.password))

    def sync(self):
        run = subprocess.run([OFFLINEIMAP, "-c", os.path.join(self.home, "offlineimaprc"), "-o", "-u", "basic"],
                             capture_output=True, text=True, timeout=120, env=dict(os.environ, HOME=self.home))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("ERROR", run.stdout + run.stderr)

    def far_uids(self, folder):
        """{subject: UID} on the server, and its UIDVALIDITY."""
        self.assertEqual(self.imap.select(folder, readonly=True)[0], "OK")
        validity = int(self.imap.response("UIDVALIDITY")[1][0])
        typ, data = self.imap.fetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.imap.close()
        return {subject(item[1]): int(re.search(rb"UID (\d+)", item[0]).group(1))
                for item in data if isinstance(item, tuple)}, validity

    def near_uids(self, folder):
        names = [os.path.basename(p) for p in glob.glob(os.path.join(self.maildir, folder, "[cn][ue][rw]", "*"))]
        return sorted(int(re.search(r",U=(\d+)", n).group(1)) for n in names)

    def test_odd_messages_and_folder_names(self):
        box = "Entw&APw-rfe/Unter"  # "Entwürfe/Unter"
        self.assertEqual(self.imap.create(box)[0], "OK")
        odd = {"lf": b"From: a@example.org\nSubject: lf\n\nbare\nline feeds\n",
               "8bit": b"From: J\xc3\xbcrgen <j@example.org>\r\nSubject: 8bit\r\nX-Name: M\xc3\xbcller\r\n\r\nK\xc3\xa4se\r\n"}
        for text in odd.values():
            self.assertEqual(self.imap.append(box, None, None, text)[0], "OK")
        self.assertEqual(self.imap.append("INBOX", "(\\Flagged)", None, odd["8bit"])[0], "OK")
        self.sync()
        near = "Entw&APw-rfe.Unter"
        for path in glob.glob(os.path.join(self.maildir, near, "[cn][ue][rw]", "*")):
            with open(path, "rb") as f:
                text = f.read()
            self.assertEqual(text, odd[subject(text)].replace(b"\r\n", b"\n"))
        uids, validity = self.far_uids(box)
        self.assertEqual(self.near_uids(near), sorted(uids.values()))

        # A message made on each side lands once on the other, with the next UID.
        with open(os.path.join(self.maildir, near, "new", "1.near"), "wb") as f:
            f.write(b"From: n@example.org\nSubject: near\n\nmade here\n")
        self.assertEqual(self.imap.append(box, "(\\Seen)", None, b"Subject: far\r\n\r\nmade there\r\n")[0], "OK")
        self.sync()
        self.sync()
        after, still = self.far_uids(box)
        self.assertEqual(still, validity)
        self.assertEqual(sorted(after), ["8bit", "far", "lf", "near"])
        self.assertTrue(all(after[s] > max(uids.values()) for s in ("far", "near")), after)
        self.assertEqual(self.near_uids(near), sorted(after.values()))
        self.assertEqual(self.local_state()[near], {"8bit": [], "far": ["\\Seen"], "lf": [], "near": []})


if __name__ == "__main__":
    unittest.main()
