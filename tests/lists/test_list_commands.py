"""Mailing lists from a Python client on the PWD port of the real server: lists created,
renamed, read, changed (a table of option values) and deleted, rights of administrators and
owners, names shared with accounts, groups and forwarders, the owner's rename and removal, a
restart; then the LIST operations, with the mail they send read back over IMAP and parsed by
Python's email package, the rate limit of confirmation requests and hostile addresses."""

import email
import email.policy
import imaplib
import os
import re
import time
import unittest

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DENIED = "you do not have the required access right"


def listener(port):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


class PWD(PWDAdmin):
    def __init__(self, port, name, password):
        super().__init__(port, name, password)
        assert self.login == "200 login OK, proceed", self.login


class ListServer(unittest.TestCase):
    def setUp(self):
        self.pwd_port, self.imap_port = free_port(), free_port()
        self.server = MailServer()
        self.server.start()
        self.server.stop()
        self.password = PASSWORD_LINE.findall(self.server.stdout_text())[0]
        self.server.write_settings("PWD", listener(self.pwd_port))
        self.server.write_settings("IMAP", listener(self.imap_port))
        self.start()
        admin = self.admin()
        admin.ok("CREATEDOMAIN lists.test")
        for name in ("owner", "ann", "bob", "carol", "dave", "erin", "frank"):
            admin.ok("CREATEACCOUNT %s@lists.test {Password = %spass;}" % (name, name))
        admin.close()

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
            self.assertNotIn("+++", self.server.log_text())
        finally:
            self.server.cleanup()

    def start(self):
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))

    def admin(self):
        return PWD(self.pwd_port, "postmaster", self.password)

    def lists_folder(self):
        return self.server.path("Domains", "lists.test", "LISTS")

    def subscriber_lines(self, name):
        with open(os.path.join(self.lists_folder(), name + ".list"), encoding="latin-1") as f:
            text = f.read()
        self.assertTrue(text == "" or text.endswith("\n"))
        lines = text.splitlines()
        for line in lines:
            self.assertEqual(line.count("\t"), 7, line)
        return {line.split("\t")[0]: line.split("\t") for line in lines}

    def inbox(self, name, at_least, timeout=30):
        """The parsed messages of name@lists.test's INBOX once it holds at least that many."""
        def ready():
            imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
            imap.login(name + "@lists.test", name + "pass")
            imap.select("INBOX", readonly=True)
            _, data = imap.search(None, "ALL")
            numbers = data[0].split()
            messages = []
            if len(numbers) >= at_least:
                for n in numbers:
                    _, parts = imap.fetch(n, "(RFC822)")
                    message = email.message_from_bytes(parts[0][1], policy=email.policy.default)
                    message.raw = parts[0][1]
                    messages.append(message)
            imap.logout()
            return (messages,) if len(numbers) >= at_least else None
        found = wait_until(ready, timeout=timeout, interval=0.3)
        return found[0] if found else None

    def assertServiceMessage(self, message, subject, sender):
        self.assertEqual(message["Subject"], subject)
        self.assertEqual(message["Auto-Submitted"], "auto-generated")
        self.assertEqual(message["Return-Path"], "<>")
        self.assertEqual(message["From"].addresses[0].addr_spec, sender)

    def test_lists_are_made_changed_and_removed_with_rights_and_restart(self):
        admin = self.admin()
        self.assertEqual(admin.refused("CREATELIST team@lists.test owner"), "Syntax Error")
        admin.ok("CREATELIST team@lists.test FOR owner")
        admin.ok("CREATELIST other@lists.test FOR ann")
        for line, error in [
                ("CREATELIST team@lists.test FOR owner", "mailing list with this name already exists"),
                ("CREATELIST ann@lists.test FOR owner", "account with this name already exists"),
                ("CREATELIST INBOX@lists.test FOR owner", "mailbox with this name already exists"),
                ("CREATELIST x@lists.test FOR nobody", "unknown user account"),
                ("CREATEACCOUNT team@lists.test", "mailing list with this name already exists"),
                ("CREATEGROUP team@lists.test", "mailing list with this name already exists"),
                ("CREATEFORWARDER team@lists.test TO a@b.test", "mailing list with this name already exists"),
                ("DELETELIST team@lists.test now", "Syntax Error"),
                ("GETLIST none@lists.test", "Unknown Mailing List"),
                ("RENAMELIST none@lists.test INTO some", "Unknown Mailing List")]:
            self.assertEqual(admin.refused(line), error, line)
        self.assertEqual(sorted(admin.value("LISTLISTS lists.test")), ["other", "team"])
        settings = admin.value("GETLIST team@lists.test")
        self.assertEqual(settings["Owner"], "owner")
        self.assertEqual(settings["Subscribe"], "anybody")
        self.assertEqual(settings["SizeLimit"], "30K")
        self.assertEqual(settings["ArchiveMessageLimit"], "1000")
        self.assertIn("confirmation ID: ^I", settings["ConfirmationText"])
        self.assertEqual(sorted(os.listdir(self.lists_folder())),
                         sorted(n + e for n in ("team", "other") for e in (".settings", ".list", ".info")))
        self.assertEqual(sorted(admin.value("LISTMAILBOXES owner@lists.test")),
                         ["INBOX", "team", "team/approval", "team/reports", "team/requests"])

        # Option values: accepted ones are applied and kept, a refused one changes nothing.
        for change, accepted, key, shown in [
                ('{Subscribe = "this domain only";}', True, "Subscribe", "this domain only"),
                ("{Charset = utf-8;}", True, "Charset", "utf-8"),
                ("{Charset = klingon;}", False, "Charset", "utf-8"),
                ("{CleanupPeriod = 2h;}", True, "CleanupPeriod", "2h"),
                ("{CleanupPeriod = 10m;}", False, "CleanupPeriod", "2h"),
                ("{MaxBounces = -1;}", False, "MaxBounces", None),
                ("{Distribution = digest; Store = NO;}", False, "Store", None),
                ("{Distribution = digest;}", True, "Distribution", "digest"),
                ("{Store = NO;}", False, "Store", None),
                ("{SizeLimit = Default;}", True, "SizeLimit", None),
                ("{Owner = ann; LogLevel = 5;}", True, "Owner", "owner"),
                ('{RealName = "Team (Main) \\"x\\"";}', True, "RealName", 'Team (Main) "x"')]:
            line = "UPDATELIST team@lists.test " + change
            if accepted:
                admin.ok(line)
            else:
                self.assertEqual(admin.refused(line), "Illegal Parameter Value", line)
            self.assertEqual(admin.value("GETLIST team@lists.test").get(key), shown, change)

        # The owner without rights manages its own list only; a domain administrator needs
        # "CanCreateLists" to create one.
        owner = PWD(self.pwd_port, "owner@lists.test", "ownerpass")
        self.assertEqual(owner.value("GETLIST team")["Owner"], "owner")
        owner.ok("UPDATELIST team {Browse = anybody;}")
        for line in ["DELETELIST team", "CREATELIST mine FOR owner", "GETLIST other",
                     "RENAMELIST team INTO crew", "LISTLISTS", "UPDATELIST other {Browse = anybody;}"]:
            self.assertEqual(owner.refused(line), DENIED, line)
        owner.close()
        admin.ok("SETACCOUNTRIGHTS bob@lists.test (Domain)")
        bob = PWD(self.pwd_port, "bob@lists.test", "bobpass")
        self.assertEqual(bob.refused("CREATELIST bobs FOR bob"), DENIED)
        self.assertEqual(sorted(bob.value("LISTLISTS")), ["other", "team"])
        bob.close()
        admin.ok("SETACCOUNTRIGHTS bob@lists.test (Domain, CanCreateLists)")
        bob = PWD(self.pwd_port, "bob@lists.test", "bobpass")
        bob.ok("CREATELIST bobs FOR bob")
        main = [d for d in admin.value("LISTDOMAINS") if d != "lists.test"][0]
        self.assertEqual(bob.refused("CREATELIST x@%s FOR postmaster" % main), DENIED)
        bob.ok("DELETELIST bobs")
        bob.close()

        # Renames: the list with its files and mailboxes, then the owner account.
        admin.ok("RENAMELIST team@lists.test INTO crew")
        self.assertEqual(admin.refused("RENAMELIST crew@lists.test INTO ann"), "account with this name already exists")
        self.assertEqual(sorted(admin.value("LISTLISTS lists.test")), ["crew", "other"])
        self.assertEqual(sorted(admin.value("LISTMAILBOXES owner@lists.test")),
                         ["INBOX", "crew", "crew/approval", "crew/reports", "crew/requests"])
        admin.ok("LIST crew@lists.test feed SILENTLY ann@lists.test")
        admin.ok('LIST crew@lists.test subscribe SILENTLY "Bob B" <bob@lists.test>')
        lines = self.subscriber_lines("crew")
        self.assertEqual(sorted(lines), ["ann@lists.test", "bob@lists.test"])
        self.assertEqual(lines["bob@lists.test"][1], "d___")  # the list's Distribution
        self.assertEqual(lines["bob@lists.test"][7], "Bob B")
        self.assertEqual(admin.value("GETACCOUNTLISTS owner@lists.test"), {"crew": "2"})
        admin.ok("RENAMEACCOUNT owner@lists.test INTO boss@lists.test")
        self.assertEqual(admin.value("GETLIST crew@lists.test")["Owner"], "boss")
        self.assertEqual(admin.value("GETACCOUNTLISTS boss@lists.test"), {"crew": "2"})
        admin.close()

        # A restart brings back every list, setting and subscriber.
        settings = admin_settings = None
        self.server.stop()
        before = {name: open(os.path.join(self.lists_folder(), name), "rb").read()
                  for name in os.listdir(self.lists_folder())}
        self.start()
        admin = self.admin()
        self.assertEqual(sorted(admin.value("LISTLISTS lists.test")), ["crew", "other"])
        admin_settings = admin.value("GETLIST crew@lists.test")
        self.assertEqual(admin_settings["Owner"], "boss")
        self.assertEqual(admin_settings["Distribution"], "digest")
        self.assertEqual(admin_settings["RealName"], 'Team (Main) "x"')
        self.assertEqual(sorted(self.subscriber_lines("crew")), ["ann@lists.test", "bob@lists.test"])
        after = {name: open(os.path.join(self.lists_folder(), name), "rb").read()
                 for name in os.listdir(self.lists_folder())}
        self.assertEqual(before, after)

        # Removing the owner removes its lists; DELETELIST removes one.
        admin.ok("DELETEACCOUNT boss@lists.test")
        self.assertEqual(admin.value("LISTLISTS lists.test"), ["other"])
        admin.ok("DELETELIST other@lists.test")
        self.assertEqual(admin.value("LISTLISTS lists.test"), [])
        self.assertEqual(os.listdir(self.lists_folder()), [])
        self.assertEqual(sorted(admin.value("LISTMAILBOXES ann@lists.test")), ["INBOX"])
        admin.close()
        del settings

    def test_an_owner_held_by_a_session_is_not_removed_and_keeps_its_lists(self):
        admin = self.admin()
        admin.ok("CREATELIST news@lists.test FOR ann")
        admin.ok("LIST news@lists.test feed SILENTLY bob@lists.test")
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        imap.login("ann@lists.test", "annpass")
        try:
            self.assertEqual(admin.refused("DELETEACCOUNT ann@lists.test"), "account is in use")
            self.assertEqual(admin.value("LISTLISTS lists.test"), ["news"])
            self.assertEqual(list(self.subscriber_lines("news")), ["bob@lists.test"])
            self.assertIn("news", admin.value("LISTMAILBOXES ann@lists.test"))
        finally:
            imap.logout()
        self.assertEqual(admin.refused("DELETEACCOUNT nobody@lists.test"), "unknown user account")
        # The session lets the account go a moment after its logout.
        self.assertTrue(wait_until(lambda: admin.ask("DELETEACCOUNT ann@lists.test") == "200 OK",
                                   timeout=20, interval=0.1))
        self.assertEqual(admin.value("LISTLISTS lists.test"), [])
        admin.close()

    def test_list_operations_send_their_messages(self):
        admin = self.admin()
        admin.ok("CREATELIST team@lists.test FOR owner")
        admin.ok("LIST team@lists.test subscribe CONFIRM carol@lists.test")
        self.assertEqual(self.subscriber_lines("team")["carol@lists.test"][1], "s___")
        carol = self.inbox("carol", 1)
        self.assertIsNotNone(carol, "no confirmation request")
        line = self.subscriber_lines("team")["carol@lists.test"]
        self.assertServiceMessage(carol[0], "Confirmation Request (%s)" % line[2], "team-subscribe@lists.test")
        self.assertIn("the confirmation ID: %s," % line[2], carol[0].get_content())

        admin.ok('LIST team@lists.test subscribe "Dave D" <dave@lists.test>')
        for operation, code in [("digest", "d___"), ("index", "i___"), ("null", "n___"),
                                ("banned", "b___"), ("feed", "f___")]:
            admin.ok("LIST team@lists.test %s SILENTLY dave@lists.test" % operation)
            self.assertEqual(self.subscriber_lines("team")["dave@lists.test"][1], code, operation)
        admin.ok("LIST team@lists.test unsubscribe dave@lists.test")
        self.assertEqual(self.subscriber_lines("team")["dave@lists.test"][1], "u___")
        dave = self.inbox("dave", 2)
        self.assertIsNotNone(dave, "no welcome and good-bye")
        self.assertServiceMessage(dave[0], "Welcome!", "team-request@lists.test")
        self.assertIn(b"\nTo: dave@lists.test (Dave D)\r\n", dave[0].raw)
        self.assertServiceMessage(dave[1], "Good Bye!", "team-request@lists.test")

        self.assertEqual(admin.refused("LIST team@lists.test join erin@lists.test"), "Unknown Distribution Mode")
        self.assertEqual(admin.refused("LIST team@lists.test feed ann@lists.test, bob@lists.test"), "Syntax Error")
        self.assertNotIn("ann@lists.test", self.subscriber_lines("team"))

        # The owner may add people only by asking them.
        owner = PWD(self.pwd_port, "owner@lists.test", "ownerpass")
        owner.ok("LIST team subscribe erin@lists.test")
        # Banning and removing ask nobody.
        admin.ok("LIST team@lists.test feed SILENTLY dave@lists.test")
        owner.ok("LIST team banned SILENTLY carol@lists.test")
        owner.ok("LIST team unsubscribe SILENTLY dave@lists.test")
        owner.close()
        self.assertEqual(self.subscriber_lines("team")["carol@lists.test"][1], "b___")
        self.assertEqual(self.subscriber_lines("team")["dave@lists.test"][1], "u___")
        self.assertEqual(self.subscriber_lines("team")["erin@lists.test"][1], "s___")
        erin = self.inbox("erin", 1)
        self.assertIsNotNone(erin)
        self.assertTrue(erin[0]["Subject"].startswith("Confirmation Request ("))

        # A burst of requests for one address brings one confirmation request.
        for _ in range(20):
            admin.ok("LIST team@lists.test subscribe CONFIRM frank@lists.test")
        self.assertIsNotNone(self.inbox("frank", 1))
        time.sleep(2)
        self.assertEqual(len(self.inbox("frank", 1)), 1)
        self.assertEqual(len(self.inbox("carol", 1)), 1)

        # Hostile addresses never reach the file.
        for address in ["a\tb@lists.test", '"a b"@lists.test', "x" * 250 + "@lists.test",
                        "<a\x01b@lists.test>"]:
            self.assertEqual((address, admin.refused("LIST team@lists.test feed " + address)), (address, "Syntax Error"))
        # A line holding a NUL is refused whole; a CR LF ends the command line, and what is
        # left is a bare name no route takes.
        self.assertEqual(admin.refused("LIST team@lists.test feed a\x00b@lists.test"), "Syntax Error")
        self.assertEqual(admin.refused("LIST team@lists.test feed a\r\nb@lists.test"),
                         "address cannot be subscribed because it cannot be routed")
        self.assertEqual(admin.line(), "501 Unknown Command")
        self.assertEqual(sorted(self.subscriber_lines("team")),
                         ["carol@lists.test", "dave@lists.test", "erin@lists.test", "frank@lists.test"])

        # Confirmation IDs are all different and do not follow the clock.
        for n in range(40):
            admin.ok("LIST team@lists.test feed SILENTLY u%d@other.test" % n)
        ids = [fields[2] for fields in self.subscriber_lines("team").values()]
        self.assertEqual(len(set(ids)), len(ids))
        self.assertTrue(all(re.fullmatch(r"\d{10}", i) for i in ids))
        numbers = [int(i) for i in ids]
        self.assertNotEqual(numbers, sorted(numbers))
        admin.close()


if __name__ == "__main__":
    unittest.main()
