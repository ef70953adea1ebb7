"""The real server's first start makes the main domain's folders and the postmaster account,
and tells its password on the console once; neither the log nor the account's settings hold
it."""

import os
import re
import stat
import unittest

from pelum_server import MailServer

LINE = re.compile(r"^postmaster account was created with the password: ([A-Za-z0-9]{16,})$", re.M)


class Postmaster(unittest.TestCase):
    def test_first_start_only_and_never_in_the_log(self):
        with MailServer() as server:
            self.assertEqual(server.stop(), 0)
            found = LINE.findall(server.stdout_text())
            self.assertEqual(len(found), 1, server.stdout_text())
            password = found[0]
            self.assertNotIn(password, server.log_text())
            account = server.path("Accounts", "postmaster.macnt")
            self.assertEqual(stat.S_IMODE(os.stat(account).st_mode) & 0o077, 0)
            # Stored one-way, as every password the server sets by default.
            with open(os.path.join(account, "account.settings"), encoding="latin-1") as f:
                stored = f.read()
            self.assertNotIn(password, stored)
            for folder in ("Settings", "WebUser", "WebAdmin"):
                self.assertTrue(os.path.isdir(server.path("Accounts", folder)), folder)
            self.assertTrue(os.path.isdir(server.path("Domains")))

            server.start()
            self.assertEqual(server.stop(), 0)
            self.assertEqual(LINE.findall(server.stdout_text()), [])
            self.assertNotIn(password, server.log_text())


if __name__ == "__main__":
    unittest.main()
