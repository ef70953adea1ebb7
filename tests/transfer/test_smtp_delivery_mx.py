"""SMTP delivery through MX records in a private network (tests/net): dnsmasq answers for the
fake domains, scripted peers take the mail. Checked: delivery through the best MX, a 550 for
one recipient bounced with an RFC 3464 report while the other is delivered, the second MX
used when the first refuses connections, an MX pointing back at us refused as a loop, and
two of our servers relaying to each other (by MX one way, as forwarding server the other).
Retries and the 1,000-message load without DNS are in test_smtp_delivery.py."""

import email
import re
import unittest

from delivery_support import (WHY_NOT, RigTestCase, inbox_text, message, our_server,
                              peer_messages, send, wait_inbox)

@unittest.skipIf(WHY_NOT, WHY_NOT)
class Delivery(RigTestCase):
    far_addresses = 5
    stopped = ("server", "other")

    @classmethod
    def build(cls, rig):
        ip = rig.far_ips
        mx = {"mx.test": [(10, "mx1.mx.test")],
              "pref.test": [(10, "down.pref.test"), (20, "up.pref.test")],
              "loop.test": [(10, "self.loop.test")],
              "far.test": [(10, "mx.far.test")]}
        a = {"mx1.mx.test": ip[1], "down.pref.test": ip[4], "up.pref.test": ip[2],
             "self.loop.test": rig.near_ip, "mx.far.test": ip[3]}
        rig.dns(mx=mx, a=a)
        cls.main_peer = rig.peer("far", ip[1], 25, {"rcpt": {"bad@mx.test": "550 no such user"}})
        cls.second_peer = rig.peer("far", ip[2], 25)
        cls.server = our_server(rig, "near", "near.test", ["127.0.0.1", rig.near_ip],
                                smtp={"ChannelsPerHost": "4"})
        # The other server: far.test's MX, sending everything else to us.
        cls.other = our_server(rig, "far", "far.test", [ip[3]], smtp={
            "UseForeignServer": "YES", "ForeignServer": "[%s]" % rig.near_ip})

    def hand(self, recipients, subject, sender="postmaster@near.test"):
        send(self.rig, "near", "127.0.0.1", sender, recipients, message(subject))

    def reports(self, subject):
        """The delivery reports in our postmaster's INBOX about the message of that subject."""
        found = []
        for raw in re.split(r"(?m)^From .*\n", inbox_text(self.server)):
            if subject in raw and "multipart/report" in raw:
                found.append(email.message_from_string(raw))
        return found

    def test_best_mx_gets_it_and_a_refused_recipient_is_reported(self):
        self.hand(["good@mx.test", "bad@mx.test"], "through mx")
        got = peer_messages(self.main_peer, 1, text="through mx")
        self.assertEqual([m["to"] for m in got], [["good@mx.test"]])
        self.assertEqual(got[0]["from"], "postmaster@near.test")
        self.assertTrue(wait_inbox(self.server, "bad@mx.test"), "no report of the refusal")
        (report,) = self.reports("through mx")
        self.assertEqual(report.get_content_type(), "multipart/report")
        self.assertEqual(report.get_param("report-type"), "delivery-status")
        status = [part for part in report.walk()
                  if part.get_content_type() == "message/delivery-status"]
        self.assertEqual(len(status), 1)
        text = str(status[0])
        self.assertIn("bad@mx.test", text)
        self.assertIn("failed", text.lower())
        self.assertNotIn("good@mx.test", text)

    def test_second_mx_when_the_first_refuses_connections(self):
        self.hand(["someone@pref.test"], "second preference")
        got = peer_messages(self.second_peer, 1)
        self.assertEqual([m["to"] for m in got], [["someone@pref.test"]])
        # The log's writer may store the line after the peer has the message.
        self.assertIsNotNone(self.server.wait_for_log(r"failed to connect to down\.pref\.test"))

    def test_mx_pointing_at_us_is_a_loop(self):
        self.hand(["victim@loop.test"], "loop subject")
        self.assertIsNotNone(self.server.wait_for_log(
            r"DNS Loop: the highest relay 'self\.loop\.test' has our IP address", 30))
        self.assertTrue(wait_inbox(self.server, "victim@loop.test"), "no report of the loop")
        (report,) = self.reports("loop subject")
        self.assertIn("DNS Loop: MX-record self.loop.test points back to us", str(report))

    def test_two_servers_relay_to_each_other(self):
        # Ours to the other by its MX record.
        self.hand(["postmaster@far.test"], "near to far")
        self.assertTrue(wait_inbox(self.other, "near to far"), "far.test did not get it")
        # The other to us through its forwarding server (no DNS for near.test at all).
        send(self.rig, "far", self.rig.far_ips[3], "postmaster@far.test",
             ["postmaster@near.test"], message("far to near"))
        self.assertTrue(wait_inbox(self.server, "far to near"), "near.test did not get it")


if __name__ == "__main__":
    unittest.main()
