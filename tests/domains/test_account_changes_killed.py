"""The real server killed (SIGKILL, injected by strace into its n-th rename) while RENAMEACCOUNT
bob INTO rob or DELETEACCOUNT bob runs, then started again: the change is finished whole. A
renamed account is rob with everything of bob's that follows a rename (its alias, the list it
owns, its group membership, the grant in another account's mailbox); a removed one takes its
alias, membership and grant along. A new account made under the name bob gets none of it,
neither at once nor after one more restart. Skipped without strace or where it cannot attach."""

import unittest

from pelum_inject import SharedMailboxKilledCase
from pelum_server import wait_until

PASSWORD = "killed7"
RENAMES = "rename,renameat,renameat2"


class AccountChangesKilled(SharedMailboxKilledCase):
    password = PASSWORD

    def make_bob(self, kind, lists):
        self.admin.ok('CREATEACCOUNT bob %s {Password = "%s";}' % (kind, PASSWORD))
        self.admin.ok("SETACCOUNTALIASES bob (bobby)")
        for name in lists:
            self.admin.ok("CREATELIST %s FOR bob" % name)
        self.admin.ok("CREATEGROUP staff {Members = (bob);}")
        self.assertEqual(self.imap("setacl", "Team", "bob", "lr")[0], "OK")
        # ann's session has given her account back before the server is killed.
        self.assertTrue(wait_until(lambda: self.admin.ask("CLEARACCOUNTCACHE ann") == "200 OK"))

    def test_a_rename_cut_short_is_finished_at_the_next_start(self):
        # The server's renames, in order: the account's folder, the aliases file, the list's
        # settings, ann's account info (her grants), the groups file; a single-mailbox
        # account's marker and files come first.
        for kind, when in [("MultiMailbox", 1), ("MultiMailbox", 2), ("MultiMailbox", 3),
                           ("MultiMailbox", 4), ("MultiMailbox", 5), ("TextMailbox", 3)]:
            with self.subTest(kind=kind, when=when):
                # A single-mailbox account owns no lists.
                lists = ["lst"] if kind == "MultiMailbox" else []
                self.make_bob(kind, lists)
                self.killed_in("RENAMEACCOUNT bob INTO rob", RENAMES, "signal=SIGKILL:when=%d" % when)
                self.assertEqual(self.admin.value("LISTACCOUNTS").keys(), {"ann", "postmaster", "rob"})
                self.admin.ok('CREATEACCOUNT bob {Password = "%s";}' % PASSWORD)

                def check():
                    self.assertEqual({name: (self.admin.value("GETACCOUNTALIASES " + name),
                                             sorted(self.admin.value("GETACCOUNTLISTS " + name)))
                                      for name in ("rob", "bob")},
                                     {"rob": (["bobby"], lists), "bob": ([], [])})
                    self.assertEqual(self.admin.value("GETGROUP staff")["Members"], ["rob"])
                    self.assertEqual(self.imap("getacl", "Team")[1], [b"Team rob lr"])
                self.twice(check)
                for command in ("DELETEGROUP staff", "DELETEACCOUNT rob", "DELETEACCOUNT bob"):
                    self.admin.ok(command)

    def test_a_removal_cut_short_is_finished_at_the_next_start(self):
        # The server's renames, in order: the account's files (one for a folder account), the
        # aliases file, the groups file, ann's account info; a kill as the first file of a
        # single-mailbox account moves aside still removes it.
        for kind, when in [("MultiMailbox", 2), ("MultiMailbox", 3), ("TextMailbox", 1)]:
            with self.subTest(kind=kind, when=when):
                self.make_bob(kind, [])
                self.killed_in("DELETEACCOUNT bob", RENAMES, "signal=SIGKILL:when=%d" % when)
                self.assertEqual(self.admin.value("LISTACCOUNTS").keys(), {"ann", "postmaster"})
                self.admin.ok('CREATEACCOUNT bob {Password = "%s";}' % PASSWORD)

                def check():
                    self.assertEqual(self.admin.value("GETACCOUNTALIASES bob"), [])
                    self.assertEqual(self.admin.value("GETGROUP staff")["Members"], [])
                    self.assertEqual(self.imap("getacl", "Team")[1], [b"Team"])
                self.twice(check)
                for command in ("DELETEGROUP staff", "DELETEACCOUNT bob"):
                    self.admin.ok(command)


if __name__ == "__main__":
    unittest.main()
