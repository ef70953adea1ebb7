"""A queue of a few hundred messages for unreachable hosts across restarts, in the network rig
(tests/net): hosts that refuse the connection and hosts whose greeting is a 421. After a kill -9
the same messages come back, none lost and none doubled; after a clean stop the hosts' retry
times come back with them, so the restarted server does not call the failed hosts again at
once."""

import glob
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))

from netrig import NearClient, NetRig, available, read_record  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402

WHY_NOT = available()
MESSAGES = 300
HOSTS = 6  # every other one answers 421, the rest refuse


@unittest.skipIf(WHY_NOT, WHY_NOT)
class QueueAcrossRestarts(unittest.TestCase):
    def setUp(self):
        self.rig = NetRig(far_addresses=HOSTS + 1)
        self.addCleanup(self.rig.close)
        self.rig.__enter__()
        self.hosts = self.rig.far_ips[1:]
        self.records = {}
        for n, address in enumerate(self.hosts):
            if n % 2 == 0:
                self.records[address] = self.rig.peer("far", address, 25, {"greeting": "421 not now"},
                                                      name="busy%d" % n)
        server = self.server = MailServer()
        self.addCleanup(server.cleanup)
        server.start()
        server.stop()
        self.admin = free_port()
        server.write_settings("Main", {"DomainName": "near.test"})
        server.write_settings("HTTP", {"AdminListener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(self.admin), "PortAddress": "127.0.0.1"}]}})
        server.write_settings("PIPE", {"PollInterval": "1"})
        self.web = NearClient(self.rig.ns("near"), self.admin, user="postmaster",
                              password=server.first_password())
        self.rig.mail_server("near", server)
        self.addCleanup(server.stop)
        # Submitted once the start is done: read during the start, their lines would fill the
        # log's ring while a loaded machine keeps its writer waiting, and the start's own line
        # would be dropped.
        folder = server.path("Submitted")
        os.makedirs(folder, exist_ok=True)
        for n in range(MESSAGES):
            path = os.path.join(folder, "m%03d.tmp" % n)
            with open(path, "w") as f:
                f.write("From: postmaster@near.test\nTo: r%d@[%s]\nSubject: n%d\n\nbody\n"
                        % (n, self.hosts[n % HOSTS], n))
            os.rename(path, path[:-4] + ".sub")

    def queue_page(self):
        page = self.web.get("/Monitors/Queue.html")
        self.assertEqual(page.status, 200)
        shown = re.search(r"Messages shown: (\d+) of (\d+)", page.text)
        return int(shown.group(2)), sorted(re.findall(r'<A HREF="Message/(\d+)\.html">', page.text))

    def queue_files(self):
        return sorted(os.path.basename(p)[:-4] for p in glob.glob(self.server.path("Queue", "*.msg")))

    def sessions(self, since=0.0):
        """The sessions each busy host took since the time (a peer records one when it ends),
        leaving out connections a stopped server left in the host's backlog."""
        return {address: len([s for s in read_record(path) if s["accepted"] >= since and not s["gone"]])
                for address, path in self.records.items()}

    def delayed_hosts(self):
        """The hosts the waiting-hosts page shows with a retry time of their own."""
        text = self.web.get("/Monitors/SMTPWait.html").text
        return {host for colour, host in re.findall(r'<TR BGCOLOR="(#EEEEEE)"><TD NOWRAP><A [^>]*>\[([\d.]+)\]', text)}

    def test_the_queue_and_its_retry_times_survive_restarts(self):
        self.assertTrue(wait_until(lambda: not os.listdir(self.server.path("Submitted"))
                                   and self.queue_page()[0] == MESSAGES, 120),
                        self.server.log_text()[-3000:])
        self.assertTrue(wait_until(lambda: self.delayed_hosts() == set(self.hosts), 60),
                        self.web.get("/Monitors/SMTPWait.html").text[-3000:])
        total, numbers = self.queue_page()
        self.assertEqual((total, self.queue_files()), (MESSAGES, numbers))

        self.server.kill()
        self.server.start()
        self.assertTrue(wait_until(lambda: self.queue_page()[0] == MESSAGES, 60))
        self.assertEqual((self.queue_page()[1], self.queue_files()), (numbers, numbers))

        # The retry times a clean stop leaves are kept after the start.
        self.assertTrue(wait_until(lambda: self.delayed_hosts() == set(self.hosts), 60))
        self.assertEqual(self.server.stop(), 0)
        # Sessions the last run ended may still be on their way into the peers' records: only
        # those taken after this start count, and of those only the ones still open when taken
        # (a connection the last run made just before it stopped may be taken after this start).
        restarted = time.time()
        self.server.start()
        self.assertTrue(wait_until(lambda: self.queue_page()[0] == MESSAGES, 60))
        time.sleep(3)
        self.assertEqual(self.delayed_hosts(), set(self.hosts))
        self.assertEqual(self.sessions(restarted), dict.fromkeys(self.records, 0))
        self.assertEqual((self.queue_page()[1], self.queue_files()), (numbers, numbers))


if __name__ == "__main__":
    unittest.main()
