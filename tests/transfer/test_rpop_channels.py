"""Remote POP with more due records than channels: a job that ends gives its channel to the
next due record at once, so 40 records on two channels are all polled within seconds, each
once, where the poller used to wait ten seconds for every two."""

import time
import unittest

from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import RPOPServer, record, records

RECORDS = 40


class ChannelsFreedByEndingJobs(unittest.TestCase):
    def test_due_records_take_each_freed_channel(self):
        server = Server(Script([]))
        try:
            with RPOPServer(rpop={"MaxChannels": "2", "LogLevel": "2"}) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                host = "127.0.0.1:%d" % server.port
                admin.ok("SETACCOUNTRPOP ann " + records(*[record(host, "u%d" % i, "pw", period=3600)
                                                           for i in range(RECORDS)]))
                started = time.monotonic()
                done = wait_until(lambda: ours.server.log_text().count("finished polling account") >= RECORDS,
                                  timeout=60, interval=0.2)
                took = time.monotonic() - started
                self.assertTrue(done, ours.server.log_text().count("finished polling account"))
                # Ten seconds a pair would be 200 seconds; one job after another is a few.
                self.assertLess(took, 45)
                users = [c for c in server.script.sessions]
                self.assertEqual(len(users), RECORDS)
                statuses = [r[7] for r in admin.value("GETACCOUNTRPOP ann")]
                self.assertEqual(len(statuses), RECORDS)
                self.assertNotIn("Not Yet", statuses)
                admin.close()
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
