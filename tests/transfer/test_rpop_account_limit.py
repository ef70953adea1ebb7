"""Remote POP into an account with a size limit: a message larger than the whole account is read
no further than its limit, whatever size the host announced, and later polls pass over it."""

import os
import re
import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records, subjects


class LargerThanTheAccount(unittest.TestCase):
    """None of these messages has a return path: a failed delivery would tell nobody."""

    def test_larger_than_the_account_is_read_to_its_limit_only(self):
        # The host claims a mailbox of 2^53 bytes, so its own word bounds nothing.
        script = Script([("b1", message(1, 8 << 20)), ("b2", message(2))], stat=b"+OK 2 9007199254740992\r\n")
        server = Server(script)
        try:
            with RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw; MaxAccountSize = 1M;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "b", "pw",
                                                                 period=SHORT_PERIOD)))
                # The next poll, once the failed session's delay is over, passes over it.
                self.assertTrue(wait_until(lambda: subjects(ours.inbox("ann", "pw")) == ["Subject: message 2"],
                                           timeout=120, interval=0.5), subjects(ours.inbox("ann", "pw")))
                self.assertTrue(wait_until(lambda: script.deleted == {"b2"}, timeout=10), script.deleted)
                self.assertEqual(script.retrieved, ["b1", "b2"])
                log = ours.server.log_text()
                self.assertIn("account is full (quota exceeded)", log)
                self.assertRegex(log, r"message 1 <b1> of b at \S+ is left on the host")
                self.assertIsNone(re.search(r"received, \d{7,} bytes", log))
                self.assertTrue(wait_until(lambda: not [n for n in os.listdir(ours.server.path("Queue"))
                                                        if n.endswith(".msg")], timeout=20))
                admin.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
