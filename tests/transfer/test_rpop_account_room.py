"""Remote POP into an account with a size limit: a message the account has no room for stays on
the host until the account has room, then is fetched once, in delete and in leave mode; an
account with no room left has nothing read at all."""

import imaplib
import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records, subjects


class MessagesTheAccountCannotTake(unittest.TestCase):
    """None of these messages has a return path: a failed delivery would tell nobody."""

    def test_left_on_the_host_until_there_is_room(self):
        table = [(name, leave, Script([("q1", message(1, 60000)), ("q2", message(2, 60000)), ("q3", message(3))]))
                 for name, leave in (("del", False), ("keep", True))]
        servers = [Server(script) for _, _, script in table]
        try:
            with RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                for (name, leave, _), server in zip(table, servers):
                    admin.ok("CREATEACCOUNT %s {Password = pw; MaxAccountSize = 100K;}" % name)
                    admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                        "127.0.0.1:%d" % server.port, name, "pw", period=SHORT_PERIOD, leave=leave))))
                for name, leave, script in table:
                    # The first message takes more than half the room; the second no longer fits.
                    self.assertTrue(wait_until(lambda: subjects(ours.inbox(name, "pw")) ==
                                               ["Subject: message 1", "Subject: message 3"], timeout=60,
                                               interval=0.5), (name, subjects(ours.inbox(name, "pw"))))
                    self.assertTrue(ours.wait_log(r"message 2 <q2> of %s at \S+ is left on the host: "
                                                  r"account is full \(quota exceeded\)" % name), name)
                    self.assertTrue(wait_until(lambda: "QUIT" in script.sessions[-1], timeout=10), name)
                    self.assertEqual(script.deleted, set() if leave else {"q1", "q3"}, name)
                    self.assertEqual(admin.value("GETACCOUNTRPOP " + name)[0][7],
                                     "account is full (quota exceeded)", name)
                    # Room made: a later poll fetches it, and only it.
                    client = imaplib.IMAP4("127.0.0.1", ours.imap_port)
                    client.login(name, "pw")
                    client.select("INBOX")
                    client.store("1", "+FLAGS", "\\Deleted")
                    client.expunge()
                    client.logout()
                for name, leave, script in table:
                    self.assertTrue(wait_until(lambda: subjects(ours.inbox(name, "pw")) ==
                                               ["Subject: message 2", "Subject: message 3"], timeout=120,
                                               interval=0.5), (name, subjects(ours.inbox(name, "pw"))))
                    self.assertTrue(wait_until(lambda: "QUIT" in script.sessions[-1], timeout=10), name)
                    self.assertEqual(script.deleted, set() if leave else {"q1", "q2", "q3"}, name)
                    self.assertEqual(script.retrieved.count("q1"), 1, name)
                    self.assertEqual(script.retrieved.count("q3"), 1, name)
                admin.close()
        finally:
            for server in servers:
                server.close()

    def test_a_full_account_fetches_nothing_until_it_has_room(self):
        # 1K holds no message with its envelope and the store's slack: no RETR is worth sending.
        script = Script([("f1", message(1)), ("f2", message(2))])
        server = Server(script)
        try:
            with RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw; MaxAccountSize = 1K;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "f", "pw",
                                                                 period=SHORT_PERIOD)))
                for number, uid in ((1, "f1"), (2, "f2")):
                    self.assertTrue(ours.wait_log(r"message %d <%s> of f at \S+ is left on the host: "
                                                  r"account is full \(quota exceeded\)" % (number, uid)), uid)
                self.assertTrue(wait_until(lambda: "QUIT" in script.sessions[-1], timeout=10))
                self.assertEqual(script.retrieved, [])
                self.assertEqual(script.deleted, set())
                admin.ok("UPDATEACCOUNT ann {MaxAccountSize = 100K;}")
                self.assertTrue(wait_until(lambda: subjects(ours.inbox("ann", "pw")) ==
                                           ["Subject: message 1", "Subject: message 2"], timeout=60,
                                           interval=0.5), subjects(ours.inbox("ann", "pw")))
                self.assertTrue(wait_until(lambda: script.deleted == {"f1", "f2"}, timeout=10), script.deleted)
                self.assertEqual(script.retrieved, ["f1", "f2"])
                admin.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
