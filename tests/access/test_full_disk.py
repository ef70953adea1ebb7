"""The real server on a small file system filled to the last byte (a size-limited tmpfs as its
base): IMAP, SMTP and POP each give their full-disk reply, an APPEND larger than the free
space reads its whole literal as data (the command lines in it run nowhere), and every message
acknowledged before is still there once room is made, also where only the account's info found no
room; a start on a full disk goes on and takes mail again once there is room. Needs root to mount; skipped otherwise. Without root: a file size limit fails the writes past it,
and the server goes on; a POP XTND XMIT that fails so reads its message to the end."""

import glob
import imaplib
import mailbox
import os
import smtplib
import socket
import sys
import unittest

from pelum_disk import fill, mount_tmpfs, small_tmpfs
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

# Message lines, then command lines an APPEND literal must not let through.
HOSTILE = (b"Subject: big\r\n\r\n" + (b"x" * 70 + b"\r\n") * 20000 +
           b"c1 CREATE evil\r\nc2 DELETE INBOX\r\nc3 LOGOUT\r\n")


class Lines:
    """One text-protocol connection: send a line, read the reply (up to a tagged line)."""

    def __init__(self, port, testcase=None):
        self.testcase = testcase
        self.socket = socket.create_connection(("127.0.0.1", port), 20)
        self.file = self.socket.makefile("rb")
        self.greeting = self.file.readline()

    def send(self, data):
        self.socket.sendall(data)

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def smtp(self, text):
        self.send(text.encode() + b"\r\n")
        while True:
            line = self.line()
            if line[3:4] != "-":
                return line

    def pop(self, text):
        self.send(text.encode() + b"\r\n")
        return self.line()

    def imap(self, tag, text):
        """The untagged lines and the tagged one."""
        self.send(tag.encode() + b" " + text.encode() + b"\r\n")
        return self.tagged(tag)

    def tagged(self, tag):
        untagged = []
        while True:
            line = self.line()
            if line.startswith(tag + " ") or line == "":
                return untagged, line
            untagged.append(line)

    def close(self):
        self.file.close()
        self.socket.close()

    def smtp_data(self, recipient, text):
        """A message sent up to its end; the reply to the dot."""
        self.testcase.assertTrue(self.smtp("EHLO client.test").startswith("250"))
        self.testcase.assertTrue(self.smtp("MAIL FROM:<a@b.test>").startswith("250"))
        self.testcase.assertTrue(self.smtp("RCPT TO:<%s>" % recipient).startswith("250"))
        self.testcase.assertTrue(self.smtp("DATA").startswith("354"))
        self.send(text)
        return self.smtp(".")


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class FullDisk(unittest.TestCase):
    def setUp(self):
        self.mount = small_tmpfs(self, "pelum-full-")

    def test_each_protocol_answers_a_full_disk_and_keeps_what_it_acknowledged(self):
        pwd = free_port()
        # Made here: the first start on a base that does not exist yet opens the standard ports,
        # which another server on the machine may hold.
        base = os.path.join(self.mount, "base")
        os.makedirs(base, 0o700)
        with MailPath(base=base, settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT txt TextMailbox {Password = x;}")
            admin.ok("CREATEACCOUNT dir MailDirMailbox {Password = x;}")
            admin.close()
            base = mail.server.base
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=20) as client:
                for n in range(3):
                    client.sendmail("a@b.test", ["txt@" + mail.domain, "dir@" + mail.domain],
                                    "Subject: m-%d\r\n\r\nbody %d\r\n" % (n, n))
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(base, "Queue", "*.msg")),
                                       timeout=30), "not delivered")
            filler = os.path.join(self.mount, "filler")
            fill(filler)

            imap = Lines(mail.imap_port)
            self.assertTrue(imap.imap("a", "LOGIN txt x")[1].startswith("a OK"))
            imap.send(b"b APPEND INBOX {%d}\r\n" % len(HOSTILE))
            self.assertTrue(imap.line().startswith("+"))
            imap.send(HOSTILE + b"\r\n")
            self.assertEqual(imap.tagged("b"), ([], "b NO disk is full"))
            # The next line read is this command's: the literal was read to its end.
            self.assertEqual(imap.imap("d", "NOOP")[1], "d OK completed")
            listed, done = imap.imap("e", 'LIST "" *')
            self.assertEqual(listed, ['* LIST (\\Marked) "/" INBOX'])
            self.assertIn("* 3 EXISTS", imap.imap("f", "SELECT INBOX")[0])
            self.assertTrue(imap.imap("g", "STORE 1 +FLAGS (\\Deleted)")[1].startswith("g OK"))
            self.assertEqual(imap.imap("h", "EXPUNGE")[1], "h NO disk is full")
            imap.imap("i", "LOGOUT")
            imap.close()

            smtp = Lines(mail.smtp_port, self)
            self.assertEqual(smtp.smtp_data("dir@%s" % mail.domain, HOSTILE),
                             "452 insufficient system storage: disk is full")
            self.assertTrue(smtp.smtp("RSET").startswith("250"))
            smtp.smtp("QUIT")
            smtp.close()

            # A text mailbox is rewritten to remove a message, a directory one is not.
            for account, farewell in (("txt", "-ERR disk is full"), ("dir", "+OK")):
                with self.subTest(account):
                    pop = Lines(mail.pop_port)
                    pop.pop("USER " + account)
                    self.assertTrue(pop.pop("PASS x").startswith("+OK"))
                    self.assertTrue(pop.pop("DELE 1").startswith("+OK"))
                    self.assertTrue(pop.pop("QUIT").startswith(farewell))
                    pop.close()

            os.unlink(filler)
            mail.stop()
            text = mailbox.mbox(os.path.join(base, "Accounts", "txt.mbox"))
            self.assertEqual(sorted(m["Subject"] for m in text), ["m-0", "m-1", "m-2"])
            text.close()
            folder = os.path.join(base, "Accounts", "dir.mdir")
            self.assertEqual(len([n for n in os.listdir(folder) if not n.startswith(".")]), 2)
            mail.start()  # left running for the context's stop

    def test_a_text_mailbox_whose_info_cannot_be_written_takes_no_message(self):
        # The queue on a file system of its own keeps room, and the mailbox file's last block
        # holds a small message: only the account's info has no room, and what the info does
        # not cover is cut off at the next open, so nothing may be acknowledged past it.
        base = os.path.join(self.mount, "base")
        queue = os.path.join(base, "Queue")
        os.makedirs(queue, 0o700)
        mount_tmpfs(self, queue)
        pwd = free_port()
        with MailPath(base=base, settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT txt TextMailbox {Password = x;}")
            admin.close()
            imap = Lines(mail.imap_port)
            self.assertTrue(imap.imap("a", "LOGIN txt x")[1].startswith("a OK"))
            small = b"Subject: %s\r\n\r\nbody\r\n"
            for tag, subject in (("b", b"kept"), ("c", b"refused")):
                if tag == "c":
                    filler = os.path.join(self.mount, "filler")
                    fill(filler)
                text = small % subject
                imap.send(b"%s APPEND INBOX {%d}\r\n" % (tag.encode(), len(text)))
                self.assertTrue(imap.line().startswith("+"))
                imap.send(text + b"\r\n")
                self.assertEqual(imap.tagged(tag)[1].split(" ")[1], "OK" if tag == "b" else "NO")
            imap.imap("d", "LOGOUT")
            imap.close()
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=20) as client:
                client.sendmail("a@b.test", ["txt@" + mail.domain], small % b"queued")
            # The log is on the full disk too: the queue file shows the delivery delayed.
            self.assertIsNone(wait_until(lambda: not glob.glob(os.path.join(queue, "*.msg")), timeout=5),
                              "not kept in the queue")
            # Stopped while the disk is full: the info is not written at the close either.
            mail.stop()
            os.unlink(filler)
            mail.start()

            def subjects():
                client = imaplib.IMAP4("127.0.0.1", mail.imap_port)
                try:
                    client.login("txt", "x")
                    client.select("INBOX")
                    found = client.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]
                    return sorted(item[1].decode().strip() for item in found if isinstance(item, tuple))
                finally:
                    client.logout()

            self.assertTrue(wait_until(lambda: len(subjects()) >= 2, timeout=30), subjects())
            self.assertEqual(subjects(), ["Subject: kept", "Subject: queued"])

    def test_a_start_on_a_full_disk_goes_on_and_numbers_only_recorded_sequences(self):
        # The "ProcessID" lock needs a byte of room, and without it the start is refused; past
        # it, the start rewrites the queue's "seq" file, which then finds no room either.
        base = os.path.join(self.mount, "base")
        os.makedirs(base, 0o700)
        with MailPath(base=base, args=("--noLockFile",)) as mail:
            mail.stop()
            seq = os.path.join(base, "Queue", "seq")
            with open(seq) as f:
                before = f.read()
            filler = os.path.join(self.mount, "filler")
            fill(filler)
            mail.start()
            text = "Subject: %s\r\n\r\nbody\r\n"
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                    client.sendmail("a@b.test", ["postmaster@" + mail.domain], text % "full")
                self.assertEqual(refused.exception.smtp_code, 451)
            os.unlink(filler)
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                client.sendmail("a@b.test", ["postmaster@" + mail.domain], text % "room")
            with open(seq) as f:
                self.assertEqual(int(f.read()), int(before) + 1)
            self.assertEqual([m.split(b"\r\n")[0] for m in mail.pop_texts(1)], [b"Subject: room"])

    def test_a_start_refused_for_its_lock_file_leaves_none_behind(self):
        # No room for the process number: the start is refused with the reason, and the empty
        # "ProcessID" it made is not left for an administrator to take for a running server's.
        base = os.path.join(self.mount, "base")
        os.makedirs(os.path.join(base, "Settings"), 0o700)
        server = MailServer(base=base, log_all=False)
        try:
            server.quiet_listeners()
            filler = os.path.join(self.mount, "filler")
            fill(filler)
            server.start(wait=False)
            self.assertNotEqual(server.wait(), 0)
            self.assertIn("Failed to set the ProcessID lock. Error Code=disk is full",
                          server.stderr_text())
            self.assertEqual(sorted(os.listdir(base)), ["Settings"])
            # With room again the next start takes the lock.
            os.unlink(filler)
            server.start()
            with open(server.path("ProcessID")) as f:
                self.assertEqual(int(f.read()), server.process.pid)
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()

# Runs the server under a file size limit (no privilege needed to lower it), with the signal
# the limit sends as a process starts with it: Python itself ignores it.
LIMITED = [sys.executable, "-c", "import os, resource, signal, sys; "
           "resource.setrlimit(resource.RLIMIT_FSIZE, (4 << 20, 4 << 20)); "
           "signal.signal(signal.SIGXFSZ, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])"]


class FileSizeLimit(unittest.TestCase):
    def test_a_write_past_the_file_size_limit_fails_and_the_server_goes_on(self):
        big = b"Subject: big\r\n\r\n" + (b"x" * 70 + b"\r\n") * 70000
        mail = MailPath()
        mail.server.prefix = LIMITED
        with mail:
            smtp = Lines(mail.smtp_port, self)
            self.assertTrue(smtp.smtp_data("postmaster@%s" % mail.domain, big).startswith("451 "))
            smtp.smtp("QUIT")
            smtp.close()
            imap = Lines(mail.imap_port)
            self.assertTrue(imap.imap("a", "LOGIN postmaster " + mail.password)[1].startswith("a OK"))
            imap.send(b"b APPEND INBOX {%d}\r\n" % len(big))
            self.assertTrue(imap.line().startswith("+"))
            imap.send(big + b"\r\n")
            self.assertTrue(imap.tagged("b")[1].startswith("b NO "))
            imap.imap("c", "LOGOUT")
            imap.close()
            self.assertIsNone(mail.server.process.poll())
            mail.submit([b"Subject: small\r\n\r\nbody\r\n"])
            self.assertTrue(mail.pop_texts(1)[0].startswith(b"Subject: small\r\n"))
            # XTND XMIT reads the whole message after a failed write: its last lines are no
            # commands that would delete the message above.
            pop = Lines(mail.pop_port)
            pop.pop("USER postmaster")
            self.assertTrue(pop.pop("PASS " + mail.password).startswith("+OK 1 "))
            self.assertTrue(pop.pop("XTND XMIT").startswith("+OK"))
            pop.send(b"To: postmaster\r\n" + big + b"DELE 1\r\nQUIT\r\n.\r\n")
            self.assertTrue(pop.line().startswith("-ERR "))
            self.assertEqual(pop.pop("NOOP"), "+OK cool")
            self.assertTrue(pop.pop("QUIT").startswith("+OK"))
            pop.close()
            self.assertEqual(len(mail.pop_raw()), 1)


if __name__ == "__main__":
    unittest.main()
