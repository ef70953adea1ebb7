"""Remote POP against scripted POP3 servers: a table of hostile hosts (no greeting, a 1 MB
greeting, a UIDL listing out of sequence, a 200-byte UID, a STAT count of 2^31, a RETR that
never ends, a 10 MB header) each fails its job with a log line and delays its record, with the
server's memory flat and nothing stored; a server-wide "*" record delivers only to the local
accounts its messages name, queueing nothing for the outside; and a server killed with -9
after a message was submitted but before its DELE was answered has the message once after the
restart (the host's UID listing shows it was fetched: it is deleted, not fetched again); a
fetched Return-Path naming a program never becomes the return path of the queued copy."""

import os
import re
import shutil
import signal
import tempfile
import unittest

from pop3_script import Script, Server, endless_body, huge_header
from pelum_plist import write_plist
from pelum_server import wait_until
from rpop_support import RPOPServer, after_received, message, record, records

TIMEOUT_ENV = {"PELUM_TEST_RPOP_TIMEOUT_SECONDS": "3"}


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class HostilePOP3Servers(unittest.TestCase):
    def test_each_fails_its_job_and_delays_its_record(self):
        one = [("a", message(1))]
        table = [
            ("silent", Script(one, greeting=None), "No POP prompt at the host"),
            ("chatty", Script(one, greeting=b"+OK " + b"x" * (1 << 20) + b"\r\n"), "No POP prompt at the host"),
            ("order", Script(one * 2, uidl=[b"1 a", b"3 b"]), "error in message seq numbers"),
            ("longuid", Script(one, uidl=[b"1 " + b"u" * 200]), "failed to read UIDs"),
            ("stat", Script(one, stat=b"+OK 2147483648 100\r\n"), "bad response on STAT"),
            ("endless", Script(one, retr=endless_body), "message is larger than the mailbox"),
            ("header", Script([("h", b"x" * (12 << 20))], retr=huge_header), "message header is too long"),
        ]
        servers = [Server(script) for _, script, _ in table]
        try:
            with RPOPServer(env=TIMEOUT_ENV, rpop={"FailedSessionDelay": "15s",
                                                   "FailedConnectionDelay": "15s"}) as ours:
                admin = ours.admin()
                for (name, _, _), server in zip(table, servers):
                    admin.ok("CREATEACCOUNT %s {Password = pw;}" % name)
                    admin.ok("SETACCOUNTRPOP %s %s" % (name, records(record(
                        "127.0.0.1:%d" % server.port, name, "secret"))))
                before = rss_kb(ours.server.process.pid)

                def status(name):
                    return admin.value("GETACCOUNTRPOP " + name)[0][7]

                for name, _, expected in table:
                    self.assertTrue(wait_until(lambda: status(name) == expected, timeout=60, interval=0.3),
                                    (name, status(name)))
                for name, _, _ in table:
                    self.assertEqual(ours.inbox(name, "pw"), [], name)
                log = ours.server.log_text()
                for (name, _, _), server in zip(table, servers):
                    host = "127.0.0.1:%d" % server.port
                    self.assertTrue(("%s account %s at %s is delayed for 15 seconds" % (name, name, host)) in log or
                                    ("connections to host %s are delayed for 15 seconds" % host) in log, name)
                self.assertIn("failed to poll account", log)
                # The 10 MB header and the endless text never stayed in memory.
                self.assertLess(rss_kb(ours.server.process.pid) - before, 40 * 1024)
                queued = [n for n in os.listdir(ours.server.path("Queue")) if n.endswith(".msg")]
                self.assertEqual(queued, [])
                admin.close()
        finally:
            for server in servers:
                server.close()


class ServerWideRecords(unittest.TestCase):
    def test_star_records_deliver_only_to_local_accounts(self):
        named = b"To: Ann <ann@main.test>, stranger@far.test\r\nCc: postmaster@[127.0.0.1], bob@other.test\r\n"
        hidden = b"To: list-of-strangers@far.test\r\nBcc: ann@main.test, nobody@main.test\r\n"
        script = Script([("s1", message(1, 100, named)), ("s2", message(2, 100, hidden)),
                         ("s3", message(3, 100, b"To: stranger@far.test\r\n"))])
        server = Server(script)
        try:
            with RPOPServer(main={"DomainName": "main.test"}, rpop={"MaxChannels": "0"}) as ours:
                os.makedirs(ours.server.path("Domains", "other.test", "Settings"), exist_ok=True)
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                admin.close()
                path = ours.server.path("Settings", "RPOP.data")
                write_plist(path, [["0", "*", "127.0.0.1:%d" % server.port, "star", "pw", "60", ""]])
                ours.server.write_settings("RPOP", {"LogLevel": "5", "SelfPollAllowed": "YES"})
                ours.restart()
                admin = ours.admin()
                admin.ok('CREATEACCOUNT bob@other.test {Password = pw;}')
                admin.close()
                got = ours.wait_inbox("ann", "pw", 2)
                self.assertTrue(ours.wait_log(r"finished polling account star for \*"))
                self.assertEqual(sorted(re.search(rb"Subject: [^\r]*", m).group(0) for m in got),
                                 [b"Subject: message 1", b"Subject: message 2"])
                self.assertEqual([re.search(rb"Subject: [^\r]*", m).group(0)
                                  for m in ours.wait_inbox("bob@other.test", "pw", 1)], [b"Subject: message 1"])
                # The Bcc field is gone, the others stay.
                for text in got:
                    self.assertNotIn(b"Bcc:", text)
                # The message naming nobody of ours went to the postmaster; no stranger got any.
                log = ours.server.log_text()
                self.assertIn("stranger@far.test> is not a local account: not taken", log)
                self.assertIn("nobody@main.test> is not a local account: not taken", log)
                # No queue file names a stranger, and nothing was sent anywhere.
                self.assertIsNone(re.search(r"scanner: R .*far\.test", log))
                self.assertNotIn("sending to", log)
                queued = [n for n in os.listdir(ours.server.path("Queue")) if n.endswith(".msg")]
                self.assertTrue(wait_until(lambda: not [n for n in os.listdir(ours.server.path("Queue"))
                                                        if n.endswith(".msg")], timeout=20), queued)
        finally:
            server.close()


class ProgramReturnPath(unittest.TestCase):
    def test_a_fetched_return_path_naming_a_program_is_not_taken(self):
        folder = tempfile.mkdtemp(prefix="pelum-rpop-apps-")
        os.chmod(folder, 0o777)
        with open(os.path.join(folder, "rec"), "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\ntouch %s/ran-$1\n" % folder)
        os.chmod(os.path.join(folder, "rec"), 0o755)
        extra = b'Return-Path: <"rec from-stranger"@pipe>\r\n'
        server = Server(Script([("p1", message(1, extra=extra))]))
        try:
            with RPOPServer(env=TIMEOUT_ENV) as ours:
                ours.server.stop()
                ours.server.write_settings("PIPE", {"AppDirectory": folder})
                ours.start()
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                # Refused at delivery: the failure report goes to the return path.
                admin.ok('SETACCOUNTRULES ann ((1, refuse, ((Subject, is, "*")), (("Reject with", "no"))))')
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "p", "pw")))
                admin.close()
                self.assertTrue(ours.wait_log(r"DEQUEUER .*<ann@\S+> failed"))
                self.assertTrue(wait_until(lambda: not [n for n in os.listdir(ours.server.path("Queue"))
                                                        if n.endswith(".msg")], timeout=20))
                self.assertFalse(os.path.exists(os.path.join(folder, "ran-from-stranger")))
                self.assertNotIn("Delivered to an external application", ours.server.log_text())
        finally:
            server.close()
            shutil.rmtree(folder, ignore_errors=True)


class KilledBetweenSubmitAndDelete(unittest.TestCase):
    def test_the_message_arrives_once(self):
        script = Script([("k1", message(1, 500))], hang_on_dele=True)
        server = Server(script)
        try:
            with RPOPServer(env=TIMEOUT_ENV) as ours:
                admin = ours.admin()
                admin.ok("CREATEACCOUNT ann {Password = pw;}")
                admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % server.port, "k", "pw")))
                admin.close()
                self.assertTrue(ours.wait_log(r"RPOP-\d+.* out: DELE 1"))
                # Killed once the fetched copy is delivered and out of the queue: a kill during
                # its local delivery is another test's matter (the delivery may run again).
                ours.wait_inbox("ann", "pw", 1)
                self.assertTrue(wait_until(lambda: not [n for n in os.listdir(ours.server.path("Queue"))
                                                        if n.endswith(".msg")], timeout=20))
                ours.server.process.send_signal(signal.SIGKILL)
                ours.server.process.wait(10)
                ours.start()
                self.assertTrue(ours.wait_log(r"finished polling account k for ann@", mark=None))
                self.assertTrue(wait_until(lambda: len(script.sessions) >= 2 and "QUIT" in script.sessions[-1],
                                           timeout=30))
                got = ours.wait_inbox("ann", "pw", 1)
                self.assertEqual(len(ours.inbox("ann", "pw")), 1)
                self.assertEqual(after_received(got[0]), message(1, 500))
                # The second session deleted the message without fetching it again.
                self.assertNotIn("RETR", script.sessions[-1])
                self.assertIn("DELE", script.sessions[-1])
                self.assertEqual(script.deleted, {"k1"})
        finally:
            server.close()


if __name__ == "__main__":
    unittest.main()
