"""A node made on the WebAdmin UUCP page logs in with Debian's uucico; once the node's page
changes its password, uucico with the old one is refused and with the new one gets in, and the
nodes file holds only digests."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

import test_uucp_pages as pages  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from uucp_support import Uucico, can_run_uucico  # noqa: E402

NODE, LOGIN = "pagenode", "upage"


@unittest.skipUnless(can_run_uucico(), "needs uucico (Debian's uucp package) and root")
class UucicoOnPageNodes(pages.UUCPSites, unittest.TestCase):
    channels = 4

    def call(self, password):
        """One uucico call as the node: its exit code and log. A call that finds the node still
        locked by the last session ("RLCK") is made again."""
        def attempt():
            client = Uucico(self.port, NODE, LOGIN, password)
            self.addCleanup(client.cleanup)
            code = client.call(timeout=30)
            return None if "RLCK" in client.debug() else (code, client.log())
        outcome = wait_until(attempt, timeout=15, interval=0.5)
        self.assertIsNotNone(outcome, "the node stayed locked")
        return outcome

    def digest(self, *clear):
        with open(self.sites.server.path("Settings", "UUCPHosts.data"), "rb") as f:
            raw = f.read()
        for password in clear:
            self.assertNotIn(password.encode(), raw)
        stored = self.nodes()[NODE]["IncomingPassword"]
        self.assertRegex(stored, pages.DIGEST)
        return stored

    def test_a_page_made_node_logs_in_and_a_changed_password_takes_effect(self):
        page = self.admin.form("/Settings/UUCP.html", {"NewName": NODE, "Create": "Create"})
        self.assertEqual(pages.result(page), "Created")
        path = "/Settings/UUCPHost/%s.html" % NODE
        page = self.admin.submit(path, {"IncomingLogin": LOGIN, "IncomingPassword": "first-pw"}, button="Update")
        self.assertEqual(pages.result(page), "Updated")
        first = self.digest("first-pw")

        code, log = self.call("first-pw")
        self.assertEqual(code, 0, log)
        self.assertIn("Login successful", log)
        self.assertIn("Call complete", log)

        page = self.admin.submit(path, {"IncomingPassword": "second-pw"}, button="Update")
        self.assertEqual(pages.result(page), "Updated")
        self.assertNotEqual(self.digest("first-pw", "second-pw"), first)

        # The old password's call runs beside the new one's.
        refused = Uucico(self.port, NODE, LOGIN, "first-pw")
        self.addCleanup(refused.cleanup)
        process = refused.start_call()
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.wait(10)))
        code, log = self.call("second-pw")
        self.assertEqual(code, 0, log)
        self.assertIn("Login successful", log)
        self.assertIn("Call complete", log)
        # The server's refusal is enough: uucico itself would only give up after its time-outs.
        self.assertTrue(wait_until(lambda: "uucp login password is incorrect" in refused.debug(), 30),
                        refused.debug()[-2000:])
        self.assertNotIn("Login successful", refused.log())


if __name__ == "__main__":
    unittest.main()
