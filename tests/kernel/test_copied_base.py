"""A base copied with cp -a while the server runs under load (SMTP into two accounts' INBOX text
mailboxes, IMAP clients appending, copying and expunging in a text and a directory mailbox), as an
administrator backs up: the copy starts as a second server on other ports, every mailbox of the
copy opens and every message in it reads whole, the copy stops cleanly, and the first server
goes on. A file caught half-written may be missing or cut off in the copy, nothing more."""

import imaplib
import os
import shutil
import smtplib
import subprocess
import time
import unittest

from pelum_load import Workers
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

COPIES = 3
USERS = ("ann", "bob")


class Load(Workers):
    """Three SMTP clients into every user's INBOX and one IMAP client per user, until stopped."""

    def __init__(self, mail):
        self.mail = mail
        Workers.__init__(self, *[self.send] * 3, *[(self.work, (user,)) for user in USERS])

    def send(self):
        recipients = ["%s@%s" % (user, self.mail.domain) for user in USERS]
        while not self.stopping.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=20) as client:
                    for n in range(20):
                        client.sendmail("load@load.test", recipients, "Subject: load %d\r\n\r\n%s\r\n" % (n, "x" * 2000))
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)

    def work(self, user):
        while not self.stopping.is_set():
            try:
                client = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=20)
                client.login(user, "x")
                for n in range(20):
                    client.append("Work", None, None, b"Subject: appended %d\r\n\r\n%s\r\n" % (n, b"y" * 3000))
                    client.select("INBOX")
                    client.copy("1:3", "Work")
                    client.copy("2:4", "Dir")
                    for box in ("Work", "Dir"):
                        client.select(box)
                        client.store("1", "+FLAGS", "\\Deleted")
                        client.expunge()
                client.logout()
            except (OSError, imaplib.IMAP4.error):
                time.sleep(0.05)


class CopiedBase(unittest.TestCase):
    def read_every_mailbox(self, port, user, server=None):
        client = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        try:
            client.login(user, "x")
            typ, listed = client.list()
            self.assertEqual(typ, "OK")
            names = sorted(line.decode().rsplit(" ", 1)[1].strip('"') for line in listed)
            self.assertEqual(names, ["Dir", "INBOX", "Work"], user)
            counts = {}
            for name in names:
                typ, data = client.select(name)
                if typ != "OK":
                    # What the server said of that mailbox: the copy goes with the test's folder.
                    said = [line for line in (server.log_lines() if server else [])
                            if "(%s/%s)" % (user, name) in line]
                    self.fail((user, name, data, said[-10:]))
                count = counts[name] = int(data[0])
                if count == 0:
                    continue
                typ, data = client.fetch("1:*", "(RFC822)")
                self.assertEqual(typ, "OK", (user, name))
                self.assertEqual(sum(1 for part in data if isinstance(part, tuple)), count, (user, name))
            return counts
        finally:
            client.logout()

    def test_a_copy_taken_while_running_starts_and_reads(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            for user in USERS:
                admin.ok("CREATEACCOUNT %s MultiMailbox {Password = x;}" % user)
                os.mkdir(mail.server.path("Accounts", user + ".macnt", "Dir.mdir"))
                open(mail.server.path("Accounts", user + ".macnt", "Work.mbox"), "w").close()
            admin.close()
            load = Load(mail)
            try:
                for n in range(COPIES):
                    time.sleep(1.5)
                    copy = os.path.join(mail.server.workdir, "copy%d" % n)
                    done = subprocess.run(["cp", "-a", mail.server.base, copy], capture_output=True, text=True)
                    # Files that went or were replaced while cp walked the folders are all it
                    # may complain of.
                    for line in done.stderr.splitlines():
                        self.assertRegex(line, "No such file or directory|replaced while being copied")
                    second = MailServer(base=copy, log_all=False)
                    # Stopped here, not at the end: leaving the block on a failure removes
                    # the folder this server's base lies in.
                    try:
                        imap = free_port()
                        for module in ("SMTP", "POP", "PWD"):
                            second.write_settings(module, {"Listener": {"MaxInputChannels": "0", "Ports": []}})
                        second.write_settings("IMAP", listener(imap))
                        second.start(timeout=60)
                        self.assertTrue(wait_until(lambda: MailPath.greets(imap), timeout=30))
                        for user in USERS:
                            with self.subTest(copy=n, user=user):
                                self.read_every_mailbox(imap, user, second)
                        self.assertIsNone(second.process.poll(), "the copy's server ended")
                        self.assertEqual(second.stop(timeout=60), 0)
                        odd = second.odd_console_lines()
                        self.assertEqual(odd, [], "copy %d" % n)
                    finally:
                        second.cleanup()
                        shutil.rmtree(copy, ignore_errors=True)
            finally:
                load.stop()
            self.assertIsNone(mail.server.process.poll(), "the first server ended")
            for user in USERS:
                counts = self.read_every_mailbox(mail.imap_port, user)
                self.assertTrue(counts["Work"] and counts["Dir"], counts)  # the load reached them


if __name__ == "__main__":
    unittest.main()
