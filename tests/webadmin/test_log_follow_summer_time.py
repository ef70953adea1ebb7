"""The current log file is followed until its Till time on the log's own clock on the day Berlin
leaves summer time: at 09:30 +0100 on 31 Oct 2027, 10:30 hours after that day's midnight, a Till
of a few seconds ahead still follows the file and shows a line logged meanwhile. The server's
clock is set by libfaketime."""

import datetime
import http.client
import os
import shutil
import tempfile
import time
import unittest
import zoneinfo

import pelum_clock
from admin_pages import read_follow
from pelum_web import WebSites, basic

# 31 Oct 2027 08:30:00 GMT, 09:30 on the Berlin clock.
MORNING = 1824971400
ZONE = "Europe/Berlin"


@unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
class LogFollowedOnTheAutumnChangeDay(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-logday-")
        self.clock = pelum_clock.SteppedClock(self.folder)
        self.offset = MORNING - time.time()
        self.clock.step(self.offset)
        self.sites = WebSites()
        self.sites.server.env.update(self.clock.env(), TZ=ZONE)
        self.sites.start()

    def tearDown(self):
        try:
            self.sites.stop()
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

    def test_followed_until_till_on_the_local_clock(self):
        logs = self.sites.server.path("SystemLogs")
        current = sorted(n[:-4] for n in os.listdir(logs) if n.endswith(".log"))[-1]
        server_now = datetime.datetime.fromtimestamp(time.time() + self.offset, zoneinfo.ZoneInfo(ZONE))
        self.assertEqual(server_now.utcoffset(), datetime.timedelta(hours=1))
        till = (server_now + datetime.timedelta(seconds=12)).strftime("%H:%M:%S")
        marker = "followed-marker-%d" % os.getpid()
        connection = http.client.HTTPConnection("127.0.0.1", self.sites.admin, timeout=90)
        self.addCleanup(connection.close)
        connection.request("GET", "/Monitors/Log/%s.html?Filter=%s&Till=%s" % (current, marker, till),
                           headers={"Authorization": basic("postmaster", self.sites.password)})
        answer = connection.getresponse()
        self.assertEqual(answer.status, 200)
        body = b""
        while b"<PRE>" not in body:
            piece = answer.read1(65536)
            self.assertTrue(piece, body)
            body += piece

        body = read_follow(answer, body, self.sites.admin, marker)
        self.assertIn(marker.encode(), body.split(b"<PRE>", 1)[1])
        self.assertTrue(body.endswith(b"</PRE>\r\n</BODY>\r\n</HTML>\r\n"), body[-100:])


if __name__ == "__main__":
    unittest.main()
