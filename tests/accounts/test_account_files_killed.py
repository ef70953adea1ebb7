"""The real server killed (SIGKILL, injected by strace into its first link) while an ACAP STORE
makes an account's first data set, so the set's whole-file copy stays in the account's folder;
started again, the account's next open sweeps the copy (once it is older than a rewrite still
under way could be), the store made again succeeds, and DELETEACCOUNT takes the whole folder. Skipped without strace or where it cannot attach."""

import os
import unittest

from pelum_acap import ACAPClient, ACAPError
from pelum_inject import KilledServerCase, inject
from pelum_mail import listener
from pelum_server import free_port, wait_until

PASSWORD = "killed7"


class AccountFilesKilled(KilledServerCase):
    def setUp(self):
        self.acap_port = free_port()
        super().setUp()

    def server_settings(self):
        return {"ACAP": listener(self.acap_port)}

    def test_a_data_set_creation_cut_short_leaves_nothing_after_the_next_start(self):
        self.admin.ok('CREATEACCOUNT bob MultiMailbox {Password = "%s";}' % PASSWORD)
        folder = os.path.join(self.mail.server.base, "Accounts", "bob.macnt")
        detach = inject(self, self.mail.server, "link,linkat", "signal=SIGKILL:when=1")
        client = ACAPClient("127.0.0.1", self.acap_port)
        try:
            self.assertEqual(client.login("bob", PASSWORD).status, "OK")
            client.store(["/notes/~/draft", "text", "hello"])
        except (OSError, ACAPError):
            pass
        finally:
            client.close()
        self.assertTrue(wait_until(lambda: self.mail.server.process.poll() is not None, timeout=20),
                        "the server was not killed by the store")
        detach()
        copies = [n for n in os.listdir(folder) if ".new" in n]
        self.assertTrue(copies, "no copy left")
        for name in copies:
            old = os.stat(os.path.join(folder, name)).st_mtime - 3600
            os.utime(os.path.join(folder, name), (old, old))
        self.restart(stop=False)
        client = ACAPClient("127.0.0.1", self.acap_port)
        self.addCleanup(client.close)
        self.assertEqual(client.login("bob", PASSWORD).status, "OK")
        self.assertEqual(client.store(["/notes/~/draft", "text", "hello"]).status, "OK")
        self.assertEqual([n for n in os.listdir(folder) if ".new" in n], [])
        client.close()
        # The session gives the account back after its connection closes.
        self.assertTrue(wait_until(lambda: self.admin.ask("CLEARACCOUNTCACHE bob") == "200 OK"))
        self.admin.ok("DELETEACCOUNT bob")
        self.assertFalse(os.path.exists(folder))


if __name__ == "__main__":
    unittest.main()
