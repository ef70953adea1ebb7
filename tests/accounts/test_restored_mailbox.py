"""An older copy of a mailbox put back while the server is stopped, on the real server through
imaplib: mail stored afterwards never takes a UID a client already saw for another message
under the UID validity it still holds, in either mailbox format."""

import imaplib
import os
import shutil
import time
import unittest

from pelum_mail import MailPath


def message(n):
    return b"From: a@example.com\r\nSubject: m%d\r\n\r\nbody %d\r\n" % (n, n)


class RestoredMailbox(unittest.TestCase):
    def session(self, mail):
        c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        c.login("postmaster", mail.password)
        return c

    def append(self, mail, numbers):
        c = self.session(mail)
        try:
            for n in numbers:
                self.assertEqual(c.append("Box", None, None, message(n))[0], "OK")
        finally:
            c.logout()

    def uids(self, mail):
        """(UID validity, {UID: subject}) of the mailbox."""
        c = self.session(mail)
        try:
            typ, data = c.select("Box")
            self.assertEqual(typ, "OK", data)
            validity = int(c.response("UIDVALIDITY")[1][0])
            typ, data = c.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            self.assertEqual(typ, "OK", data)
            return validity, {int(part[0].split(b"UID ")[1].split()[0]): part[1].strip()
                              for part in data if isinstance(part, tuple)}
        finally:
            c.logout()

    def test_new_mail_never_takes_a_uid_seen_before_under_the_same_validity(self):
        # What is put back: the mailbox alone (the account's info keeps the later counter), or
        # the mailbox with the info beside the later index (a backup that leaves indexes out).
        cases = [("Box", ("Box.mbox", "Box.mbox.index")),
                 ("Box", ("Box.mbox", "account.info")),
                 ("Box.mdir", ("Box.mdir", "account.info"))]
        for created, restored in cases:
            with self.subTest(created=created, restored=restored), MailPath() as mail:
                c = self.session(mail)
                self.assertEqual(c.create(created)[0], "OK")
                c.logout()
                self.append(mail, range(3))
                self.uids(mail)
                mail.stop()
                account = os.path.dirname(mail.inbox_file())
                saved = mail.server.path("saved")
                shutil.copytree(account, saved)
                mail.start()
                self.append(mail, range(3, 6))
                # A folder is indexed once it has not changed for a moment, as when read later.
                time.sleep(0.5)
                before_validity, before = self.uids(mail)
                self.assertEqual(len(before), 6)
                mail.stop()
                for name in restored:
                    target = os.path.join(account, name)
                    if os.path.isdir(target):
                        shutil.rmtree(target)
                        shutil.copytree(os.path.join(saved, name), target)
                    else:
                        shutil.copy2(os.path.join(saved, name), target)
                mail.start()
                self.append(mail, [9])
                validity, after = self.uids(mail)
                self.assertEqual(sorted(after.values()), [b"Subject: m%d" % n for n in (0, 1, 2, 9)])
                # Under the validity the client holds, a UID it saw names the same message.
                if validity == before_validity:
                    for uid, subject in after.items():
                        self.assertEqual(before.get(uid, subject), subject, (uid, before, after))


if __name__ == "__main__":
    unittest.main()
