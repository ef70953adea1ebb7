"""Access lists against a recycled account name, on the real server: after RENAMEACCOUNT
dave INTO david a new dave reads none of the mailboxes the old dave was granted, in the
owner's domain or another one, while david keeps the grants under his new name (negative
entries too, and in the session of an owner logged in all along); after DELETEACCOUNT the
name's entries are gone, so the next dave starts with none. The same for whole domains: after
RENAMEDOMAIN the domain's accounts keep their grants under the new domain name, after
DELETEDOMAIN a domain created again under the name inherits none of them."""

import unittest

from pelum_pwd import PWDAdmin, start_main_and_other_domain
from pelum_server import MailServer, free_port, wait_until
from test_imap_selected import Raw, RawSessions

PASSWORD = "recycled7"


class RecycledNames(RawSessions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.server = MailServer()
        cls.pwd_port, password = start_main_and_other_domain(cls.server, cls.imap_port)
        cls.admin = PWDAdmin(cls.pwd_port, "postmaster", password)
        for name in ("robert", "dave", "carol@other.test"):
            cls.admin.ok('CREATEACCOUNT %s {Password = "%s";}' % (name, PASSWORD))

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.server.stop()
        cls.server.cleanup()

    def login(self, user):
        s = Raw(self.imap_port, user, PASSWORD)
        self.sessions.append(s)
        return s

    def admin_ok(self, text):
        """An account command, once dave's last session has let go of his account."""
        self.assertTrue(wait_until(lambda: self.admin.ask(text) == "200 OK"), text)

    def ok(self, reply):
        status, lines = reply
        self.assertTrue(status.startswith("OK"), reply)
        return lines

    def reaches(self, user, box):
        """Whether the user may select the mailbox, and the rights it is shown there."""
        s = Raw(self.imap_port, user, PASSWORD)
        try:
            status, lines = s.cmd("MYRIGHTS " + box)
            selected = s.cmd("SELECT " + box)[0].startswith("OK")
            return selected, lines if status.startswith("OK") else status[:2]
        finally:
            s.close()

    def test_a_new_account_of_an_old_name_gets_none_of_its_grants(self):
        robert, carol = self.login("robert"), self.login("carol@other.test")
        for owner in (robert, carol):
            self.ok(owner.cmd("CREATE Team"))
        self.ok(robert.cmd("SETACL Team dave lrs"))
        self.ok(robert.cmd("SETACL Team -dave s"))
        self.ok(robert.cmd("SETACL Team anyone l"))
        self.ok(carol.cmd("SETACL Team dave@main.test lr"))
        self.assertEqual(self.reaches("dave", "~robert/Team"), (True, ["* MYRIGHTS ~robert/Team lr"]))

        # robert stays logged in: his open account sees the rename as well.
        self.admin_ok("RENAMEACCOUNT dave INTO david")
        self.admin.ok('CREATEACCOUNT dave {Password = "%s";}' % PASSWORD)
        self.assertEqual(self.ok(robert.cmd("GETACL Team")), ["* ACL Team -david s anyone l david lrs"])
        self.assertEqual(self.ok(carol.cmd("GETACL Team")), ["* ACL Team david@main.test lr"])
        for user, box, expected in [
                ("dave", "~robert/Team", (False, ["* MYRIGHTS ~robert/Team l"])),
                ("dave", "~carol@other.test/Team", (False, "NO")),
                ("david", "~robert/Team", (True, ["* MYRIGHTS ~robert/Team lr"])),
                ("david", "~carol@other.test/Team", (True, ["* MYRIGHTS ~carol@other.test/Team lr"]))]:
            self.assertEqual(self.reaches(user, box), expected, (user, box))
        dave = Raw(self.imap_port, "dave", PASSWORD)
        self.assertFalse(dave.cmd("GETACL ~robert/Team")[0].startswith("OK"))
        dave.close()

        # Removal: the name's entries go with the account.
        self.ok(robert.cmd("SETACL Team dave lr"))
        self.ok(carol.cmd("SETACL Team -dave@main.test r"))
        self.admin_ok("DELETEACCOUNT dave")
        self.admin.ok('CREATEACCOUNT dave {Password = "%s";}' % PASSWORD)
        self.assertEqual(self.ok(robert.cmd("GETACL Team")), ["* ACL Team -david s anyone l david lrs"])
        self.assertEqual(self.ok(carol.cmd("GETACL Team")), ["* ACL Team david@main.test lr"])
        self.assertEqual(self.reaches("dave", "~robert/Team"), (False, ["* MYRIGHTS ~robert/Team l"]))

    def test_a_domain_s_grants_follow_its_rename_and_go_with_its_removal(self):
        for command in ("CREATEDOMAIN gone.test", "CREATEDOMAIN old.test", "CREATEDOMAIN ungone.test",
                        'CREATEACCOUNT eve@gone.test {Password = "%s";}' % PASSWORD,
                        'CREATEACCOUNT fay@old.test {Password = "%s";}' % PASSWORD,
                        'CREATEACCOUNT steve@ungone.test {Password = "%s";}' % PASSWORD):
            self.admin.ok(command)
        robert, carol = self.login("robert"), self.login("carol@other.test")
        for owner in (robert, carol):
            self.ok(owner.cmd("CREATE Shared"))
            for grant in ("eve@gone.test lr", "fay@old.test lrs", "-fay@old.test s"):
                self.ok(owner.cmd("SETACL Shared " + grant))
        # Names that merely end like the domain are other people's.
        self.ok(robert.cmd("SETACL Shared carol@other.test l"))
        self.ok(robert.cmd("SETACL Shared steve@ungone.test l"))
        self.assertEqual(self.reaches("eve@gone.test", "~robert@main.test/Shared"),
                         (True, ["* MYRIGHTS ~robert@main.test/Shared lr"]))

        self.admin_ok("RENAMEDOMAIN old.test INTO new.test")
        self.admin_ok("DELETEDOMAIN gone.test force")
        for command in ("CREATEDOMAIN gone.test", "CREATEDOMAIN old.test",
                        'CREATEACCOUNT eve@gone.test {Password = "%s";}' % PASSWORD,
                        'CREATEACCOUNT fay@old.test {Password = "%s";}' % PASSWORD):
            self.admin.ok(command)
        self.assertEqual(self.ok(robert.cmd("GETACL Shared")), [
            "* ACL Shared -fay@new.test s carol@other.test l fay@new.test lrs steve@ungone.test l"])
        self.assertEqual(self.ok(carol.cmd("GETACL Shared")), ["* ACL Shared -fay@new.test s fay@new.test lrs"])
        for user in ("eve@gone.test", "fay@old.test"):
            for owner in ("robert@main.test", "carol@other.test"):
                self.assertEqual(self.reaches(user, "~%s/Shared" % owner), (False, "NO"), (user, owner))
        for owner in ("robert@main.test", "carol@other.test"):
            self.assertEqual(self.reaches("fay@new.test", "~%s/Shared" % owner),
                             (True, ["* MYRIGHTS ~%s/Shared lr" % owner]), owner)


if __name__ == "__main__":
    unittest.main()
