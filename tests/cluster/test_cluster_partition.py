"""A partition made with nftables inside a backend's namespace (tests/net/clusterrig.py: drop
both ways to the controller's address) while that backend holds an account: the backend stops
"after an error" within its receiver's read time-out plus one keep-alive period, while the
other backend goes on; the controller directs the account to the lost backend (a login through
the frontend or the other backend is refused) until its session for it has ended and the grace
has passed, and then lets the other backend take it; mail sent on both sides before, during
and after the partition and after the heal is in the mailbox once (imaplib, and Python's
mailbox on the file). Every cluster time-out is shortened through the one test seam: member
read time-out 8 s, keep-alive 1 s, the controller's member session 20 s, grace 4 s."""

import imaplib
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from test_cluster_recovery import accounted, difference, mbox_subjects  # noqa: E402

UNAVAILABLE = clusterrig.available()
TIMEOUT, KEEPALIVE, SESSION, GRACE = 8, 1, 20, 4
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": str(TIMEOUT)}
DOMAIN = "shared.test"
ANN = "ann@" + DOMAIN


def log_time(rig, host, pattern):
    """Seconds of the day of the host's first log line that matches (a line may reach the
    file a little after what it reports)."""
    line = rig.wait_log(host, pattern, 10)
    if line is None:
        raise AssertionError("no %s log line matches %s" % (host, pattern))
    hours, minutes, seconds = line.split()[0].split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class Partition(unittest.TestCase):
    def imap(self, rig, host):
        """ann logged in on host from the probe, INBOX selected; None when refused."""
        try:
            with rig.inside("probe"):
                imap = imaplib.IMAP4(rig.ips[host], rig.PORTS["IMAP"], timeout=10)
        except OSError:
            return None
        try:
            imap.login(ANN, rig.account_password("ann"))
            if imap.select("INBOX")[0] == "OK":
                return imap
        except (imaplib.IMAP4.error, OSError):
            pass
        try:
            imap.shutdown()
        except OSError:
            pass
        return None

    def send_all(self, rig, tag, hosts, expected, may_fail=()):
        """One message through each host; those of may_fail count only when acknowledged (one
        whose connection broke before the answer goes to self.unanswered)."""
        for host in hosts:
            subject = "%s via %s" % (tag, host)
            try:
                refused = rig.send(host, ANN, subject)
            except (OSError, clusterrig.smtplib.SMTPException) as error:
                if host not in may_fail:
                    raise
                # A refusal must not arrive; a connection that broke may have been taken.
                smtp = clusterrig.smtplib
                if isinstance(error, smtp.SMTPServerDisconnected) or not isinstance(error, smtp.SMTPException):
                    self.unanswered.append(subject)
                continue
            if refused == {}:
                expected.append(subject)
            elif host not in may_fail:
                self.fail("%s refused: %s" % (subject, refused))

    def test_partitioned_backend_stops_before_its_account_moves(self):
        with clusterrig.ClusterRig(backends=2, frontends=1, extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            controller = rig.ips["controller"]
            b1 = re.escape(rig.ips["backend1"])
            expected = []
            self.unanswered = []
            # backend1 holds the account: a session stays open on it across the partition.
            held = self.imap(rig, "backend1")
            self.assertIsNotNone(held)
            self.assertEqual(rig.host_of(rig.holder("ann", DOMAIN)), "backend1")
            self.send_all(rig, "before", ("frontend1", "backend2", "backend1"), expected)
            self.assertTrue(wait_until(lambda: rig.subjects("backend1", ANN) == sorted(expected), 30),
                            rig.subjects("backend1", ANN))

            rig.partition("backend1", "controller")
            started = time.monotonic()
            # The other side takes mail and stores it on backend1, which still holds the account;
            # backend1 itself waits for its controller and may stop before it answers.
            self.send_all(rig, "during", ("frontend1", "backend2", "backend1"), expected, may_fail=("backend1",))

            # The stop begins within the bound, and the server ends.
            self.assertTrue(rig.wait_log("backend1", r"SYSTEM Abnormal termination initiated", TIMEOUT + KEEPALIVE + 4))
            self.assertLess(time.monotonic() - started, TIMEOUT + KEEPALIVE + 4)
            self.assertIsNotNone(rig.exited("backend1", 40))
            member = rig.servers["backend1"]
            log = rig.log("backend1") + member.stdout_text() + member.stderr_text()
            self.assertIn("stopped after an error", log)
            # The locker's read time-out, or the poll's own, whichever came first.
            self.assertRegex(log, r"SLAVE (locker connection to controller \[%s\] ended|controller connection failed)"
                             % re.escape(controller))
            self.assertIsNone(rig.exited("backend2"))
            try:
                held.shutdown()
            except OSError:
                pass

            # backend1 is gone, but the account stays with it until the controller's session
            # for it has ended and the grace has passed: logins elsewhere are refused until then.
            self.assertIsNone(self.imap(rig, "frontend1"))
            refused = 0
            taken = None
            while taken is None and time.monotonic() < started + SESSION + GRACE + 30:
                taken = self.imap(rig, "backend2")
                if taken is None:
                    refused += 1
                    time.sleep(0.2)
            self.assertIsNotNone(taken, "backend2 never got the account")
            self.assertGreater(refused, 0)
            # Told by the controller's log, whatever the test's own pace: backend1 stopped before
            # the session ended, and backend2 locked the account only a grace after that.
            b2 = re.escape(rig.ips["backend2"])
            stopped_at = log_time(rig, "backend1", r"SYSTEM Abnormal termination initiated")
            died_at = log_time(rig, "controller", r"member \[%s\] died" % b1)
            locked_at = log_time(rig, "controller", r"\[%s\] locked ann@shared\.test" % b2)
            self.assertLess(stopped_at, died_at)
            self.assertGreaterEqual(locked_at - died_at, GRACE - 1)
            self.assertTrue(rig.wait_log("controller", r"client \[%s\] left ann@shared\.test locked" % b1))
            self.assertTrue(rig.wait_log("controller", r"\[%s\] cannot lock ann@shared\.test.*: used by \[%s\]" % (b2, b1)))
            self.send_all(rig, "stopped", ("frontend1", "backend2"), expected)
            # Now through the frontend it lands on backend2, which holds it.
            self.assertEqual(rig.host_of(rig.holder("ann", DOMAIN)), "backend2")
            through = self.imap(rig, "frontend1")
            self.assertIsNotNone(through)
            through.logout()

            rig.heal("backend1")
            # The old session has ended, so backend1 registers again at once.
            rig.start_server("backend1")
            self.assertTrue(rig.wait_registered("backend1", timeout=30))
            self.send_all(rig, "healed", ("frontend1", "backend2", "backend1"), expected)
            taken.logout()

            def settled():
                return all(not rig.queued(h) for h in rig.servers) and accounted(
                    expected, rig.subjects("backend2", ANN), self.unanswered)
            self.assertTrue(wait_until(settled, timeout=40, interval=0.5), "%s %s queues %s" % (
                difference(expected, rig.subjects("backend2", ANN), self.unanswered), rig.imap_error,
                {h: rig.queued(h) for h in rig.servers}))
            found = mbox_subjects(rig, "ann")
            self.assertTrue(accounted(expected, found, self.unanswered), difference(expected, found, self.unanswered))


if __name__ == "__main__":
    unittest.main()
