"""One mailbox open in POP and IMAP at once, in both storage formats: the POP session's
listing stays as it was at login while an IMAP session expunges and a third appends, its QUIT
removes only what it marked, the IMAP session learns of that at its next NOOP, and after a
restart every message is there once with the flags the sessions left."""

import imaplib
import poplib
import re
import unittest

from pelum_server import MailServer, free_port
from test_imap_selected import PASSWORD, Raw, listener, message


class SharedViews(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imap_port, cls.pop_port = free_port(), free_port()
        cls.server = MailServer()
        cls.server.start()
        cls.server.stop()
        cls.password = PASSWORD.findall(cls.server.stdout_text())[0]
        cls.server.write_settings("IMAP", listener(cls.imap_port))
        cls.server.write_settings("POP", listener(cls.pop_port))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        m.login("postmaster", self.password)
        return m

    def subjects(self, box):
        """Flags of every message, by subject, as a fresh session reads them."""
        m = self.imap()
        self.assertEqual(m.select(box)[0], "OK")
        typ, data = m.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        m.logout()
        found = {}
        for item in data:
            if isinstance(item, tuple):
                flags = set(re.search(rb"FLAGS \(([^)]*)\)", item[0]).group(1).split())
                subject = item[1].strip().decode()
                self.assertNotIn(subject, found)
                found[subject] = flags - {b"\\Recent"}
        return found

    def test_pop_listing_stays_while_imap_expunges_and_messages_arrive(self):
        for box, create in (("Text", "Text"), ("Dir", "Dir.mdir")):
            with self.subTest(box=box):
                m = self.imap()
                self.assertEqual(m.create(create)[0], "OK")
                for i in range(4):
                    self.assertEqual(m.append(box, None, None, message("%s %d" % (box, i)))[0], "OK")
                m.logout()
                pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=20)
                pop.user("%s#postmaster" % box)
                pop.pass_(self.password)
                listing = [l.split()[0] for l in pop.list()[1]]
                self.assertEqual(listing, [b"1", b"2", b"3", b"4"])
                a = Raw(self.imap_port, "postmaster", self.password)
                try:
                    self.assertTrue(a.cmd("SELECT " + box)[0].startswith("OK"))
                    self.assertTrue(a.cmd("STORE 1 +FLAGS.SILENT (\\Deleted)")[0].startswith("OK"))
                    self.assertEqual(a.cmd("EXPUNGE"), ("OK completed", ["* 1 EXPUNGE"]))
                    other = self.imap()
                    self.assertEqual(other.append(box, "(\\Flagged)", None, message(box + " late"))[0], "OK")
                    other.logout()
                    # The POP numbers stand: the expunged message is listed empty and refused.
                    self.assertEqual([l.split()[0] for l in pop.list()[1]], listing)
                    self.assertEqual(pop.list(1).split()[2], b"0")
                    with self.assertRaisesRegex(poplib.error_proto, "deleted"):
                        pop.retr(1)
                    self.assertIn(b"%s 2" % box.encode(), b"\r\n".join(pop.retr(3)[1]))
                    pop.dele(2)
                    lines = a.cmd("NOOP")[1]
                    self.assertIn("* 4 EXISTS", lines)
                    self.assertFalse([l for l in lines if "EXPUNGE" in l], lines)
                    pop.quit()
                    # POP's message 2 is the IMAP session's message 1 now; the late one is
                    # Recent here, the only session selected when it came.
                    self.assertEqual(a.cmd("NOOP")[1], ["* 1 EXPUNGE"])
                    self.assertEqual(a.cmd("FETCH 1:* (FLAGS)")[1],
                                     ["* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS ())",
                                      "* 3 FETCH (FLAGS (\\Flagged \\Recent))"])
                finally:
                    a.close()
                before = self.subjects(box)
                self.assertEqual(sorted(before),
                                 ["Subject: %s 2" % box, "Subject: %s 3" % box, "Subject: %s late" % box])
                self.server.stop()
                self.server.start()
                self.assertEqual(self.subjects(box), before)


if __name__ == "__main__":
    unittest.main()
