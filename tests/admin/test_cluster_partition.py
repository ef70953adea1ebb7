"""A partition made with nftables inside a backend's namespace (tests/net/clusterrig.py: drop
both ways to the controller's address): the backend stops "after an error" within its
receiver's read time-out plus one keep-alive period, while the other backend goes on. The
members' time-outs are shortened through their one test seam (16 s, keep-alive 2 s)."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402

UNAVAILABLE = clusterrig.available()
TIMEOUT, KEEPALIVE = 16, 2


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class Partition(unittest.TestCase):
    def test_a_partitioned_backend_stops_within_its_read_time_out(self):
        with clusterrig.ClusterRig(backends=2, frontends=0, accounts={"shared.test": ["ann"]},
                                   member_env={"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": str(TIMEOUT)}) as rig:
            self.assertTrue(rig.wait_log("backend1", r"CLUSTER \(SLAVE, controller=.*\) installed"))
            controller = rig.ips["controller"]
            rig.partition("backend1", "controller")
            started = time.monotonic()
            # The stop begins within the bound, and the server ends.
            self.assertTrue(rig.wait_log("backend1", r"SYSTEM Abnormal termination initiated", TIMEOUT + KEEPALIVE + 4))
            self.assertLess(time.monotonic() - started, TIMEOUT + KEEPALIVE + 4)
            self.assertIsNotNone(rig.exited("backend1", 40))
            member = rig.servers["backend1"]
            log = rig.log("backend1") + member.stdout_text() + member.stderr_text()
            self.assertIn("stopped after an error", log)
            # The locker's read time-out, or the poll's own, whichever came first.
            self.assertRegex(log, r"SLAVE (locker connection to controller \[%s\] ended|controller connection failed)"
                             % re.escape(controller))
            self.assertIsNone(rig.exited("backend2"))


if __name__ == "__main__":
    unittest.main()
