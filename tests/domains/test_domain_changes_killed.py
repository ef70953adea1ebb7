"""The real server killed (SIGKILL, injected by strace into its n-th rename) while RENAMEDOMAIN
old.test INTO new.test runs, then started again: once the domain's folder has moved, the
rename is finished whole, its alias and the grant to its account in another domain's mailbox
following the new name; a domain made again under the old name gets none of them, neither at
once nor after one more restart. A kill before the move leaves the domain as it was. The same
for DELETEDOMAIN killed while its folder, moved aside, is taken apart: the rest of the folder and
the domain's key file go at the next start, and the name can be made and removed again. A
domain whose "CentralDirectory" is "Keep In Sync" has its records follow a rename, or go with a
removal, killed before the directory was written. Skipped without strace or where it cannot
attach."""

import os
import subprocess
import unittest

from pelum_inject import SharedMailboxKilledCase
from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin
from pelum_server import wait_until

PASSWORD = "killed8"
DUMP = os.path.join(os.environ.get("PELUM_BUILD_DIR", ""), "tests", "directory", "pelum_dirdump")


class DomainChangesKilled(SharedMailboxKilledCase):
    password = PASSWORD

    def secondary(self):
        return set(self.admin.value("LISTDOMAINS")) & {"old.test", "new.test"}

    def test_a_rename_cut_short_after_the_move_is_finished_at_the_next_start(self):
        # The server's renames, in order: the rename's marker, the domain's folder, its key
        # file, the alias base, ann's account info (her grants).
        for when, moved in [(1, False), (3, True), (4, True), (5, True)]:
            with self.subTest(when=when):
                for command in ("CREATEDOMAIN old.test", "SETDOMAINALIASES old.test (alias.test)",
                                'CREATEACCOUNT bob@old.test {Password = "%s";}' % PASSWORD):
                    self.admin.ok(command)
                self.assertEqual(self.imap("setacl", "Team", "bob@old.test", "lr")[0], "OK")
                self.assertTrue(wait_until(lambda: self.admin.ask("CLEARACCOUNTCACHE ann") == "200 OK"))
                self.killed_in("RENAMEDOMAIN old.test INTO new.test", "rename,renameat,renameat2",
                               "signal=SIGKILL:when=%d" % when)
                now = "new.test" if moved else "old.test"
                self.assertEqual(self.secondary(), {now})
                if moved:
                    self.admin.ok("CREATEDOMAIN old.test")

                def check():
                    self.assertEqual(self.admin.value("GETDOMAINALIASES " + now), ["alias.test"])
                    if moved:
                        self.assertEqual(self.admin.value("GETDOMAINALIASES old.test"), [])
                    self.assertEqual(self.imap("getacl", "Team")[1], [b"Team bob@%s lr" % now.encode()])
                self.twice(check)
                for name in self.secondary():
                    self.admin.ok("DELETEDOMAIN %s force" % name)
                self.assertEqual(self.imap("getacl", "Team")[1], [b"Team"])

    def test_a_removal_cut_short_after_the_folder_went_is_finished_at_the_next_start(self):
        for command in ("CREATEDOMAIN old.test", "SETDOMAINALIASES old.test (alias.test)"):
            self.admin.ok(command)
        os.makedirs(self.mail.server.path("Domains", "old.test", "WebUser", "deep"))
        key = self.mail.server.path("Settings", "DomainKeys", "old.test.key")
        os.makedirs(os.path.dirname(key), exist_ok=True)
        with open(key, "w") as f:
            f.write("not for a later domain of the name\n")
        # Killed at the first folder of the domain's, moved aside, that is taken apart.
        self.killed_in("DELETEDOMAIN old.test", "rmdir", "signal=SIGKILL:when=1")
        self.assertEqual(self.secondary(), set())
        self.assertEqual(os.listdir(self.mail.server.path("Domains")), [])
        self.assertFalse(os.path.exists(key))
        self.admin.ok("CREATEDOMAIN old.test")
        self.assertEqual(self.admin.value("GETDOMAINALIASES old.test"), [])
        self.admin.ok("DELETEDOMAIN old.test")

    def records(self):
        """The DNs of the central directory's records, read with the server stopped."""
        self.admin.sock.close()
        self.mail.server.stop()
        out = subprocess.run([DUMP, self.mail.server.base], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.mail.start()
        self.admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)
        return set(parse_plist(out.stdout))

    def test_directory_records_follow_a_change_cut_short(self):
        self.admin.ok('CREATEDOMAIN old.test {CentralDirectory = "Keep In Sync";}')
        self.admin.ok('CREATEACCOUNT bob@old.test {Password = "%s";}' % PASSWORD)
        self.assertEqual(self.records(), {"cn=old.test", "uid=bob,cn=old.test"})
        # Killed at the directory's first write, once the folder has moved.
        updates = self.mail.server.path("Directory", "Main.updates")
        self.killed_in("RENAMEDOMAIN old.test INTO new.test", "pwrite64", "signal=SIGKILL:when=1", [updates])
        self.assertEqual(self.secondary(), {"new.test"})
        self.assertEqual(self.records(), {"cn=new.test", "uid=bob,cn=new.test"})
        # bob's record goes with him; the domain's own goes after its folder.
        self.admin.ok("DELETEACCOUNT bob@new.test")
        self.killed_in("DELETEDOMAIN new.test", "rmdir", "signal=SIGKILL:when=1")
        self.assertEqual(self.secondary(), set())
        self.assertEqual(self.records(), set())

    def test_a_removal_meets_what_one_cut_short_left_aside(self):
        self.admin.ok("CREATEDOMAIN old.test")
        os.makedirs(self.mail.server.path("Domains", ".removing-old.test", "Settings"))
        self.admin.ok("DELETEDOMAIN old.test")
        self.assertEqual(os.listdir(self.mail.server.path("Domains")), [])


if __name__ == "__main__":
    unittest.main()
