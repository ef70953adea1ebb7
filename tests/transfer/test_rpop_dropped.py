"""Remote POP against scripted POP3 servers that break off: a host that drops the line after a
whole RETR, before its QUIT, deletes nothing, and the next poll fetches nothing twice and
nothing less, in delete and in leave mode; a host that stalls mid-message is given up after the
reply time-out and the next poll fetches the rest; duplicate identifiers in a listing lose no
message and double none."""

import unittest

from pop3_script import Script, serving
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records, subjects


def three():
    return [("u1", message(1)), ("u2", message(2)), ("u3", message(3))]


class BrokenOff(unittest.TestCase):
    def test_each_message_once_whatever_the_host_breaks(self):
        every = ["Subject: message %d" % n for n in (1, 2, 3)]
        table = [
            # name, leave, script, the UIDs RETR must have seen
            ("dropdel", False, Script(three(), drop_after={"u2"}), ["u1", "u2", "u3"]),
            ("dropkeep", True, Script(three(), drop_after={"u2"}), ["u1", "u2", "u3"]),
            ("stalldel", False, Script(three(), stall_once={"u2"}), ["u1", "u2", "u2", "u3"]),
            ("stallkeep", True, Script(three(), stall_once={"u2"}), ["u1", "u2", "u2", "u3"]),
            ("dupdel", False, Script([("d", message(1)), ("d", message(2)), ("u3", message(3))]),
             ["d", "d", "u3"]),
            ("dupkeep", True, Script([("d", message(1)), ("d", message(2)), ("u3", message(3))]),
             ["d", "d", "u3"]),
        ]
        with serving(script for _, _, script, _ in table) as servers, \
                RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}) as ours:
            admin = ours.admin()
            for (name, leave, _, _), server in zip(table, servers):
                admin.ok("CREATEACCOUNT %s {Password = pw;}" % name)
                admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                    "127.0.0.1:%d" % server.port, name, "pw", period=SHORT_PERIOD, leave=leave))))
            for (name, leave, script, retrieved), server in zip(table, servers):
                self.assertTrue(wait_until(lambda: subjects(ours.inbox(name, "pw")) == every,
                                           timeout=90, interval=0.5),
                                (name, subjects(ours.inbox(name, "pw")), script.sessions))
                # A few more polls: nothing arrives twice, nothing is fetched again.
                polls = len(script.sessions)
                self.assertTrue(wait_until(lambda: len(script.sessions) >= polls + 2, timeout=60), name)
                self.assertEqual(subjects(ours.inbox(name, "pw")), every, name)
                self.assertEqual(script.retrieved, retrieved, (name, script.sessions))
                self.assertEqual(script.deleted, set() if leave else {uid for uid, _ in script.messages}, name)
            admin.close()


if __name__ == "__main__":
    unittest.main()
