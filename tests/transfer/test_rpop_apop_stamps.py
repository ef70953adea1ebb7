"""Remote POP with APOP against scripted POP3 servers: the digest is made of the greeting's time
stamp and the password whatever their lengths, so that a host with a long time stamp (a long
host name in it) and a record with a long password are logged in to, where the pair past 99
characters failed every poll with "failed to compose APOP"."""

import unittest

from pop3_script import Script, serving
from pelum_server import wait_until
from rpop_support import QUICK_ENV, RPOPServer, message, record, records, subjects


class APOPTimeStamps(unittest.TestCase):
    def test_the_digest_is_made_for_any_length(self):
        long_stamp = b"<4711.1798761600.123456@pop-frontend-07.mail-cluster.region.example.net>"
        table = [
            ("short", b"<1.2@host>", "pw"),
            ("long", long_stamp, "Zq7-" * 12),
        ]
        scripts = [Script([("u1", message(1))], greeting=b"+OK ready " + stamp + b"\r\n", apop_password=password)
                   for _, stamp, password in table]
        with serving(scripts) as servers, RPOPServer(env=QUICK_ENV, rpop={"UseAPOP": "YES"}) as ours:
            admin = ours.admin()
            for (name, _, password), server in zip(table, servers):
                admin.ok("CREATEACCOUNT %s {Password = pw;}" % name)
                admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                    "127.0.0.1:%d" % server.port, name, password))))
            for (name, _, _), script in zip(table, scripts):
                with self.subTest(name=name):
                    self.assertTrue(wait_until(lambda: subjects(ours.inbox(name, "pw")) == ["Subject: message 1"],
                                               timeout=60, interval=0.5),
                                    (script.sessions, admin.value("GETACCOUNTRPOP " + name)))
                    self.assertEqual(script.sessions[0][0], "APOP", script.sessions)
                    self.assertNotIn("USER", script.sessions[0])
            admin.close()


if __name__ == "__main__":
    unittest.main()
