"""Wrong passwords through a frontend (tests/net/clusterrig.py: the controller, one backend, one
frontend, two client hosts): every login path that the frontend relays (IMAP, POP, SMTP AUTH,
ACAP, PWD) tells the client the backend's refusal and holds its reply, and the failures of all
of them count against the name on the frontend, so the fifth is held longer than the first; the
login that the backend then takes ends that count, so the name's next wrong password, from
another client, is held as a first one is. No password reaches a log."""

import imaplib
import os
import poplib
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_acap import ACAPClient  # noqa: E402
from pelum_mail import imap_refusal, pop_refusal  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"
USER = "ann@" + DOMAIN
REFUSAL = "negative response from the backend server"
# The first failures of a name are held 2 s, the fourth 4 s, the fifth 8 s.
FIRST_HOLD = 2
FIFTH_HOLD = 8
WRONG = re.compile(r"wrong-\w+")


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class FrontendLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig = cls.rig = clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=("client1", "client2"),
                                              accounts={DOMAIN: ["ann"]})
        rig.__enter__()
        cls.addClassCleanup(rig.__exit__, None, None, None)
        assert rig.wait_registered(timeout=30)
        cls.front = rig.ips["frontend1"]

    def connect(self, client, kind, open_client):
        with self.rig.inside(client):
            return open_client(self.front, self.rig.PORTS[kind])

    # --- Each path: what the client is told (None: let in) --------------------------------

    def imap(self, client, password):
        box = self.connect(client, "IMAP", lambda a, p: imaplib.IMAP4(a, p, timeout=60))
        return imap_refusal(box, lambda: box.login(USER, password))

    def pop(self, client, password):
        box = self.connect(client, "POP", lambda a, p: poplib.POP3(a, p, timeout=60))

        def login():
            box.user(USER)
            box.pass_(password)
        return pop_refusal(box, login)

    def smtp(self, client, password):
        with self.connect(client, "SMTP", lambda a, p: smtplib.SMTP(a, p, timeout=60)) as smtp:
            try:
                smtp.login(USER, password)
                return None
            except smtplib.SMTPAuthenticationError as refused:
                return "%d %s" % (refused.smtp_code, refused.smtp_error.decode())

    def acap(self, client, password):
        acap = self.connect(client, "ACAP", lambda a, p: ACAPClient(a, p, timeout=60))
        try:
            reply = acap.login(USER, password)
            return None if reply.status == "OK" else "%s %s" % (reply.status, reply.text.decode())
        finally:
            acap.sock.close()

    def pwd(self, client, password):
        pwd = self.connect(client, "PWD", lambda a, p: PWDLines(p, a))
        try:
            self.assertEqual(pwd.ask("USER " + USER), "300 please send the PASS")
            reply = pwd.ask("PASS " + password)
            return None if reply.startswith("200 ") else reply
        finally:
            pwd.file.close()
            pwd.sock.close()

    def timed(self, path, client, password):
        started = time.monotonic()
        told = getattr(self, path)(client, password)
        return told, time.monotonic() - started

    def test_failures_of_every_path_count_until_a_login(self):
        told = {
            "imap": "b'%s'" % REFUSAL, "pop": "b'-ERR %s'" % REFUSAL,
            "smtp": "535 authentication failed: incorrect password",
            "acap": "NO %s" % REFUSAL, "pwd": "500 %s" % REFUSAL,
        }
        for n, (path, text) in enumerate(told.items(), 1):
            with self.subTest(path=path):
                refused, held = self.timed(path, "client1", "wrong-%s-%d" % (path, n))
                self.assertEqual(refused, text)
                self.assertGreaterEqual(held, FIRST_HOLD - 0.1)
        # The fifth failure of the name was held as a fifth.
        self.assertGreaterEqual(held, FIFTH_HOLD - 0.1)

        self.assertIsNone(self.smtp("client1", self.rig.account_password("ann")))
        refused, held = self.timed("imap", "client2", "wrong-after-login")
        self.assertEqual(refused, told["imap"])
        self.assertLess(held, FIFTH_HOLD - 2)
        self.assertIsNone(self.imap("client2", self.rig.account_password("ann")))

        for host in ("controller", "backend1", "frontend1"):
            log = self.rig.log(host)
            self.assertEqual(WRONG.findall(log), [], host)
            self.assertNotIn(self.rig.account_password("ann"), log, host)
        self.assertIn("failed to link 'ann@%s'" % DOMAIN, self.rig.log("frontend1"))


if __name__ == "__main__":
    unittest.main()
