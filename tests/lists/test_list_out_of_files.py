"""A list posting that arrives while the process has run out of descriptors, under prlimit: its
file or its archive mailbox cannot be opened, so the posting waits in the queue for a later
attempt instead of failing back to its sender; after a restart every subscriber gets it once
and the sender gets no failure report."""

import re
import socket
import unittest

from list_rig import DOMAIN, ListRig
from pelum_descriptors import exhaust, limited, line


class ListOutOfFiles(unittest.TestCase):
    def test_a_posting_waits_for_its_archive(self):
        rig = ListRig(["owner", "ann", "bob"])
        limited(rig.mail)
        with rig:
            rig.make_list("news", options='Confirmation = NO; Postings = "from anybody";', feed=["ann", "bob"])
            session = socket.create_connection(("127.0.0.1", rig.mail.smtp_port), 20)
            self.addCleanup(session.close)
            session.settimeout(60)
            line(session)
            session.sendall(b"HELO x\r\nMAIL FROM:<ann@%s>\r\nRCPT TO:<news@%s>\r\nDATA\r\n" %
                            (DOMAIN.encode(), DOMAIN.encode()))
            for _ in range(4):
                line(session)
            session.sendall(b"From: ann@%s\r\nTo: news@%s\r\nSubject: posted out of files\r\n\r\nbody\r\n" %
                            (DOMAIN.encode(), DOMAIN.encode()))
            held = exhaust(rig.mail)
            try:
                mark = rig.server.log_mark()
                session.sendall(b".\r\n")
                accepted = re.match(rb"250 (\d+) ", line(session))
                self.assertIsNotNone(accepted)
                number = accepted.group(1).decode()
                # Its file or its archive cannot be opened (or its delivery cannot even start).
                pattern = r"failed to store \[{0}\] in news|\[{0}\] cannot be read now|\[{0}\] .*delayed"
                self.assertTrue(rig.server.wait_for_log(pattern.format(number), 45, mark))
            finally:
                for s in held:
                    s.close()
            self.assertIsNone(rig.server.wait_for_log(r"DEQUEUER \[%s\] LIST.* failed" % number, 5, mark))
            rig.server.stop()
            rig.mail.start()
            self.assertIsNotNone(rig.wait_mailbox("bob", 1, timeout=60))
            rig.queue_idle(30)
            for account in ("ann", "bob"):
                self.assertEqual([str(m["Subject"]) for m in rig.mailbox(account)], ["posted out of files"], account)


if __name__ == "__main__":
    unittest.main()
