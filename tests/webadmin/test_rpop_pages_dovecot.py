"""A remote POP record made on the WebAdmin account page polls a throw-away Dovecot: every
message Dovecot held arrives in the account's mailbox and leaves Dovecot (delete mode), and
neither the answer nor the page shown again carries the stored password. (An account user's
record may name only port 110 and no address of this host, so the WebUser page cannot reach
a Dovecot on loopback: test_rpop_webuser_dovecot.py runs that one in network namespaces.)"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

from pelum_server import wait_until  # noqa: E402
from pelum_web import WebClient, WebSites  # noqa: E402
from rpop_support import Dovecot, dovecot_available, message  # noqa: E402

MAIN = "main.test"


@unittest.skipUnless(dovecot_available(), "needs root, dovecot-pop3d and the mail benches")
class RPOPPagesFromDovecot(unittest.TestCase):
    def setUp(self):
        self.dovecot = Dovecot().start()
        self.addCleanup(self.dovecot.cleanup)
        self.sites = WebSites().start()
        self.addCleanup(self.sites.stop)
        server = self.sites.server
        server.stop()
        server.write_settings("Main", {"DomainName": MAIN})
        server.write_settings("RPOP", {"LogLevel": "5", "SelfPollAllowed": "YES"})
        self.sites._started()
        self.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")

    def inbox(self, account):
        path = self.sites.server.path("Accounts", account + ".macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return b""
        with open(path, "rb") as f:
            return f.read()

    def test_account_page_record_polls_dovecot(self):
        texts = [message(40 + i, 600) for i in range(3)]
        self.dovecot.seed("alice", "alicepw", texts)
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        path = "/Domains/%s/Account/ann/RPOP.html" % MAIN
        host = "127.0.0.1:%d" % self.dovecot.pop_port
        page = admin.submit(path, {"f000000": "3600", "a000000": "alice", "h000000": host,
                                   "p000000": "alicepw"}, button="Update")
        self.assertIn("Updated", page.text)
        self.assertNotIn("alicepw", page.text)

        def arrived():
            box = self.inbox("ann")
            return all(b"Message-ID: <m%d.rpop@far.test>" % (40 + i) in box for i in range(3))
        self.assertTrue(wait_until(arrived, timeout=30, interval=0.3), self.inbox("ann")[-2000:])
        box = self.inbox("ann")
        for text in texts:
            body = text.split(b"\r\n\r\n", 1)[1].replace(b"\r\n", b"\n")
            self.assertIn(body, box.replace(b"\r\n", b"\n"))
        self.assertTrue(wait_until(lambda: self.dovecot.count("alice", "alicepw") == 0, timeout=15))
        shown = admin.get(path).text
        self.assertIn(host, shown)
        self.assertIn("********", shown)
        self.assertNotIn("alicepw", shown)
        self.assertNotIn("alicepw", self.sites.server.log_text())


if __name__ == "__main__":
    unittest.main()
