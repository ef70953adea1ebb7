"""Mail sent by SMTP, under a small steady load, to a domain while the administrator renames
it again and again into a name whose folder is in the way, so that each rename fails after
taking the domain out of the table for a moment: every recipient is taken or asked to come
back, none is taken for a remote address, and every message taken reaches the account."""

import os
import poplib
import smtplib
import threading
import time
import unittest

from pelum_mail import pop_messages
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import WebSites

PASSWORD = "renload7"


class MailDuringDomainRename(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "POP": {}}).start()
        cls.admin = PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)
        with smtplib.SMTP("127.0.0.1", cls.sites.ports["SMTP"], timeout=30) as s:
            cls.main = s.ehlo()[1].split()[0].decode()

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.sites.stop()

    def pop(self, user, password):
        return pop_messages(self.sites.ports["POP"], user, password)

    def send_steadily(self, stop, replies, taken):
        deadline = time.monotonic() + 120
        n = 0
        while not stop.is_set() and time.monotonic() < deadline:
            n += 1
            with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as s:
                s.mail("postmaster@" + self.main)
                code, text = s.rcpt("a@ren.test")
                replies.append((code, text))
                if code == 250:
                    s.data(b"Subject: load %d\r\n\r\nbody\r\n" % n)
                    taken.append(b"Subject: load %d\r\n" % n)

    def test_mail_to_a_domain_in_a_rename_waits_for_it(self):
        self.admin.ok("CREATEDOMAIN ren.test")
        self.admin.ok('CREATEACCOUNT a@ren.test {Password = "%s";}' % PASSWORD)
        # A folder of that name, not a domain: the move of the domain's folder fails.
        blocked = self.sites.server.path("Domains", "blocked.test")
        os.makedirs(blocked)
        with open(os.path.join(blocked, "in the way"), "w") as f:
            f.write("x")
        reports = len(self.pop("postmaster", self.sites.password))
        mark = self.sites.server.log_mark()
        stop, replies, taken = threading.Event(), [], []
        sender = threading.Thread(target=self.send_steadily, args=(stop, replies, taken))
        sender.start()
        try:
            for _ in range(40):
                self.assertNotEqual(self.admin.ask("RENAMEDOMAIN ren.test INTO blocked.test"), "200 OK")
                time.sleep(0.02)
        finally:
            stop.set()
            sender.join(150)
        self.assertTrue(self.sites.server.wait_for_log(r"failed to rename into 'blocked.test'", 10, since=mark))
        self.assertTrue(taken, "no message was taken")
        for code, text in replies:
            self.assertIn(code, (250, 451), text)
            self.assertNotIn(b"relay", text)

        def settled():
            client = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
            try:
                client.user("a@ren.test")
                client.pass_(PASSWORD)
                return client.stat()[0] >= len(taken)
            finally:
                client.quit()
        self.assertTrue(wait_until(settled, 90, 0.5), "a message taken did not reach the account")
        inbox = self.pop("a@ren.test", PASSWORD)
        self.assertEqual(sorted(s for s in taken if not any(s in m for m in inbox)), [])
        self.assertEqual(self.pop("postmaster", self.sites.password)[reports:], [], "a message came back")


if __name__ == "__main__":
    unittest.main()
