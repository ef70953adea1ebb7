"""Our server and a throw-away Postfix as neighbours in a private network (tests/net): ours
delivers to Postfix through its MX record, and Postfix relays to ours through ours."""

import unittest

from delivery_support import (WHY_NOT, RigTestCase, message, our_server, send, wait_inbox,
                              wait_until)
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
                                  virtual_domains=["pf.test"]).start()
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

    def test_postfix_relays_to_ours(self):
        send(self.rig, "far", "127.0.0.1", "alice@pf.test", ["postmaster@near.test"],
             message("postfix to ours"))
        self.assertTrue(wait_inbox(self.server, "postfix to ours"), self.postfix.log()[-2000:])


if __name__ == "__main__":
    unittest.main()
