"""Mailboxes laid into an account's folder by hand (or restored from a backup of the files
alone), without their info records: the first STATUS of each corrects its record, and the
account's total follows. The total is counted from the files once for such a pass, not once
per mailbox, and it ends as what the files hold, with the total kept or lost beforehand."""

import imaplib
import os
import re
import unittest

from pelum_plist import read_plist, write_plist
from pelum_server import MailServer, free_port

RECOUNT = "Account size recalculated"


def foreign_message(i):
    # Separators we did not write: the first open rewrites the file with its own.
    return ("From someone@example.org Sun Jan 05 10:00:00 2003\nSubject: laid %d\n\n%s\n\n"
            % (i, "x" * (i % 50))).encode()


def mailbox_bytes(folder):
    total = 0
    for top, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d.endswith((".folder", ".mdir"))]
        inside = top.endswith(".mdir")
        for name in files:
            if inside or name.endswith(".mbox"):
                total += os.path.getsize(os.path.join(top, name))
    return total


class HandLaidMailboxes(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.server = MailServer()
        self.server.write_settings("IMAP", {"Listener": {"Ports": [
            {"PortNumber": str(self.port), "PortAddress": "127.0.0.1"}]}})
        self.server.start()
        self.addCleanup(self.server.cleanup)
        self.password = self.server.first_password()
        self.folder = self.server.path("Accounts", "postmaster.macnt")
        self.info = os.path.join(self.folder, "account.info")

    def lay(self, prefix, count, drop_total):
        """count text mailboxes prefix/m0000... and two directory ones prefix/d0, prefix/d1,
        laid while the server is stopped; with drop_total the account's total goes too."""
        inner = os.path.join(self.folder, prefix + ".folder")
        os.makedirs(inner)
        names = []
        for i in range(count):
            with open(os.path.join(inner, "m%04d.mbox" % i), "wb") as f:
                f.write(foreign_message(i) * (1 + i % 3))
            names.append("%s/m%04d" % (prefix, i))
        for d in range(2):
            os.makedirs(os.path.join(inner, "d%d.mdir" % d))
            for k in range(3):
                with open(os.path.join(inner, "d%d.mdir" % d, "%d-________-20030105100000-1" % (k + 1)), "wb") as f:
                    f.write(b"Subject: %d\n\n%s\n" % (k, b"y" * (100 * d + k)))
            names.append("%s/d%d" % (prefix, d))
        info = read_plist(self.info)
        if drop_total:
            info.pop("#StorageUsed", None)
        write_plist(self.info, info)
        return names

    def status_pass(self, names):
        """name -> UIDVALIDITY, each asked once."""
        c = imaplib.IMAP4("127.0.0.1", self.port, timeout=60)
        c.login("postmaster", self.password)
        validities = {}
        for name in names:
            typ, data = c.status(name, "(MESSAGES UIDNEXT UIDVALIDITY)")
            self.assertEqual(typ, "OK", (name, data))
            validities[name] = int(re.search(rb"UIDVALIDITY (\d+)", data[0]).group(1))
        c.logout()
        return validities

    def test_laid_mailboxes_get_a_lasting_uid_validity(self):
        self.server.stop()
        names = self.lay("v", 3, False)
        self.server.start()
        first = self.status_pass(names)
        # Zero is no UID validity (RFC 3501): a client could never tell this one from the next.
        self.assertNotIn(0, first.values(), first)
        self.server.stop()
        self.server.start()
        self.assertEqual(self.status_pass(names), first)

    def test_first_status_pass_counts_the_files_once(self):
        for prefix, count, drop_total in (("a", 200, False), ("b", 800, True)):
            with self.subTest(count=count, total_lost=drop_total):
                self.server.stop()
                before = self.server.log_text().count(RECOUNT)
                names = self.lay(prefix, count, drop_total)
                self.server.start()
                self.status_pass(names)
                self.server.stop()
                recounts = self.server.log_text().count(RECOUNT) - before
                self.assertLessEqual(recounts, 2, "the files were counted once per mailbox")
                info = read_plist(self.info)
                self.assertEqual(int(info["#StorageUsed"]), mailbox_bytes(self.folder))
                for name in names:
                    path = os.path.join(self.folder, name.replace("/", ".folder/", 1))
                    kind = ".mdir" if os.path.isdir(path + ".mdir") else ".mbox"
                    self.assertEqual(int(info[name]["Size"]), mailbox_bytes(path + kind) if kind == ".mdir"
                                     else os.path.getsize(path + kind), name)
                self.server.start()


if __name__ == "__main__":
    unittest.main()
