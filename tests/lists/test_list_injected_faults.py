"""The real server with the sync of a list's subscriber file failing (an I/O error injected by
strace): the subscription refused is not in the file, neither at once nor once the server
reads the file again. Skipped without strace or where it cannot attach."""

import os
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port


class ListInjectedFaults(unittest.TestCase):
    def test_a_subscription_whose_sync_fails_is_not_kept(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATELIST news FOR postmaster")
            admin.ok("LIST news subscribe SILENTLY first@client.test")
            subscribers = mail.server.path("Accounts", "LISTS", "news.list")
            detach = inject(self, mail.server, "fsync,fdatasync", "error=EIO", [subscribers])
            self.assertTrue(admin.ask("LIST news subscribe SILENTLY refused@client.test").startswith("501 "))
            detach()
            admin.ok("LIST news subscribe SILENTLY later@client.test")
            admin.close()
            with open(subscribers) as f:
                addresses = [line.split("\t")[0] for line in f.read().splitlines()]
            self.assertEqual(addresses, ["first@client.test", "later@client.test"])


if __name__ == "__main__":
    unittest.main()
