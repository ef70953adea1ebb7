"""The real server killed (SIGKILL, injected by strace into its n-th rename) while RENAMEACCOUNT
bob INTO rob runs, then started again: the account is rob, whole, with everything of bob's
that follows a rename (its alias, the list it owns, its group membership, the grant in another
account's mailbox), and a new account made under the name bob gets none of it, neither at once
nor after one more restart. Skipped without strace or where it cannot attach."""

import imaplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

PASSWORD = "killed7"


class AccountRenameKilled(unittest.TestCase):
    def acl(self, mail):
        c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        try:
            c.login("ann", PASSWORD)
            return c.getacl("Team")[1]
        finally:
            c.logout()

    def state(self, admin):
        return {name: (admin.value("GETACCOUNTALIASES " + name), sorted(admin.value("GETACCOUNTLISTS " + name)))
                for name in ("rob", "bob")}

    def test_a_rename_cut_short_is_finished_at_the_next_start(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            c.login("ann", PASSWORD)
            self.assertEqual(c.create("Team")[0], "OK")
            c.logout()
            # The server's renames, in order: the account's folder, the aliases file, the list's
            # settings, ann's account info (her grants), the groups file; a single-mailbox
            # account's marker and files come first.
            for kind, when in [("MultiMailbox", 1), ("MultiMailbox", 2), ("MultiMailbox", 3),
                               ("MultiMailbox", 4), ("MultiMailbox", 5), ("TextMailbox", 3)]:
                with self.subTest(kind=kind, when=when):
                    admin.ok('CREATEACCOUNT bob %s {Password = "%s";}' % (kind, PASSWORD))
                    admin.ok("SETACCOUNTALIASES bob (bobby)")
                    # A single-mailbox account owns no lists.
                    lists = ["lst"] if kind == "MultiMailbox" else []
                    for name in lists:
                        admin.ok("CREATELIST %s FOR bob" % name)
                    admin.ok("CREATEGROUP staff {Members = (bob);}")
                    c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
                    c.login("ann", PASSWORD)
                    self.assertEqual(c.setacl("Team", "bob", "lr")[0], "OK")
                    c.logout()
                    # ann's session has given her account back before the server is stopped.
                    self.assertTrue(wait_until(lambda: admin.ask("CLEARACCOUNTCACHE ann") == "200 OK"))
                    detach = inject(self, mail.server, "rename,renameat,renameat2",
                                    "signal=SIGKILL:when=%d" % when)
                    try:
                        admin.ask("RENAMEACCOUNT bob INTO rob")
                    except OSError:
                        pass
                    self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=20),
                                    "the server was not killed during the rename")
                    detach()
                    admin.sock.close()
                    mail.start()
                    admin = PWDAdmin(pwd, "postmaster", mail.password)
                    self.assertEqual(admin.value("LISTACCOUNTS").keys(), {"ann", "postmaster", "rob"})
                    admin.ok('CREATEACCOUNT bob {Password = "%s";}' % PASSWORD)
                    for restarted in (False, True):
                        self.assertEqual(self.state(admin), {"rob": (["bobby"], lists), "bob": ([], [])},
                                         restarted)
                        self.assertEqual(admin.value("GETGROUP staff")["Members"], ["rob"], restarted)
                        self.assertEqual(self.acl(mail), [b"Team rob lr"], restarted)
                        admin.close()
                        mail.server.stop()
                        mail.start()
                        admin = PWDAdmin(pwd, "postmaster", mail.password)
                    admin.ok("DELETEGROUP staff")
                    admin.ok("DELETEACCOUNT rob")
                    admin.ok("DELETEACCOUNT bob")
            admin.close()


if __name__ == "__main__":
    unittest.main()
