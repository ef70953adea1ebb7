"""Remote POP polls with the server's wall clock stepped (libfaketime, the server alone; its
monotonic clock runs on): a record polled every few seconds goes on being polled at its period
after the clock goes back two hours, where the next poll waited for the length of the step, and
a message put on the host meanwhile arrives."""

import unittest

import pelum_clock
from pop3_script import Script, serving
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records, subjects


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class PollsAcrossClockSteps(unittest.TestCase):
    def setUp(self):
        self.clock = pelum_clock.SteppedClock()
        self.addCleanup(self.clock.remove)

    def test_polls_keep_their_period(self):
        script = Script([("u1", message(1))])
        with serving([script]) as servers, RPOPServer(env=dict(QUICK_ENV, **self.clock.env())) as ours:
            admin = ours.admin()
            admin.ok("CREATEACCOUNT steps {Password = pw;}")
            admin.ok("SETACCOUNTRPOP steps %s" % records(record(
                "127.0.0.1:%d" % servers[0].port, "steps", "pw", period=SHORT_PERIOD)))
            admin.close()
            self.assertTrue(wait_until(lambda: subjects(ours.inbox("steps", "pw")) == ["Subject: message 1"],
                                       timeout=60, interval=0.5), script.sessions)
            for step in (-7200, 0):
                with self.subTest(step=step):
                    polls = len(script.sessions)
                    self.clock.step(step)
                    self.assertTrue(wait_until(lambda: len(script.sessions) >= polls + 2, timeout=60),
                                    script.sessions)
            with script.lock:
                script.messages.append(("u2", message(2)))
            self.assertTrue(wait_until(lambda: len(ours.inbox("steps", "pw")) == 2, timeout=60, interval=0.5))


if __name__ == "__main__":
    unittest.main()
