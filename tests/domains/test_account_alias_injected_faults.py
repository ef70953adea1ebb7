"""The real server with the store of a domain's account alias file failing (an I/O error injected
by strace into every sync): the change refused is not in force, neither at once (the old aliases
are answered and get mail, the refused ones get none) nor after a restart. Skipped without strace
or where it cannot attach."""

import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port


class AccountAliasInjectedFaults(unittest.TestCase):
    def rcpt(self, mail, name):
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            client.ehlo("client.test")
            client.mail("a@client.test")
            return client.rcpt("%s@%s" % (name, mail.domain))[0]

    def test_aliases_whose_store_fails_are_not_kept(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT bob")
            admin.ok("SETACCOUNTALIASES bob (bobby)")
            detach = inject(self, mail.server, "fsync,fdatasync", "error=EIO")
            for command in ("SETACCOUNTALIASES bob (robert)", "SETACCOUNTALIASES bob ()"):
                self.assertTrue(admin.ask(command).startswith("501 "), command)
                self.assertEqual(admin.value("GETACCOUNTALIASES bob"), ["bobby"], command)
                self.assertEqual(self.rcpt(mail, "bobby"), 250, command)
                self.assertNotEqual(self.rcpt(mail, "robert"), 250, command)
            detach()
            admin.close()
            mail.server.stop()
            mail.start()
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            self.assertEqual(admin.value("GETACCOUNTALIASES bob"), ["bobby"])
            admin.close()


if __name__ == "__main__":
    unittest.main()
