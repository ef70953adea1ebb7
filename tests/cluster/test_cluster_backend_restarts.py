"""A frontend under SMTP load for an account of a backend that is stopped (SIGTERM, then SIGINT)
and started again, on the cluster rig (tests/net/clusterrig.py): mail the frontend took while
the backend was down waits in its queue and goes on once the backend is back; every message the
frontend answered 250 is in the holder's INBOX once, and neither server writes anything odd to
the console."""

import os
import signal
import smtplib
import sys
import time
import unittest
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_load import Workers  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"
BACKLOG = 300  # queued on the frontend at most, so that the queue drains in seconds


class Senders(Workers):
    join_timeout = 60

    def __init__(self, rig, count=3):
        self.rig = rig
        self.taken, self.unsure = set(), set()
        Workers.__init__(self, *[self.run] * count)

    def run(self):
        while not self.stopping.is_set():
            if len(self.rig.queued("frontend1")) > BACKLOG:
                time.sleep(0.1)
                continue
            try:
                with self.rig.inside("probe"):
                    client = smtplib.SMTP(self.rig.ips["frontend1"], self.rig.PORTS["SMTP"], timeout=30)
                with client:
                    for _ in range(10):
                        self.one(client)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.1)

    def one(self, client):
        name = "c%d" % self.number()
        client.mail("sender@outside.test")
        code, _ = client.rcpt("ann@" + DOMAIN)
        if code != 250:
            raise smtplib.SMTPException("RCPT %d" % code)
        try:
            code, _ = client.data("From: sender@outside.test\r\nSubject: %s\r\n\r\nbody\r\n" % name)
        except smtplib.SMTPResponseException:
            raise  # a reply: refused, not taken
        except (OSError, smtplib.SMTPException):
            self.unsure.add(name)
            raise
        if code == 250:
            with self.lock:
                self.taken.add(name)


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class BackendRestarts(unittest.TestCase):
    def test_mail_waits_for_the_backend_and_arrives_once(self):
        with clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=("probe",),
                                   accounts={DOMAIN: ["ann"]},
                                   member_env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"}) as rig:
            self.assertTrue(rig.wait_registered("backend1", "frontend1"))
            holder = rig.host_of(rig.holder("ann", DOMAIN))
            self.assertEqual(holder, "backend1")
            senders = Senders(rig)
            try:
                for sig in (signal.SIGTERM, signal.SIGINT):
                    mark = len(senders.taken)
                    wait_until(lambda: len(senders.taken) > mark + 50, timeout=60)
                    self.assertEqual(rig.servers[holder].stop(sig, timeout=60), 0)
                    mark = len(senders.taken)
                    self.assertTrue(wait_until(lambda: len(senders.taken) > mark + 20, timeout=60),
                                    "the frontend took nothing while the backend was down")
                    self.assertTrue(rig.queued("frontend1"), "nothing waits on the frontend")
                    rig.restart(holder)
                    self.assertTrue(rig.wait_registered(holder, timeout=30))
            finally:
                senders.stop()
            drained = wait_until(lambda: not rig.queued("frontend1") and not rig.queued(holder),
                                 timeout=180, interval=0.5)
            self.assertTrue(drained, "the queues did not drain")
            found = Counter(rig.subjects(holder, "ann@" + DOMAIN))
            self.assertIsNone(rig.imap_error)
            self.assertEqual(sorted(senders.taken - set(found)), [], "taken but not delivered")
            self.assertEqual({n: c for n, c in found.items() if c > 1 and n not in senders.unsure}, {})
            self.assertEqual(sorted(set(found) - senders.taken - senders.unsure), [])
            for host in ("frontend1", holder):
                odd = rig.servers[host].odd_console_lines()
                self.assertEqual(odd, [], host)


if __name__ == "__main__":
    unittest.main()
