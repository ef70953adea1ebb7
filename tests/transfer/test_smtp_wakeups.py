"""Queue wake-ups against scripted peers in a private network (tests/net): a client releases
held mail with ETRN (from a client host; refused from elsewhere and for a local domain), and a
scripted peer logged in as a domain turns its connection round with ATRN and receives that
domain's mail over it; a wake-up message does what ETRN does. Our server's own wake-ups (ETRN and ATRN sent to a backup server) are
in test_smtp_wakeups_out.py."""

import base64
import os
import unittest

from delivery_support import (WHY_NOT, RigTestCase, inside, message, our_server,
                              peer_messages, read_record, send)

import smtplib
import sys

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net", "smtp_peer.py")


@unittest.skipIf(WHY_NOT, WHY_NOT)
class ServerSideWakeups(RigTestCase):
    far_addresses = 3
    stopped = ("server",)

    @classmethod
    def build(cls, rig):
        rig.dns(mx={"hold.test": [(10, "mx.hold.test")], "wake.test": [(10, "mx.hold.test")]},
                a={"mx.hold.test": rig.far_ips[1]})
        cls.hold_peer = rig.peer("far", rig.far_ips[1], 25)
        # Mail for hold.test and atrn.test waits until released; anyone may ask.
        cls.server = our_server(rig, "near", "near.test", ["127.0.0.1", rig.near_ip],
                                smtp={"HoldHosts": ["hold.test", "atrn.test", "wake.test"],
                                      "ReleaseClients": "NO"},
                                accounts={"atrn.test": "turn-Secret1"})

    def command(self, which, address, lines):
        """Each line's reply (the last line of it) on one connection."""
        with inside(self.rig.ns(which)):
            client = smtplib.SMTP(address, 25, timeout=60)
            try:
                client.ehlo("client.test")
                return [client.docmd(line) for line in lines]
            finally:
                client.close()

    def test_etrn_releases_held_mail(self):
        send(self.rig, "near", "127.0.0.1", "sender@outside.test", ["user@hold.test"],
             message("held one"))
        # Held: nothing reaches the peer until a release. The batch reaches the host queue
        # a moment after the 250, so ETRN is repeated (a bounded number of times) until it
        # releases one.
        self.assertEqual(read_record(self.hold_peer + ".messages"), [])
        replies = self.command("far", self.rig.near_ip, ["ETRN #HOLD.test", "ETRN near.test"])
        self.assertEqual(replies[0][0], 250)
        self.assertEqual(replies[1], (459, b"near.test is not an SMTP domain"))
        released = r"1 message\(s\) released in the 'hold\.test' queue"
        for _ in range(100):
            self.assertEqual(self.command("far", self.rig.near_ip, ["ETRN @hold.test"])[0],
                             (250, b"hold.test queue is awaken"))
            if self.server.wait_for_log(released, 0.3):
                break
        self.assertIsNotNone(self.server.wait_for_log(released, 1))
        got = peer_messages(self.hold_peer, text="held one")
        self.assertEqual([m["to"] for m in got], [["user@hold.test"]])
        self.assertIn("Subject: held one", got[0]["data"])

    def test_wakeup_message_releases_held_mail(self):
        send(self.rig, "near", "127.0.0.1", "sender@outside.test", ["user@wake.test"],
             message("woken by mail"))
        self.assertIsNotNone(self.server.wait_for_log(r"wake\.test.*enqueueing", 30))
        # A message to "<domain>-wakeup" in our main domain releases that domain's queue.
        send(self.rig, "near", "127.0.0.1", "sender@outside.test", ["Wake.Test-wakeup@near.test"],
             message("wake up"))
        got = peer_messages(self.hold_peer, text="woken by mail")
        self.assertEqual([m["to"] for m in got], [["user@wake.test"]])
        self.assertIsNotNone(self.server.wait_for_log(r"waking up wake\.test", 10))

    def test_atrn_turns_the_connection_round(self):
        send(self.rig, "near", "127.0.0.1", "sender@outside.test", ["x@atrn.test", "y@atrn.test"],
             message("for the caller"))
        # ATRN finds only what the queue has filed under the host already.
        self.assertIsNotNone(self.server.wait_for_log(r"atrn\.test.*enqueueing", 30))
        plain = base64.b64encode(b"\0atrn.test\0turn-Secret1").decode()
        record = os.path.join(self.rig.workdir, "atrn-client.jsonl")
        script = {"client": ["EHLO atrn.test", "AUTH PLAIN " + plain, "ATRN atrn.test"],
                  "serve": {}}
        script_path = record + ".json"
        with open(script_path, "w") as f:
            import json
            json.dump(script, f)
        result = self.rig.run_in("far", [sys.executable, PEER, "--connect",
                                         self.rig.near_ip + ":25", "--script", script_path,
                                         "--record", record], timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        session = read_record(record)[0]
        self.assertEqual(session["replies"][-1], ["250 atrn.test sending channel is ready"])
        self.assertEqual(len(session["messages"]), 1, session)
        self.assertEqual(sorted(session["messages"][0]["to"]), ["x@atrn.test", "y@atrn.test"])
        self.assertIn("Subject: for the caller", session["messages"][0]["data"])
        self.assertIn("QUIT", [line.upper() for line in session["lines"]])

    def test_atrn_refusals(self):
        plain = base64.b64encode(b"\0atrn.test\0turn-Secret1").decode()
        # Not logged in; then logged in but asking for another domain's mail; then a domain
        # with nothing waiting.
        self.assertEqual(self.command("far", self.rig.near_ip, ["ATRN atrn.test"])[0],
                         (530, b"authentication required"))
        replies = self.command("far", self.rig.near_ip,
                               ["AUTH PLAIN " + plain, "ATRN hold.test", "ATRN"])
        self.assertEqual(replies[0][0], 235)
        self.assertEqual(replies[1], (530, b"hold.test cannot be received by you"))
        # atrn.test has nothing waiting now (or its mail is being sent to the other test).
        self.assertEqual(replies[2][0], 453)


if __name__ == "__main__":
    unittest.main()
