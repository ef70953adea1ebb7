"""Another account's mailboxes seen by a user who was granted little, through imaplib on the
real server: LIST by the other-users prefix shows only the names he may look up, and a user
name that does not exist lists nothing with OK, as one that exists with nothing to show does;
every spelling of a mailbox he holds no right on (case, domain, "//", "..", INBOX) is refused
alike, whether the mailbox exists or not, and so is a mailbox of an account that is not there."""

import unittest

from pelum_pwd import PWDAdmin, imap_login, start_main_and_other_domain
from pelum_server import MailServer, free_port

PASSWORD = "others5"


class OtherAccountsMailboxes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.server = MailServer()
        cls.pwd_port, password = start_main_and_other_domain(cls.server, cls.imap_port, channels=20)
        admin = PWDAdmin(cls.pwd_port, "postmaster", password)
        for name in ("robert", "dave", "carol@other.test"):
            admin.ok('CREATEACCOUNT %s {Password = "%s";}' % (name, PASSWORD))
        admin.close()
        robert = cls.login("robert")
        for box in ("Secret", "Secret/Deep", "Team", "Team/Private"):
            assert robert.create(box)[0] == "OK", box
        robert.append("Secret", None, None, b"Subject: secret\r\n\r\nx\r\n")
        for box, identifier, rights in (("Team", "dave", "lr"), ("Team/Private", "dave", "-lr"),
                                        ("Secret", "carol@other.test", "lr")):
            assert robert.setacl(box, identifier, rights)[0] == "OK"
        robert.logout()
        cls.dave = cls.login("dave")

    @classmethod
    def tearDownClass(cls):
        cls.dave.logout()
        cls.server.stop()
        cls.server.cleanup()

    @classmethod
    def login(cls, user):
        return imap_login(cls.imap_port, user, PASSWORD)

    def listed(self, reference, pattern):
        status, data = self.dave.list(reference or '""', pattern)
        if status != "OK":
            return status, data
        return status, sorted(line.decode().rsplit(" ", 1)[1].strip('"') for line in data if line)

    def test_only_names_granted_lookup_are_listed(self):
        team = ["~robert/Team"]
        for reference, pattern, names in (
                ("", "~robert/*", team), ("", "~robert/%", team), ("~robert/", "*", team),
                ("~robert", "%", team), ("", "~robert@main.test/*", ["~robert@main.test/Team"]),
                ("", "~robert/Secret*", []), ("", "~robert/Team/*", []), ("", "~robert/%/%", []),
                ("", "~robert//*", []), ("", "~robert/Team/../*", []), ("", "~*/*", []),
                ("", "*", ["INBOX"]), ("", "~carol@other.test/*", []),
                # No such account: the same empty answer, so the name tells nothing.
                ("", "~nobody/*", []), ("~nobody/", "%", []), ("", "~nobody@other.test/*", []),
                ("", "~carol/*", [])):
            with self.subTest(reference=reference, pattern=pattern):
                self.assertEqual(self.listed(reference, pattern), ("OK", names))

    def test_every_spelling_of_a_withheld_mailbox_is_refused_alike(self):
        for name in ("~robert/Secret", "~Robert/Secret", "~robert@main.test/Secret", "~robert//Secret",
                     "~robert/Team/../Secret", "~robert/./Secret", "~robert/secret", "~robert/Secret/Deep",
                     "~robert/INBOX", "~robert/inbox", "~robert/Team/Private", "~robert/Missing",
                     "~nobody/Secret", "~nobody/INBOX", "~nobody@other.test/INBOX", "~Nobody/inbox"):
            with self.subTest(name=name):
                for command in (lambda: self.dave.select(name, readonly=True),
                                lambda: self.dave.status(name, "(MESSAGES UIDNEXT)"),
                                lambda: self.dave.append(name, None, None, b"Subject: in\r\n\r\nx\r\n"),
                                lambda: self.dave.myrights(name),
                                lambda: self.dave.getacl(name)):
                    status, data = command()
                    self.assertEqual((status, data), ("NO", [b"mailbox access denied"]))

    def test_changes_in_an_account_that_is_not_there_answer_as_in_one_that_is(self):
        # Whether the user exists must not show in any reply.
        for command in (lambda user: self.dave.create("~%s/Secret/New" % user),
                        lambda user: self.dave.delete("~%s/Secret" % user),
                        lambda user: self.dave.rename("~%s/Secret" % user, "Mine"),
                        lambda user: self.dave.rename("Mine", "~%s/Secret" % user),
                        lambda user: self.dave.getacl("~%s/Secret" % user),
                        lambda user: self.dave.setacl("~%s/Secret" % user, "dave", "lr"),
                        lambda user: self.dave.deleteacl("~%s/Secret" % user, "dave")):
            existing = command("robert")
            self.assertEqual(existing[0], "NO")
            self.assertEqual(command("nobody"), existing)
            self.assertEqual(command("nobody@other.test"), existing)
        self.dave.select("INBOX")
        try:
            self.assertEqual(self.dave.copy("1:*", "~nobody/Secret"), self.dave.copy("1:*", "~robert/Secret"))
        finally:
            self.dave.close()


if __name__ == "__main__":
    unittest.main()
