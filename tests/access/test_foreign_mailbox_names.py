"""Names that could lead an ordinary user into another account's mailboxes, each tried from the
outside: a mailbox alias (set on the WebUser subscription page) pointing at the other account
or at a path out of the user's folder, a POP login naming the other's mailbox, and a mail
address naming a mailbox by a path. The other account only grants "lr" on one shared mailbox:
that one is readable and nothing more; the rest stay closed and unchanged."""

import imaplib
import os
import poplib
import smtplib
import time
import unittest

from pelum_web import WebClient, WebSites, form_token, webuser_login

DOMAIN = "main.test"
OUT_OF_FOLDER = ("../bob.macnt/Private", "Mine/../../bob.macnt/Private", "../../Accounts/bob.macnt/INBOX")


class ForeignMailboxNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}, "POP": {}, "SMTP": {}})
        cls.sites.server.write_settings("Main", {"DomainName": DOMAIN})
        cls.sites.start()
        cls.sites.cli("CREATEACCOUNT alice {Password = alice-pw;}", "CREATEACCOUNT bob {Password = bob-pw;}")
        bob = cls.imap("bob")
        for name in ("Shared", "Private", "Mine"):
            assert bob.create(name)[0] == "OK"
            assert bob.append(name, None, None, b"Subject: " + name.encode() + b"\r\n\r\nbob's\r\n")[0] == "OK"
        assert bob.setacl("Shared", "alice", "lr")[0] == "OK"
        bob.logout()
        alice = cls.imap("alice")
        assert alice.create("Mine")[0] == "OK"
        alice.logout()

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    @classmethod
    def imap(cls, name):
        client = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"], timeout=30)
        client.login(name, name + "-pw")
        return client

    def bobs_mailboxes(self):
        """Each of bob's mailboxes with its subjects and stored flags, as bob sees them (Recent
        belongs to sessions, not to what was stored)."""
        bob = self.imap("bob")
        try:
            seen = {}
            for name in ("INBOX", "Shared", "Private", "Mine"):
                self.assertEqual(bob.select(name, readonly=True)[0], "OK")
                typ, data = bob.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                seen[name] = [part.replace(b"\\Recent", b"") for item in data if isinstance(item, tuple)
                              for part in item]
            return seen
        finally:
            bob.logout()

    def test_aliases_to_other_mailboxes(self):
        before = self.bobs_mailboxes()
        client = WebClient(self.sites.user)
        base = webuser_login(client, "alice", "alice-pw")
        targets = ("~bob/Private", "~bob/../bob/INBOX") + OUT_OF_FOLDER
        fields = [("Update", "Update")]
        for i, target in enumerate(targets):
            fields += [("AliasName", str(i)), ("a%06d" % i, "spy%d" % i), ("m%06d" % i, target)]
        page = client.post(base + "Subscription.html", fields,
                           token=form_token(client.get(base + "Subscription.html").text))
        self.assertEqual(page.status, 200)
        alice = self.imap("alice")
        for i, target in enumerate(targets):
            with self.subTest(target=target):
                self.assertEqual(alice.select("spy%d" % i, readonly=True)[0], "NO")
                self.assertEqual(alice.create("spy%d/made" % i)[0], "NO")
                shown = client.get(base + "Mailbox/spy%d.html" % i).text
                self.assertNotIn("bob's", shown)
        alice.logout()
        self.assertEqual(self.bobs_mailboxes(), before)
        made = [os.path.join(folder, name) for folder, _, names in os.walk(self.sites.server.path())
                for name in names if "made" in name]
        self.assertEqual(made, [])

    def test_pop_login_naming_another_mailbox(self):
        before = self.bobs_mailboxes()
        # Read right only: the messages can be read, not removed.
        pop = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
        pop.user("~bob/Shared#alice")
        pop.pass_("alice-pw")
        self.assertEqual(pop.stat()[0], 1)
        self.assertIn(b"Subject: Shared", pop.retr(1)[1])
        with self.assertRaises(poplib.error_proto):
            pop.dele(1)
        pop.quit()
        for user in ("~bob/Private#alice", "~bob/INBOX#alice") + tuple(name + "#alice" for name in OUT_OF_FOLDER):
            with self.subTest(user=user):
                pop = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
                pop.user(user)
                with self.assertRaises(poplib.error_proto):
                    pop.pass_("alice-pw")
                pop.close()
        self.assertEqual(self.bobs_mailboxes(), before)

    def test_mail_to_a_mailbox_named_by_a_path(self):
        before = self.bobs_mailboxes()
        smtp = smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30)
        smtp.ehlo("outside.test")
        sent = ['"%s#alice"@%s' % (name, DOMAIN) for name in OUT_OF_FOLDER + ("~bob/Private",)]
        for rcpt in sent:
            self.assertEqual(smtp.mail("")[0], 250)
            self.assertEqual(smtp.rcpt(rcpt)[0], 250, rcpt)
            self.assertEqual(smtp.data(b"Subject: to " + rcpt.encode() + b"\r\n\r\nfrom outside\r\n")[0], 250)
        smtp.quit()
        alice = self.imap("alice")
        deadline = time.monotonic() + 30
        count = 0
        while time.monotonic() < deadline:
            count = int(alice.select("INBOX", readonly=True)[1][0])
            if count >= len(sent):
                break
            time.sleep(0.2)
        self.assertEqual(count, len(sent))
        alice.logout()
        self.assertEqual(self.bobs_mailboxes(), before)


if __name__ == "__main__":
    unittest.main()
