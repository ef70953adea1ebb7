"""Mail to a domain's "all" address against the real server, whose MailToAllAction lets only
authenticated users write to all: a logged-in account's message reaches every account, and
a report about a refused message, sent where the sender chose, reaches none."""

import mailbox
import os
import re
import smtplib
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

DOMAIN = "team.test"


class MailToAll(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd = free_port()
        cls.mail = MailPath(settings={"PWD": listener(cls.pwd)}).__enter__()
        try:
            admin = PWDAdmin(cls.pwd, "postmaster", cls.mail.password)
            admin.ok("CREATEDOMAIN %s" % DOMAIN)
            admin.ok('UPDATEDOMAIN %s {MailToAllAction = "Authenticated Users";}' % DOMAIN)
            for name in ("ann", "bob"):
                admin.ok("CREATEACCOUNT %s@%s TextMailbox {Password = pw;}" % (name, DOMAIN))
            admin.close()
        except BaseException:
            cls.mail.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def subjects(self, name):
        path = self.mail.server.path("Domains", DOMAIN, name + ".mbox")
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path, create=False)
        try:
            return [m["Subject"] for m in box]
        finally:
            box.close()

    def send(self, sender, subject, login=False):
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
            client.ehlo("localhost")
            if login:
                client.login("ann@" + DOMAIN, "pw")
            client.sendmail(sender, ["all@" + DOMAIN],
                            "From: %s\r\nSubject: %s\r\n\r\nto everybody\r\n" % (sender, subject))

    def test_only_an_authenticated_sender_writes_to_all(self):
        server = self.mail.server
        mark = server.log_mark()
        # Sent unauthenticated from a client host, with all@ as its return path: refused, and
        # the report about it goes to all@, with the server's own trust.
        self.send("all@" + DOMAIN, "refused", login=False)
        composed = server.wait_for_log(r"report \[\d+\] is composed", since=mark)
        self.assertTrue(composed)
        report = re.search(r"report \[(\d+)\]", composed).group(1)
        self.assertTrue(server.wait_for_log(r"DEQUEUER \[%s\] .*<all@%s> (failed|delivered)"
                                            % (report, re.escape(DOMAIN)), since=mark))
        self.send("ann@" + DOMAIN, "welcome", login=True)
        for name in ("ann", "bob"):
            with self.subTest(name):
                self.assertTrue(wait_until(lambda: self.subjects(name), timeout=30), name)
                self.assertEqual(self.subjects(name), ["welcome"])


if __name__ == "__main__":
    unittest.main()
