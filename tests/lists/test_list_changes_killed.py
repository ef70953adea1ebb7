"""The real server killed (SIGKILL, injected by strace into its n-th rename or deletion) while
RENAMELIST news INTO gazette or DELETELIST news runs, for every n the command reaches, then
started again. A rename ends whole under one name: the settings, every subscriber, the archive
with its message and the service mailboxes, and no file of the list under the other name. A
removal ends whole too, and the name takes a new, empty list. Skipped without strace or where it
cannot attach."""

import glob
import imaplib
import os
import unittest

from pelum_inject import KilledServerCase
from pelum_server import wait_until

PASSWORD = "killed9"
SUBSCRIBERS = ["ann@far.test", "bob@far.test", "cy@far.test"]
SERVICE = ["approval", "reports", "requests"]


class ListChangesKilled(KilledServerCase):
    def setUp(self):
        super().setUp()
        self.admin.ok('CREATEACCOUNT owner {Password = "%s";}' % PASSWORD)

    def imap(self):
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        c.login("owner", PASSWORD)
        return c

    def make_news(self):
        self.admin.ok("CREATELIST news FOR owner")
        self.admin.ok('UPDATELIST news {RealName = "Daily News";}')
        for address in SUBSCRIBERS:
            self.admin.ok("LIST news feed SILENTLY %s" % address)
        c = self.imap()
        try:
            self.assertEqual(c.append("news", None, None, b"Subject: kept\r\n\r\nbody\r\n")[0], "OK")
        finally:
            c.logout()
        self.assertTrue(wait_until(lambda: self.admin.ask("CLEARACCOUNTCACHE owner") == "200 OK"))

    def list_files(self):
        folders = glob.glob(os.path.join(self.mail.server.path(), "**", "LISTS"), recursive=True)
        return sorted(name for folder in folders for name in os.listdir(folder))

    def check_whole(self, name):
        self.assertEqual(self.admin.value("LISTLISTS"), [name])
        self.assertEqual(self.list_files(), [name + ".info", name + ".list", name + ".settings"])
        self.assertEqual(self.admin.value("GETLIST " + name)["RealName"], "Daily News")
        self.assertEqual(sorted(self.admin.value("LISTMAILBOXES owner")),
                         ["INBOX", name] + [name + "/" + box for box in SERVICE])
        c = self.imap()
        try:
            self.assertEqual(c.select(name), ("OK", [b"1"]))
        finally:
            c.logout()
        # The server reads the subscribers back, adding one.
        self.admin.ok("LIST %s feed SILENTLY dee@far.test" % name)
        self.assertEqual(self.admin.value("GETACCOUNTLISTS owner"), {name: str(len(SUBSCRIBERS) + 1)})

    def test_a_rename_cut_short_ends_under_one_name(self):
        # The archive's folder, its file (with the index's and journal's moves), the account's
        # info, then the three list files: every one of them a point to be killed at.
        finished = False
        for when in range(1, 25):
            with self.subTest(when=when):
                self.make_news()
                killed = self.killed_in("RENAMELIST news INTO gazette", "rename,renameat,renameat2",
                                        "signal=SIGKILL:when=%d" % when, may_finish=True)
                names = self.admin.value("LISTLISTS")
                self.assertEqual(len(names), 1, names)
                self.check_whole(names[0])
                if killed:
                    self.assertEqual(self.admin.refused("GETLIST " + ("news" if names[0] == "gazette" else "gazette")),
                                     "Unknown Mailing List")
                self.restart()
                self.assertEqual(self.admin.value("LISTLISTS"), names)
                self.admin.ok("DELETELIST " + names[0])
                self.assertEqual(self.list_files(), [])
            if not killed:
                finished = True
                break
        self.assertTrue(finished, "the rename took more moves than tried")

    def test_a_removal_cut_short_ends_whole(self):
        # The archive's file and folder, the service mailboxes, then the three list files.
        finished = False
        for when in range(1, 40):
            with self.subTest(when=when):
                self.make_news()
                killed = self.killed_in("DELETELIST news", "unlink,unlinkat,rmdir", "signal=SIGKILL:when=%d" % when,
                                        may_finish=True)
                self.assertEqual(self.admin.value("LISTLISTS"), [])
                self.assertEqual(self.list_files(), [])
                self.assertEqual(sorted(self.admin.value("LISTMAILBOXES owner")), ["INBOX"])
                self.admin.ok("CREATELIST news FOR owner")
                self.admin.ok("LIST news feed SILENTLY dee@far.test")
                self.assertEqual(self.admin.value("GETACCOUNTLISTS owner"), {"news": "1"})
                self.admin.ok("DELETELIST news")
            if not killed:
                finished = True
                break
        self.assertTrue(finished, "the removal took more deletions than tried")


if __name__ == "__main__":
    unittest.main()
