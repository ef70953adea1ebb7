"""The whole cluster on the shared rig (tests/net/clusterrig.py: a controller, two backends and
a frontend, each in its own namespace): mail for a shared-domain account sent with smtplib to
the frontend and to the backend that does not hold the account arrives once in the holder's
INBOX, and a "box#account" address into that mailbox (one that lets anyone post; read on the
holder with imaplib); kill -9
of the holder right after it answered STORE leaves the message in the mailbox once after the
restart and no copy in the sender's queue, an SMTP login through the frontend meanwhile a
temporary failure, and neither the sender's next message nor the
account reads it relays to the holder go on its dead kept connections; a shared domain made on the controller's domain list
(http.client with the form token) is on every member within two polling periods."""

import base64
import imaplib
import os
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
import netrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from pelum_web import form_token  # noqa: E402

UNAVAILABLE = clusterrig.available()
# Receiver read time-out 16 s: an update poll every 4 s.
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
POLL = 4
HTTP_ADMIN = 2080
DOMAIN = "shared.test"


class WebRig(clusterrig.ClusterRig):
    """The rig with the controller's WebAdmin site on its own address."""

    def write_settings(self, host, controller="controller"):
        super().write_settings(host, controller)
        if host == controller:
            off = {"MaxInputChannels": "0", "Ports": []}
            self.servers[host].write_settings("HTTP", {"UserListener": off, "AdminListener": {
                "MaxInputChannels": "10", "Ports": [{"PortNumber": str(HTTP_ADMIN), "PortAddress": self.ips[host]}]}})


def subjects(rig, host, account, mailbox="INBOX"):
    return rig.subjects(host, "%s@%s" % (account, DOMAIN), mailbox)


def send(rig, host, rcpt, subject):
    return rig.send(host, rcpt, subject)


def queued(rig, host):
    return rig.queued(host)


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterEndToEnd(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = WebRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann", "bob"]}, member_env=SEAM).__enter__()
        cls.addClassCleanup(cls.rig.close)
        if not cls.rig.wait_registered():
            raise AssertionError("the members did not register")

    def holder_and_other(self, account):
        holder = self.rig.host_of(self.rig.holder(account, DOMAIN))
        self.assertIn(holder, ("backend1", "backend2"))
        return holder, "backend2" if holder == "backend1" else "backend1"

    def test_mail_through_frontend_and_other_backend_lands_once_on_the_holder(self):
        rig = self.rig
        holder, other = self.holder_and_other("ann")
        with rig.inside("probe"):
            imap = imaplib.IMAP4(rig.ips[holder], rig.PORTS["IMAP"], timeout=30)
        imap.login("ann@" + DOMAIN, rig.account_password("ann"))
        self.assertEqual(imap.create("Box")[0], "OK")
        # An outside sender may name only a mailbox that lets anyone post.
        self.assertEqual(imap.setacl("Box", "anyone", "lrp")[0], "OK")
        imap.logout()
        for host, tag in (("frontend1", "front"), (other, "other")):
            self.assertEqual(send(rig, host, "ann@" + DOMAIN, "inbox via " + tag), {})
            self.assertEqual(send(rig, host, "Box#ann@" + DOMAIN, "box via " + tag), {})
        inbox = ["inbox via front", "inbox via other"]
        box = ["box via front", "box via other"]
        self.assertTrue(wait_until(lambda: subjects(rig, holder, "ann") == inbox, timeout=60),
                        subjects(rig, holder, "ann"))
        self.assertTrue(wait_until(lambda: subjects(rig, holder, "ann", "Box") == box, timeout=30),
                        subjects(rig, holder, "ann", "Box"))
        # Went over TARGET/STORE, left no copy behind; and stays once.
        self.assertRegex(rig.log(other), r"LOCAL .* stored on \[?%s\]?" % re.escape(rig.ips[holder]))
        for host in ("frontend1", other):
            self.assertTrue(wait_until(lambda: not queued(rig, host), timeout=20), queued(rig, host))
        time.sleep(1)
        self.assertEqual(subjects(rig, holder, "ann"), inbox)
        self.assertEqual(subjects(rig, holder, "ann", "Box"), box)

    def test_holder_killed_right_after_its_store_reply(self):
        rig = self.rig
        holder, other = self.holder_and_other("bob")
        # The holder's local delivery is held, so the kill finds the message in its queue only.
        admin = rig.admin(holder)
        try:
            admin.ok("UPDATEMODULE LOCAL {MaxChannels = 0;}")
        finally:
            admin.close()
        # An account read on the other backend is relayed to the holder on a kept connection.
        relayed = rig.admin(other)
        self.addCleanup(relayed.close)
        # A session keeps bob locked on the holder, so the controller keeps sending his logins
        # there after the kill.
        with rig.inside("probe"):
            session = imaplib.IMAP4(rig.ips[holder], rig.PORTS["IMAP"], timeout=30)
        self.addCleanup(session.shutdown)
        self.assertEqual(session.login("bob@" + DOMAIN, rig.account_password("bob"))[0], "OK")
        self.assertTrue(relayed.ask("GETACCOUNT bob@" + DOMAIN).startswith("201 "))
        mark = rig.servers[other].log_mark()
        stored = re.compile(r"LOCAL .* stored on \[?%s\]?" % re.escape(rig.ips[holder]))
        self.assertEqual(send(rig, other, "bob@" + DOMAIN, "killed after STORE"), {})
        self.assertTrue(wait_until(lambda: stored.search(rig.servers[other].log_text_since(mark)),
                                   timeout=60, interval=0.005))
        rig.kill(holder)
        self.assertEqual(rig.exited(holder, 10), -9)
        self.assertEqual(len(queued(rig, holder)), 1)
        # An SMTP login through the frontend cannot reach the holder: a temporary failure,
        # never a wrong password.
        with rig.inside("probe"):
            client = smtplib.SMTP(rig.ips["frontend1"], rig.PORTS["SMTP"], timeout=30)
        with client:
            client.ehlo("client.test")
            token = base64.b64encode(b"\0bob@" + DOMAIN.encode() + b"\0" + rig.account_password("bob").encode())
            self.assertEqual(client.docmd("AUTH", "PLAIN " + token.decode())[0], 454)
        rig.servers[holder].write_settings("LOCAL", {})
        # The sender dropped its copy once the holder had answered.
        self.assertTrue(wait_until(lambda: not queued(rig, other), timeout=20), queued(rig, other))
        rig.restart(holder)
        self.assertTrue(rig.wait_registered(holder, timeout=30))
        now = rig.host_of(rig.holder("bob", DOMAIN))
        self.assertTrue(wait_until(lambda: subjects(rig, now, "bob") == ["killed after STORE"], timeout=60),
                        subjects(rig, now, "bob"))
        self.assertTrue(wait_until(lambda: not queued(rig, holder), timeout=30), queued(rig, holder))
        time.sleep(1)
        self.assertEqual(subjects(rig, now, "bob"), ["killed after STORE"])
        self.assertEqual(queued(rig, other), [])
        # The connection kept to the killed server is not used again, for the first read nor
        # for those after it.
        for _ in range(2):
            self.assertTrue(relayed.ask("GETACCOUNT bob@" + DOMAIN).startswith("201 "))
        # The sender's pooled connection to the killed server is dead: the next message goes
        # on a fresh one at once, not after the wait of a backend problem.
        mark = rig.servers[other].log_mark()
        self.assertEqual(send(rig, other, "bob@" + DOMAIN, "after the restart"), {})
        both = ["after the restart", "killed after STORE"]
        self.assertTrue(wait_until(lambda: subjects(rig, now, "bob") == both, timeout=20), subjects(rig, now, "bob"))
        self.assertNotRegex(rig.servers[other].log_text_since(mark), r"backend \[?[\d.]+\]? problem")

    def test_shared_domain_from_the_domain_list_reaches_every_member(self):
        rig = self.rig
        web = netrig.NearClient(rig.ns("probe"), HTTP_ADMIN, host=rig.ips["controller"],
                                user="postmaster", password=rig.passwords["controller"])
        page = web.get("/Domains/Domains.html")
        self.assertEqual(page.status, 200)
        made = web.post("/Domains/Domains.html", {"NewName": "team.test", "CreateShared": "1"},
                        token=form_token(page.text))
        self.assertEqual(made.status, 200)
        self.assertIn("Created", made.text)
        started = time.monotonic()

        def everywhere():
            for host in rig.members:
                admin = rig.admin(host)
                try:
                    if "team.test" not in admin.value("LISTDOMAINS"):
                        return False
                finally:
                    admin.close()
            return True
        self.assertTrue(wait_until(everywhere, timeout=2 * POLL + 2, interval=0.2))
        self.assertLess(time.monotonic() - started, 2 * POLL + 2)


if __name__ == "__main__":
    unittest.main()
