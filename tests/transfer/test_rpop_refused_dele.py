"""Remote POP against a scripted POP3 server that refuses one DELE: the message is fetched once,
asked to be deleted again by each later poll, and holds back none of the messages behind it."""

import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records, subjects


class RefusedDelete(unittest.TestCase):
    def test_a_message_the_host_will_not_delete_holds_back_nothing(self):
        script = Script([("d1", message(1)), ("d2", message(2)), ("d3", message(3))], refuse_dele={"d1"})
        server = Server(script)
        try:
            with RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "d", "pw",
                                                                 period=SHORT_PERIOD)))
                want = ["Subject: message %d" % n for n in (1, 2, 3)]
                self.assertTrue(wait_until(lambda: subjects(ours.inbox("ann", "pw")) == want,
                                           timeout=60, interval=0.5), subjects(ours.inbox("ann", "pw")))
                self.assertEqual(admin.value("GETACCOUNTRPOP ann")[0][7], "negative response on DELE")
                # The next poll asks the host to delete it again and fetches nothing.
                self.assertTrue(wait_until(lambda: len(script.sessions) >= 2 and "QUIT" in script.sessions[-1],
                                           timeout=60, interval=0.3))
                self.assertIn("DELE", script.sessions[-1])
                self.assertEqual(script.retrieved, ["d1", "d2", "d3"])
                self.assertEqual(script.deleted, {"d2", "d3"})
                self.assertEqual(subjects(ours.inbox("ann", "pw")), want)
                admin.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
