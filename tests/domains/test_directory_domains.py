"""A directory-stored domain in the real server: switched on with the central directory's
"DirectoryDomains" from the PWD port without a restart, the domain and its accounts made from
the CLI, mail delivered by SMTP to an account and an alias, read over IMAP and POP3, and after a
restart the domain and its accounts load from the directory with the mail still there. The
password is kept only as the record's userPassword, and the stop leaves no objects behind."""

import imaplib
import os
import poplib
import re
import smtplib
import subprocess
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DUMP = os.path.join(os.environ.get("PELUM_BUILD_DIR", ""), "tests", "directory", "pelum_dirdump")


def listener(port):
    return {"MaxInputChannels": "5", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}


class DirectoryDomain(unittest.TestCase):
    def setUp(self):
        self.ports = {name: free_port() for name in ("PWD", "SMTP", "IMAP", "POP")}
        self.server = MailServer()
        for name, port in self.ports.items():
            settings = {"Listener": listener(port)}
            if name == "SMTP":
                settings["VerifyReturnPath"] = "nobody"
            self.server.write_settings(name, settings)
        self.server.write_settings("Main", {"DomainName": "main.test"})
        self.start()
        self.password = FIRST_PASSWORD.findall(self.server.stdout_text())[0]

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()

    def start(self):
        mark = self.server.log_mark()
        self.server.start()
        for name in ("PWD", "SMTP", "IMAP", "POP"):
            ready = re.compile(r"accepting connections on port %d" % self.ports[name])
            self.assertTrue(wait_until(lambda: ready.search(self.server.log_text_since(mark))), name)

    def messages(self, user, password):
        imap = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"])
        try:
            self.assertEqual(imap.login(user, password)[0], "OK")
            status, data = imap.select("INBOX")
            self.assertEqual(status, "OK")
            count = int(data[0])
            subjects = []
            if count:
                status, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                subjects = sorted(part[1].decode().strip() for part in data if isinstance(part, tuple))
        finally:
            imap.logout()
        pop = poplib.POP3("127.0.0.1", self.ports["POP"])
        try:
            pop.user(user)
            self.assertTrue(pop.pass_(password).startswith(b"+OK"))
            pop_count = pop.stat()[0]
        finally:
            pop.quit()
        # A delivery between the two looks shows as a difference, which a caller's wait outlasts.
        if pop_count != count:
            subjects.append("POP counts %d, IMAP %d" % (pop_count, count))
        return subjects

    def test_switched_on_made_from_the_cli_mail_flows_and_survives_a_restart(self):
        admin = PWDAdmin(self.ports["PWD"], "postmaster", self.password)
        self.assertEqual(admin.refused("CREATEDIRECTORYDOMAIN dir.test"), "DirectoryDomains are not enabled")
        admin.ok("UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}")
        admin.ok("CREATEDIRECTORYDOMAIN dir.test")
        admin.ok("UPDATEACCOUNTTEMPLATE dir.test {MaxAccountSize = 5M;}")
        admin.ok('UPDATEACCOUNTDEFAULTS dir.test {RulesAllowed = "Filter Only";}')
        admin.ok('CREATEACCOUNT ann@dir.test {RealName = "Ann A"; Password = "ann-pw";}')
        admin.ok('CREATEACCOUNT bob@dir.test TextMailbox {Password = "bob-pw";}')
        admin.ok("SETACCOUNTALIASES ann@dir.test (annie)")
        self.assertEqual(admin.value("LISTACCOUNTS dir.test"), {"ann": "macnt", "bob": "mbox"})
        self.assertEqual(admin.value("GETACCOUNTALIASES ann@dir.test"), ["annie"])
        self.assertEqual(admin.refused("DELETEACCOUNT bob@dir.test"), "Not implemented in a Directory-based Domain")
        self.assertEqual(admin.refused("GETACCOUNTLOCATION bob@dir.test"), "Not implemented in a Directory-based Domain")
        # Settings changes reach the record through the account.
        admin.ok('UPDATEACCOUNT bob@dir.test {RealName = "Bob B"; Password = "bob-pw2";}')
        self.assertEqual(admin.value("GETACCOUNT bob@dir.test")["RealName"], "Bob B")
        self.assertIn("dir.test", admin.value("LISTDOMAINS"))
        # The domain's own administrator, by the rights its records keep.
        admin.ok("SETACCOUNTRIGHTS ann@dir.test (Domain)")
        own = PWDAdmin(self.ports["PWD"], "ann@dir.test", "ann-pw")
        self.assertEqual(own.value("LISTACCOUNTS dir.test"), {"ann": "macnt", "bob": "mbox"})
        self.assertEqual(own.refused("LISTACCOUNTS main.test"), "you do not have the required access right")
        own.close()
        admin.close()

        smtp = smtplib.SMTP("127.0.0.1", self.ports["SMTP"])
        for rcpt, subject in (("ann@dir.test", "one"), ("annie@dir.test", "two"), ("bob@dir.test", "three")):
            smtp.sendmail("postmaster@main.test", [rcpt], ("Subject: %s\r\n\r\nbody\r\n" % subject).encode())
        with self.assertRaises(smtplib.SMTPRecipientsRefused):
            smtp.sendmail("postmaster@main.test", ["nobody@dir.test"], b"Subject: x\r\n\r\nx\r\n")
        smtp.quit()
        self.assertTrue(wait_until(lambda: self.messages("ann@dir.test", "ann-pw") == ["Subject: one", "Subject: two"]))
        self.assertEqual(self.messages("ann@dir.test", "ann-pw"), ["Subject: one", "Subject: two"])
        self.assertTrue(wait_until(lambda: self.messages("bob@dir.test", "bob-pw2") == ["Subject: three"]))
        self.assertTrue(os.path.isfile(self.server.path("DirectoryDomains", "dir.test", "bob.mbox")))
        self.assertTrue(os.path.isdir(self.server.path("DirectoryDomains", "dir.test", "ann.macnt")))

        self.assertEqual(self.server.stop(), 0)
        # Everything the directory domain used is released at stop: no objects are left over.
        self.assertNotIn("All Objects Dump", self.server.stdout_text() + self.server.stderr_text())
        out = subprocess.run([DUMP, self.server.base], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        records = {dn: {k.lower(): v for k, v in r.items()} for dn, r in parse_plist(out.stdout).items()}
        ann = records["uid=ann,cn=dir.test"]
        # New passwords are kept one-way ("$6$" crypt).
        self.assertTrue(ann["userpassword"].startswith("\x02$6$"), ann["userpassword"])
        self.assertEqual(ann["cn"], "Ann A")
        self.assertEqual(ann["storagelocation"], "DirectoryDomains/dir.test/ann.macnt")
        self.assertNotIn("password", ann)
        self.assertEqual(ann["maxaccountsize"], "5M")
        self.assertEqual(records["uid=annie,cn=dir.test"]["aliasedobjectname"], "uid=ann,cn=dir.test")
        self.assertEqual(records["uid=bob,cn=dir.test"]["cn"], "Bob B")
        self.assertTrue(records["uid=bob,cn=dir.test"]["userpassword"].startswith("\x02$6$"))

        self.start()
        admin = PWDAdmin(self.ports["PWD"], "postmaster", self.password)
        # The template's record carries the empty full name and surname every such record has.
        template = {k.lower(): v for k, v in admin.value("GETACCOUNTTEMPLATE dir.test").items()}
        self.assertEqual(template, {"maxaccountsize": "5M", "realname": "", "sn": ""})
        defaults = {k.lower(): v for k, v in admin.value("GETACCOUNTDEFAULTS dir.test").items()}
        self.assertEqual(defaults["rulesallowed"], "Filter Only")
        admin.close()
        self.assertEqual(self.messages("annie@dir.test", "ann-pw"), ["Subject: one", "Subject: two"])
        self.assertEqual(self.messages("bob@dir.test", "bob-pw2"), ["Subject: three"])
        with self.assertRaises(imaplib.IMAP4.error):
            self.messages("ann@dir.test", "wrong")
        self.assertNotIn("ann-pw", self.server.log_text())


if __name__ == "__main__":
    unittest.main()
