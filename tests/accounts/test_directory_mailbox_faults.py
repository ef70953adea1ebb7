"""A directory mailbox on a disk that fails, through the real server and imaplib: an EXPUNGE
whose removal the disk does not confirm (EIO injected into the folder's fsync by strace) is not
answered OK."""

import imaplib
import os
import unittest

from pelum_inject import KilledServerCase, inject

PASSWORD = "faults9"


class DirectoryMailboxFaults(KilledServerCase):
    def setUp(self):
        super().setUp()
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % PASSWORD)
        self.folder = self.mail.server.path("Accounts", "ann.macnt", "Box.mdir")

    def session(self):
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        self.addCleanup(lambda: c.shutdown() if c.state != "LOGOUT" else None)
        c.login("ann", PASSWORD)
        return c

    def filled(self, texts):
        c = self.session()
        self.assertEqual(c.create("Box.mdir")[0], "OK")
        for text in texts:
            self.assertEqual(c.append("Box", None, None, text)[0], "OK")
        return c

    def files(self):
        return sorted(n for n in os.listdir(self.folder) if not n.startswith("."))

    def test_an_expunge_the_disk_does_not_confirm_is_not_acknowledged(self):
        c = self.filled([b"Subject: %d\r\n\r\nbody\r\n" % n for n in range(3)])
        self.assertEqual(c.select("Box")[0], "OK")
        self.assertEqual(c.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        detach = inject(self, self.mail.server, "fsync,fdatasync", "error=EIO", [self.folder])
        typ, data = c.expunge()
        detach()
        self.assertEqual(typ, "NO", data)
        self.assertEqual(len(self.files()), 2)
        # Without the fault the next removal is acknowledged.
        self.assertEqual(c.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        self.assertEqual(c.expunge()[0], "OK")
        self.assertEqual(len(self.files()), 1)
        c.logout()


if __name__ == "__main__":
    unittest.main()
