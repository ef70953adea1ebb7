"""Lists of the same name in two domains stay apart through every change: each domain counts,
lists and routes its own lists, and a list deleted, renamed, or gone with its domain leaves
the other domain's list as it was, before and after a restart."""

import smtplib
import unittest

from list_rig import DOMAIN, ListRig

OTHER = "other.test"


class ListDomains(unittest.TestCase):
    def rcpt(self, rig, address):
        with smtplib.SMTP("127.0.0.1", rig.mail.smtp_port, timeout=30) as c:
            c.ehlo("client.test")
            c.mail("postmaster@" + rig.mail.domain)
            return c.rcpt(address)[0]

    def lists(self, rig, domain):
        """(NLists, sorted LISTLISTS, owner's GETACCOUNTLISTS names) of the domain."""
        count = int(rig.admin.value("GETDOMAININFO " + domain)["NLists"])
        owned = rig.admin.value("GETACCOUNTLISTS owner@" + domain)
        return count, sorted(rig.admin.value("LISTLISTS " + domain)), sorted(owned)

    def test_each_domain_keeps_its_own_lists(self):
        with ListRig(["owner"], log_all=False) as rig:
            rig.admin.ok("CREATEDOMAIN " + OTHER)
            rig.admin.ok("CREATEACCOUNT owner@%s {Password = ownerpass;}" % OTHER)
            for name, domain in (("news", DOMAIN), ("team", DOMAIN), ("news", OTHER)):
                rig.admin.ok("CREATELIST %s@%s FOR owner" % (name, domain))
            self.assertEqual(self.lists(rig, DOMAIN), (2, ["news", "team"], ["news", "team"]))
            self.assertEqual(self.lists(rig, OTHER), (1, ["news"], ["news"]))

            rig.admin.ok("DELETELIST news@" + DOMAIN)
            rig.admin.ok("RENAMELIST team@%s INTO crew" % DOMAIN)
            self.assertEqual(self.lists(rig, DOMAIN), (1, ["crew"], ["crew"]))
            self.assertEqual(self.lists(rig, OTHER), (1, ["news"], ["news"]))
            self.assertEqual(self.rcpt(rig, "news@" + OTHER), 250)
            self.assertEqual(self.rcpt(rig, "crew@" + DOMAIN), 250)
            self.assertNotEqual(self.rcpt(rig, "team@" + DOMAIN), 250)
            # The deleted list's name is free in its domain alone.
            rig.admin.ok("CREATEACCOUNT news@%s {Password = newspass;}" % DOMAIN)
            self.assertNotEqual(rig.admin.ask("CREATEACCOUNT news@%s {Password = p;}" % OTHER), "200 OK")

            rig.admin.ok("RENAMEDOMAIN %s INTO moved.test" % OTHER)
            self.assertEqual(self.lists(rig, "moved.test"), (1, ["news"], ["news"]))
            self.assertEqual(self.rcpt(rig, "news@moved.test"), 250)
            rig.admin.close()
            rig.server.stop()
            rig.server.start()
            rig.admin = type(rig.admin)(rig.pwd_port, "postmaster", rig.mail.password)
            self.assertEqual(self.lists(rig, DOMAIN), (1, ["crew"], ["crew"]))
            self.assertEqual(self.lists(rig, "moved.test"), (1, ["news"], ["news"]))

            rig.admin.ok("DELETEDOMAIN moved.test force")
            rig.admin.ok("CREATEDOMAIN moved.test")
            rig.admin.ok("CREATEACCOUNT owner@moved.test {Password = ownerpass;}")
            self.assertEqual(self.lists(rig, "moved.test"), (0, [], []))
            self.assertEqual(self.lists(rig, DOMAIN), (1, ["crew"], ["crew"]))


if __name__ == "__main__":
    unittest.main()
