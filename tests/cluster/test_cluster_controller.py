"""The real server started as the cluster controller on a temporary shared folder: a shared
domain made from a Python client on the PWD port, accounts made, used over POP and renamed in
it, their files in the shared folder and not among the local domains, and a restart that loads
the shared domains from the folder (a folder name with upper-case letters is skipped)."""

import os
import poplib
import re
import unittest

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def listener(port):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


class ClusterController(unittest.TestCase):
    def setUp(self):
        self.pwd_port, self.pop_port = free_port(), free_port()
        self.server = MailServer()
        self.shared = os.path.join(self.server.workdir, "shared")
        os.makedirs(os.path.join(self.shared, "Upper.test"))
        self.server.args += ["--ClusterController", "--SharedBase", self.shared]
        self.server.start()
        self.server.stop()
        self.password = PASSWORD_LINE.findall(self.server.stdout_text())[0]
        self.server.write_settings("PWD", listener(self.pwd_port))
        self.server.write_settings("POP", listener(self.pop_port))
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
            self.assertNotIn("pw-4711", self.server.log_text())
        finally:
            self.server.cleanup()

    def admin(self):
        session = PWDAdmin(self.pwd_port, "postmaster", self.password)
        self.assertEqual(session.login, "200 login OK, proceed")
        return session

    def pop_login(self, name, password):
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
        pop.user(name)
        pop.pass_(password)
        count = pop.stat()[0]
        pop.quit()
        return count

    def test_shared_domain_accounts_and_restart(self):
        log = self.server.log_text()
        self.assertIn("CLUSTER CONTROLLER initiated", log)
        self.assertIn("domain name 'Upper.test' has upper-case letters", log)

        admin = self.admin()
        admin.ok("CREATESHAREDDOMAIN Shared.Test {AccountsLimit = 10;}")
        self.assertEqual(admin.refused("CREATESHAREDDOMAIN shared.test"),
                         "domain with this name already exists")
        self.assertEqual(admin.refused("CREATESHAREDDOMAIN \"a/b\""), "illegal name for a domain")
        folder = os.path.join(self.shared, "shared.test")
        self.assertTrue(os.path.isdir(os.path.join(folder, "Settings")))
        self.assertFalse(os.path.exists(self.server.path("Domains", "shared.test")))
        self.assertIn("shared.test", admin.value("LISTDOMAINS"))
        self.assertEqual(admin.value("GETDOMAIN shared.test"), {"AccountsLimit": "10"})

        admin.ok("CREATEACCOUNT ann@shared.test {Password=pw-4711;}")
        self.assertTrue(os.path.isdir(os.path.join(folder, "ann.macnt")))
        # Opened and closed by the controller's own POP session, under its own lock.
        self.assertEqual(self.pop_login("ann@shared.test", "pw-4711"), 0)
        self.assertEqual(self.pop_login("ann@shared.test", "pw-4711"), 0)
        # The POP session lets the account go just after its QUIT reply.
        self.assertTrue(wait_until(lambda: admin.ask("RENAMEACCOUNT ann@shared.test INTO bob@shared.test")
                                   == "200 OK"))
        self.assertTrue(os.path.isdir(os.path.join(folder, "bob.macnt")))
        self.assertFalse(os.path.exists(os.path.join(folder, "ann.macnt")))
        self.assertEqual(admin.value("LISTACCOUNTS shared.test"), {"bob": "macnt"})
        self.assertEqual(self.pop_login("bob@shared.test", "pw-4711"), 0)
        admin.ok("SETDOMAIN shared.test {AccountsLimit = 20;}")
        admin.close()

        self.assertEqual(self.server.stop(), 0)
        self.assertIn("CLUSTER CONTROLLER closed", self.server.log_text())
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))
        admin = self.admin()
        self.assertIn("shared.test", admin.value("LISTDOMAINS"))
        self.assertNotIn("upper.test", admin.value("LISTDOMAINS"))
        self.assertEqual(admin.value("GETDOMAIN shared.test"), {"AccountsLimit": "20"})
        self.assertEqual(admin.value("LISTACCOUNTS shared.test"), {"bob": "macnt"})
        admin.close()
        self.assertEqual(self.pop_login("bob@shared.test", "pw-4711"), 0)


if __name__ == "__main__":
    unittest.main()
