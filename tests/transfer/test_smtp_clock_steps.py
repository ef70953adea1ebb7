"""Outgoing SMTP with the server's wall clock stepped back two hours (libfaketime, the server
alone; its monotonic clock runs on): a recipient refused for the moment is offered again after
its retry delay, and the first wake-up of the backup server comes one WakeupInterval after the
start, where both waited for the length of the step besides."""

import os
import smtplib
import tempfile
import unittest

import pelum_clock
from pelum_server import MailServer, free_port, wait_until
from smtp_sink import Sink


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class DeliveryAcrossAStepBack(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-clock-")
        self.clock = pelum_clock.SteppedClock(self.folder)
        self.sink = Sink(ports=2)
        self.server = MailServer(env=dict(self.clock.env(), PELUM_TEST_SMTP_RETRY_SECONDS="10"))
        self.server.start()
        self.server.stop()
        self.port = free_port()
        self.server.write_settings("SMTP", {
            "VerifyReturnPath": "nobody", "DelayFailedTime": "10s", "LogLevel": "5",
            "SendWakeups": "YES", "BackupServer": "127.0.0.1:%d" % self.sink.ports[1],
            "WakeupInterval": "60",
            "Listener": {"MaxInputChannels": "10",
                         "Ports": [{"PortNumber": str(self.port), "PortAddress": "127.0.0.1"}]}})
        self.server.start()
        self.server.wait_for_log(r"accepting connections on port %d" % self.port)

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()
        self.sink.close()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def send(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            client.sendmail(sender, ["busy%%steps.test@127.0.0.1.%d.smtp" % self.sink.ports[0]],
                            "From: %s\r\nSubject: across the step\r\n\r\ntext\r\n" % sender)

    def test_retries_and_wakeups_keep_their_intervals(self):
        self.send()
        # The 451 came: the recipient waits its 10 s.
        self.assertTrue(wait_until(lambda: self.sink.offered.get("<busy@steps.test>"), 60, 0.2))
        self.clock.step(-7200)
        self.assertTrue(self.sink.wait_for(lambda got: got, timeout=90), self.sink.lines)
        self.assertEqual(self.sink.received()[0].recipients, ["<busy@steps.test>"])
        self.assertTrue(wait_until(lambda: any(line.upper().startswith("ETRN") for line in self.sink.lines),
                                   150, 0.5), self.sink.lines)

    def test_a_step_during_the_session_leaves_the_retry_its_interval(self):
        # The step lands before the 451 leaves the sink: the session began by the old clock.
        self.sink.on_rcpt = lambda address: self.clock.step(-7200)
        self.send()
        self.assertTrue(self.sink.wait_for(lambda got: got, timeout=90), self.sink.lines)
        self.assertEqual(self.sink.received()[0].recipients, ["<busy@steps.test>"])


if __name__ == "__main__":
    unittest.main()
