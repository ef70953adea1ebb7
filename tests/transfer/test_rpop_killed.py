"""A server killed -9 while it records that a message fetched from a throw-away Dovecot was
queued (strace sends the kill as the record's file opens, before or after the queue file takes
its final name) has every message once after the restart, and the host keeps none."""

import os
import re
import signal
import unittest

from pelum_inject import inject
from pelum_server import wait_until
from rpop_support import (QUICK_ENV, Dovecot, RPOPServer, after_received, dovecot_available, message,
                          record, records, settle)


@unittest.skipUnless(dovecot_available(), "needs root, dovecot-pop3d and the mail benches")
class KilledWhileRecording(unittest.TestCase):
    def test_every_message_once_after_the_kill(self):
        # The first and the second opening of the identifiers file by the job.
        for when in (1, 2):
            with self.subTest(when=when):
                self.killed_at(when)

    def killed_at(self, when):
        fetched = [message(i, 400) for i in range(3)]
        dovecot = Dovecot().start()
        try:
            dovecot.seed("alice", "alicepw", fetched)
            host = "127.0.0.1:%d" % dovecot.pop_port
            with RPOPServer(env=QUICK_ENV) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = annpw;}")
                # As the server, in its base, names it.
                journal = os.path.join("Accounts", "Settings", "RPOP.uids")
                detach = inject(self, ours.server, "openat", "signal=SIGKILL:when=%d" % when, [journal])
                admin.ok("SETACCOUNTRPOP ann " + records(record(host, "alice", "alicepw")))
                admin.close()
                self.assertEqual(ours.server.wait(timeout=60), -signal.SIGKILL)
                detach()
                mark = ours.server.log_mark()
                ours.start()
                got = ours.wait_inbox("ann", "annpw", len(fetched))
                self.assertTrue(wait_until(lambda: dovecot.count("alice", "alicepw") == 0, timeout=60))
                # A copy fetched again would come with the next poll or its delivery.
                self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account alice for ann@", mark))
                self.assertTrue(ours.wait_queue_empty())
                settle(2)
                got = ours.inbox("ann", "annpw")
                self.assertEqual(sorted(after_received(m) for m in got), sorted(fetched),
                                 [re.findall(rb"Subject: [^\r]*", m) for m in got])
        finally:
            dovecot.cleanup()


if __name__ == "__main__":
    unittest.main()
