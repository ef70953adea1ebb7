"""The real server, the cluster controller, killed (SIGKILL, injected by strace into its first
rmdir) while DELETEDOMAIN takes apart a shared domain's folder, moved aside: the next start
clears what was left aside in the shared folder, and the name can be made and removed again.
Skipped without strace or where it cannot attach."""

import os
import shutil
import tempfile
import unittest

from pelum_inject import KilledServerCase


class SharedDomainRemovalKilled(KilledServerCase):
    def server_args(self):
        self.shared = tempfile.mkdtemp(prefix="pelum-shared-")
        self.addCleanup(shutil.rmtree, self.shared, True)
        return ("--ClusterController", "--SharedBase", self.shared)

    def test_the_aside_folder_goes_at_the_next_start(self):
        self.admin.ok("CREATESHAREDDOMAIN gone.test")
        os.makedirs(os.path.join(self.shared, "gone.test", "WebUser", "deep"))
        self.killed_in("DELETEDOMAIN gone.test", "rmdir", "signal=SIGKILL:when=1")
        self.assertNotIn("gone.test", self.admin.value("LISTDOMAINS"))
        self.assertEqual(os.listdir(self.shared), [])
        self.admin.ok("CREATESHAREDDOMAIN gone.test")
        self.admin.ok("DELETEDOMAIN gone.test")
        self.assertEqual(os.listdir(self.shared), [])


if __name__ == "__main__":
    unittest.main()
