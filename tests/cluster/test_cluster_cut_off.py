"""A frontend cut off from the backend that holds an account (tests/net/clusterrig.py: nftables
drops every packet between them, so connects are never answered and nothing is refused): IMAP,
POP and SMTP AUTH logins through the frontend fail with their protocol's temporary error within
the frontend's own connect time-out, well before the system's two-minute one; mail to the
account is taken with 250 only because the frontend queues it; when the link comes back, the
queue drains to the backend and logins work again without a restart (imaplib, poplib, smtplib),
with every message in the INBOX once. A frontend cut off from its controller instead: a message
it takes while its lookups time out is in its queue when it stops, and reaches the INBOX after
the link is back and the frontend is started again (member time-outs shortened through the
cluster's test seam: read time-out 8 s, the controller's member session 20 s, grace 4 s)."""

import imaplib
import os
import poplib
import smtplib
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"
ANN = "ann@" + DOMAIN
# Under the system's connect time-out (about 127 s of SYN retries), with room for a loaded machine.
BOUND = 100
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "8"}


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class CutOff(unittest.TestCase):
    def logins(self, rig):
        """Each protocol's login of ann through frontend1: (outcome, seconds taken)."""
        address, password = rig.ips["frontend1"], rig.account_password("ann")

        def imap():
            with rig.inside("probe"):
                client = imaplib.IMAP4(address, rig.PORTS["IMAP"], timeout=BOUND + 60)
            try:
                return "OK %s" % client.login(ANN, password)[0]
            except imaplib.IMAP4.error as error:
                return "NO %s" % error
            finally:
                client.shutdown()

        def pop():
            with rig.inside("probe"):
                client = poplib.POP3(address, rig.PORTS["POP"], timeout=BOUND + 60)
            try:
                client.user(ANN)
                return client.pass_(password).decode()
            except poplib.error_proto as error:
                return error.args[0].decode()
            finally:
                client.close()

        def smtp():
            with rig.inside("probe"):
                client = smtplib.SMTP(address, rig.PORTS["SMTP"], timeout=BOUND + 60)
            try:
                # One mechanism: smtplib's login() would try each offered one in turn.
                client.ehlo()
                client.user, client.password = ANN, password
                return "%d" % client.auth("PLAIN", client.auth_plain)[0]
            except smtplib.SMTPAuthenticationError as error:
                return "%d" % error.smtp_code
            finally:
                client.close()

        results = {}

        def run(name, login):
            start = time.monotonic()
            try:
                outcome = login()
            except Exception as error:  # noqa: BLE001 - reported with the others
                outcome = "%s: %s" % (type(error).__name__, error)
            results[name] = (outcome, time.monotonic() - start)

        threads = [threading.Thread(target=run, args=item) for item in
                   (("IMAP", imap), ("POP", pop), ("SMTP", smtp))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(BOUND + 120)
        return results

    def test_logins_fail_in_time_and_mail_waits_for_the_link(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]}) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            rig.send("frontend1", ANN, "before")
            holder = wait_until(lambda: rig.host_of(rig.holder("ann", DOMAIN)), timeout=20)
            self.assertIn(holder, rig.backends)
            self.assertTrue(wait_until(lambda: not rig.queued("frontend1"), timeout=30))

            rig.partition("frontend1", holder)
            try:
                for subject in ("cut 1", "cut 2"):
                    self.assertEqual(rig.send("frontend1", ANN, subject), {})
                self.assertEqual(len(rig.queued("frontend1")), 2)
                results = self.logins(rig)
                self.assertEqual(sorted(results), ["IMAP", "POP", "SMTP"], results)
                for name, expected in (("IMAP", r"^NO "), ("POP", r"^-ERR "), ("SMTP", r"^4\d\d$")):
                    outcome, seconds = results[name]
                    self.assertRegex(outcome, expected, name)
                    self.assertLess(seconds, BOUND, name)
                # Still held, not lost, while the link stays cut.
                self.assertEqual(len(rig.queued("frontend1")), 2)
            finally:
                rig.heal("frontend1")

            self.assertTrue(wait_until(lambda: not rig.queued("frontend1"), timeout=150, interval=0.5),
                            rig.queued("frontend1"))
            results = self.logins(rig)
            for name, expected in (("IMAP", r"^OK "), ("POP", r"^\+OK "), ("SMTP", r"^235$")):
                self.assertRegex(results[name][0], expected, name)
            self.assertEqual(rig.subjects("frontend1", ANN), ["before", "cut 1", "cut 2"])

    def test_mail_taken_while_the_controller_is_cut_off_survives_the_stop(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            rig.send("frontend1", ANN, "before")
            self.assertTrue(wait_until(lambda: not rig.queued("frontend1"), timeout=30))
            rig.partition("frontend1", "controller")
            try:
                self.assertEqual(rig.send("frontend1", ANN, "cut"), {})
                self.assertIsNotNone(rig.exited("frontend1", 60), "the frontend went on without its controller")
                self.assertEqual(len(rig.queued("frontend1")), 1)
            finally:
                rig.heal("frontend1")
            # The controller takes the frontend back once its old session has ended.
            self.assertTrue(wait_until(lambda: not rig.registered("frontend1"), timeout=40, interval=0.5))
            time.sleep(5)
            rig.start_server("frontend1")
            self.assertTrue(rig.wait_registered("frontend1", timeout=30))
            self.assertTrue(wait_until(lambda: not rig.queued("frontend1"), timeout=60, interval=0.5),
                            rig.queued("frontend1"))
            self.assertEqual(rig.subjects("frontend1", ANN), ["before", "cut"])


if __name__ == "__main__":
    unittest.main()
