"""Group delivery on the real server, read back over IMAP with Python's email package: nested
groups with and without Expand, cycles of groups with and without Expand, a group whose member
forwards back to it, the sender left out, To and Cc left out when asked, Reply-To, final
delivery, the hop limit kept across the copy, and group mail that waited in the queue while
no list processor ran delivered once after a restart."""

import email.header
import re
import unittest

from list_rig import DOMAIN, ListRig, message, report_text
from pelum_rfc_check import message_problems
from pelum_server import wait_until

PEOPLE = ["ann", "bob", "carl", "dave", "erin", "sender"]


def group(rig, name, members, **options):
    """A group with the options given, the others NO (CREATEGROUP's new groups say YES)."""
    settings = "Members = (%s);" % ", ".join(members)
    every = dict(Expand="NO", SetReplyTo="NO", RemoveToAndCc="NO")
    every.update(options)
    settings += "".join(' %s = "%s";' % item for item in every.items())
    rig.admin.ok("CREATEGROUP %s@%s {%s}" % (name, DOMAIN, settings))


def copies(rig, account, subject):
    return [m for m in rig.mailbox(account) if str(m["Subject"]) == subject]


class Groups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = ListRig(PEOPLE).__enter__()
        rig = cls.rig
        group(rig, "plain", ["ann", "Bob", "sender"])
        group(rig, "outer", ["inner", "ann"], Expand="YES")
        group(rig, "inner", ["bob", "deep"])
        group(rig, "deep", ["carl"])
        group(rig, "flat", ["ann", "inner"])
        group(rig, "ga", ["dave", "gb"], Expand="YES")
        group(rig, "gb", ["erin", "ga"], Expand="YES")
        group(rig, "ca", ["dave", "cb"])
        group(rig, "cb", ["erin", "ca"])
        group(rig, "fw", ["ann", "back"])
        rig.admin.ok("CREATEFORWARDER back@%s TO fw@%s" % (DOMAIN, DOMAIN))
        group(rig, "rtc", ["ann", "bob", "carl"], RemoveToAndCc="YES")
        group(rig, "rt", ["carl"], SetReplyTo="YES", RealName="Team (R)\\nX-Bad: 1", FinalDelivery="YES")
        group(rig, "empty", ["sender"])
        # Real names as the group page keeps them: in Latin-1 while it holds them, else in UTF-8.
        group(rig, "rtl", ["carl"], SetReplyTo="YES", RealName="\u00c9quipe Nord")
        group(rig, "rtu", ["carl"], SetReplyTo="YES", RealName="\u00c9quipe \u2605".encode("utf-8").decode("latin-1"))
        # Longer than the 99 bytes a real name is read into: cut between two characters.
        group(rig, "rtw", ["carl"], SetReplyTo="YES", RealName=("\u00e9" * 60).encode("utf-8").decode("latin-1"))

    @classmethod
    def tearDownClass(cls):
        cls.rig.__exit__(None, None, None)

    def counts(self, subject):
        """How many copies of the subject each person got, once the queue is idle."""
        self.assertTrue(self.rig.queue_idle())
        return {p: len(copies(self.rig, p, subject)) for p in PEOPLE}

    def test_every_member_once(self):
        rig = self.rig
        table = [
            # (group, subject, who gets one copy)
            ("plain", "to plain", {"ann", "bob"}),
            ("outer", "to outer", {"ann", "bob", "carl"}),
            ("flat", "to flat", {"ann", "bob", "carl"}),
            ("ga", "expanded cycle", {"dave", "erin"}),
            ("gb", "expanded cycle from b", {"dave", "erin"}),
            ("ca", "routed cycle", {"dave", "erin"}),
            ("fw", "through a forwarder", {"ann"}),
        ]
        for name, subject, _ in table:
            rig.send("sender", [name], message("Sender@" + DOMAIN, subject, to="%s@%s" % (name, DOMAIN)))
        for name, subject, who in table:
            got = self.counts(subject)
            expected = {p: (1 if p in who else 0) for p in PEOPLE}
            self.assertEqual(got, expected, name)
        copy = copies(rig, "bob", "to plain")[0]
        self.assertIsNone(copy["Reply-To"])
        self.assertEqual(str(copy["From"]), "Sender@" + DOMAIN)
        # The group's trace names this server as a host, the group in its comment.
        self.assertRegex(copy.raw, rb"(?m)^Received: from [^\s@()]+ \(plain@" + DOMAIN.encode() + rb"\)\r\n")
        self.assertEqual(message_problems(copy.raw), [], copy.raw)
        self.assertEqual(str(copy["Return-Path"]), "<sender@%s>" % DOMAIN)
        self.assertTrue(rig.server.wait_for_log(r"has been distributed to ca@%s already" % DOMAIN))
        self.assertTrue(rig.server.wait_for_log(r"has been distributed to fw@%s already" % DOMAIN))

    def test_to_cc_reply_to_and_final_delivery(self):
        rig = self.rig
        rig.send("sender", ["rtc", "bob"], message("sender@" + DOMAIN, "rtc", to="rtc@" + DOMAIN,
                                                  headers="Cc: Bob <bob@%s>\n" % DOMAIN))
        rig.send("sender", ["rt"], message("sender@" + DOMAIN, "reply to", to="rt@" + DOMAIN))
        rig.send("sender", ["rt"], message("sender@" + DOMAIN, "own reply to", to="rt@" + DOMAIN,
                                           headers="reply-to: Elsewhere <else@%s>\n" % DOMAIN))
        got = self.counts("rtc")
        self.assertEqual(got, {"ann": 1, "bob": 1, "carl": 1, "dave": 0, "erin": 0, "sender": 0})
        self.assertNotIn(b"(rtc@", copies(rig, "bob", "rtc")[0].raw)  # bob's is the direct one
        copy = copies(rig, "carl", "reply to")[0]
        self.assertEqual(copy["Reply-To"].addresses[0].addr_spec, "rt@" + DOMAIN)
        self.assertIsNone(copy["X-Bad"])
        self.assertRegex(str(copy["Return-Path"]), r"^<MAILER-DAEMON@")
        # A message with its own Reply-To still carries one: the group's, the sender's kept aside.
        own = copies(rig, "carl", "own reply to")[0]
        self.assertEqual([a.addr_spec for a in own["Reply-To"].addresses], ["rt@" + DOMAIN])
        self.assertEqual(len(own.get_all("Reply-To")), 1, own.raw)
        self.assertEqual(str(own["X-Original-Reply-To"]), "Elsewhere <else@%s>" % DOMAIN)
        # A real name beyond ASCII goes into the Reply-To comment as encoded words, never raw.
        for name, real in (("rtl", "\u00c9quipe Nord"), ("rtu", "\u00c9quipe \u2605"), ("rtw", "\u00e9" * 49)):
            rig.send("sender", [name], message("sender@" + DOMAIN, "named " + name, to=name + "@" + DOMAIN))
            self.assertTrue(wait_until(lambda: copies(rig, "carl", "named " + name), timeout=30), name)
            raw = copies(rig, "carl", "named " + name)[0].raw
            field = re.search(rb"(?m)^Reply-To: ([^\r\n]*(?:\r?\n[ \t][^\r\n]*)*)", raw).group(1).decode("ascii")
            self.assertEqual(str(email.header.make_header(email.header.decode_header(field))),
                             "%s@%s (%s)" % (name, DOMAIN, real), raw)

    def test_received_lines_that_mark_a_passed_group(self):
        rig = self.rig
        stamp = "; Sun, 27 Dec 2026 10:00:00 +0000\n"
        table = [
            # (subject, Received lines in the incoming message, whether the group sends it on)
            # A copy queued before the trace named a host still ends the loop.
            ("old trace", "Received: from plain@%(d)s\n  by mail.%(d)s (GROUP) with GROUP id 7", False),
            ("folded trace", "Received: from mail.%(d)s (plain@%(d)s)\n  by mail.%(d)s\n  with GROUP id 7", False),
            # The group's address as some client's name in another hop is no group trace.
            ("client trace", "Received: from relay.test (plain@%(d)s)\n  by mail.%(d)s with ESMTP id 7", True),
            ("other group", "Received: from mail.%(d)s (inner@%(d)s)\n  by mail.%(d)s with GROUP id 7", True),
        ]
        for subject, received, _ in table:
            rig.send("sender", ["plain"], message("sender@" + DOMAIN, subject, to="plain@" + DOMAIN,
                                                  headers=received % {"d": DOMAIN} + stamp))
        for subject, _, sent in table:
            self.assertEqual(self.counts(subject)["ann"], 1 if sent else 0, subject)
        self.assertTrue(rig.server.wait_for_log(r"has been distributed to plain@%s already" % DOMAIN))

    def test_no_recipients_and_the_hop_limit(self):
        rig = self.rig
        # A group whose only member is the sender: the sender is told.
        rig.send("sender", ["empty"], message("sender@" + DOMAIN, "alone", to="empty@" + DOMAIN))
        hops = "".join("Received: from h%d.test by h%d.test; Sun, 27 Dec 2026 10:00:00 +0000\n" % (n, n)
                       for n in range(18))
        rig.send("sender", ["plain"], message("sender@" + DOMAIN, "far travelled", to="plain@" + DOMAIN,
                                              headers=hops))
        rig.send("sender", ["plain"], message("sender@" + DOMAIN, "one hop less", to="plain@" + DOMAIN,
                                              headers=hops.split("\n", 1)[1]))

        def reports():
            found = [report_text(m) for m in rig.mailbox("sender") if str(m["From"]).startswith("MAILER-DAEMON")]
            return (found,) if len(found) >= 2 else None
        found = wait_until(reports, timeout=30, interval=0.3)
        self.assertIsNotNone(found, rig.server.log_text()[-3000:])
        texts = "\n".join(found[0])
        self.assertIn("group has no recipients", texts)
        self.assertIn("too many hops", texts)
        self.assertEqual(self.counts("far travelled")["ann"], 0)
        self.assertEqual(self.counts("one hop less")["ann"], 1)


class WaitingGroupMail(unittest.TestCase):
    def test_delivered_once_after_a_restart(self):
        with ListRig(["ann", "bob", "sender"], settings={"LIST": {"ListProcessors": "0"}}) as rig:
            group(rig, "team", ["ann", "bob"])
            rig.send("sender", ["team"], message("sender@" + DOMAIN, "waited", to="team@" + DOMAIN))
            self.assertTrue(rig.server.wait_for_log(r"accepted by LIST"))
            self.assertEqual(rig.mailbox("ann"), [])
            rig.admin.close()
            rig.mail.stop()
            rig.server.write_settings("LIST", {"ListProcessors": "2"})
            rig.mail.start()
            for _ in range(2):
                self.assertIsNotNone(rig.wait_mailbox("ann", 1))
                self.assertTrue(rig.queue_idle())
                for person in ("ann", "bob"):
                    self.assertEqual(len(copies(rig, person, "waited")), 1, person)
                # Another restart sends nothing again.
                rig.mail.stop()
                rig.mail.start()
            rig.admin = type(rig.admin)(rig.pwd_port, "postmaster", rig.mail.password)


if __name__ == "__main__":
    unittest.main()
