"""The real server's IMAP RENAME when the rename of the mailbox's own file fails (EIO injected by
strace) after its sub-mailboxes' folder moved: refused whole, the sub-mailboxes stay where
they were. And a text mailbox whose EXPUNGE was killed (SIGKILL) before the file was cut,
renamed without being opened and killed once its file moved: the mailbox under its new name
holds the messages the removal kept, once each. Skipped without strace or where it cannot
attach."""

import imaplib
import unittest

from pelum_inject import KilledServerCase, inject
from pelum_server import wait_until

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

    def killed_in_imap(self, what, run, calls, fault, paths=()):
        """run(session) until the server dies in it; then it is started again."""
        c = self.session()
        detach = inject(self, self.mail.server, calls, fault, paths)
        try:
            run(c)
        except (OSError, imaplib.IMAP4.abort):
            pass
        self.assertTrue(wait_until(lambda: self.mail.server.process.poll() is not None, timeout=20),
                        "the server was not killed during " + what)
        detach()
        self.restart(stop=False)

    def test_a_removal_cut_short_is_finished_under_the_mailbox_new_name(self):
        c = self.session()
        self.assertEqual(c.create("Box")[0], "OK")
        for text in (b"first", b"second", b"third"):
            self.assertEqual(c.append("Box", None, None, b"Subject: s\r\n\r\n" + text + b"\r\n")[0], "OK")
        self.assertEqual(c.select("Box")[0], "OK")
        self.assertEqual(c.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        c.logout()
        box = self.mail.server.path("Accounts", "ann.macnt", "Box.mbox")
        # The kept messages are copied down over the first; killed before the file is cut.
        self.killed_in_imap("EXPUNGE", lambda c: (c.select("Box"), c.expunge()), "ftruncate",
                            "signal=SIGKILL:when=1", [box])
        # The renames: the mailbox's file, then its index.
        self.killed_in_imap("RENAME", lambda c: c.rename("Box", "Moved"), RENAMES, "signal=SIGKILL:when=2")
        c = self.session()
        self.assertEqual(self.texts(c, "Moved"), [b"second", b"third"])
        c.logout()


if __name__ == "__main__":
    unittest.main()
