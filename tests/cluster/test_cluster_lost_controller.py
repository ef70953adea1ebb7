"""Logins on a member that loses its controller (tests/net/clusterrig.py: nftables in the
frontend's namespace drops both ways to the controller). An IMAP, a POP and an SMTP AUTH login
with the right password, waiting for the account's lock when the member's read time-out ends,
are told that the cluster failed (SMTP with 454, to try again later), never "incorrect
password": a client told that forgets or asks again for a password that was right. (The member
stops at once after that failure, so a session may also be cut off before its answer.) The member's time-outs are shortened through the cluster's test seam."""

import imaplib
import os
import poplib
import smtplib
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402

UNAVAILABLE = clusterrig.available()
TIMEOUT = 8
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": str(TIMEOUT)}
DOMAIN = "shared.test"
ANN = "ann@" + DOMAIN


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class LostController(unittest.TestCase):
    def test_login_waiting_for_a_lost_controller_is_no_wrong_password(self):
        with clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            address, password = rig.ips["frontend1"], rig.account_password("ann")

            def imap():
                with rig.inside("probe"):
                    client = imaplib.IMAP4(address, rig.PORTS["IMAP"], timeout=4 * TIMEOUT)
                try:
                    return client.login(ANN, password)[1][0].decode()
                except imaplib.IMAP4.error as error:
                    return "NO %s" % error
                finally:
                    client.shutdown()

            def pop():
                with rig.inside("probe"):
                    client = poplib.POP3(address, rig.PORTS["POP"], timeout=4 * TIMEOUT)
                try:
                    client.user(ANN)
                    return client.pass_(password).decode()
                except poplib.error_proto as error:
                    return str(error)
                finally:
                    client.close()

            def smtp():
                with rig.inside("probe"):
                    client = smtplib.SMTP(address, rig.PORTS["SMTP"], timeout=4 * TIMEOUT)
                try:
                    code, text = client.login(ANN, password)
                except smtplib.SMTPAuthenticationError as error:
                    code, text = error.smtp_code, error.smtp_error
                finally:
                    client.close()
                return "%d %s" % (code, text.decode())

            # The right password works before the partition.
            self.assertIn("connected to the backend server", imap())
            rig.partition("frontend1", "controller")
            try:
                answers = {}
                def ask(protocol, login):
                    try:
                        answers[protocol] = login()
                    except OSError:
                        # The member stops at once after such a failure, and may cut a
                        # session off before its answer.
                        answers[protocol] = None
                threads = [threading.Thread(target=ask, args=item)
                           for item in (("IMAP", imap), ("POP", pop), ("SMTP", smtp))]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join(6 * TIMEOUT)
                self.assertEqual(sorted(answers), ["IMAP", "POP", "SMTP"])
                told = {protocol: answer for protocol, answer in answers.items() if answer is not None}
                self.assertTrue(told, answers)
                for protocol, answer in told.items():
                    with self.subTest(protocol=protocol):
                        self.assertIn("Cluster Controller error", answer)
                        self.assertNotIn("incorrect", answer)
                        if protocol == "SMTP":
                            self.assertTrue(answer.startswith("454 "), answer)
                self.assertIsNotNone(rig.exited("frontend1", 4 * TIMEOUT))
            finally:
                rig.heal("frontend1")


if __name__ == "__main__":
    unittest.main()
