"""An account folder that an administrator replaced by a symbolic link (to move it to another
disk, say) is not taken, since the server follows no link inside a domain folder: the start
says so in the log instead of leaving the account to vanish without a word."""

import os
import shutil
import unittest

from pelum_server import MailServer


class AccountFolderLink(unittest.TestCase):
    def test_a_linked_account_folder_is_logged(self):
        with MailServer() as server:
            self.assertEqual(server.stop(), 0)
            folder = server.path("Accounts", "postmaster.macnt")
            moved = os.path.join(server.workdir, "elsewhere.macnt")
            shutil.move(folder, moved)
            os.symlink(moved, folder)
            before = sorted(os.listdir(moved))
            mark = server.log_mark()
            server.start()
            # The start is over once it returns: the scan has logged what it met.
            self.assertRegex(server.log_text_since(mark),
                             r"(?m) 0 DOMAIN\S* 'postmaster\.macnt' is a symbolic link: not taken$")
            self.assertEqual(server.stop(), 0)
            self.assertTrue(os.path.islink(folder))
            self.assertEqual(sorted(os.listdir(moved)), before)


if __name__ == "__main__":
    unittest.main()
