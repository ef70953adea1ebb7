"""A shared domain's mailing lists on the cluster rig (tests/net/clusterrig.py: a controller,
two backends and a frontend, each in its own namespace). The lists live on the controller: a
posting, a subscribe request by mail and the LIST, GETLIST and UPDATELIST commands sent to the
frontend and to each backend reach the list once (smtplib, the PWD port); and a list is made
for an owner whose account a backend holds, made on the controller or through a backend, after
which the controller keeps the owner's account, so the owner's IMAP sessions through a backend
end there and read the list's archive."""

import os
import re
import smtplib
import sys
import unittest
from email.message import EmailMessage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
DOMAIN = "shared.test"
MEMBERS = ("backend1", "backend2", "frontend1")


def mail(rig, host, sender, rcpt, subject):
    message = EmailMessage()
    message["From"] = sender
    message["To"] = rcpt
    message["Subject"] = subject
    message.set_content("one line of %s\n" % subject)
    with rig.inside("probe"):
        client = smtplib.SMTP(rig.ips[host], rig.PORTS["SMTP"], timeout=30)
    with client:
        return client.send_message(message, sender, [rcpt])


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterLists(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann", "bob", "carl"]},
                                        member_env=SEAM).__enter__()
        cls.addClassCleanup(cls.rig.close)
        if not cls.rig.wait_registered():
            raise AssertionError("the members did not register")

    def ok(self, host, line):
        admin = self.rig.admin(host)
        try:
            self.assertEqual(admin.ask(line), "200 OK", (host, line))
        finally:
            admin.close()

    def known_everywhere(self, name):
        """Whether every member routes the list's address to the controller (a member learns a
        new list with its next poll, every 4 seconds here)."""
        want = '201 (SMTP,%s@%s,"[%s:%d]")' % (name, DOMAIN, self.rig.ips["controller"], self.rig.PORTS["SMTP"])

        def route(host):
            admin = self.rig.admin(host)
            try:
                return admin.ask("ROUTE %s@%s" % (name, DOMAIN))
            finally:
                admin.close()
        return wait_until(lambda: all(route(h) == want for h in MEMBERS), timeout=10, interval=0.3)

    def subscribers(self, name):
        with open(os.path.join(self.rig.shared, DOMAIN, "LISTS", name + ".list")) as f:
            return [line.split("\t")[:2] for line in f]

    def archive(self, host, owner, name):
        return self.rig.subjects(host, "%s@%s" % (owner, DOMAIN), name)

    def settled(self):
        """Every member's queue empty: all they took went on to the controller."""
        return wait_until(lambda: not any(self.rig.queued(h) for h in MEMBERS), timeout=60)

    def test_mail_and_commands_through_every_member_reach_the_list_once(self):
        rig = self.rig
        self.ok("controller", "CREATELIST news@%s FOR carl" % DOMAIN)
        self.ok("controller", 'UPDATELIST news@%s {Confirmation = NO; Postings = "from anybody";}' % DOMAIN)
        self.assertTrue(self.known_everywhere("news"))
        for host in MEMBERS:
            self.assertEqual(mail(rig, host, "poster@outside.test", "news@" + DOMAIN, "post via " + host), {})
            self.assertEqual(mail(rig, host, "mail-%s@outside.test" % host, "news-on@" + DOMAIN, "join"), {})
            self.ok(host, "LIST news@%s feed SILENTLY cli-%s@outside.test" % (DOMAIN, host))
            self.ok(host, "UPDATELIST news@%s {RealName = \"News %s\";}" % (DOMAIN, host))
            self.assertEqual(self.rig.admin_value(host, "GETLIST news@" + DOMAIN)["RealName"], "News " + host)
        posts = sorted("post via " + h for h in MEMBERS)
        self.assertTrue(wait_until(lambda: self.archive("controller", "carl", "news") == posts, timeout=60),
                        self.archive("controller", "carl", "news"))
        self.assertTrue(self.settled())
        self.assertEqual(self.archive("controller", "carl", "news"), posts)
        expected = sorted([["mail-%s@outside.test" % h, "f___"] for h in MEMBERS] +
                          [["cli-%s@outside.test" % h, "f___"] for h in MEMBERS])
        self.assertEqual(sorted(self.subscribers("news")), expected)
        # Unknown lists and other domains' lists stay unknown at a member.
        admin = rig.admin("backend1")
        try:
            self.assertEqual(admin.ask("GETLIST nolist@" + DOMAIN), "501 Unknown Mailing List")
        finally:
            admin.close()

    def test_a_list_for_an_owner_a_backend_holds(self):
        rig = self.rig
        # A delivery leaves each account open on the backend that took it.
        held = {}
        for owner in ("ann", "bob"):
            self.assertEqual(mail(rig, "frontend1", "poster@outside.test", "%s@%s" % (owner, DOMAIN), "hi " + owner), {})
            held[owner] = rig.host_of(rig.holder(owner, DOMAIN))
            self.assertIn(held[owner], ("backend1", "backend2"))
            self.assertTrue(wait_until(lambda: self.archive(held[owner], owner, "INBOX") == ["hi " + owner], timeout=60))
        # Made through the other backend (which relays it) and on the controller.
        other = "backend2" if held["ann"] == "backend1" else "backend1"
        self.ok(other, "CREATELIST annlist@%s FOR ann" % DOMAIN)
        self.ok("controller", "CREATELIST boblist@%s FOR bob" % DOMAIN)
        self.assertTrue(self.known_everywhere("annlist") and self.known_everywhere("boblist"))
        for owner in ("ann", "bob"):
            self.assertRegex(rig.log("controller"), r"%s@%s\[\d+\] taken from \[?%s\]?" % (
                owner, re.escape(DOMAIN), re.escape(rig.ips[held[owner]])))
            self.assertEqual(rig.host_of(rig.holder(owner, DOMAIN)), "controller", owner)
            self.ok("controller", 'UPDATELIST %slist@%s {Postings = "from anybody";}' % (owner, DOMAIN))
            self.assertEqual(mail(rig, "frontend1", "poster@outside.test", "%slist@%s" % (owner, DOMAIN),
                                  "to %s's list" % owner), {})
        # The owner's session through the backend that held it ends on the controller.
        for owner in ("ann", "bob"):
            self.assertTrue(wait_until(lambda: self.archive(held[owner], owner, owner + "list") == ["to %s's list" % owner],
                                       timeout=60), (owner, rig.imap_error))
        self.assertEqual(self.archive("controller", "ann", "INBOX"), ["hi ann"])


if __name__ == "__main__":
    unittest.main()
