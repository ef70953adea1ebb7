"""The real server with the sync of a list's subscriber file failing (an I/O error injected by
strace): the subscription or mode change refused is not in the file, neither at once nor once
the server reads the file again. A server killed (SIGKILL) once a posting is in the list's
archive, before the list has sent it on, keeps one copy there when the restart sends it on;
killed while the copy for the subscribers (or a digest) goes into the queue, it reaches each
subscriber once.
Skipped without strace or where it cannot attach."""

import glob
import os
import smtplib
import threading
import time
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

from list_rig import ListRig, message, subjects


class ListInjectedFaults(unittest.TestCase):
    def refused(self, first, command):
        """The file's text before the command refused, just after it, and after a later
        subscription; the first subscriber is subscribed by the command first given."""
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATELIST news FOR postmaster")
            admin.ok("LIST news %s SILENTLY first@client.test" % first)
            subscribers = mail.server.path("Accounts", "LISTS", "news.list")
            texts = [self.read(subscribers)]
            detach = inject(self, mail.server, "fsync,fdatasync", "error=EIO", [subscribers])
            self.assertTrue(admin.ask("LIST news %s SILENTLY" % command).startswith("501 "))
            detach()
            texts.append(self.read(subscribers))
            admin.ok("LIST news subscribe SILENTLY later@client.test")
            admin.close()
            return texts + [self.read(subscribers)]

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read()

    def test_a_subscription_whose_sync_fails_is_not_kept(self):
        final = self.refused("subscribe", "subscribe refused@client.test")[2]
        addresses = [line.split("\t")[0] for line in final.splitlines()]
        self.assertEqual(addresses, ["first@client.test", "later@client.test"])

    def test_a_mode_change_whose_sync_fails_leaves_the_old_mode(self):
        before, after, final = self.refused("feed", "null first@client.test")
        self.assertEqual(after, before)
        self.assertEqual(final.splitlines()[0], before.rstrip("\n"))


class ListKilledAfterArchive(unittest.TestCase):
    def test_a_posting_is_archived_once(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATELIST news FOR postmaster")
            admin.ok('UPDATELIST news {Store = YES; Confirmation = NO; Postings = "from anybody";}')
            admin.close()
            archive = mail.server.path("Accounts", "postmaster.macnt", "news.mbox")
            # The archive's sync comes once its copy is written, before the list sends it on.
            inject(self, mail.server, "fsync,fdatasync", "signal=SIGKILL:when=1", [archive])
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                self.assertEqual(client.sendmail("x@out.test", ["news@" + mail.domain],
                                                 "From: x@out.test\r\nSubject: post-1\r\n\r\nbody\r\n"), {})
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=30),
                            "the server was not killed at the archive's sync")
            mail.start()
            self.assertTrue(wait_until(lambda: not glob.glob(mail.server.path("Queue", "*.msg")), timeout=60,
                                       interval=0.2), "the queue did not empty")
            with open(archive, "rb") as f:
                self.assertEqual(f.read().count(b"Subject: post-1\n"), 1)


class ListKilledWhileSendingOn(unittest.TestCase):
    def kill_while_held(self, rig, calls, path, holding, subject):
        """Posts, kills the server while the call on the path (the queue folder when None) is
        held up, once a message file in the queue holds those bytes (None: once the posting is
        taken and before its copy gets there), and restarts it."""
        queue = rig.server.path("Queue")
        inject(self, rig.server, calls, "delay_enter=4000000", [path or queue])
        sender = threading.Thread(target=rig.send, args=("x@out.test", ["news"], message("x@out.test", subject)))
        sender.start()
        files = lambda: glob.glob(os.path.join(queue, "*.msg"))

        def queued():
            for name in files():
                try:
                    with open(name, "rb") as f:
                        if holding in f.read():
                            return True
                except OSError:
                    pass
            return False
        if holding is not None:
            self.assertTrue(wait_until(queued, timeout=30, interval=0.05))
        else:
            sender.join(30)
            self.assertEqual(len(files()), 1)
            time.sleep(1)
        rig.server.process.kill()
        rig.server.process.wait()
        sender.join(30)
        rig.mail.start()
        self.assertTrue(wait_until(lambda: rig.mail.greets(rig.pwd_port), timeout=30))

    def sent_after_kill(self, calls, path, copy_in_queue):
        """The subjects two subscribers hold and the archive's copies of the posting, after a
        kill while its copy goes into the queue (the posting is 20001, its copy 20002)."""
        with ListRig(["owner", "a", "b"], log_all=False) as rig:
            rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody";',
                          feed=["a", "b"])
            self.kill_while_held(rig, calls, path, b"X-ListServer:" if copy_in_queue else None, "post-1")
            self.assertTrue(rig.wait_mailbox("a", 1, timeout=60) and rig.wait_mailbox("b", 1, timeout=60))
            self.assertTrue(rig.queue_idle(60))
            time.sleep(1)
            with open(rig.server.path("Domains", "lists.test", "owner.macnt", "news.mbox"), "rb") as f:
                archived = f.read().count(b"Subject: post-1\n")
            return [[str(m["Subject"]) for m in rig.mailbox(name)] for name in ("a", "b")], archived

    def test_a_copy_in_the_queue_is_not_made_again(self):
        # The queue folder's sync after the copy's rename; the posting's own sync came before.
        self.assertEqual(self.sent_after_kill("fsync", None, True), ([["post-1"], ["post-1"]], 1))

    def test_a_copy_not_yet_in_the_queue_is_made_again(self):
        self.assertEqual(self.sent_after_kill("rename", "Queue/20002.tmp", False), ([["post-1"], ["post-1"]], 1))

    def test_an_index_or_digest_in_the_queue_is_not_sent_again(self):
        # The second posting starts the index and the digest of the first; the kill comes at
        # the folder sync of the index (the first file with the digest's subject) or of the
        # digest, and the restart reads the second posting again.
        for holding in (b"Subject: news Digest #1", b"multipart/digest"):
            with self.subTest(holding=holding), ListRig(["owner", "d", "i"], log_all=False) as rig:
                rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody"; '
                              'DigestSizeLimit = 0; DigestFormat = "standard MIME";', modes={"d": "digest", "i": "index"})
                rig.send("x@out.test", ["news"], message("x@out.test", "post-1"))
                self.assertTrue(rig.queue_idle(30))
                self.kill_while_held(rig, "fsync", None, holding, "post-2")
                self.assertTrue(rig.wait_mailbox("d", 1, timeout=60) and rig.wait_mailbox("i", 1, timeout=60))
                self.assertTrue(rig.queue_idle(60))
                time.sleep(1)
                digests = [[str(p.get_payload()[0]["Subject"]) for p in m.iter_parts()
                            if p.get_content_type() == "message/rfc822"] for m in rig.mailbox("d")]
                self.assertEqual(digests, [["post-1"]])
                self.assertEqual(subjects(rig.mailbox("i")), ["news Digest #1"])

if __name__ == "__main__":
    unittest.main()
