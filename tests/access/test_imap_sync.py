"""mbsync (isync) keeps a Maildir and the postmaster's mailboxes in step over IMAP, both ways:
the first run copies every folder down byte for byte; then flags set and a message deleted on
each side, a message added on each side and a folder made locally all reach the other side, and
a further run changes nothing. Empty mailboxes sync without error, and so do 1,000 messages, some
removed on both sides and the rest on the server alone."""

import glob
import imaplib
import os
import re
import shutil
import subprocess
import unittest

from pelum_mail import MailPath

MBSYNC = shutil.which("mbsync")


def message(i):
    return (b"From: a@example.org\r\nTo: postmaster\r\nSubject: m%d\r\nMessage-ID: <m%d@example.org>\r\n\r\n"
            b"body %d\r\nsecond line\r\n" % (i, i, i))


def without_tuid(data):
    """The text without the header mbsync adds to mark what it copied."""
    return re.sub(rb"^X-TUID: .*\n", b"", data, flags=re.M)


def subject(data):
    return re.search(rb"^Subject: (\S+)", data, re.M).group(1).decode()


@unittest.skipUnless(MBSYNC, "mbsync (isync) is not installed")
class MailboxSync(unittest.TestCase):
    # mbsync expunges what the Maildir marks deleted; a client that only carries the flag over
    # leaves the message in place on both sides.
    expunges_deleted = True

    def setUp(self):
        self.mail = MailPath().__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)
        self.imap = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        self.imap.login("postmaster", self.mail.password)
        self.addCleanup(self.imap.logout)
        self.home = os.path.join(self.mail.server.workdir, "mbsync")
        self.maildir = os.path.join(self.home, "mail")
        os.makedirs(self.maildir)
        with open(os.path.join(self.home, "rc"), "w") as f:
            f.write("IMAPAccount server\nHost 127.0.0.1\nPort %d\nUser postmaster\nPass %s\nSSLType None\n"
                    "AuthMechs LOGIN\n\nIMAPStore far\nAccount server\n\nMaildirStore near\nPath %s/\n"
                    "Inbox %s/INBOX\nSubFolders Verbatim\n\nChannel both\nFar :far:\nNear :near:\n"
                    "Patterns *\nCreate Both\nExpunge Both\nRemove None\nSyncState *\n"
                    % (self.mail.imap_port, self.mail.password, self.maildir, self.maildir))

    def sync(self):
        run = subprocess.run([MBSYNC, "-c", os.path.join(self.home, "rc"), "both"], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, HOME=self.home))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def server_state(self):
        """{folder: {subject: flags}} of every mailbox on the server."""
        state = {}
        typ, lines = self.imap.list('""', "*")
        for line in lines:
            name = line.rsplit(b" ", 1)[1].decode().strip('"')
            typ, count = self.imap.select(name, readonly=True)
            self.assertEqual(typ, "OK", name)
            state[name] = {}
            if count == [b"0"]:  # "1:*" names no message there
                self.imap.close()
                continue
            typ, data = self.imap.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            for item in data:
                if isinstance(item, tuple):
                    flags = re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).decode().split()
                    state[name][subject(item[1])] = sorted(set(flags) - {"\\Recent"})
            self.imap.close()
        return state

    def local_state(self):
        """{folder: {subject: flags}} of the Maildir, in IMAP's words."""
        words = {"S": "\\Seen", "F": "\\Flagged", "R": "\\Answered", "T": "\\Deleted", "D": "\\Draft"}
        state = {}
        for path in glob.glob(os.path.join(self.maildir, "*", "[cn][ue][rw]", "*")):
            folder = os.path.relpath(path, self.maildir).split(os.sep)[0]
            with open(path, "rb") as f:
                text = f.read()
            letters = path.rsplit(":2,", 1)[1] if ":2," in path else ""
            state.setdefault(folder, {})[subject(text)] = sorted(words[c] for c in letters)
        return state

    def local_files(self, folder):
        out = {}
        for path in glob.glob(os.path.join(self.maildir, folder, "[cn][ue][rw]", "*")):
            with open(path, "rb") as f:
                out[subject(f.read())] = path
        return out

    def test_both_ways(self):
        for i in range(6):
            self.assertEqual(self.imap.append("INBOX", "(\\Seen)" if i == 4 else None, None, message(i))[0], "OK")
        self.assertEqual(self.imap.create("Work")[0], "OK")
        self.assertEqual(self.imap.append("Work", "(\\Flagged)", None, message(10))[0], "OK")
        self.sync()
        self.assertEqual(self.local_state(), self.server_state())
        for name, path in self.local_files("INBOX").items():
            with open(path, "rb") as f:
                self.assertEqual(without_tuid(f.read()), message(int(name[1:])).replace(b"\r\n", b"\n"))

        # Near side: seen, flagged, deleted, a new message and a new folder.
        files = self.local_files("INBOX")
        for name, letters in (("m1", "S"), ("m2", "FS"), ("m3", "ST")):
            base = os.path.basename(files[name]).split(":2,")[0]
            os.rename(files[name], os.path.join(self.maildir, "INBOX", "cur", base + ":2," + letters))
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, "Local", sub))
        for folder, i in (("Local", 20), ("INBOX", 21)):
            with open(os.path.join(self.maildir, folder, "new", "%d.near" % i), "wb") as f:
                f.write(message(i).replace(b"\r\n", b"\n"))
        # Far side: answered, and one deleted and expunged.
        self.assertEqual(self.imap.select("INBOX")[0], "OK")
        self.assertEqual(self.imap.store("5", "+FLAGS", "(\\Answered)")[0], "OK")
        self.assertEqual(self.imap.store("6", "+FLAGS", "(\\Deleted)")[0], "OK")
        self.assertEqual(self.imap.expunge()[0], "OK")
        self.imap.close()
        self.sync()

        want = {"INBOX": {"m0": [], "m1": ["\\Seen"], "m2": ["\\Flagged", "\\Seen"], "m4": ["\\Answered", "\\Seen"],
                          "m21": []},
                "Work": {"m10": ["\\Flagged"]}, "Local": {"m20": []}}
        if not self.expunges_deleted:
            want["INBOX"]["m3"] = ["\\Deleted", "\\Seen"]
        self.assertEqual(self.server_state(), want)
        self.assertEqual(self.local_state(), want)
        self.assertEqual(self.imap.select("Local", readonly=True)[0], "OK")
        typ, data = self.imap.fetch("1", "(BODY.PEEK[])")
        self.assertEqual(without_tuid(data[0][1]), message(20))
        self.imap.close()
        self.sync()
        self.assertEqual((self.server_state(), self.local_state()), (want, want))

    def test_empty_full_and_emptied(self):
        # Empty mailboxes sync to nothing, and a further run still succeeds.
        self.assertEqual(self.imap.create("Empty")[0], "OK")
        self.sync()
        self.sync()
        self.assertEqual(self.local_state(), {})
        self.assertEqual(self.server_state(), {"INBOX": {}, "Empty": {}})

        count = 1000
        for i in range(count):
            self.assertEqual(self.imap.append("INBOX", "(\\Seen)" if i % 7 == 0 else None, None, message(i))[0], "OK")
        self.sync()
        full = self.server_state()
        self.assertEqual(len(full["INBOX"]), count)
        self.assertEqual(self.local_state(), {"INBOX": full["INBOX"]})

        # Some messages removed on both sides, then the rest on the server alone.
        for name, path in self.local_files("INBOX").items():
            if int(name[1:]) < 10:
                os.remove(path)
        self.assertEqual(self.imap.select("INBOX")[0], "OK")
        self.assertEqual(self.imap.store("1:*", "+FLAGS.SILENT", "(\\Deleted)")[0], "OK")
        self.assertEqual(self.imap.expunge()[0], "OK")
        self.imap.close()
        self.sync()
        self.sync()
        self.assertEqual(self.local_state(), {})
        self.assertEqual(self.server_state(), {"INBOX": {}, "Empty": {}})

    def test_an_unreadable_message_leaves_the_others_of_its_folder_synced(self):
        # A directory mailbox whose middle message file is a dangling link: the other two
        # come down on every run, and the broken one stays on the server.
        self.assertEqual(self.imap.create("Gone.mdir")[0], "OK")
        for i in range(3):
            self.assertEqual(self.imap.append("Gone", None, None, message(i))[0], "OK")
        folder = self.mail.server.path("Accounts", "postmaster.macnt", "Gone.mdir")
        victim = None
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if not name.startswith(".") and os.path.isfile(path):
                with open(path, "rb") as f:
                    if re.search(rb"^Subject: m1\s", f.read(), re.M):
                        victim = path
        self.assertIsNotNone(victim, os.listdir(folder))
        os.unlink(victim)
        os.symlink(os.path.join(folder, "nowhere"), victim)
        for attempt in range(2):
            run = subprocess.run([MBSYNC, "-c", os.path.join(self.home, "rc"), "both"], capture_output=True,
                                 text=True, timeout=120, env=dict(os.environ, HOME=self.home))
            said = run.stdout + run.stderr
            self.assertEqual(sorted(self.local_files("Gone")), ["m0", "m2"], said)
            self.assertNotIn("unable to parse", said)
            if attempt == 0:
                self.assertIn("UID FETCH 2 (BODY.PEEK[])' returned an error: NO", said)
        self.assertEqual(self.imap.select("Gone", readonly=True), ("OK", [b"3"]))
        self.imap.close()


if __name__ == "__main__":
    unittest.main()
