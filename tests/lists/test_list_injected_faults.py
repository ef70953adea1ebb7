"""The real server with the sync of a list's subscriber file failing (an I/O error injected by
strace): the subscription or mode change refused is not in the file, neither at once nor once
the server reads the file again. A server killed (SIGKILL) once a posting is in the list's
archive, before the list has sent it on, keeps one copy there when the restart sends it on.
Skipped without strace or where it cannot attach."""

import glob
import os
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until


class ListInjectedFaults(unittest.TestCase):
    def refused(self, first, command):
        """The file's text before the command refused, just after it, and after a later
        subscription; the first subscriber is subscribed by the command first given."""
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATELIST news FOR postmaster")
            admin.ok("LIST news %s SILENTLY first@client.test" % first)
            subscribers = mail.server.path("Accounts", "LISTS", "news.list")
            texts = [self.read(subscribers)]
            detach = inject(self, mail.server, "fsync,fdatasync", "error=EIO", [subscribers])
            self.assertTrue(admin.ask("LIST news %s SILENTLY" % command).startswith("501 "))
            detach()
            texts.append(self.read(subscribers))
            admin.ok("LIST news subscribe SILENTLY later@client.test")
            admin.close()
            return texts + [self.read(subscribers)]

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def test_a_subscription_whose_sync_fails_is_not_kept(self):
        final = self.refused("subscribe", "subscribe refused@client.test")[2]
        addresses = [line.split("\t")[0] for line in final.splitlines()]
        self.assertEqual(addresses, ["first@client.test", "later@client.test"])

    def test_a_mode_change_whose_sync_fails_leaves_the_old_mode(self):
        before, after, final = self.refused("feed", "null first@client.test")
        self.assertEqual(after, before)
        self.assertEqual(final.splitlines()[0], before.rstrip("\n"))


class ListKilledAfterArchive(unittest.TestCase):
    def test_a_posting_is_archived_once(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATELIST news FOR postmaster")
            admin.ok('UPDATELIST news {Store = YES; Confirmation = NO; Postings = "from anybody";}')
            admin.close()
            archive = mail.server.path("Accounts", "postmaster.macnt", "news.mbox")
            # The archive's sync comes once its copy is written, before the list sends it on.
            inject(self, mail.server, "fsync,fdatasync", "signal=SIGKILL:when=1", [archive])
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("x@out.test", ["news@" + mail.domain],
                                                 "From: x@out.test\r\nSubject: post-1\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=30),
                            "the server was not killed at the archive's sync")
            mail.start()
            self.assertTrue(wait_until(lambda: not glob.glob(mail.server.path("Queue", "*.msg")), timeout=60,
                                       interval=0.2), "the queue did not empty")
            with open(archive, "rb") as f:
                self.assertEqual(f.read().count(b"Subject: post-1\n"), 1)


if __name__ == "__main__":
    unittest.main()
