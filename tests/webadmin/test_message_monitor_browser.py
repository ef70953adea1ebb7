"""The message monitor in headless Chromium shows a queued message's Subject as its sender
wrote it: RFC 2047 words decoded (letters the page's ISO-8859-1 lacks included), markup in a
decoded word as text, a word in a charset the server has no table for as it came."""

import json
import os
import re
import time
import unittest

from pelum_browser import SHOTS, start_browser_and_sites
from pelum_web import WebClient

# (Subject as written, as the page shows it)
SUBJECTS = [
    ("=?utf-8?q?Gr=C3=BC=C3=9Fe_=E2=98=83?=", "Gr\u00fc\u00dfe \u2603"),
    ("=?ISO-8859-1?B?S/ZsbiBpbSBN5HJ6?= und =?utf-8?b?0JzQvtGB0LrQstCw?=",
     "K\u00f6ln im M\u00e4rz und \u041c\u043e\u0441\u043a\u0432\u0430"),
    ("=?utf-8?q?=3Cimg_src=3Dx_onerror=3Dalert(1)=3E?=", "<img src=x onerror=alert(1)>"),
    ("=?x-no-such?q?abc?= plain", "=?x-no-such?q?abc?= plain"),
]


class MessageMonitorInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No delivery channels: the messages wait in the SMTP queue.
        start_browser_and_sites(cls, modules={"SMTP": {"MaxOutputChannels": "0"}})

    def queue(self):
        """{recipient number: queue number} of one message per subject, each to someoneN@far.test,
        dropped into the submission folder together."""
        web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        folder = self.sites.server.path("Submitted")
        os.makedirs(folder, exist_ok=True)
        for n, (written, _) in enumerate(SUBJECTS):
            temporary = os.path.join(folder, "m%d.tmp" % n)
            with open(temporary, "wb") as f:
                f.write(("From: postmaster\r\nTo: someone%d@far.test\r\nSubject: %s\r\n\r\nbody\r\n"
                         % (n, written)).encode("ascii"))
            os.rename(temporary, temporary[:-4] + ".sub")
        deadline = time.time() + 60
        while time.time() < deadline:
            numbers = re.findall(r"Message/(\d+)\.html", web.get("/Monitors/Queue.html").text)
            if len(set(numbers)) == len(SUBJECTS):
                break
            time.sleep(0.3)
        found = {}
        for number in set(numbers):
            recipient = re.search(r"someone(\d+)@", web.get("/Monitors/Message/%s.html" % number).text)
            found[int(recipient.group(1))] = number
        self.assertEqual(sorted(found), list(range(len(SUBJECTS))))
        return found

    def test_the_subject_shows_decoded(self):
        numbers = self.queue()
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        for n, (written, shown) in enumerate(SUBJECTS):
            with self.subTest(subject=written):
                url = "http://127.0.0.1:%d/Monitors/Message/%s.html" % (self.sites.admin, numbers[n])
                self.assertEqual(tab.open(url), 200)
                cell = tab.evaluate("JSON.stringify([[...document.querySelectorAll('td')].find("
                                    "t => t.textContent == 'Subject').nextElementSibling.textContent,"
                                    " document.querySelectorAll('img[src=x]').length])")
                self.assertEqual(json.loads(cell), [shown, 0])
                tab.screenshot(os.path.join(SHOTS, "message-subject-%d.png" % n))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
