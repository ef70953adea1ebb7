"""A holder that goes quiet under STOREs (tests/net/clusterrig.py; SIGSTOP for longer than the
member waits for a STORE's reply, shorter than anything that would stop the holder): the
member gives the unanswered messages up and sends them again later, and the holder, answering
when it goes on, must not keep what it can no longer tell the member about. Twenty messages
held in the frontend's queue and then released go out on several connections at once; every
one is in the INBOX exactly once afterwards (imaplib), and every queue drains."""

import collections
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
# Read time-out 16 s: a STORE's reply is awaited 8 s, a backend problem retried after 8 s.
TIMEOUT, STORE_REPLY = 16, 8
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": str(TIMEOUT)}
DOMAIN = "shared.test"
ANN = "ann@" + DOMAIN


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class StoreReplyTimeout(unittest.TestCase):
    def test_quiet_holder_keeps_no_copy_of_given_up_stores(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            holder = rig.host_of(rig.holder("ann", DOMAIN))
            self.assertIn(holder, rig.backends)
            expected = ["first"]
            self.assertEqual(rig.send("frontend1", ANN, "first"), {})
            self.assertTrue(wait_until(lambda: rig.subjects(holder, ANN) == expected, timeout=30))
            admin = rig.admin("frontend1")
            try:
                admin.ok("UPDATEMODULE LOCAL {MaxChannels = 0;}")
                for number in range(20):
                    subject = "held %02d" % number
                    self.assertEqual(rig.send("frontend1", ANN, subject), {})
                    expected.append(subject)
                server = rig.servers[holder]
                mark = server.log_mark()
                admin.ok("UPDATEMODULE LOCAL {MaxChannels = 3;}")
            finally:
                admin.close()
            # Quiet from its first STORE on, past the member's wait for the reply.
            self.assertTrue(wait_until(lambda: "inp: STORE" in server.log_text_since(mark), timeout=20, interval=0.002))
            os.kill(server.process.pid, signal.SIGSTOP)
            try:
                time.sleep(STORE_REPLY + 4)
            finally:
                os.kill(server.process.pid, signal.SIGCONT)
            self.assertTrue(wait_until(lambda: not rig.queued("frontend1") and not rig.queued(holder), timeout=60),
                            (rig.queued("frontend1"), rig.queued(holder)))
            self.assertIsNone(rig.exited(holder))

            def counted():
                return collections.Counter(rig.subjects(holder, ANN))
            self.assertTrue(wait_until(lambda: sum(counted().values()) >= len(expected), timeout=30), counted())
            time.sleep(1)
            found = counted()
            self.assertEqual({s: n for s, n in found.items() if n != 1}, {})
            self.assertEqual(sorted(found), sorted(expected))


if __name__ == "__main__":
    unittest.main()
