"""Local delivery killed with SIGKILL under SMTP load: after the restarts every acknowledged
message is in every mailbox it was sent to, and a delivery the queue had not yet recorded as
done when the server died is not stored a second time (at most the one in flight per kill).
Directory mailboxes (whose batches were stored again whole) and a text mailbox, side by side.
A rule's "Store in" copies, made before a kill at the INBOX's write, are not made again when
the restart delivers the message, nor is its "Mirror to" copy sent again once the INBOX holds the
message.
"""

import glob
import mailbox
import os
import random
import smtplib
import time
import unittest
from collections import Counter

from pelum_inject import inject
from pelum_load import Workers
from pelum_mail import MailPath, listener
from pelum_plist import plist_text
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

KILLS = 6
SENDERS = 4
BACKLOG = 150  # queued messages at most: enough for batches, few enough to drain in seconds
FOLDERS = ("dir1", "dir2")


class Load(Workers):
    """SENDERS threads sending numbered messages to the three accounts until stopped, pausing
    while the queue holds BACKLOG messages; a number counts as acknowledged once its DATA got
    the 250."""

    def __init__(self, mail):
        self.mail = mail
        self.queue = os.path.join(mail.server.base, "Queue")
        self.acked = set()
        Workers.__init__(self, *[self.run] * SENDERS)

    def run(self):
        recipients = ["dir1@%s" % self.mail.domain, "dir2@%s" % self.mail.domain,
                      "txt@%s" % self.mail.domain]
        while not self.stopping.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=10) as client:
                    client.ehlo("load.test")
                    for _ in range(20):
                        if self.stopping.is_set():
                            break
                        if len(os.listdir(self.queue)) > BACKLOG:
                            time.sleep(0.02)
                            continue
                        n = self.number()
                        text = ("From: load@load.test\r\nSubject: m-%d\r\n\r\nbody %d\r\n" % (n, n))
                        refused = client.sendmail("load@load.test", recipients, text)
                        if not refused:
                            with self.lock:
                                self.acked.add(n)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)


def subjects_of_folder(folder):
    found = []
    for name in os.listdir(folder):
        if name.startswith("."):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            for line in f:
                if line.startswith(b"Subject: m-"):
                    found.append(int(line[11:].strip()))
                    break
    return found


class KilledDelivery(unittest.TestCase):
    def test_kills_lose_nothing_and_repeat_at_most_the_one_in_flight(self):
        pwd = free_port()
        # At the default log levels: a restart that delivers the backlog under the load writes
        # lines at every level faster than a loaded machine writes them out, and the full log
        # ring would drop the start-up line that the restart waits for.
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            for name in FOLDERS:
                admin.ok("CREATEACCOUNT %s MailDirMailbox {Password = x;}" % name)
            admin.ok("CREATEACCOUNT txt TextMailbox {Password = x;}")
            admin.close()
            base = mail.server.base
            random.seed(38)
            load = Load(mail)
            try:
                for _ in range(KILLS):
                    mark = len(load.acked)
                    # Each kill comes once some mail went through since the last start.
                    wait_until(lambda: len(load.acked) > mark + 20, timeout=30)
                    time.sleep(random.uniform(0.05, 0.6))
                    mail.server.process.kill()
                    mail.server.process.wait(30)
                    mail.start()
            finally:
                load.stop()
            acked = set(load.acked)
            self.assertGreater(len(acked), KILLS * 20)
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(base, "Queue", "*.msg")),
                                       timeout=120, interval=0.2), "the queue did not empty")
            mail.stop()
            counts = {name: Counter(subjects_of_folder(os.path.join(base, "Accounts", name + ".mdir")))
                      for name in FOLDERS}
            text = mailbox.mbox(os.path.join(base, "Accounts", "txt.mbox"))
            counts["txt"] = Counter(int(m["Subject"][2:]) for m in text)
            text.close()
            for name, count in counts.items():
                with self.subTest(name):
                    lost = sorted(acked - set(count))
                    self.assertEqual(lost, [], "acknowledged messages missing")
                    repeated = {n: c for n, c in count.items() if c > 1}
                    self.assertLessEqual(sum(c - 1 for c in repeated.values()), KILLS, repeated)
            mail.start()  # left running for the context's stop


class KilledAfterRuleCopies(unittest.TestCase):
    def test_copies_a_rule_stored_are_not_stored_again(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            rules = [["20", "keep", [["Subject", "is", "keep*"]], [["Store in", "Archive"], ["Store in", "Folder"]]]]
            admin.ok("CREATEACCOUNT r MultiMailbox {Password = x; Rules = %s;}" % plist_text(rules))
            admin.close()
            account = os.path.join(mail.server.base, "Accounts", "r.macnt")
            os.mkdir(os.path.join(account, "Folder.mdir"))
            with open(os.path.join(account, "Archive.mbox"), "wb"):
                pass
            # The rule's copies come first: the kill comes as the INBOX is written.
            inject(self, mail.server, "pwrite64,write", "signal=SIGKILL:when=1", [os.path.join(account, "INBOX.mbox")])
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("a@b.test", ["r@" + mail.domain], "Subject: keep-1\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=30),
                            "the server was not killed at the INBOX's write")
            folder = os.path.join(account, "Folder.mdir")
            self.assertEqual(len([n for n in os.listdir(folder) if not n.startswith(".")]), 1)
            mail.start()
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(mail.server.base, "Queue", "*.msg")),
                                       timeout=60, interval=0.2), "the queue did not empty")
            for name in ("INBOX.mbox", "Archive.mbox"):
                with open(os.path.join(account, name), "rb") as f:
                    self.assertEqual(f.read().count(b"Subject: keep-1\n"), 1, name)
            self.assertEqual(len([n for n in os.listdir(folder) if not n.startswith(".")]), 1)

    def test_a_copy_a_rule_sent_is_not_sent_again_once_the_inbox_holds_the_message(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT f MultiMailbox {Password = x;}")
            rules = [["20", "copy", [["Subject", "is", "copy*"]], [["Mirror to", "f@" + mail.domain]]]]
            admin.ok("CREATEACCOUNT r MultiMailbox {Password = x; Rules = %s;}" % plist_text(rules))
            admin.close()
            accounts = os.path.join(mail.server.base, "Accounts")
            inbox = os.path.join(accounts, "r.macnt", "INBOX.mbox")
            # The kill comes at the account folder's second sync, once the store is committed
            # (the first makes the mailbox's UIDs durable ahead of it): the copy is sent and the
            # INBOX holds the message, but the delivery is not yet recorded in the queue.
            inject(self, mail.server, "fsync", "signal=SIGKILL:when=2", [os.path.join(accounts, "r.macnt")])
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("a@b.test", ["r@" + mail.domain], "Subject: copy-1\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=30),
                            "the server was not killed at the INBOX's sync")
            mail.start()
            copied = os.path.join(accounts, "f.macnt", "INBOX.mbox")
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(mail.server.base, "Queue", "*.msg"))
                                       and os.path.exists(copied), timeout=60, interval=0.2),
                            "the queue did not empty")
            for name in (inbox, copied):
                with open(name, "rb") as f:
                    self.assertEqual(f.read().count(b"Subject: copy-1\n"), 1, name)


class KilledAtInfoRewrite(unittest.TestCase):
    def test_the_rewrite_a_kill_cut_short_leaves_no_file_behind(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT t TextMailbox {Password = x;}")
            admin.close()
            accounts = os.path.join(mail.server.base, "Accounts")
            info = os.path.join(accounts, "t.info")
            # The kill comes as the account's new info file takes the place of the old one: the
            # rename after the queue file's.
            inject(self, mail.server, "rename", "signal=SIGKILL:when=2")
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("a@b.test", ["t@" + mail.domain], "Subject: info-1\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=30),
                            "the server was not killed at the info file's rename")
            self.assertTrue(glob.glob(info + ".*"), "the kill left no temporary file to clean up")
            mail.start()
            self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(mail.server.base, "Queue", "*.msg")),
                                       timeout=60, interval=0.2), "the queue did not empty")
            self.assertEqual(sorted(os.listdir(accounts)), ["Settings", "WebAdmin", "WebUser", "postmaster.macnt",
                                                            "t.info", "t.mbox", "t.mbox.index", "t.settings"])
            with open(os.path.join(accounts, "t.mbox"), "rb") as f:
                self.assertEqual(f.read().count(b"Subject: info-1\n"), 1)


if __name__ == "__main__":
    unittest.main()
