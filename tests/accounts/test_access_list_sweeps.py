"""Renaming or removing an account among many domains: the access-list grants naming it are
found wherever they are, grants given before the first such change of a run (in this run or
the one before) and after it, while the accounts that hold no access list are looked at once
per run of the server, and then only through their stored info, never opened (each domain's
NHits counts the opens of its accounts)."""

import imaplib
import unittest

from pelum_pwd import start_main_and_other_domain, PWDAdmin
from pelum_server import MailServer, free_port

DOMAINS = 40
PASSWORD = "sweep7"


class AccessListSweeps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.server = MailServer(log_all=False)
        cls.pwd_port, password = start_main_and_other_domain(cls.server, cls.imap_port)
        cls.password = password
        cls.admin = PWDAdmin(cls.pwd_port, "postmaster", password)
        for i in range(DOMAINS):
            cls.admin.ok("CREATEDOMAIN d%02d.test" % i)
            for name in ("a", "b"):
                cls.admin.ok('CREATEACCOUNT %s@d%02d.test {Password = "%s";}' % (name, i, PASSWORD))
        cls.admin.ok('CREATEACCOUNT solo@d01.test TextMailbox {Password = "%s";}' % PASSWORD)
        for name in ("early", "late", "dave", "eve", "spare1", "spare2", "spare3"):
            cls.admin.ok('CREATEACCOUNT %s@other.test {Password = "%s";}' % (name, PASSWORD))

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.server.stop()
        cls.server.cleanup()

    def imap(self, user):
        c = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        c.login(user, PASSWORD)
        return c

    def grant(self, owner, box, rights):
        c = self.imap(owner)
        try:
            self.assertEqual(c.create(box)[0], "OK")
            for who, letters in rights:
                self.assertEqual(c.setacl(box, who, letters)[0], "OK")
        finally:
            c.logout()

    def acl(self, owner, box):
        c = self.imap(owner)
        try:
            status, data = c.getacl(box)
            self.assertEqual(status, "OK")
            return data[0].decode()
        finally:
            c.logout()

    def hits(self, count=DOMAINS):
        return [int(self.admin.value("GETDOMAININFO d%02d.test" % i)["NHits"]) for i in range(count)]

    def test_grants_follow_changes_and_idle_accounts_are_not_opened_again(self):
        self.grant("early@other.test", "Early", [("dave@other.test", "lr"), ("spare2@other.test", "l")])
        self.admin.ok("DELETEACCOUNT spare1@other.test")
        # Given after the first change of the run.
        self.grant("b@d%02d.test" % (DOMAINS - 1), "Late", [("dave@other.test", "lrs")])
        before = self.hits()
        self.admin.ok("RENAMEACCOUNT dave@other.test INTO david@other.test")
        self.admin.ok("DELETEACCOUNT spare2@other.test")
        after = self.hits()
        self.assertEqual(self.acl("early@other.test", "Early"), "Early david lr")
        self.assertEqual(self.acl("b@d%02d.test" % (DOMAINS - 1), "Late"), "Late david@other.test lrs")
        # Only the domain holding a grant had an account opened.
        grown = [i for i in range(DOMAINS) if after[i] != before[i]]
        self.assertEqual(grown, [DOMAINS - 1])

        self.admin.ok('CREATEACCOUNT dave@other.test {Password = "%s";}' % PASSWORD)
        self.admin.ok("DELETEACCOUNT david@other.test")
        self.admin.ok("RENAMEDOMAIN d%02d.test INTO moved.test" % (DOMAINS - 1))
        self.assertEqual(self.acl("early@other.test", "Early"), "Early")
        self.assertEqual(self.acl("b@moved.test", "Late"), "Late")
        # The holder is still found under its domain's new name.
        self.grant("b@moved.test", "Later", [("dave@other.test", "l")])
        self.admin.ok("DELETEACCOUNT dave@other.test")
        self.assertEqual(self.acl("b@moved.test", "Later"), "Later")

        # Grants on disk from the run before, in accounts nobody opened since.
        self.grant("a@d00.test", "Kept", [("eve@other.test", "lr")])
        # A single-mailbox account keeps its info beside its mailbox file.
        c = self.imap("solo@d01.test")
        try:
            self.assertEqual(c.setacl("INBOX", "eve@other.test", "lr")[0], "OK")
        finally:
            c.logout()
        self.admin.close()
        self.server.stop()
        self.server.start()
        type(self).admin = PWDAdmin(self.pwd_port, "postmaster", self.password)
        before = self.hits(DOMAINS - 1)
        self.admin.ok("DELETEACCOUNT spare3@other.test")
        after = self.hits(DOMAINS - 1)
        # The run's first change opened the two holders alone.
        self.assertEqual([i for i in range(DOMAINS - 1) if after[i] != before[i]], [0, 1])
        self.admin.ok("RENAMEACCOUNT eve@other.test INTO eva@other.test")
        self.assertEqual(self.acl("a@d00.test", "Kept"), "Kept eva@other.test lr")
        self.assertEqual(self.acl("solo@d01.test", "INBOX"), "INBOX eva@other.test lr")


if __name__ == "__main__":
    unittest.main()
