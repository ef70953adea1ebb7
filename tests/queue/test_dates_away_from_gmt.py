"""Dates of a server in a zone of 45 minutes past the hour, across its change back from summer
time: on Chatham Island (+1345, then +1245 from 4 Apr 2027 03:45) the Received and Date lines
of a message taken before the change and of one taken after it each carry the offset of their
own local time, INTERNALDATE gives the same instants, and the log's hourly files and line
stamps follow the local clock. The server's clock is set by libfaketime."""

import datetime
import email.utils
import imaplib
import os
import re
import shutil
import smtplib
import tempfile
import time
import unittest
import zoneinfo

import pelum_clock
from pelum_mail import MailPath
from pelum_server import wait_until

ZONE = "Pacific/Chatham"
# 3 Apr 2027 14:00:00 GMT: 03:45 +1345 becomes 02:45 +1245.
CHANGE = 1806760800
LEAD = 30


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class DatesAcrossTheChangeInChatham(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-chatham-")
        self.clock = pelum_clock.SteppedClock(self.folder)
        self.mail = MailPath(settings={"Log": {"SwapInterval": "3600"}})
        self.mail.server.env.update(self.clock.env(), TZ=ZONE)
        self.mail.__enter__()

    def tearDown(self):
        try:
            self.mail.__exit__(None, None, None)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def send(self, subject):
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=30) as client:
            client.sendmail("far@example.org", ["postmaster"], "Subject: %s\r\n\r\nbody\r\n" % subject)

    def test_each_date_keeps_the_offset_of_its_local_time(self):
        self.mail.stop()
        offset = CHANGE - LEAD - time.time()
        self.clock.step(offset)
        self.mail.start()
        self.send("before")
        self.assertTrue(wait_until(lambda: time.time() + offset >= CHANGE + 2, LEAD + 30, interval=0.2))
        self.send("after")
        self.assertTrue(self.mail.wait_messages(2))
        zone = zoneinfo.ZoneInfo(ZONE)
        taken = []
        for raw in self.mail.pop_raw():
            text = raw.decode("latin-1")
            unfolded = re.sub(r"\r\n[ \t]+", " ", text)
            received = re.search(r"^Received:.*; (.+)$", unfolded, re.M).group(1)
            date = re.search(r"^Date: (.+)$", unfolded, re.M).group(1)
            for written in (received, date):
                stamp = email.utils.parsedate_to_datetime(written.strip())
                local = datetime.datetime.fromtimestamp(stamp.timestamp(), zone)
                # RFC 5322 3.3: the zone is the offset of the local time written.
                self.assertEqual(stamp.utcoffset(), local.utcoffset(), written)
                self.assertEqual(stamp.replace(tzinfo=None), local.replace(tzinfo=None), written)
            taken.append(email.utils.parsedate_to_datetime(received.strip()))
        self.assertEqual([t.utcoffset().total_seconds() for t in taken], [13.75 * 3600, 12.75 * 3600])
        self.assertLess(taken[0].timestamp(), CHANGE)
        self.assertGreaterEqual(taken[1].timestamp(), CHANGE)

        box = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        box.login("postmaster", self.mail.password)
        box.select("INBOX", readonly=True)
        fetched = box.fetch("1:2", "(INTERNALDATE)")[1]
        box.logout()
        for item, stamp in zip(fetched, taken):
            internal = imaplib.Internaldate2tuple(item)
            self.assertLessEqual(abs(time.mktime(internal) - stamp.timestamp()), 5, item)

        # The after-change line is in the local hour's file, stamped with the local time.
        after = datetime.datetime.fromtimestamp(taken[1].timestamp(), zone)
        name = after.strftime("%Y-%m-%d_%H-00.log")
        path = self.mail.server.path("SystemLogs", name)
        self.assertIn(name, os.listdir(self.mail.server.path("SystemLogs")))
        with open(path, encoding="latin-1") as f:
            self.assertRegex(f.read(), r"(?m)^%s:\d\d\.\d\d \d SMTP" % after.strftime("%H:%M"))


if __name__ == "__main__":
    unittest.main()
