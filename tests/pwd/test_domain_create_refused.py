"""CREATEDOMAIN, CREATEDIRECTORYDOMAIN and CREATESHAREDDOMAIN with settings the new domain cannot
take, on the PWD port of the real server (started as the cluster controller, so that it makes
shared domains): the command is refused with the reason UPDATEDOMAIN gives for the same settings,
and no domain is left behind: not listed, no folder, no address kept, the name free for the next
try (a directory domain cannot be removed, so a refusal must make nothing)."""

import os
import unittest

from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

# 192.0.2.0/24 is for documentation: never an address of this machine.
REFUSALS = [
    ('{IPAddresses = ("[192.0.2.1]");}', "IP address is not local"),
    # The first address is good: a refused domain must not keep it.
    ('{IPAddresses = ("[127.0.0.1]", "[192.0.2.1]");}', "IP address is not local"),
    # The main domain takes every unowned address already.
    ('{IPMode = "All Available";}', "The domain that takes All Available IP addresses is already defined"),
]
COMMANDS = ("CREATEDOMAIN", "CREATEDIRECTORYDOMAIN", "CREATESHAREDDOMAIN")


class RefusedDomainCreation(unittest.TestCase):
    def setUp(self):
        self.server = MailServer()
        self.shared = os.path.join(self.server.workdir, "shared")
        os.makedirs(self.shared)
        self.server.args += ["--ClusterController", "--SharedBase", self.shared]
        port, password = start_with_pwd_port(self.server)
        self.admin = PWDAdmin(port, "postmaster", password)
        self.assertEqual(self.admin.login, "200 login OK, proceed")
        self.admin.ok("UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}")

    def tearDown(self):
        try:
            self.admin.close()
            self.assertEqual(self.server.stop(), 0)
        finally:
            self.server.cleanup()

    def assert_absent(self, name):
        self.assertNotIn(name, self.admin.value("LISTDOMAINS"))
        self.assertFalse(os.path.exists(self.server.path("Domains", name)), name)
        self.assertFalse(os.path.exists(os.path.join(self.shared, name)), name)

    def test_refused_settings_make_no_domain(self):
        self.admin.ok("CREATEDOMAIN probe.test")
        for settings, reason in REFUSALS:
            with self.subTest(settings=settings):
                self.assertEqual(self.admin.refused("UPDATEDOMAIN probe.test " + settings), reason)
                # A refused change may stay in memory: start the next case clean.
                self.admin.ok("SETDOMAIN probe.test {}")
                for command in COMMANDS:
                    self.assertEqual(self.admin.refused(command + " made.test " + settings), reason, command)
                    self.assert_absent("made.test")
        # Nothing of the refused tries holds the address or the name.
        self.admin.ok('CREATEDOMAIN owner.test {IPAddresses = ("[127.0.0.1]");}')
        self.admin.ok("CREATEDIRECTORYDOMAIN made.test")
        # Taken by another domain now: refused like the others.
        settings = '{IPAddresses = ("[127.0.0.1]");}'
        reason = "IP address is already assigned"
        self.assertEqual(self.admin.refused("UPDATEDOMAIN probe.test " + settings), reason)
        for command in COMMANDS:
            self.assertEqual(self.admin.refused(command + " taken.test " + settings), reason, command)
            self.assert_absent("taken.test")
        self.assertEqual(self.admin.value("GETDOMAIN owner.test")["IPAddresses"], ["[127.0.0.1]"])


if __name__ == "__main__":
    unittest.main()
