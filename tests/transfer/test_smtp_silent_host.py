"""A destination whose only MX host accepts the connection and never says a word (tests/net):
the greeting read times out (120 s for the last relay, cut to a few seconds here), the
connection is dropped, the host is delayed with "No SMTP prompt at the host" and the message
stays queued for a retry."""

import unittest

from delivery_support import (WHY_NOT, NetRig, message, our_server, queue_files, read_record,
                              send, wait_until)
from pelum_server import stop_and_remove

# Every wait for a reply, the greeting's included, lasts a few seconds.
REPLY_ENV = {"PELUM_TEST_SMTP_REPLY_SECONDS": "5"}


@unittest.skipIf(WHY_NOT, WHY_NOT)
class SilentHost(unittest.TestCase):
    def test_greeting_times_out_and_the_host_waits(self):
        with NetRig(far_addresses=2) as rig:
            server = None
            try:
                rig.dns(mx={"silent.test": [(10, "mx.silent.test")]},
                        a={"mx.silent.test": rig.far_ips[1]})
                record = rig.peer("far", rig.far_ips[1], 25, {"greeting": None})
                server = our_server(rig, "near", "near.test", ["127.0.0.1"], env=REPLY_ENV)
                send(rig, "near", "127.0.0.1", "sender@outside.test", ["who@silent.test"],
                     message("never answered"))
                self.assertIsNotNone(server.wait_for_log(r"connecting to \[%s\]" %
                                                         rig.far_ips[1].replace(".", r"\."), 30))
                # The greeting's wait is cut to REPLY_ENV's; this bound only ends a hang.
                line = server.wait_for_log(r"no prompt at mx\.silent\.test", 400)
                self.assertIsNotNone(line, "the greeting read never timed out: %s" % [
                    l for l in server.log_lines() if "silent" in l or "connect" in l or "prompt" in l])
                # The peer saw the connection end without a command.
                sessions = wait_until(lambda: read_record(record), 60, 0.2)
                self.assertTrue(sessions, rig.output("peer-%s-25" % rig.far_ips[1]))
                self.assertEqual(sessions[0]["lines"], [])
                self.assertEqual(len(queue_files(server)), 1)
            finally:
                stop_and_remove(server)


if __name__ == "__main__":
    unittest.main()
