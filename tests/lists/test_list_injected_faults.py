"""The real server with the sync of a list's subscriber file failing (an I/O error injected by
strace): the subscription or mode change refused is not in the file, neither at once nor once
the server reads the file again. Skipped without strace or where it cannot attach."""

import os
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port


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


if __name__ == "__main__":
    unittest.main()
