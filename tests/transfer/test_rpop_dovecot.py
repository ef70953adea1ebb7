"""Remote POP against a throw-away Dovecot (IMAP to seed and read, POP3 as the source): a
delete-mode and a leave-mode record deliver every message once into their local accounts,
byte for byte after our server's lines; leave mode fetches nothing twice across polls,
restarts and messages expunged on the host between polls; a wrong password delays its record
by FailedSessionDelay, and a stopped Dovecot delays every record of the host by
FailedConnectionDelay. A second Dovecot with APOP on is logged in to with APOP. No password
and no APOP digest reaches the log."""

import hashlib
import os
import re
import unittest

from rpop_support import (Dovecot, RPOPServer, after_received, dovecot_available, message, record,
                          records)


@unittest.skipUnless(dovecot_available(), "needs root, dovecot-pop3d and the mail benches")
class RemotePOPFromDovecot(unittest.TestCase):
    def setUp(self):
        self.dovecot = Dovecot().start()
        self.addCleanup(self.dovecot.cleanup)
        self.host = "127.0.0.1:%d" % self.dovecot.pop_port

    def test_delete_and_leave_modes_each_deliver_every_message_once(self):
        alice = [message(i, 2000) for i in range(3)]
        bob = [message(10 + i, 500) for i in range(2)]
        self.dovecot.seed("alice", "alicepw", alice)
        self.dovecot.seed("bob", "bobpw", bob)
        with RPOPServer(rpop={"FailedSessionDelay": "20s", "FailedConnectionDelay": "30s"}) as ours:
            admin = ours.admin()
            admin.ok("CREATEACCOUNT ann {Password = annpw;}")
            admin.ok("CREATEACCOUNT cy {Password = cypw;}")
            admin.ok("CREATEACCOUNT dan {Password = danpw;}")
            admin.ok("SETACCOUNTRPOP ann " + records(record(self.host, "alice", "alicepw")))
            admin.ok("SETACCOUNTRPOP cy " + records(record(self.host, "bob", "bobpw", leave=True)))
            admin.ok("SETACCOUNTRPOP dan " + records(record(self.host, "bob", "wrong")))

            got = ours.wait_inbox("ann", "annpw", 3)
            self.assertEqual(sorted(after_received(m) for m in got), sorted(alice))
            self.assertEqual(self.dovecot.count("alice", "alicepw"), 0)
            got = ours.wait_inbox("cy", "cypw", 2)
            self.assertEqual(sorted(after_received(m) for m in got), sorted(bob))
            self.assertEqual(self.dovecot.count("bob", "bobpw"), 2)
            self.assertTrue(ours.wait_log(r"RPOP .*dan account bob at %s is delayed for 20 seconds" %
                                          re.escape(self.host)))
            self.assertIn("negative response on PASS", admin.ask("GETACCOUNTRPOP dan"))
            for text in admin.value("GETACCOUNTRPOP cy"):
                self.assertEqual(text[4], "********")
            admin.close()

            # Between polls the host expunges one message and gets a new one; a restart makes
            # every record due at once, and leave mode takes only the new one.
            self.dovecot.expunge_first("bob", "bobpw")
            newer = message(20, 300)
            self.dovecot.seed("bob", "bobpw", [newer])
            mark = ours.server.log_mark()
            ours.restart()
            self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account bob for cy@", mark))
            self.assertTrue(ours.wait_queue_empty())
            got = ours.inbox("cy", "cypw")
            self.assertEqual(sorted(after_received(m) for m in got), sorted(bob + [newer]))
            # And once more: nothing new, nothing fetched.
            mark = ours.server.log_mark()
            ours.restart()
            self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account bob for cy@", mark))
            self.assertTrue(ours.wait_queue_empty())
            self.assertEqual(len(ours.inbox("cy", "cypw")), 3)
            self.assertEqual(len(ours.inbox("ann", "annpw")), 3)

            # Dovecot stopped: every record of the host waits FailedConnectionDelay.
            self.dovecot.stop()
            mark = ours.server.log_mark()
            ours.restart()
            self.assertTrue(ours.wait_log(r"RPOP connections to host %s are delayed for 30 seconds" %
                                          re.escape(self.host), mark))
            admin = ours.admin()
            for name in ("ann", "cy", "dan"):
                status = admin.value("GETACCOUNTRPOP " + name)[0][7]
                self.assertNotIn(status, ("Not Yet",), name)
                self.assertRegex(status, "refused|connect", name)
            admin.close()
            log = ours.server.log_text()
            for secret in ("alicepw", "bobpw", "wrong"):
                self.assertNotIn(secret, log)

    def test_apop_login(self):
        self.dovecot.cleanup()
        apop = Dovecot(apop=True).start()
        self.addCleanup(apop.cleanup)
        host = "127.0.0.1:%d" % apop.pop_port
        texts = [message(30 + i, 800) for i in range(2)]
        apop.seed("alice", "alicepw", texts)
        with RPOPServer() as ours:
            admin = ours.admin()
            admin.ok("CREATEACCOUNT ann {Password = annpw;}")
            admin.ok("SETACCOUNTRPOP ann " + records(record(host, "alice", "alicepw")))
            got = ours.wait_inbox("ann", "annpw", 2)
            self.assertEqual(sorted(after_received(m) for m in got), sorted(texts))
            log = ours.server.log_text()
            self.assertIn("out: APOP (credentials not shown)", log)
            self.assertNotIn("out: USER", log)
            stamp = re.search(rb"<[^>]*>", apop.greeting()).group(0)
            self.assertNotIn("alicepw", log)
            # Any digest of the password: none is in the log.
            self.assertIsNone(re.search(r"\b[0-9a-f]{32}\b", log))
            self.assertTrue(stamp)
            admin.close()


if __name__ == "__main__":
    unittest.main()
