"""Domain aliases whatever their letter case: an alias written by hand with capitals in the alias
table takes mail over SMTP in any case, and another domain cannot claim the same name in other
letters."""

import smtplib
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port


class AliasLetterCase(unittest.TestCase):
    def test_capitalised_alias_takes_mail_and_cannot_be_claimed_twice(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            mail.stop()
            with open(mail.server.path("Settings", "DomainAliases.tdb"), "a") as f:
                f.write('Mixed.Test\t""\n')
            mail.start()
            sender = "postmaster@" + mail.domain
            for recipient in ("postmaster@Mixed.Test", "postmaster@mixed.test", "postmaster@MIXED.TEST"):
                with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as s:
                    refused = s.sendmail(sender, [recipient], b"Subject: to %s\r\n\r\nhello\r\n" % recipient.encode())
                    self.assertEqual(refused, {}, recipient)
            texts = mail.pop_texts(3, timeout=60)
            self.assertEqual(sorted(t.split(b"\r\n")[0] for t in texts),
                             [b"Subject: to postmaster@MIXED.TEST", b"Subject: to postmaster@Mixed.Test",
                              b"Subject: to postmaster@mixed.test"])
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            try:
                admin.ok("CREATEDOMAIN other.test")
                self.assertEqual(admin.refused("SETDOMAINALIASES other.test (mixed.test)"),
                                 "domain alias with this name already exists")
                self.assertEqual(admin.refused("CREATEDOMAIN MIXED.test"),
                                 "domain alias with this name already exists")
                self.assertEqual(admin.value("GETDOMAINALIASES other.test"), [])
            finally:
                admin.close()


if __name__ == "__main__":
    unittest.main()
