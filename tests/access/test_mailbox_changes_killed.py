"""The real server's IMAP RENAME when the rename of the mailbox's own file fails (EIO injected by
strace) after its sub-mailboxes' folder moved: refused whole, the sub-mailboxes stay where
they were. Skipped without strace or where it cannot attach."""

import imaplib
import unittest

from pelum_inject import KilledServerCase, inject

PASSWORD = "killed9"
RENAMES = "rename,renameat,renameat2"


class MailboxChangesKilled(KilledServerCase):
    def setUp(self):
        super().setUp()
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)

    def session(self):
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        self.addCleanup(lambda: c.shutdown() if c.state != "LOGOUT" else None)
        c.login("ann", PASSWORD)
        return c

    def texts(self, c, mailbox):
        self.assertEqual(c.select(mailbox)[0], "OK", mailbox)
        typ, data = c.fetch("1:*", "(BODY.PEEK[TEXT])")
        c.close()
        return [part[1].strip() for part in data if isinstance(part, tuple)]

    def test_a_rename_whose_file_move_fails_leaves_the_sub_mailboxes(self):
        c = self.session()
        for name in ("Box", "Box/Sub"):
            self.assertEqual(c.create(name)[0], "OK")
        self.assertEqual(c.append("Box/Sub", None, None, b"Subject: s\r\n\r\nkept\r\n")[0], "OK")
        # The renames: the sub-mailboxes' folder, then the mailbox's file.
        detach = inject(self, self.mail.server, RENAMES, "error=EIO:when=2")
        self.assertEqual(c.rename("Box", "Moved")[0], "NO")
        detach()
        self.assertEqual(sorted(line.decode().split('"/" ')[1] for line in c.list()[1]),
                         ["Box", "Box/Sub", "INBOX"])
        self.assertEqual(self.texts(c, "Box/Sub"), [b"kept"])
        self.assertEqual(c.rename("Box", "Moved")[0], "OK")
        self.assertEqual(self.texts(c, "Moved/Sub"), [b"kept"])
        c.logout()


if __name__ == "__main__":
    unittest.main()
