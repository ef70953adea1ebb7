"""Mail loops that run through two of our servers, a.test in "near" and b.test in "far" of the
network rig (tests/net), each the other's MX: account rules sending mail on to the other
site and back, forwarders pointing at each other, two lists subscribed to each other,
automatic answers on both sites, and reports about reports. Each loop ends within a few
copies, says why in a log line, and leaves the mail that was meant for someone delivered."""

import re
import smtplib
import time
import unittest

from delivery_support import WHY_NOT, RigTestCase, inbox_text, our_server, queue_files
from netrig import inside
from pelum_plist import plist_text
from pelum_pwd import PWDAdmin
from pelum_server import wait_until


def rule(name, subject, actions):
    return ["20", name, [["Subject", "is", subject]], actions]


def mbox_messages(server, account):
    return [m for m in re.split(r"(?m)^From .*\n", inbox_text(server, account)) if m]


@unittest.skipIf(WHY_NOT, WHY_NOT)
class AcrossTwoServers(RigTestCase):
    far_addresses = 2
    stopped = ("a", "b")

    @classmethod
    def build(cls, rig):
        cls.ips = {"near": rig.near_ip, "far": rig.far_ips[1]}
        rig.dns(mx={"a.test": [(10, "mx.a.test")], "b.test": [(10, "mx.b.test")]},
                a={"mx.a.test": cls.ips["near"], "mx.b.test": cls.ips["far"]})
        env = {"PELUM_TEST_SMTP_RETRY_SECONDS": "2"}
        pwd = {"PWD": {"Listener": {"MaxInputChannels": "5", "Ports": [{"PortNumber": "106"}]}}}
        cls.a = our_server(rig, "near", "a.test", [cls.ips["near"]], env=env, settings=pwd,
                           smtp={"RelayStrangers": "YES"},
                           accounts={"ann": "pw", "carl": "pw", "dan": "pw"})
        cls.b = our_server(rig, "far", "b.test", [cls.ips["far"]], env=env, settings=pwd,
                           accounts={"bob": "pw", "eve": "pw"})
        cls.configure("near", cls.a, [
            "SETACCOUNTRULES ann " + plist_text([
                rule("fwd", "*fwd loop*", [["Forward to", "bob@b.test"]]),
                rule("redir", "*redir loop*", [["Redirect to", "bob@b.test"]]),
                rule("mirror", "*mirror loop*", [["Mirror to", "bob@b.test"]]),
                rule("via", "*via forwarder*", [["Redirect to", "back@b.test"]]),
                rule("away", "*away*", [["Reply with", "ann is away: ^S"]]),
                rule("ping", "*ping*", [["React with", "To: bob@b.test\nSubject: pong ^S\n\nseen\n"]])]),
            "CREATEFORWARDER fa@a.test TO fb@b.test",
            "CREATELIST team@a.test FOR dan",
            "UPDATELIST team@a.test {Postings = \"from anybody\";}",
            "LIST team@a.test feed SILENTLY crew@b.test",
            "LIST team@a.test feed SILENTLY carl@a.test",
            "LIST team@a.test feed SILENTLY echo@b.test",
            "CREATEGROUP crowd@a.test {Members = (carl, \"gang@b.test\");}"])
        cls.configure("far", cls.b, [
            "SETACCOUNTRULES bob " + plist_text([
                rule("fwd", "*fwd loop*", [["Forward to", "ann@a.test"]]),
                rule("redir", "*redir loop*", [["Redirect to", "ann@a.test"]]),
                rule("mirror", "*mirror loop*", [["Mirror to", "ann@a.test"]]),
                rule("away", "*away*", [["Reply with", "bob is away: ^S"]]),
                rule("pong", "*pong*", [["React with", "To: ann@a.test\nSubject: ping ^S\n\nseen\n"]])]),
            "CREATEFORWARDER fb@b.test TO fa@a.test",
            "CREATEFORWARDER back@b.test TO ann@a.test",
            "CREATELIST crew@b.test FOR eve",
            "UPDATELIST crew@b.test {Postings = \"from anybody\";}",
            "LIST crew@b.test feed SILENTLY team@a.test",
            "LIST crew@b.test feed SILENTLY eve@b.test",
            "CREATEFORWARDER echo@b.test TO team@a.test",
            "CREATEGROUP gang@b.test {Members = (eve, \"crowd@a.test\");}"])

    @classmethod
    def configure(cls, which, server, commands):
        with inside(cls.rig.ns(which)):
            admin = PWDAdmin(106, "postmaster", wait_until(server.first_password), cls.ips[which])
            for command in commands:
                admin.ok(command)
            admin.close()

    def send(self, which, sender, recipient, subject):
        text = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@probe>\r\n"
                "Date: Fri, 01 Jan 2027 10:00:00 +0000\r\n\r\nprobe\r\n"
                % (sender, recipient, subject, subject.replace(" ", ".")))
        with inside(self.rig.ns(which)):
            with smtplib.SMTP(self.ips[which], 25, timeout=60, local_hostname="client.test") as c:
                c.sendmail(sender, [recipient], text.encode())

    def count(self, server, account, subject):
        """The account's messages whose whole Subject matches the expression."""
        return len([m for m in mbox_messages(server, account)
                    if re.search(r"(?m)^Subject: (%s)$" % subject, m)])

    def settle(self, counted, expected):
        """Waits until the counts are as expected and the queues of both are empty, then
        checks that nothing more came."""
        def counts():
            return [self.count(server, account, pattern) for server, account, pattern in counted]
        wait_until(lambda: counts() == expected and not queue_files(self.a)
                   and not queue_files(self.b), 90, 0.3)
        time.sleep(3)
        self.assertEqual(counts(), expected)
        self.assertEqual((queue_files(self.a), queue_files(self.b)), ([], []))

    def test_rules_sending_on_to_each_other_stop_where_the_copy_comes_back(self):
        marks = self.a.log_mark(), self.b.log_mark()
        for subject in ("fwd loop", "redir loop", "mirror loop", "redir via forwarder"):
            self.send("near", "carl@a.test", "ann@a.test", subject)
        # Each copy comes back to ann once: ann keeps the message and that copy, bob the copy
        # ann sent him (a stranger's mail sent on by an account leaves for the other site).
        counted = [(self.a, "ann", s) for s in ("(FWD:)*fwd loop", "redir loop", "mirror loop",
                                                "redir via forwarder")]
        counted += [(self.b, "bob", s) for s in ("(FWD:)*fwd loop", "redir loop", "mirror loop")]
        self.settle(counted, [2, 2, 2, 2, 1, 1, 1])
        logs = self.a.log_text_since(marks[0]), self.b.log_text_since(marks[1])
        for operation in ("Forward", "Redirect", "Mirror"):
            self.assertRegex(logs[0], r"LOCALRULES\(ann\).*%s operation failed.*already sent this "
                             r"message on" % operation)
        self.assertEqual(logs[0].count("already sent this message on"), 4)
        self.assertNotIn("we refuse to relay", logs[0] + logs[1])

    def test_forwarders_pointing_at_each_other_end_at_the_hop_limit_with_one_report(self):
        marks = self.a.log_mark(), self.b.log_mark()
        self.send("near", "carl@a.test", "fa@a.test", "forwarder loop")
        self.assertTrue(wait_until(lambda: "too many hops" in self.a.log_text_since(marks[0])
                                   + self.b.log_text_since(marks[1]), 90, 0.3))
        self.settle([], [])
        reports = [m for m in mbox_messages(self.a, "carl") if "forwarder loop" in m]
        self.assertEqual(len(reports), 1, reports)
        self.assertIn("multipart/report", reports[0])

    def test_automatic_answers_are_never_answered(self):
        # Both away: the sender gets one answer, which draws no answer back.
        self.send("near", "ann@a.test", "bob@b.test", "away test")
        # A reaction answered by a reaction on the other site: one each.
        self.send("near", "carl@a.test", "ann@a.test", "ping one")
        self.settle([(self.b, "bob", ".*away test"), (self.a, "ann", ".*away test"),
                     (self.a, "ann", "ping one"), (self.b, "bob", "pong ping one"),
                     (self.a, "ann", ".*pong.*")], [1, 1, 1, 1, 0])

    def test_lists_and_groups_that_lead_back_to_themselves(self):
        # team feeds crew, which is subscribed back and posts team's copy, and a forwarder that
        # posts to team again; the groups crowd and gang each name the other.
        mark = self.a.log_mark()
        self.send("near", "carl@a.test", "team@a.test", "list round")
        self.send("near", "dan@a.test", "crowd@a.test", "group round")
        self.settle([(self.a, "carl", ".*list round"), (self.b, "eve", ".*list round"),
                     (self.a, "carl", "group round"), (self.b, "eve", "group round")],
                    [1, 1, 1, 1])
        # crew's copy keeps the trace of the way it came: the hop limit counts it, and team
        # sees its own name.
        copy = [m for m in mbox_messages(self.b, "eve") if "Subject: list round" in m][0]
        self.assertIn("X-Original-List-Id: <team.a.test>", copy)
        self.assertRegex(copy, r"(?m)^Received: from .*\(HELO a\.test\)$")
        # Both copies that came back to team, crew's and the forwarded one.
        self.assertTrue(wait_until(lambda: self.a.log_text_since(mark).count(
            "has been distributed by this list already") >= 2, 30, 0.3))

    def test_a_report_to_an_address_that_bounces_ends_there(self):
        mark = self.b.log_mark()
        self.send("near", "nobody@b.test", "nosuch@b.test", "bounce of a bounce")
        self.assertTrue(wait_until(lambda: self.b.log_text_since(mark).count(
            "rejected: unknown user account") >= 2, 60, 0.3))
        self.settle([], [])
        self.assertEqual(self.b.log_text_since(mark).count("rejected: unknown user account"), 2)

    def test_zz_logs_hold_no_internal_errors(self):
        for server in (self.a, self.b):
            self.assertNotIn("+++", server.log_text())


if __name__ == "__main__":
    unittest.main()
