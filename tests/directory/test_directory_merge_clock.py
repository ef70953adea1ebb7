"""The file directory's merges with the server's wall clock stepped back two hours after the
start (libfaketime, the server alone; its monotonic clock runs on): a journal past the merge
threshold is still merged within the check interval, where the checks waited for the length of
the step."""

import os
import unittest

import pelum_clock
from pelum_server import MailServer, wait_until


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class MergesAcrossClockSteps(unittest.TestCase):
    def setUp(self):
        self.clock = pelum_clock.SteppedClock()
        self.addCleanup(self.clock.remove)

    def test_a_long_journal_is_merged_after_a_step_back(self):
        server = MailServer(env=self.clock.env())
        try:
            server.start()
            self.assertEqual(server.stop(), 0)
            # More journal lines than the merge threshold: the next check merges them.
            with open(server.path("Directory", "Main.updates"), "w") as f:
                for slot in range(120):
                    f.write('A%09d:%d:0:0:3="r%d"\n' % (slot, slot + 1, slot))
            mark = server.log_mark()
            server.start()
            self.clock.step(-7200)
            self.assertTrue(wait_until(lambda: "merging complete" in server.log_text_since(mark),
                                       timeout=180, interval=1), server.log_text_since(mark)[-2000:])
            self.assertEqual(os.path.getsize(server.path("Directory", "Main.updates")), 0)
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
