"""Failing system calls injected into a running server by strace attached to all its threads.

    detach = inject(testcase, server, "fsync", "error=EIO", [path])

skips the test where strace is missing or cannot attach; the test's cleanup detaches it too.
KilledServerCase is a test of changes the server is killed in the middle of;
SharedMailboxKilledCase adds an account holding a mailbox that others are granted rights in."""

import glob
import imaplib
import shutil
import signal
import subprocess
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until


def inject(testcase, server, calls, fault, paths=(), also=()):
    """Injects fault (strace's error=...:when=...) into calls, on the paths given or all; also
    holds further (calls, fault) pairs injected at the same time."""
    if shutil.which("strace") is None:
        testcase.skipTest("needs strace")
    pid = server.process.pid
    restrict = [arg for path in paths for arg in ("-P", path)]
    rules = [(calls, fault)] + list(also)
    traced_calls = ",".join(c for c, _ in rules)
    injected = [arg for c, f in rules for arg in ("-e", "inject=%s:%s" % (c, f))]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + traced_calls] +
                              injected + restrict + ["-p", str(pid)], stderr=subprocess.PIPE)

    def detach():
        if tracer.poll() is None:
            tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(20)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
        tracer.stderr.close()
    testcase.addCleanup(detach)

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
        testcase.skipTest("strace cannot attach")
    return detach


class KilledServerCase(unittest.TestCase):
    """A server with its command port, killed (SIGKILL injected by strace) inside a command."""

    def server_args(self):
        """The server's command-line arguments."""
        return ()

    def server_settings(self):
        """Module settings beside the command port's."""
        return {}

    def setUp(self):
        self.pwd = free_port()
        self.mail = MailPath(settings={"PWD": listener(self.pwd), **self.server_settings()}, log_all=False,
                             args=self.server_args()).__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)
        self.admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)
        self.addCleanup(lambda: self.admin.sock.close())

    def imap_once(self, name, password, command, *args):
        """One IMAP command (an imaplib method's name) in a session of its own."""
        c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        try:
            c.login(name, password)
            return getattr(c, command)(*args)
        finally:
            c.logout()

    def restart(self, stop=True):
        self.admin.sock.close()
        if stop:
            self.mail.server.stop()
        self.mail.start()
        self.admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)

    def open_killed_at_each_rename(self, name, password, mailbox, account, saved, check):
        """The account's folder restored from saved, the server started and mailbox opened over
        IMAP with a kill at its 1st, 2nd, ... rename, until an open gets through; check(when) runs
        on the server started again after each."""
        for when in range(1, 30):
            shutil.rmtree(account)
            shutil.copytree(saved, account)
            self.restart(stop=False)
            detach = inject(self, self.mail.server, "rename,renameat,renameat2", "signal=SIGKILL:when=%d" % when)
            c = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
            try:
                c.login(name, password)
                c.select(mailbox)
                c.logout()
            except (OSError, imaplib.IMAP4.abort):
                c.shutdown()
            finished = not wait_until(lambda: self.mail.server.process.poll() is not None, timeout=3)
            detach()
            if not finished:
                self.restart(stop=False)
            check(when)
            self.mail.server.stop()
            if finished:
                return
        self.fail("the open was killed at every rename")

    def killed_in(self, command, calls, fault, paths=(), may_finish=False):
        """True when the server died in the command, and then it is started again; only with
        may_finish may the command end first, answering 200 OK."""
        detach = inject(self, self.mail.server, calls, fault, paths)
        try:
            reply = self.admin.ask(command)
        except OSError:
            reply = None
        # A connection the kill closed reads as an empty reply.
        reply = reply or None
        if reply is None or not may_finish:
            self.assertTrue(wait_until(lambda: self.mail.server.process.poll() is not None, timeout=20),
                            "the server was not killed during " + command)
        detach()
        if reply is not None and self.mail.server.process.poll() is None:
            self.assertEqual(reply, "200 OK", command)
            return False
        self.restart(stop=False)
        return True

    def twice(self, check):
        """The check now and after one more restart."""
        for restarted in (False, True):
            with self.subTest(restarted=restarted):
                check()
            self.restart()


class SharedMailboxKilledCase(KilledServerCase):
    """Beside the server, ann (password: the class's password) with a mailbox Team, whose
    grants show what became of the accounts they name."""
    password = None

    def setUp(self):
        super().setUp()
        self.admin.ok('CREATEACCOUNT ann {Password = "%s";}' % self.password)
        self.assertEqual(self.imap("create", "Team")[0], "OK")

    def imap(self, command, *args):
        """One IMAP command of ann's, in a session of its own."""
        return self.imap_once("ann", self.password, command, *args)
