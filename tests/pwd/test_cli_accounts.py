"""Account commands on the PWD port of the real server: the postmaster makes accounts of each
kind with initial settings and aliases, lists them with totals, mail by SMTP reaches each
kind's mailbox and an alias's account, renames and deletes them (the files on disk follow); a domain administrator holding only "Domain" and "CanCreateAccounts"
works in its own domain, loses the settings keys it does not hold, never sees a stored
password, and is refused in another domain. No password reaches the log, nor the files in the
clear, whatever the case of its key."""

import glob
import os
import re
import smtplib
import unittest

from pelum_pwd import PWDLines, start_with_pwd_port
from pelum_server import MailServer, free_port, wait_until

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DENIED = "501 you do not have the required access right"


class Session(PWDLines):
    """One PWD connection in inline mode, logged in by USER and PASS."""

    def __init__(self, port):
        super().__init__(port)

    def login_plain(self, name, password):
        assert self.ask("USER " + name) == "300 please send the PASS"
        reply = self.ask("PASS " + password)
        assert reply == "200 login OK, proceed", reply
        assert self.ask("INLINE") == "200 switched to the inline mode"

    def ok(self, text):
        reply = self.ask(text)
        assert reply == "200 OK" or reply.startswith("200 "), (text, reply)
        return reply


class AccountCommandsOnThePWDPort(unittest.TestCase):
    def test_accounts_of_each_kind_and_a_domain_administrator(self):
        port, smtp_port = free_port(), free_port()
        server = MailServer()
        try:
            server.write_settings("PWD", {"LogLevel": "5", "Listener": {"MaxInputChannels": "5",
                "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "Listener": {
                "MaxInputChannels": "5",
                "Ports": [{"PortNumber": str(smtp_port), "PortAddress": "127.0.0.1"}]}})
            server.write_settings("Main", {"DomainName": "main.test"})
            # A secondary domain is loaded from its folder at start.
            os.makedirs(server.path("Domains", "other.test", "Settings"))
            server.start()
            self.assertTrue(server.wait_for_log(r" PWD .*accepting connections on port %d" % port))
            password = FIRST_PASSWORD.findall(server.stdout_text())[0]
            main_folder = server.path("Accounts")
            other_folder = server.path("Domains", "other.test")

            admin = Session(port)
            admin.login_plain("postmaster", password)
            admin.ok('CREATEACCOUNT ann {RealName = "Ann A"; Password = "ann pw";}')
            admin.ok("CREATEACCOUNT bob TextMailbox {RealName = Bob;}")
            admin.ok("CRACNT cy MailDirMailbox")
            admin.ok("SETACCOUNTALIASES ann (annie, \"a.a\")")
            self.assertEqual(admin.value("GETACCOUNTALIASES ann"), ["a.a", "annie"])
            self.assertEqual(admin.value("GETACCOUNT bob")["RealName"], "Bob")
            # Stored one-way ("$6$" crypt) by default.
            self.assertTrue(admin.value("GETACCOUNT ann")["Password"].startswith("\x02$6$"))
            self.assertIn("INBOX", admin.value("LISTMAILBOXES cy"))
            self.assertTrue(os.path.isdir(os.path.join(main_folder, "cy.mdir")))
            self.assertTrue(os.path.isfile(os.path.join(main_folder, "bob.mbox")))
            self.assertEqual(admin.value("LISTACCOUNTSANDTOTAL * 10"),
                             ["4", {"ann": "macnt", "bob": "mbox", "cy": "mdir",
                                    "postmaster": "macnt"}])
            self.assertEqual(admin.value("LISTACCOUNTSANDTOTAL * FILTER O 10"),
                             ["4", {"bob": "mbox", "postmaster": "macnt"}])

            # Mail to each kind, and to an alias, lands in that account's own mailbox.
            head = b"Date: Sun, 27 Dec 2026 01:00:00 +0000\r\nSubject: %s\r\n\r\n"
            with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as client:
                for to in ("annie", "bob", "cy"):
                    client.sendmail("x@client.test", [to + "@main.test"],
                                    head % to.encode() + b"body for " + to.encode() + b"\r\n")

            def delivered(path):
                if os.path.isdir(path):
                    return "".join(open(f, encoding="latin-1").read()
                                   for f in glob.glob(os.path.join(path, "**", "*"), recursive=True)
                                   if os.path.isfile(f))
                return open(path, encoding="latin-1").read() if os.path.isfile(path) else ""

            for path, text in ((os.path.join(main_folder, "ann.macnt", "INBOX.mbox"), "body for annie"),
                               (os.path.join(main_folder, "bob.mbox"), "body for bob"),
                               (os.path.join(main_folder, "cy.mdir"), "body for cy")):
                self.assertTrue(wait_until(lambda: text in delivered(path), timeout=60, interval=0.2),
                                (path, delivered(path)))
            # Deliveries to the three run side by side: each account is free once its message
            # has left the queue, not as soon as its text is in the file.
            self.assertTrue(wait_until(lambda: not glob.glob(server.path("Queue", "*.msg")),
                                       timeout=60, interval=0.1))

            admin.ok("RENAMEACCOUNT bob INTO dan")
            self.assertIn("body for bob", delivered(os.path.join(main_folder, "dan.mbox")))
            admin.ok("RNACNT ann INTO eve")
            self.assertEqual(admin.value("GETACCOUNTALIASES eve"), ["a.a", "annie"])
            self.assertEqual(admin.ask("RENAMEACCOUNT eve INTO dan"),
                             "501 account with this name already exists")
            self.assertEqual(admin.ask("RENAMEACCOUNT eve INTO \"../x\""),
                             "501 illegal name for an account")
            self.assertEqual(sorted(n for n in os.listdir(main_folder) if not n.startswith(".")
                                    and n not in ("Index.data", "Settings", "WebAdmin", "WebUser")),
                             ["cy.info", "cy.mdir", "cy.settings", "dan.info", "dan.mbox",
                              "dan.mbox.index", "dan.settings", "eve.macnt", "postmaster.macnt"])
            admin.ok("DELETEACCOUNT cy")
            admin.ok("DLACNT dan")
            self.assertEqual(admin.value("LISTACCOUNTS"), {"eve": "macnt", "postmaster": "macnt"})
            self.assertFalse([n for n in os.listdir(main_folder)
                              if n.startswith(("cy.", "dan."))])

            # The domain administrator of other.test.
            admin.ok('CREATEACCOUNT boss@other.test {Password = "boss pw"; UseAppPassword = YES;}')
            admin.ok("SETACCOUNTRIGHTS boss@other.test (Domain, CanCreateAccounts)")
            boss = Session(port)
            boss.login_plain("boss@other.test", "boss pw")
            boss.ok('CREATEACCOUNT carl {RealName = Carl; Password = "carl pw"; '
                    'MaxAccountSize = 5;}')
            self.assertNotIn("RealName", admin.value("GETACCOUNT carl@other.test"))
            self.assertNotIn("MaxAccountSize", admin.value("GETACCOUNT carl@other.test"))
            admin.ok('UPDATEACCOUNT carl@other.test {Password = "carl pw"; RealName = Carl;}')
            seen = boss.value("GETACCOUNT carl")
            self.assertEqual(seen["RealName"], "Carl")
            self.assertNotIn("Password", seen)
            boss.ok("CREATEACCOUNT dora@other.test TextMailbox")
            self.assertEqual(boss.value("LISTACCOUNTSANDTOTAL * 10"),
                             ["3", {"boss": "macnt", "carl": "macnt", "dora": "mbox"}])
            boss.ok("RENAMEACCOUNT dora INTO dina")
            boss.ok("DELETEACCOUNT carl")
            for line in ("CREATEACCOUNT intruder@main.test",
                         "GETACCOUNT postmaster@main.test",
                         "DELETEACCOUNT eve@main.test",
                         "LISTACCOUNTS main.test",
                         "SETACCOUNT dina {RealName = x;}",
                         "SETACCOUNTRIGHTS dina (Master)"):
                self.assertEqual(boss.ask(line), DENIED, line)
            self.assertEqual(admin.value("LISTACCOUNTSANDTOTAL other.test 10"),
                             ["2", {"boss": "macnt", "dina": "mbox"}])
            self.assertTrue(os.path.isfile(os.path.join(other_folder, "dina.settings")))
            boss.close()
            admin.close()
            self.assertEqual(server.stop(), 0)
            log = server.log_text()
            for secret in (password, "ann pw", "boss pw", "carl pw"):
                self.assertNotIn(secret, log)
        finally:
            server.cleanup()

    def test_a_password_under_its_key_in_any_case_is_stored_one_way(self):
        server = MailServer(log_all=False)
        try:
            port, password = start_with_pwd_port(server)
            admin = Session(port)
            admin.login_plain("postmaster", password)
            # Settings take keys without case: each of these sets the account's password.
            for command, secret in (('CREATEACCOUNT ann {PASSWORD = "first-pw";}', "first-pw"),
                                    ('UPDATEACCOUNT ann {password = "second-pw";}', "second-pw"),
                                    ('UPDATEACCOUNT ann {PassWord = "third-pw";}', "third-pw")):
                admin.ok(command)
                stored = [v for k, v in admin.value("GETACCOUNT ann").items() if k.lower() == "password"]
                self.assertEqual(len(stored), 1, command)
                self.assertTrue(stored[0].startswith("\x02$6$"), (command, stored))
                user = Session(port)
                user.login_plain("ann", secret)
                user.close()
            # A template's password, handed on to new accounts, likewise.
            admin.ok('UPDATEACCOUNTTEMPLATE {password = "template-pw";}')
            stored = [v for k, v in admin.value("GETACCOUNTTEMPLATE").items() if k.lower() == "password"]
            self.assertEqual(len(stored), 1, stored)
            self.assertTrue(stored[0].startswith("\x02$6$"), stored)
            # So is the server-wide default, which every account without its own takes.
            admin.ok('UPDATEALLACCOUNTSDEFAULTS {Password = "all-pw";}')
            stored = admin.value("GETALLACCOUNTSDEFAULTS")["Password"]
            self.assertTrue(stored.startswith("\x02$6$"), stored)
            admin.ok("CREATEDOMAIN plain.test")
            admin.ok("CREATEACCOUNT dora@plain.test")
            user = Session(port)
            user.login_plain("dora@plain.test", "all-pw")
            user.close()
            # And a new domain's own account defaults, given with the domain.
            admin.ok('CREATEDOMAIN kept.test {AccountDefaults = {Password = "create-pw";};}')
            stored = admin.value("GETACCOUNTDEFAULTS kept.test")["Password"]
            self.assertTrue(stored.startswith("\x02$6$"), stored)
            admin.ok("CREATEACCOUNT eve@kept.test")
            user = Session(port)
            user.login_plain("eve@kept.test", "create-pw")
            user.close()
            admin.close()
            self.assertEqual(server.stop(), 0)
            for path in glob.glob(server.path("**", "*"), recursive=True):
                if os.path.isfile(path):
                    text = open(path, encoding="latin-1").read()
                    for secret in ("first-pw", "second-pw", "third-pw", "template-pw", "all-pw", "create-pw"):
                        self.assertNotIn(secret, text, path)
        finally:
            server.cleanup()


    def test_a_password_no_line_login_can_send_is_refused(self):
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            admin = Session(port)
            admin.login_plain("postmaster", password)
            refused = "501 incorrect password string"
            self.assertEqual(admin.ask('CREATEACCOUNT bob {Password = "a\\nb";}'), refused)
            self.assertEqual(admin.ask("GETACCOUNT bob"), "501 unknown user account")
            admin.ok('CREATEACCOUNT bob {Password = "bob pw";}')
            for command in ('UPDATEACCOUNT bob {Password = "c\\td";}',
                            'UPDATEACCOUNT bob {password = "x\\027[0m";}',
                            'SETACCOUNT bob {Password = "c\\rd";}'):
                self.assertEqual(admin.ask(command), refused, command)
            # A stored form read back is handed on as it is, as servers of a cluster do.
            stored = admin.ask("GETACCOUNT bob")
            self.assertTrue(stored.startswith("201 {"), stored)
            admin.ok("SETACCOUNT bob " + stored[4:])
            user = Session(port)
            user.login_plain("bob", "bob pw")
            user.close()
            admin.close()
        finally:
            server.stop()
            server.cleanup()

if __name__ == "__main__":
    unittest.main()
