"""The real server with every other write, read and sync of its files interrupted (EINTR,
injected by strace attached to it): SMTP acknowledges each message, local delivery stores it in
a text and a directory mailbox at the first attempt, and an IMAP APPEND and EXPUNGE answer OK.
An interrupted call is tried again, never taken for a failure. Skipped without strace or where
it cannot attach."""

import glob
import imaplib
import mailbox
import os
import shutil
import signal
import smtplib
import subprocess
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until

CALLS = "pwrite64,pread64,fdatasync,fsync"


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class InterruptedCalls(unittest.TestCase):
    def interrupt(self, mail):
        """strace attached to every thread of the server, failing every second call."""
        pid = mail.server.process.pid
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + CALLS,
                                   "-e", "inject=%s:error=EINTR:when=2+2" % CALLS, "-p", str(pid)],
                                  stderr=subprocess.PIPE)

        def detach():
            if tracer.poll() is None:
                tracer.send_signal(signal.SIGINT)
            try:
                tracer.wait(20)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
            tracer.stderr.close()
        self.addCleanup(detach)

        def tracer_of(status):
            with open(status) as f:
                return int(f.read().split("TracerPid:")[1].split()[0])

        def traced():
            tasks = glob.glob("/proc/%d/task/*/status" % pid)
            try:
                return bool(tasks) and all(tracer_of(t) != 0 for t in tasks)
            except (OSError, IndexError, ValueError):
                return False
        if not wait_until(lambda: tracer.poll() is None and traced(), timeout=20):
            self.skipTest("strace cannot attach")
        return detach

    def test_interrupted_calls_are_tried_again(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT txt TextMailbox {Password = x;}")
            admin.ok("CREATEACCOUNT dir MailDirMailbox {Password = x;}")
            admin.close()
            base = mail.server.base
            detach = self.interrupt(mail)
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


if __name__ == "__main__":
    unittest.main()
