"""Remote POP against scripted POP3 servers, message by message: a message the reader can never
take (a 1 MB line, a header past the bound) is left on the host, named in the log and passed
over by later polls, while the messages behind it are fetched; a message cut off by a broken
connection is fetched again by the next poll; in delete and in leave mode, nothing lost and
nothing doubled. A message whose DELE the host refuses is fetched once, asked to be deleted
again by each later poll, and holds back none of the messages behind it. A message the
account has no room for stays on the host until the account has room; one larger than the
whole account is read no further than its limit, whatever size the host announced, and later
polls pass over it."""

import imaplib
import os
import re
import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import RPOPServer, message, record, records

TIMEOUT_ENV = {"PELUM_TEST_RPOP_TIMEOUT_SECONDS": "3"}


def subjects(texts):
    return sorted(re.search(rb"Subject: [^\r]*", t).group(0).decode() for t in texts)


class UnreadableMessages(unittest.TestCase):
    def test_refused_messages_stay_on_the_host_and_do_not_block_the_rest(self):
        long_line = message(2) + b"x" * (1 << 20) + b"\r\n"
        long_header = (b"Subject: message 4\r\n" + (b"X-Junk: " + b"j" * 990 + b"\r\n") * 200 +
                       b"\r\nbody\r\n")
        table = [(name, leave, Script([("r1", message(1)), ("r2", long_line), ("r3", message(3)),
                                       ("r4", long_header), ("r5", message(5, 2000)), ("r6", message(6))],
                                      cut_once={"r5"}))
                 for name, leave in (("del", False), ("keep", True))]
        servers = [Server(script) for _, _, script in table]
        try:
            with RPOPServer(env=TIMEOUT_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                for (name, leave, _), server in zip(table, servers):
                    admin.ok("CREATEACCOUNT %s {Password = pw;}" % name)
                    admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                        "127.0.0.1:%d" % server.port, name, "pw", leave=leave))))
                want = ["Subject: message %d" % n for n in (1, 3, 5, 6)]
                for (name, leave, script), server in zip(table, servers):
                    # The first poll breaks off in message 5; the next one fetches it and 6.
                    self.assertTrue(wait_until(lambda: subjects(ours.inbox(name, "pw")) == want,
                                               timeout=90, interval=0.5), (name, subjects(ours.inbox(name, "pw"))))
                    self.assertTrue(ours.wait_log(r"finished polling account %s for %s@" % (name, name)), name)
                    self.assertEqual(script.retrieved, ["r1", "r2", "r3", "r4", "r5", "r5", "r6"], name)
                    self.assertTrue(wait_until(lambda: "QUIT" in script.sessions[-1], timeout=10), name)
                    self.assertEqual(script.deleted, set() if leave else {"r1", "r3", "r5", "r6"}, name)
                    host = re.escape("127.0.0.1:%d" % server.port)
                    for number, uid, reason in ((2, "r2", "message line is too long"),
                                                (4, "r4", "message header is too long")):
                        self.assertTrue(re.search(r"message %d <%s> of %s at %s is left on the host: %s" %
                                                  (number, uid, name, host, reason), ours.server.log_text()),
                                        (name, uid))
                admin.close()
        finally:
            for server in servers:
                server.close()


class RefusedDelete(unittest.TestCase):
    def test_a_message_the_host_will_not_delete_holds_back_nothing(self):
        script = Script([("d1", message(1)), ("d2", message(2)), ("d3", message(3))], refuse_dele={"d1"})
        server = Server(script)
        try:
            with RPOPServer(env=TIMEOUT_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "d", "pw")))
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


class MessagesTheAccountCannotTake(unittest.TestCase):
    """None of these messages has a return path: a failed delivery would tell nobody."""

    def test_left_on_the_host_until_there_is_room(self):
        table = [(name, leave, Script([("q1", message(1, 60000)), ("q2", message(2, 60000)), ("q3", message(3))]))
                 for name, leave in (("del", False), ("keep", True))]
        servers = [Server(script) for _, _, script in table]
        try:
            with RPOPServer(env=TIMEOUT_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                for (name, leave, _), server in zip(table, servers):
                    admin.ok("CREATEACCOUNT %s {Password = pw; MaxAccountSize = 100K;}" % name)
                    admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                        "127.0.0.1:%d" % server.port, name, "pw", leave=leave))))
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

    def test_larger_than_the_account_is_read_to_its_limit_only(self):
        # The host claims a mailbox of 2^53 bytes, so its own word bounds nothing.
        script = Script([("b1", message(1, 8 << 20)), ("b2", message(2))], stat=b"+OK 2 9007199254740992\r\n")
        server = Server(script)
        try:
            with RPOPServer(env=TIMEOUT_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw; MaxAccountSize = 1M;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "b", "pw")))
                # The next poll, a period later, passes over it.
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
