"""ETRN refusals carry the codes RFC 1985 gives them, which clients such as fetchmail tell
apart: 459 for a node that may not be released here, 458 for one that cannot be queued, 501
for a missing node. The server asks a resolver of the test's own (needs root); skipped
otherwise."""

import os
import shutil
import smtplib
import subprocess
import tempfile
import unittest

import pelum_resolver
from pelum_mail import MailPath


@unittest.skipUnless(pelum_resolver.available(), "needs root and unshare")
class ETRNReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resolver = pelum_resolver.NoSuchDomainResolver()
        cls.mail = MailPath(smtp={"HoldHosts": ["hold.test"], "ReleaseClients": "NO"})
        cls.mail.server.prefix = cls.resolver.prefix()
        try:
            cls.mail.__enter__()
        except Exception:
            cls.resolver.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)
        cls.resolver.stop()

    def test_codes(self):
        ours = self.mail.domain
        cases = [("ETRN hold.test", 250), ("ETRN @hold.test", 250),
                 ("ETRN " + ours, 459), ("ETRN #" + ours.upper(), 459), ("ETRN [127.0.0.1]", 459),
                 ("ETRN " + "a" * 300, 458), ("ETRN a,b", 458),
                 ("ETRN", 501), ("ETRN @", 501)]
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as c:
            c.ehlo("client.test")
            for line, code in cases:
                with self.subTest(line[:30]):
                    self.assertEqual(c.docmd(line)[0], code)

    @unittest.skipUnless(shutil.which("fetchmail"), "needs fetchmail")
    def test_fetchmail_names_the_refusal(self):
        home = tempfile.mkdtemp(prefix="pelum-etrn-")
        self.addCleanup(shutil.rmtree, home, True)
        rc = os.path.join(home, ".fetchmailrc")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 protocol ETRN port %d fetchdomains %s\n'
                    % (self.mail.smtp_port, self.mail.domain))
        os.chmod(rc, 0o600)
        run = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v", "-N", "--pidfile",
                              os.path.join(home, "pid")], env=dict(os.environ, HOME=home),
                             capture_output=True, timeout=120)
        said = (run.stdout + run.stderr).decode()
        self.assertIn("Node %s not allowed" % self.mail.domain, said)
        self.assertNotIn("Unknown ETRN error", said)


if __name__ == "__main__":
    unittest.main()
