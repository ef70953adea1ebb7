"""A dial-up client takes its domain's held mail with fetchmail's ODMR mode: it logs in, sends
ATRN, and relays the turned connection to a local SMTP sink. The mail arrives once and leaves
the queue; a poll with nothing waiting is "no mail" to fetchmail, not a protocol error. The
server asks a resolver of the test's own (needs root); skipped otherwise."""

import os
import re
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import pelum_resolver
from pelum_mail import MailPath
from pelum_server import wait_until
from smtp_sink import Sink

DOMAIN = "atrn.test"
PASSWORD = "turn-Secret1"


def held_messages(server):
    return [n for n in os.listdir(server.path("Queue")) if n.endswith(".msg")]


@unittest.skipUnless(pelum_resolver.available() and shutil.which("fetchmail"),
                     "needs root, unshare and fetchmail")
class FetchmailODMR(unittest.TestCase):
    def setUp(self):
        self.resolver = pelum_resolver.NoSuchDomainResolver()
        self.addCleanup(self.resolver.stop)
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        self.mail = MailPath(smtp={"HoldHosts": [DOMAIN], "ReleaseClients": "NO"})
        self.mail.server.prefix = self.resolver.prefix()
        self.mail.__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)
        # The account named after the domain is the one that may turn its queue round.
        self.mail.stop()
        folder = self.mail.server.path("Accounts", DOMAIN + ".macnt")
        os.makedirs(folder)
        with open(os.path.join(folder, "account.settings"), "w") as f:
            f.write('{\n Password = "%s";\n}\n' % PASSWORD)
        open(os.path.join(folder, "INBOX.mbox"), "a").close()
        self.mail.start()
        self.home = tempfile.mkdtemp(prefix="pelum-odmr-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def fetchmail(self):
        rc = os.path.join(self.home, ".fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 protocol ODMR port %d auth password\n'
                    '  user "%s" password "%s" fetchdomains %s smtphost 127.0.0.1/%d sslproto ""\n'
                    % (self.mail.smtp_port, DOMAIN, PASSWORD, DOMAIN, self.sink.ports[0]))
        os.chmod(rc, 0o600)
        return subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v", "-N", "--pidfile",
                               os.path.join(self.home, "pid")],
                              env=dict(os.environ, HOME=self.home), capture_output=True, timeout=200)

    def test_held_mail_is_taken_once_then_there_is_none(self):
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as c:
            c.ehlo("client.test")
            c.sendmail("s@outside.test", ["u@atrn.test", "v@atrn.test"],
                       "Subject: first\r\n\r\nbody\r\n")
            c.sendmail("s@outside.test", ["w@atrn.test"], "Subject: second\r\n\r\nbody\r\n")
        # ATRN finds only what the queue has filed under the host already.
        filed = lambda: len(re.findall(r"\(atrn\.test\) \[\d+\] enqueueing", self.mail.server.log_text()))
        self.assertTrue(wait_until(lambda: filed() == 2, timeout=30), "the mail was not filed under atrn.test")
        run = self.fetchmail()
        self.assertEqual(run.returncode, 0, run.stdout.decode() + run.stderr.decode())
        got = sorted((m.recipients, b"Subject: first" in m.data) for m in self.sink.received())
        self.assertEqual(got, [(["<u@atrn.test>", "<v@atrn.test>"], True), (["<w@atrn.test>"], False)])
        self.assertTrue(wait_until(lambda: held_messages(self.mail.server) == [], timeout=30),
                        held_messages(self.mail.server))

        # Nothing waits now: no mail to fetchmail, where any other refusal is its status 4.
        run = self.fetchmail()
        said = (run.stdout + run.stderr).decode()
        self.assertEqual(run.returncode, 0, said)
        self.assertIn("You have no mail", said)
        self.assertEqual(len(self.sink.received()), 2)


if __name__ == "__main__":
    unittest.main()
