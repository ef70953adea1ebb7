"""Remote POP against a scripted POP3 server, message by message: a message the reader can never
take (a 1 MB line, a header past the bound) is left on the host, named in the log and passed
over by later polls, while the messages behind it are fetched; a message cut off by a broken
connection is fetched again by the next poll; in delete and in leave mode, nothing lost and
nothing doubled."""

import re
import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import (QUICK_ENV, SHORT_PERIOD, RPOPServer, after_received, message, record, records,
                          subjects)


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
            with RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
                admin = ours.admin()
                for (name, leave, _), server in zip(table, servers):
                    admin.ok("CREATEACCOUNT %s {Password = pw;}" % name)
                    admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                        "127.0.0.1:%d" % server.port, name, "pw", period=SHORT_PERIOD, leave=leave))))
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


class OddMessages(unittest.TestCase):
    def test_bare_line_feeds_nul_and_twenty_megabytes_arrive_once(self):
        # Bare line feeds inside, the last line ended as the listing's end needs it.
        bare = message(1).replace(b"\r\n", b"\n")[:-1] + b"\r\n"
        nul = message(2) + b"before\x00after\r\n"
        big = message(3, 20 << 20)
        script = Script([("o1", bare), ("o2", nul), ("o3", big), ("o4", message(4))])
        server = Server(script)
        try:
            with RPOPServer(env=QUICK_ENV) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT odd {Password = pw;}")
                admin.ok("SETACCOUNTRPOP odd %s" % records(record("127.0.0.1:%d" % server.port, "odd", "pw")))
                self.assertTrue(ours.wait_log(r"finished polling account odd for odd@", timeout=120))
                self.assertTrue(ours.wait_queue_empty(timeout=120))
                got = {re.search(rb"Subject: [^\r\n]*", m).group(0): after_received(m)
                       for m in ours.inbox("odd", "pw")}
                self.assertEqual(len(ours.inbox("odd", "pw")), 4)
                self.assertEqual(script.deleted, {"o1", "o2", "o3", "o4"})
                # Bare line feeds end lines as CR LF does; a NUL, which mail may not carry, is a blank.
                for n, text in ((1, message(1)), (2, nul.replace(b"\x00", b" ")), (3, big), (4, message(4))):
                    self.assertEqual(got[b"Subject: message %d" % n], text, n)
                admin.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
