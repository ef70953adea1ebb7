"""A list posting that arrives while the process has run out of descriptors, under prlimit: its
file or its archive mailbox cannot be opened, so the posting waits in the queue for a later
attempt instead of failing back to its sender; after a restart every subscriber gets it once
and the sender gets no failure report. A delivery report to a distribution's return path that
arrives out of descriptors waits too, and counts its bounce after the restart."""

import os
import re
import socket
import tempfile
import unittest

from list_rig import DOMAIN, ListRig
from pelum_descriptors import exhaust, limited, line, no_new_descriptors


def open_data(rig, sender, recipient):
    """An SMTP session in DATA, from before the descriptors run out."""
    session = socket.create_connection(("127.0.0.1", rig.mail.smtp_port), 20)
    session.settimeout(60)
    line(session)
    session.sendall(b"HELO x\r\nMAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\n" % (sender.encode(), recipient.encode()))
    for _ in range(4):
        line(session)
    return session


def trace(rig, mark, name):
    """The server's whole log since the mark, its queue and its descriptor count, written to a
    file that outlives the base; the failure names the file and shows the log's end."""
    pid = rig.server.process.pid
    try:
        descriptors = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        descriptors = None
    queue = []
    for folder, _, files in os.walk(rig.server.path("Queue")):
        queue += [os.path.relpath(os.path.join(folder, f), rig.server.base) for f in sorted(files)]
    log = rig.server.log_text_since(mark)
    fd, path = tempfile.mkstemp(prefix=name + "-", suffix=".txt")
    with os.fdopen(fd, "w", encoding="latin-1") as f:
        f.write("descriptors: %s\nqueue: %s\n\n%s" % (descriptors, " ".join(queue), log))
    return "whole log in %s; descriptors %s; queue %s; log ends:\n%s" % (path, descriptors, queue, log[-3000:])


class ListOutOfFiles(unittest.TestCase):
    def test_a_posting_waits_for_its_archive(self):
        rig = ListRig(["owner", "ann", "bob"])
        limited(rig.mail)
        with rig:
            rig.make_list("news", options='Confirmation = NO; Postings = "from anybody";', feed=["ann", "bob"])
            session = open_data(rig, "ann@" + DOMAIN, "news@" + DOMAIN)
            self.addCleanup(session.close)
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
                # The held sessions log a burst as the posting goes in: on a loaded machine the
                # log ring can fill before its writer runs, and the lines lost meanwhile show
                # as "***". What follows the restart still shows that nothing was lost.
                pattern = r"failed to store \[{0}\] in news|\[{0}\] cannot be read now|\[{0}\] .*delayed"
                if not rig.server.wait_for_log(pattern.format(number), 45, mark) and \
                        "***" not in rig.server.log_text_since(mark).splitlines():
                    self.fail(trace(rig, mark, "list-posting-out-of-files"))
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

    def test_a_report_waits_and_counts_later(self):
        rig = ListRig(["owner", "ann", "bob"])
        limited(rig.mail)
        with rig:
            rig.make_list("news", options='Confirmation = NO; Postings = "from anybody";', feed=["ann", "bob"])
            rig.send("ann", ["news"], "From: ann@%s\r\nSubject: first\r\n\r\nbody\r\n" % DOMAIN)
            copy = rig.wait_mailbox("bob", 1, timeout=60)
            self.assertIsNotNone(copy)
            tied = re.search(r"<(news-report-[^>]+)>", str(copy[0]["Return-Path"])).group(1)
            session = open_data(rig, "", tied)
            self.addCleanup(session.close)
            session.sendall(("From: MAILER-DAEMON@%s\r\nSubject: Returned mail\r\n\r\n"
                             "   ----- The following addresses had permanent fatal errors -----\r\n"
                             "<bob@%s>\r\n\r\n" % (DOMAIN, DOMAIN)).encode())
            # Its queue file is open, and nothing can be opened from here on.
            with no_new_descriptors(rig.mail):
                mark = rig.server.log_mark()
                session.sendall(b".\r\n")
                accepted = re.match(rb"250 (\d+) ", line(session))
                self.assertIsNotNone(accepted)
                number = accepted.group(1).decode()
                # Its file cannot be opened; or, read through the queue's copy still open, its
                # bounce cannot be recorded.
                pattern = r"\[{0}\] cannot be read now|\[{0}\] report waits: a bounce could not be recorded"
                self.assertTrue(rig.server.wait_for_log(pattern.format(number), 45, mark),
                                rig.server.log_text_since(mark)[-3000:])
            rig.server.stop()
            # What the restarted server does: the first reading may have logged both already.
            restarted = rig.server.log_mark()
            rig.mail.start()
            self.assertTrue(rig.server.wait_for_log(r"Address bob@%s has bounced\(fatal\), unsubscribing" % DOMAIN, 60,
                                                    restarted))
            self.assertIsNone(rig.server.wait_for_log(r"failed to unsubscribe", 1, restarted))


if __name__ == "__main__":
    unittest.main()
