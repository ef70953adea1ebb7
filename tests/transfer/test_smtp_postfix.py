"""Our server and a throw-away Postfix as neighbours in a private network (tests/net): ours
delivers to Postfix through its MX record, and Postfix relays to ours through ours; Postfix's
own success report for mail ours passed on names the sender's ENVID and ORCPT as given."""

import email
import email.policy
import re
import smtplib
import unittest

from delivery_support import (WHY_NOT, RigTestCase, inbox_text, inside, message, our_server, send,
                              wait_inbox, wait_until)
from postfix_peer import PostfixPeer, available as postfix_available


@unittest.skipIf(WHY_NOT or not postfix_available(), WHY_NOT or "needs postfix")
class WithPostfix(RigTestCase):
    far_addresses = 2
    stopped = ("server",)

    @classmethod
    def build(cls, rig):
        rig.dns(mx={"pf.test": [(10, "mx.pf.test")], "near.test": [(10, "mx.near.test")]},
                a={"mx.pf.test": rig.far_ips[1], "mx.near.test": rig.near_ip})
        cls.postfix = PostfixPeer(rig, "far", ["%s:25" % rig.far_ips[1], "127.0.0.1:25"],
                                  virtual_domains=["pf.test"], main={
            "smtpd_recipient_restrictions": "check_recipient_access inline:{ {nobody@pf.test = REJECT no such user} }",
            "transport_maps": "inline:{ {lost@pf.test = error:5.1.1 User unknown} }",
            "smtpd_reject_unlisted_recipient": "no"}).start()
        cls.server = our_server(rig, "near", "near.test", ["127.0.0.1", rig.near_ip])

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "postfix", None) is not None:
            cls.postfix.stop()
        super().tearDownClass()

    def test_ours_delivers_to_postfix(self):
        send(self.rig, "near", "127.0.0.1", "postmaster@near.test", ["bob@pf.test"],
             message("ours to postfix"))
        got = wait_until(lambda: [t for t in self.postfix.delivered() if "ours to postfix" in t],
                         60, 0.2)
        self.assertTrue(got, self.postfix.log()[-2000:])
        self.assertIn("Return-Path: <postmaster@near.test>", got[0])

    def test_postfix_reports_with_the_envelope_id_and_original_recipient_ours_passed_on(self):
        """Postfix delivers and, asked by NOTIFY=SUCCESS, sends its own report back through ours:
        the ENVID and ORCPT came through as the client gave them."""
        envelope_id = "pf+2B" + "e" * 96
        original = 'rfc822;"carl;x"@pf.test'
        with inside(self.rig.ns("near")):
            with smtplib.SMTP("127.0.0.1", 25, timeout=60) as client:
                client.ehlo("client.near.test")
                self.assertEqual(client.mail("postmaster@near.test", ["ENVID=" + envelope_id])[0], 250)
                self.assertEqual(client.rcpt("carl@pf.test", ["NOTIFY=SUCCESS", "ORCPT=" + original])[0], 250)
                self.assertEqual(client.data(message("dsn from postfix"))[0], 250)

        def report():
            for text in inbox_text(self.server).split("\nFrom ")[1:]:
                if "multipart/report" in text and "dsn from postfix" in text:
                    return text
        text = wait_until(report, 60, 0.2)
        self.assertTrue(text, self.postfix.log()[-2000:])
        parsed = email.message_from_string(text.split("\n", 1)[1], policy=email.policy.compat32)
        blocks = [p for p in parsed.walk() if p.get_content_type() == "message/delivery-status"][0].get_payload()
        self.assertEqual(blocks[0]["Original-Envelope-Id"], "pf+" + "e" * 96)
        self.assertEqual(blocks[1]["Action"], "delivered")
        self.assertEqual(blocks[1]["Original-Recipient"], original)

    def test_postfix_relays_to_ours(self):
        send(self.rig, "far", "127.0.0.1", "alice@pf.test", ["postmaster@near.test"],
             message("postfix to ours"))
        self.assertTrue(wait_inbox(self.server, "postfix to ours"), self.postfix.log()[-2000:])

    def test_failures_at_postfix_reach_the_sender_and_our_report_reaches_postfix_whole(self):
        """Postfix refuses one recipient at RCPT (ours reports it) and bounces another later
        (Postfix reports it): both reports reach our sender. A sender at Postfix's side whose mail
        ours could not deliver gets our report there whole, from the null return path."""
        send(self.rig, "near", "127.0.0.1", "postmaster@near.test", ["nobody@pf.test", "lost@pf.test"],
             message("two failures"))

        def reports():
            found = {}
            for text in re.split(r"(?m)^From ", inbox_text(self.server)):
                if "multipart/report" in text and "two failures" in text:
                    for who in ("nobody", "lost"):
                        if re.search(r"^Final-Recipient: rfc822; ?%s@pf\.test" % who, text, re.M | re.I):
                            found[who] = text
            return found if len(found) == 2 else None
        got = wait_until(reports, 60, 0.2)
        self.assertTrue(got, (inbox_text(self.server)[-3000:], self.postfix.log()[-2000:]))
        for who, text in got.items():
            self.assertRegex(text, r"(?mi)^Action: failed", who)
            self.assertRegex(text, r"(?mi)^Status: 5\.", who)

        send(self.rig, "near", "127.0.0.1", "alice@pf.test", ["nobody@pf.test"], message("back to postfix"))
        copies = wait_until(lambda: [t for t in self.postfix.delivered()
                                     if "multipart/report" in t and "back to postfix" in t], 60, 0.2)
        self.assertTrue(copies, self.postfix.log()[-2000:])
        self.assertIn("Return-Path: <>", copies[0])
        parsed = email.message_from_string(copies[0], policy=email.policy.compat32)
        self.assertEqual(parsed.get_content_type(), "multipart/report")
        self.assertEqual(parsed.get_param("report-type"), "delivery-status")
        kinds = [p.get_content_type() for p in parsed.get_payload()]
        self.assertEqual(kinds[1], "message/delivery-status", kinds)
        blocks = parsed.get_payload()[1].get_payload()
        self.assertRegex(blocks[1]["Final-Recipient"], r"(?i)^rfc822; ?nobody@pf\.test$")
        self.assertEqual(blocks[1]["Action"].strip(), "failed")
        self.assertTrue(any("back to postfix" in p.as_string() for p in parsed.get_payload()[2:]), kinds)
        self.assertTrue(copies[0].rstrip().endswith("--"), copies[0][-300:])


if __name__ == "__main__":
    unittest.main()
