"""A server killed (SIGKILL) in the middle of RENAME INBOX, right after the INBOX's file took
the new name and before a new INBOX was made: after the restart the renamed mailbox holds the
old INBOX's messages, and the account has an INBOX again, so mail to it is delivered and
SELECT INBOX works. Skipped without strace or where it cannot attach."""

import glob
import imaplib
import os
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, imap_account, listener
from pelum_server import free_port, wait_until


def subjects(c, mailbox):
    typ, data = c.select(mailbox, readonly=True)
    assert typ == "OK", (mailbox, data)
    if int(data[0]) == 0:
        return []
    found = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]
    return [item[1].strip() for item in found if isinstance(item, tuple)]


class RenameInboxKilled(unittest.TestCase):
    def test_a_kill_between_the_move_and_the_new_inbox_leaves_an_inbox(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            c = imap_account(mail, pwd, "u", "x")
            for n in (1, 2):
                self.assertEqual(c.append("INBOX", None, None, b"Subject: m%d\r\n\r\nbody\r\n" % n)[0], "OK")
            account = os.path.join(mail.server.base, "Accounts", "u.macnt")
            # The server does nothing else meanwhile: its first rename moves the INBOX's file,
            # the second would move the index after it.
            inject(self, mail.server, "rename,renameat,renameat2", "signal=SIGKILL:when=2")
            with self.assertRaises((imaplib.IMAP4.abort, OSError)):
                c.rename("INBOX", "Moved")
            c.shutdown()
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=20),
                            "the server was not killed during the rename")
            self.assertEqual(sorted(n for n in os.listdir(account) if n.endswith(".mbox")), ["Moved.mbox"])
            mail.start()
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("a@b.test", ["u@" + mail.domain],
                                                 "Subject: after\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(mail.server.base, "Queue", "*.msg")),
                                       timeout=30), "the message to the account stayed queued")
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            c.login("u", "x")
            self.assertEqual(subjects(c, "Moved"), [b"Subject: m1", b"Subject: m2"])
            self.assertEqual(subjects(c, "INBOX"), [b"Subject: after"])
            c.logout()


if __name__ == "__main__":
    unittest.main()
