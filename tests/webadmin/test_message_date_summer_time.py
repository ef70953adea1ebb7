"""The message monitor shows a queued message's time on the local clock of that time: a message
taken in Berlin fifteen seconds before the change to summer time and looked at after it is shown
at 01:59:45 +0100, never at 02:59:45 +0200, an hour the clock skipped that night. The server's
clock is set by libfaketime; the recipient is an address literal of a documentation network, so
the message waits in the queue without a name lookup."""

import email.utils
import re
import shutil
import smtplib
import tempfile
import time
import unittest

import pelum_clock
from pelum_mail import MailPath
from pelum_server import MailServer, free_port, wait_until
from pelum_web import WebClient

# Sun, 28 Mar 2027 00:59:45 GMT.
BEFORE_CHANGE = 1806195585


def listen(port):
    return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class MessageDateAcrossSummerTime(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-summer-")
        self.clock = pelum_clock.SteppedClock(self.folder)
        self.server = MailServer(env=dict(self.clock.env(), TZ="Europe/Berlin"))
        self.server.start()
        self.server.stop()
        self.password = self.server.first_password()
        self.smtp, self.admin = free_port(), free_port()
        self.server.write_settings("SMTP", {"Listener": listen(self.smtp), "VerifyReturnPath": "nobody",
                                            "DelayFailedTime": "600"})
        self.server.write_settings("HTTP", {"AdminListener": listen(self.admin),
                                            "UserListener": {"MaxInputChannels": "0", "Ports": []}})
        self.server.start()

    def tearDown(self):
        try:
            self.server.stop()
        finally:
            self.server.cleanup()
            shutil.rmtree(self.folder, ignore_errors=True)

    def test_the_queued_time_keeps_the_offset_it_was_taken_in(self):
        self.assertTrue(wait_until(lambda: MailPath.greets(self.smtp), 30))
        self.clock.step(BEFORE_CHANGE - time.time())
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=30) as client:
            client.sendmail("postmaster@vm", ["far@[192.0.2.1]"], "Subject: summer\r\n\r\nbody\r\n")
        web = WebClient(self.admin, user="postmaster", password=self.password)
        numbers = wait_until(lambda: re.findall(r"Message/(\d+)\.html", web.get("/Monitors/Queue.html").text), 30)
        self.assertTrue(numbers)
        path = "/Monitors/Message/%s.html" % numbers[0]

        # The page as shown once the server's clock (its HTTP Date) is past the change.
        def after_change():
            response = web.get(path)
            served = email.utils.parsedate_to_datetime(response.header("Date")).timestamp()
            return response.text if served >= BEFORE_CHANGE + 20 else None
        page = wait_until(after_change, 40, interval=1)
        self.assertIsNotNone(page)
        dates = re.findall(r"\w{3}, \d\d \w{3} \d{4} [\d:]{8} [+-]\d{4}", page)
        self.assertEqual(len(dates), 1, page)
        self.assertRegex(dates[0], r"^Sun, 28 Mar 2027 01:59:[45]\d \+0100$")
