"""The INBOX of a new folder account, made through the command port of the real server, has the
format its "DefaultMailboxType" names: from the settings given at creation, the account
template, the domain's account defaults or the server's, else a text mailbox. Mail sent by SMTP
is read back over IMAP from it, and an INBOX renamed away comes back in the same format."""

import imaplib
import os
import smtplib
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

DIRECTORY = "DefaultMailboxType = MailDirMailbox;"
TEXT = "DefaultMailboxType = TextMailbox;"


class NewInboxFormat(unittest.TestCase):
    def test_inbox_follows_the_default_mailbox_type(self):
        pwd_port = free_port()
        with MailPath(settings={"PWD": listener(pwd_port)}) as mail:
            admin = PWDAdmin(pwd_port, "postmaster", mail.password)
            domain = mail.domain
            # (account, settings given, command setting a default first, command undoing it,
            # the INBOX's extension)
            cases = [
                ("none", "", None, None, "mbox"),
                ("own", DIRECTORY, None, None, "mdir"),
                ("server", "", "UPDATEALLACCOUNTSDEFAULTS {%s}" % DIRECTORY,
                 "UPDATEALLACCOUNTSDEFAULTS {DefaultMailboxType = Default;}", "mdir"),
                ("ownoverserver", TEXT, "UPDATEALLACCOUNTSDEFAULTS {%s}" % DIRECTORY,
                 "UPDATEALLACCOUNTSDEFAULTS {DefaultMailboxType = Default;}", "mbox"),
                ("domain", "", "UPDATEACCOUNTDEFAULTS %s {%s}" % (domain, DIRECTORY),
                 "UPDATEACCOUNTDEFAULTS %s {DefaultMailboxType = Default;}" % domain, "mdir"),
                ("template", "", "UPDATEACCOUNTTEMPLATE %s {%s}" % (domain, DIRECTORY),
                 "UPDATEACCOUNTTEMPLATE %s {DefaultMailboxType = Default;}" % domain, "mdir"),
            ]
            accounts = mail.server.path("Accounts")
            for name, given, before, after, extension in cases:
                with self.subTest(account=name):
                    if before:
                        admin.ok(before)
                    try:
                        admin.ok('CREATEACCOUNT %s {Password = "pw %s"; %s}' % (name, name, given))
                        self.check_formats(mail, os.path.join(accounts, name + ".macnt"), name, extension)
                    finally:
                        if after:
                            admin.ok(after)

            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                for name, *_ in cases:
                    client.sendmail("x@client.test", ["%s@%s" % (name, domain)],
                                    b"Subject: for %s\r\n\r\nbody for %s\r\n" % (name.encode(), name.encode()))
            for name, *_ in cases:
                with self.subTest(read=name):
                    self.assertTrue(wait_until(lambda: self.bodies(mail, name), timeout=60, interval=0.2),
                                    name)
                    self.assertIn(b"body for " + name.encode(), self.bodies(mail, name)[0])

            # Renamed away, a directory INBOX comes back as a directory, and takes mail again.
            c = self.login(mail, "own")
            try:
                self.assertEqual(c.rename("INBOX", "Kept")[0], "OK")
            finally:
                c.logout()
            folder = os.path.join(accounts, "own.macnt")
            self.assertTrue(os.path.isdir(os.path.join(folder, "INBOX.mdir")))
            self.assertTrue(os.path.isdir(os.path.join(folder, "Kept.mdir")))
            self.assertFalse(os.path.exists(os.path.join(folder, "INBOX.mbox")))
            self.assertEqual(self.bodies(mail, "own"), [])
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                client.sendmail("x@client.test", ["own@" + domain], b"Subject: again\r\n\r\nsecond\r\n")
            self.assertTrue(wait_until(lambda: self.bodies(mail, "own"), timeout=60, interval=0.2))
            self.assertIn(b"second", self.bodies(mail, "own")[0])
            self.assertIn(b"body for own", self.bodies(mail, "own", "Kept")[0])
            admin.close()

    def check_formats(self, mail, folder, name, extension):
        """The INBOX, and a mailbox made next over IMAP, have the format of the extension."""
        inboxes = sorted(n for n in os.listdir(folder) if n.startswith("INBOX."))
        self.assertEqual(inboxes[:1], ["INBOX." + extension], inboxes)
        self.assertNotIn("INBOX." + ("mdir" if extension == "mbox" else "mbox"), inboxes)
        if extension == "mdir":
            self.assertTrue(os.path.isdir(os.path.join(folder, "INBOX.mdir")))
        # A later mailbox without an extension takes the same format.
        c = self.login(mail, name)
        try:
            self.assertEqual(c.create("Later")[0], "OK")
        finally:
            c.logout()
        self.assertTrue(os.path.exists(os.path.join(folder, "Later." + extension)))

    @staticmethod
    def login(mail, name):
        c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        c.login(name, "pw " + name)
        return c

    def bodies(self, mail, name, mailbox="INBOX"):
        """The full texts of the mailbox's messages, read over IMAP."""
        c = self.login(mail, name)
        try:
            typ, data = c.select(mailbox, readonly=True)
            self.assertEqual(typ, "OK", data)
            if int(data[0]) == 0:
                return []
            typ, data = c.fetch("1:*", "(BODY.PEEK[])")
            self.assertEqual(typ, "OK", data)
            return [part[1] for part in data if isinstance(part, tuple)]
        finally:
            c.logout()


if __name__ == "__main__":
    unittest.main()
