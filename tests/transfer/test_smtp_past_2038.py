"""A server whose clock crosses 19 Jan 2038 03:14:08 GMT, the last second of a signed 32-bit
time, while it runs (libfaketime, the server process alone): a recipient refused for the
moment before the edge is offered again after its retry delay, past the edge, and relayed; a
message taken after the edge is stamped and filed with its own time, and IMAP finds it by that
day."""

import imaplib
import re
import smtplib
import time
import unittest

import pelum_clock
from pelum_mail import MailPath
from pelum_server import wait_until
from smtp_sink import Sink

EDGE = 2 ** 31
LEAD = 6


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class ClockAcrossTheSigned32BitEdge(unittest.TestCase):
    def setUp(self):
        self.clock = pelum_clock.SteppedClock()
        self.addCleanup(self.clock.remove)
        self.sink = Sink(ports=1)
        self.addCleanup(self.sink.close)
        self.mail = MailPath(smtp={"DelayFailedTime": "600"})
        self.mail.server.env.update(self.clock.env(), PELUM_TEST_SMTP_RETRY_SECONDS="10")
        self.mail.__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)

    def server_now(self):
        return time.time() + self.offset

    def send(self, recipient, subject):
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=30) as client:
            client.sendmail("postmaster@" + self.mail.domain, [recipient], "Subject: %s\r\n\r\nbody\r\n" % subject)

    def test_retry_stamps_and_dates_past_the_edge(self):
        self.mail.stop()
        self.offset = EDGE - LEAD - time.time()
        self.clock.step(self.offset)
        self.mail.start()
        self.send("busy%%edge.test@127.0.0.1.%d.smtp" % self.sink.ports[0], "retried")
        self.assertTrue(wait_until(lambda: self.sink.offered.get("<busy@edge.test>"), 30, 0.2))
        self.assertTrue(self.sink.wait_for(lambda got: got, timeout=60), self.sink.lines)
        self.assertGreaterEqual(self.server_now(), EDGE)
        relayed = self.sink.received()[0].data.decode("latin-1")
        self.assertIn("Tue, 19 Jan 2038 03:1", re.search(r"Received:.*?;([^\r\n]+)", relayed, re.S).group(1))

        self.assertTrue(wait_until(lambda: self.server_now() >= EDGE + 1, 30, 0.2))
        self.send("postmaster", "past the edge")
        self.assertTrue(self.mail.wait_messages(1))
        box = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        self.addCleanup(lambda: box.logout() if box.state != "LOGOUT" else None)
        box.login("postmaster", self.mail.password)
        box.select("INBOX")
        fetched = box.fetch("1", "(INTERNALDATE)")[1][0].decode()
        taken = time.mktime(imaplib.Internaldate2tuple(fetched.encode()))
        self.assertGreaterEqual(taken, EDGE, fetched)
        self.assertLess(taken, EDGE + 120, fetched)
        self.assertEqual(box.search(None, "SINCE 19-Jan-2038")[1], [b"1"])
        self.assertEqual(box.search(None, "BEFORE 19-Jan-2038")[1], [b""])


if __name__ == "__main__":
    unittest.main()
