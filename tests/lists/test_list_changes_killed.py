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

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

PASSWORD = "killed9"
SUBSCRIBERS = ["ann@far.test", "bob@far.test", "cy@far.test"]
SERVICE = ["approval", "reports", "requests"]


class ListChangesKilled(unittest.TestCase):
    def setUp(self):
        self.pwd = free_port()
        self.mail = MailPath(settings={"PWD": listener(self.pwd)}, log_all=False).__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)
        self.admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)
        self.addCleanup(lambda: self.admin.sock.close())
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

    def restart(self, stop=True):
        self.admin.sock.close()
        if stop:
            self.mail.server.stop()
        self.mail.start()
        self.admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)

    def killed_in(self, command, calls, when):
        """True when the server died in the command, then it is started again."""
        detach = inject(self, self.mail.server, calls, "signal=SIGKILL:when=%d" % when)
        try:
            reply = self.admin.ask(command)
        except OSError:
            reply = None
        # A connection the kill closed reads as an empty reply.
        reply = reply or None
        if reply is None:
            self.assertTrue(wait_until(lambda: self.mail.server.process.poll() is not None, timeout=20),
                            "the server was neither killed nor answered " + command)
        detach()
        if reply is not None and self.mail.server.process.poll() is None:
            self.assertEqual(reply, "200 OK", command)
            return False
        self.restart(stop=False)
        return True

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
                killed = self.killed_in("RENAMELIST news INTO gazette", "rename,renameat,renameat2", when)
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
                killed = self.killed_in("DELETELIST news", "unlink,unlinkat,rmdir", when)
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
