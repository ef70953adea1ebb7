"""Automatic replies with the server's clock stepped (libfaketime, the server process alone): a
sender answered once is not answered again when the clock goes back an hour or a day, by an
account's rule (replies kept in the account's info) nor by a server-wide rule (kept in memory)."""

import os
import re
import tempfile
import time
import unittest

import pelum_clock
from pelum_plist import plist_text
from pelum_server import MailServer, wait_until


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class RepliesAcrossClockSteps(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-clock-")
        self.clock = pelum_clock.SteppedClock(self.folder)
        self.server = MailServer(env=self.clock.env())
        self.domain = "steps.example"
        self.server.write_settings("Main", {"DomainName": self.domain})
        self.server.start()
        self.server.stop()
        # "Submitted" is looked at every second.
        self.server.write_settings("PIPE", {"PollInterval": "1"})
        self.server.write_settings("Rules", [["10", "server away", [["Subject", "is", "server*"]],
                                              [["Reply with", "The server says: ^S"]]]])
        for name in ("ann", "bob"):
            folder = self.server.path("Accounts", name + ".macnt")
            os.makedirs(folder, mode=0o700)
            settings = {"Password": "secret-" + name}
            if name == "ann":
                settings["Rules"] = [["20", "vacation", [["Subject", "is", "vacation*"]],
                                      [["Reply with", "I am away: ^S"]]]]
            with open(os.path.join(folder, "account.settings"), "w") as f:
                f.write(plist_text(settings) + "\n")
            open(os.path.join(folder, "INBOX.mbox"), "w").close()
        self.server.start()
        self.sent = 0

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def send(self, subject):
        self.sent += 1
        folder = self.server.path("Submitted")
        temporary = os.path.join(folder, "m%d.tmp" % self.sent)
        with open(temporary, "w") as f:
            f.write("From: bob@%s\nTo: ann@%s\nSubject: %s\n\nbody\n" % (self.domain, self.domain, subject))
        os.rename(temporary, os.path.join(folder, "m%d.sub" % self.sent))

    def inbox(self, account):
        with open(self.server.path("Accounts", account + ".macnt", "INBOX.mbox"), encoding="latin-1") as f:
            return [m for m in re.split(r"(?m)^From ", f.read()) if m.strip()]

    def replies(self, text):
        return [m for m in self.inbox("bob") if text in m]

    def test_a_step_back_answers_nobody_twice(self):
        for subject, text in (("vacation", "I am away: "), ("server", "The server says: ")):
            with self.subTest(subject):
                self.clock.step(0)
                self.send(subject + " first")
                self.assertTrue(wait_until(lambda: self.replies(text), timeout=60))
                for n, step in enumerate((-3600, -86400)):
                    self.clock.step(step)
                    # The cached clock follows within a quarter of a second.
                    time.sleep(1)
                    mark = self.server.log_mark()
                    self.send("%s after step %d" % (subject, n))
                    self.assertTrue(self.server.wait_for_log(r"Reply already sent to", timeout=60, since=mark))
                time.sleep(1)
                self.assertEqual(len(self.replies(text)), 1)


if __name__ == "__main__":
    unittest.main()
