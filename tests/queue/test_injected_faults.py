"""The real server with failing system calls injected by strace attached to it. With every
other write, read and sync of its files interrupted (EINTR), SMTP acknowledges each message,
local delivery stores it in a text and a directory mailbox at the first attempt, and an IMAP
APPEND and EXPUNGE answer OK: an interrupted call is tried again. With the sync of a directory
mailbox's folder failing, neither a delivery nor an APPEND counts as stored: the APPEND is
refused and the message stays queued for the next attempt. With a write failing while a removal
moves a text mailbox's messages, the session reads the messages kept right after it, and mail
delivered or appended while that removal is still unfinished leaves every message whole. A
queue file whose envelope cannot be read stays queued and is read again. Skipped without strace
or where it cannot attach."""

import glob
import imaplib
import mailbox
import os
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

CALLS = "pwrite64,pread64,fdatasync,fsync"


class InjectedFaults(unittest.TestCase):
    def inject(self, mail, calls, fault, paths=()):
        return inject(self, mail.server, calls, fault, paths)

    def server(self, accounts):
        """A running server with these accounts (name: kind), password "x" each."""
        pwd = free_port()
        mail = MailPath(settings={"PWD": listener(pwd)})
        mail.__enter__()
        self.addCleanup(mail.__exit__, None, None, None)
        admin = PWDAdmin(pwd, "postmaster", mail.password)
        for name, kind in accounts.items():
            admin.ok("CREATEACCOUNT %s %s {Password = x;}" % (name, kind))
        admin.close()
        return mail

    def test_interrupted_calls_are_tried_again(self):
        mail = self.server({"txt": "TextMailbox", "dir": "MailDirMailbox"})
        base = mail.server.base
        # Every second call fails, so the one after it succeeds.
        detach = self.inject(mail, CALLS, "error=EINTR:when=2+2")
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            for n in range(4):
                refused = client.sendmail("a@b.test", ["txt@" + mail.domain, "dir@" + mail.domain],
                                          "Subject: m-%d\r\n\r\nbody %d\r\n" % (n, n))
                self.assertEqual(refused, {})
        self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(base, "Queue", "*.msg")), timeout=60),
                        "not delivered at the first attempt")
        imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        imap.login("txt", "x")
        self.assertEqual(imap.append("INBOX", None, None, b"Subject: appended\r\n\r\nbody\r\n")[0], "OK")
        imap.select("INBOX")
        self.assertEqual(imap.store("1", "+FLAGS", "(\\Deleted)")[0], "OK")
        self.assertEqual(imap.expunge()[0], "OK")
        imap.logout()
        detach()
        log = mail.server.log_text()
        self.assertNotIn("interrupted system call", log)
        mail.stop()
        text = mailbox.mbox(os.path.join(base, "Accounts", "txt.mbox"))
        self.assertEqual(sorted(m["Subject"] for m in text), ["appended", "m-1", "m-2", "m-3"])
        text.close()
        folder = os.path.join(base, "Accounts", "dir.mdir")
        self.assertEqual(len([n for n in os.listdir(folder) if not n.startswith(".")]), 4)
        mail.start()  # left running for the context's stop

    def test_a_failed_folder_sync_of_a_directory_mailbox_stores_nothing_acknowledged(self):
        mail = self.server({"dir": "MailDirMailbox"})
        base = mail.server.base
        folder = os.path.join(base, "Accounts", "dir.mdir")
        queued = os.path.join(base, "Queue", "*.msg")
        mark = mail.server.log_text()
        detach = self.inject(mail, "fsync", "error=EIO", [folder])
        imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        imap.login("dir", "x")
        self.assertEqual(imap.append("INBOX", None, None, b"Subject: appended\r\n\r\nbody\r\n")[0], "NO")
        imap.logout()
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            client.sendmail("a@b.test", ["dir@" + mail.domain], "Subject: sent\r\n\r\nbody\r\n")
        self.assertTrue(wait_until(lambda: "delivery delayed" in mail.server.log_text()[len(mark):], timeout=30),
                        "not delayed")
        self.assertTrue(glob.glob(queued), "dropped from the queue")
        self.assertIn("failed to sync the mailbox folder", mail.server.log_text())
        detach()

    def test_a_session_reads_on_after_a_removal_that_failed_half_way(self):
        mail = self.server({"txt": "TextMailbox"})
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            for n in range(3):
                client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: m-%d\r\n\r\nbody\r\n" % n)
        self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(mail.server.base, "Queue", "*.msg")),
                                   timeout=30), "not delivered")
        imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        imap.login("txt", "x")
        imap.select("INBOX")
        imap.store("1", "+FLAGS", "(\\Deleted)")
        # The first write into the file, the first move of the kept messages, fails.
        detach = self.inject(mail, "pwrite64", "error=EIO:when=1",
                             [os.path.join(mail.server.base, "Accounts", "txt.mbox")])
        self.assertEqual(imap.expunge()[0], "NO")
        detach()
        found = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]
        self.assertEqual([item[1].strip() for item in found if isinstance(item, tuple)],
                         [b"Subject: m-1", b"Subject: m-2"])
        imap.logout()

    def test_a_queue_file_the_enqueuer_cannot_read_stays_queued(self):
        mail = self.server({"txt": "TextMailbox"})
        queue = os.path.join(mail.server.base, "Queue")
        # The session takes one of the files made ready: the first read of it in each thread
        # fails (the enqueuer's and the deliverer's).
        ready = [name[:-4] for name in os.listdir(queue) if name.endswith(".tmp")]
        self.assertTrue(ready, os.listdir(queue))
        mark = len(mail.server.log_text())
        detach = self.inject(mail, "pread64", "error=EIO:when=1",
                             [os.path.join(queue, name + ".msg") for name in ready])
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: unread\r\n\r\nbody\r\n")
        # Read again and routed to its recipient, whose delivery waits for its next try.
        self.assertTrue(wait_until(lambda: "delivery delayed" in mail.server.log_text()[mark:], timeout=30),
                        mail.server.log_text()[mark:][-3000:])
        detach()
        log = mail.server.log_text()[mark:]
        self.assertIn("failed to read the message file", log)
        self.assertNotIn("no active routes found", log)
        self.assertEqual(len(glob.glob(os.path.join(queue, "*.msg"))), 1, os.listdir(queue))

    def removal_left_half_way_then(self, add):
        """A removal whose move of the kept messages fails half way, then add(mail) a message
        "later": every message stays whole."""
        mail = self.server({"txt": "TextMailbox"})
        big = "".join("line %06d of the kept message\r\n" % n for n in range(50000))
        with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
            client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: m-0\r\n\r\nbody\r\n")
            client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: m-1\r\n\r\n" + big)
            client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: m-2\r\n\r\nbody\r\n")
        queued = os.path.join(mail.server.base, "Queue", "*.msg")
        self.assertTrue(wait_until(lambda: not glob.glob(queued), timeout=30), "not delivered")
        path = os.path.join(mail.server.base, "Accounts", "txt.mbox")
        imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
        imap.login("txt", "x")
        imap.select("INBOX")
        imap.store("1", "+FLAGS", "(\\Deleted)")
        # The kept messages move in pieces of a megabyte: the second piece fails, and so does
        # every try to finish from the journal until the fault goes.
        detach = self.inject(mail, "pwrite64", "error=EIO:when=2+", [path])
        self.assertEqual(imap.expunge()[0], "NO")
        detach()
        add(mail)
        self.assertTrue(wait_until(lambda: not glob.glob(queued), timeout=30), "not delivered")
        imap.logout()
        mail.stop()
        text = mailbox.mbox(path)
        found = {m["Subject"]: m.get_payload() for m in text}
        text.close()
        self.assertEqual(sorted(found), ["later", "m-1", "m-2"])
        self.assertEqual(found["m-1"].rstrip("\n"), big.replace("\r\n", "\n").rstrip("\n"))
        mail.start()  # left running for the context's stop

    def test_mail_delivered_after_a_removal_left_half_way_keeps_every_message_whole(self):
        def deliver(mail):
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                client.sendmail("a@b.test", ["txt@" + mail.domain], "Subject: later\r\n\r\nbody\r\n")
        self.removal_left_half_way_then(deliver)

    def test_an_append_after_a_removal_left_half_way_keeps_every_message_whole(self):
        def append(mail):
            imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            imap.login("txt", "x")
            self.assertEqual(imap.append("INBOX", None, None, b"Subject: later\r\n\r\nbody\r\n")[0], "OK")
            imap.logout()
        self.removal_left_half_way_then(append)


if __name__ == "__main__":
    unittest.main()
