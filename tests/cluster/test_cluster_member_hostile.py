"""A real member server whose controller is a scripted one (tests/net/clusterrig.py's
HostileController, after a real cluster login with the secret) sending hostile replies: account
locations with "..", an absolute one, a 600-byte locker line, a reply for another request
number, and an update-record array nested past the reader's limit. Each is refused with a log
line; no account outside the shared folder is opened, and the locker's faults stop the member
"after an error". A reply that comes after the member stopped waiting for it answers no later
request on that connection; one that never comes stops the member at its next update poll."""

import os
import poplib
import re
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class HostileController(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = clusterrig.ClusterRig(backends=1, frontends=0, extra_hosts=("hostile",),
                                        accounts={"shared.test": ["ann"]}, start_members=False,
                                        member_env=SEAM).__enter__()
        cls.addClassCleanup(cls.rig.close)
        # A copy of ann's account outside the shared folder, and ann's own folder: a member
        # that opened either where the reply points would let the login in.
        ann = os.path.join(cls.rig.shared, "shared.test", "ann.macnt")
        cls.outside = os.path.join(os.path.dirname(cls.rig.shared), "outside.macnt")
        shutil.copytree(ann, cls.outside)
        cls.ann_stem = ann[:-len(".macnt")]
        cls.hostile = clusterrig.HostileController(cls.rig.ns("hostile"), cls.rig.ips["hostile"],
                                                   cls.rig.PORTS["PWD"], cls.rig.secret)
        cls.addClassCleanup(cls.hostile.close)

    def member(self, answers, wait=True):
        rig = self.rig
        hostile = self.hostile
        hostile.answers = [(re.compile(pattern), reply) for pattern, reply in answers]
        with hostile.lock:
            hostile.sessions.clear()
        server = rig.add_member("backend1", controller="hostile", start=False)
        self.addCleanup(server.cleanup)
        self.addCleanup(lambda: server.process is not None and server.process.poll() is None and server.stop())
        if not wait:
            # The member may stop on its first poll before its start-up is done.
            rig.marks["backend1"] = server.log_mark()
            server.start(wait=False)
            return hostile, server
        rig.start_server("backend1")
        self.assertTrue(rig.wait_log("backend1", r"CLUSTER \(SLAVE, controller=\[%s\]\) installed"
                                     % re.escape(rig.ips["hostile"])))
        return hostile, server

    def login(self):
        rig = self.rig
        with rig.inside("backend1"):
            pop = poplib.POP3(rig.ips["backend1"], rig.PORTS["POP"], timeout=30)
        try:
            pop.user("ann@shared.test")
            pop.pass_(rig.account_password("ann"))
            return True
        except poplib.error_proto:
            return False
        finally:
            pop.close()

    def test_locations_outside_the_shared_folder_are_refused(self):
        rig = self.rig
        for location in ("../../outside", "../outside", "sub/../../outside", self.ann_stem, "/ann"):
            with self.subTest(location=location):
                hostile, server = self.member([(r"CTL (\d{4}) LOCK ", lambda line, session, m, where=location:
                                                "CTL %s 201 %s MultiMailbox" % (m.group(1), where))])
                self.assertFalse(self.login())
                self.assertTrue(rig.wait_log("backend1", r"SLAVE LOCK for ann@shared.test: refused the reply", 20))
                # The member unlocks what it cannot use, and goes on: its locker connection
                # carries the next keep-alive.
                unlock = r"^CTL \d{4} UNLOCK ann shared.test$"
                self.assertTrue(hostile.wait_for_line(unlock, 20))
                self.assertTrue(hostile.wait_for_line(r"^CTL \d{4} NOOP ", 20, after=unlock))
                self.assertIsNone(server.process.poll())
                self.assertNotIn("locker connection to controller", rig.log("backend1"))
                self.assertNotRegex(rig.log("backend1"), r"ACCOUNT\(ann@shared.test\) opened")
                server.stop()

    def test_an_unknown_account_type_is_unlocked(self):
        # Kept locked, the account would be sent to this member by every other server while it
        # cannot open it.
        rig = self.rig
        hostile, server = self.member([(r"CTL (\d{4}) LOCK ", lambda line, session, m:
                                        "CTL %s 201 ann NoSuchAccountType" % m.group(1))])
        self.assertFalse(self.login())
        self.assertTrue(rig.wait_log("backend1", r"unknown account type for: ann@shared.test", 20))
        unlock = r"^CTL \d{4} UNLOCK ann shared.test$"
        self.assertTrue(hostile.wait_for_line(unlock, 20))
        self.assertTrue(hostile.wait_for_line(r"^CTL \d{4} NOOP ", 20, after=unlock))
        self.assertIsNone(server.process.poll())
        server.stop()

    def test_locker_faults_stop_the_member(self):
        rig = self.rig
        cases = (
            ("a 600-byte line", lambda line, session, m: "CTL %s 201 %s MultiMailbox" % (m.group(1), "a" * 600),
             "server response line is too long"),
            ("another request number", lambda line, session, m: "CTL %04d 201 ann MultiMailbox" % (int(m.group(1)) + 7),
             "Cluster controller response sync error"),
        )
        for name, reply, logged in cases:
            with self.subTest(name):
                _, server = self.member([(r"CTL (\d{4}) LOCK ", reply)])
                self.assertFalse(self.login())
                self.assertIsNotNone(server.wait(30))
                log = rig.log("backend1") + server.stdout_text() + server.stderr_text()
                self.assertIn(logged, log)
                self.assertRegex(log, r"SLAVE locker connection to controller \[%s\] ended"
                                 % re.escape(rig.ips["hostile"]))
                self.assertIn("stopped after an error", log)
                self.assertNotIn("ACCOUNT(ann@shared.test) opened", log)

    def test_a_late_reply_answers_no_later_request(self):
        # The controller answers ann's rights after the member's 15-second wait has ended; bob's
        # rights, asked next on the same connection, are bob's and not that late reply.
        def late(line, session, match):
            time.sleep(17)
            return "201 (Domain)"
        rig = self.rig
        rig.passwords.pop("backend1", None)
        _, server = self.member([(r'^GETACCOUNTRIGHTS "ann@shared.test"$', late),
                                 (r'^GETACCOUNTRIGHTS "bob@shared.test"$', "201 (Mail)")])
        admin = rig.admin("backend1")
        try:
            # A failed look-up shows no rights.
            self.assertEqual(admin.ask("GETACCOUNTRIGHTS ann@shared.test"), "201 ()")
            self.assertEqual(admin.ask("GETACCOUNTRIGHTS bob@shared.test"), "201 (Mail)")
        finally:
            admin.close()
        self.assertIsNone(server.process.poll())
        server.stop()

    def test_a_reply_that_never_comes_stops_the_member(self):
        # The service connection stays out of step while ann's reply is owed: the next update
        # poll waits for it in vain, and a member that cannot poll stops.
        rig = self.rig
        rig.passwords.pop("backend1", None)
        hostile, server = self.member([(r'^GETACCOUNTRIGHTS "ann@shared.test"$', b"")])
        admin = rig.admin("backend1")
        try:
            self.assertEqual(admin.ask("GETACCOUNTRIGHTS ann@shared.test"), "201 ()")
        finally:
            admin.sock.close()
        self.assertIsNotNone(server.wait(60))
        log = rig.log("backend1") + server.stdout_text() + server.stderr_text()
        self.assertRegex(log, r"SLAVE controller connection failed\. Error Code=time-out")
        self.assertIn("stopped after an error", log)
        # Nothing was asked on that connection while the reply was owed.
        self.assertIsNone(hostile.wait_for_line(r"^CLUSTERCHECK$", 0.1, after=r"^GETACCOUNTRIGHTS \"ann@"))

    def test_update_records_nested_too_deep_stop_the_member(self):
        rig = self.rig
        deep = "201 " + "(" * 200 + ")" * 200
        _, server = self.member([(r"^CLUSTERCHECK$", deep)], wait=False)
        self.assertIsNotNone(server.wait(60))
        log = rig.log("backend1") + server.stdout_text() + server.stderr_text()
        self.assertIn("SLAVE controller connection failed. Error Code=object read failed: nesting too deep", log)
        self.assertIn("stopped after an error", log)


if __name__ == "__main__":
    unittest.main()
