"""Recovery of the cluster after kill -9 of its controller (tests/net/clusterrig.py: a
controller, two backends and a frontend, each in its own namespace): every member stops "after
an error" with a log line naming the controller, and every message a member or the holder
acknowledged with 250 before its stop is in the account's INBOX once after every server is
started again, read with imaplib on the holder and with Python's mailbox on the mbox file."""

import collections
import mailbox
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
# The members' read time-out: keep-alive 2 s, poll 4 s, a backend's delivery retry 8 s.
TIMEOUT, KEEPALIVE = 16, 2
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": str(TIMEOUT)}
DOMAIN = "shared.test"
ANN = "ann@" + DOMAIN


def mbox_subjects(rig, account):
    """The subjects of the account's INBOX file in the shared folder, read with mailbox."""
    path = os.path.join(rig.shared, DOMAIN, account + ".macnt", "INBOX.mbox")
    if not os.path.exists(path):
        return []
    box = mailbox.mbox(path, create=False)
    try:
        return sorted(str(message["Subject"]) for message in box)
    finally:
        box.close()


def difference(expected, found, unanswered=()):
    """What is missing from found, and what it holds more than once or unexpectedly; a message
    whose sender saw no answer may be there once (the server may have taken it just before
    the connection broke)."""
    want, have = collections.Counter(expected), collections.Counter(found)
    extra = have - want
    for subject in unanswered:
        if extra[subject] == 1:
            del extra[subject]
    return {"missing": sorted((want - have).elements()), "extra": sorted(extra.elements())}


def accounted(expected, found, unanswered=()):
    return difference(expected, found, unanswered) == {"missing": [], "extra": []}


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterRecovery(unittest.TestCase):
    def report(self, rig, expected, unanswered, holder):
        """Everything a failed delivery check needs: the differences, each queue, and the
        delivery lines of every log."""
        lines = ["expected %s, unanswered %s" % (sorted(expected), unanswered)]
        found = rig.subjects(holder, ANN)
        lines.append("imap on %s %s %s (%s)" % (holder, found, difference(expected, found, unanswered), rig.imap_error))
        found = mbox_subjects(rig, "ann")
        lines.append("mbox %s %s" % (found, difference(expected, found, unanswered)))
        delivery = re.compile(r" (LOCAL|DEQUEUER|ENQUEUER|ROUTER|SMTPI|CONTROLLER|SLAVE)\S* .*"
                              r"(stored|delivered|failed|rejected|report|problem|cannot|enqueueing|ended|died)")
        for host in rig.servers:
            lines.append("queue of %s: %s" % (host, [os.path.basename(p) for p in rig.queued(host)]))
            lines += ["  %s: %s" % (host, line) for line in rig.servers[host].log_text().splitlines()
                      if delivery.search(line)][-80:]
        return "\n".join(lines)

    def test_acknowledged_mail_survives_kill_9_of_the_controller(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            holder = rig.host_of(rig.holder("ann", DOMAIN))
            self.assertIn(holder, rig.backends)
            other = [b for b in rig.backends if b != holder][0]
            senders = ("frontend1", other, holder)
            expected, unanswered = [], []
            for number, host in enumerate(senders, 1):
                subject = "before the kill %d" % number
                self.assertEqual(rig.send(host, ANN, subject), {})
                expected.append(subject)

            rig.kill("controller")
            self.assertEqual(rig.exited("controller", 10), -9)
            # Whatever a member still acknowledges before it stops must arrive as well.
            for number, host in enumerate(senders, 1):
                subject = "after the kill %d" % number
                try:
                    if rig.send(host, ANN, subject) == {}:
                        expected.append(subject)
                except clusterrig.smtplib.SMTPServerDisconnected:
                    unanswered.append(subject)
                except clusterrig.smtplib.SMTPException:
                    # Refused: it must not arrive.
                    pass
                except OSError:
                    unanswered.append(subject)

            # A closed connection is noticed at once; the read time-out and one keep-alive
            # period bound it in any case.
            for host in rig.members:
                self.assertIsNotNone(rig.exited(host, TIMEOUT + KEEPALIVE + 5), host)
                server = rig.servers[host]
                text = rig.log(host) + server.stdout_text() + server.stderr_text()
                self.assertIn("stopped after an error", text, host)
                self.assertRegex(text, r"SLAVE .*controller \[?%s\]?" % re.escape(rig.ips["controller"]), host)

            rig.start_server("controller")
            for host in rig.members:
                rig.start_server(host)
            self.assertTrue(rig.wait_registered(timeout=30))
            settled = lambda: (all(not rig.queued(h) for h in rig.servers)
                               and accounted(expected, rig.subjects(holder, ANN), unanswered))
            self.assertTrue(wait_until(settled, timeout=60, interval=0.5), self.report(rig, expected, unanswered, holder))
            self.assertTrue(accounted(expected, mbox_subjects(rig, "ann"), unanswered),
                            self.report(rig, expected, unanswered, holder))


if __name__ == "__main__":
    unittest.main()
