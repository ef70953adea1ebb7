"""IMAP, ACAP, POP and PWD sessions relayed by a frontend (tests/net/clusterrig.py) to the backend
that holds the account: when that backend is killed, the frontend tells each client why before it
closes (an untagged BYE, a POP "-ERR", a PWD "500"); a session that the client ended itself
(LOGOUT, QUIT) gets the backend's own farewell and nothing behind it. A backend that hangs
(SIGSTOP: its system still takes the bytes) is given up by the sessions whose command it leaves
unanswered, which are told the same, while a session that asked nothing stays open through it."""

import os
import re
import select
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
# The cluster's time-outs made short: a relay waits 8 s (half of it) for an answer it is owed.
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
DOMAIN = "shared.test"
USER = "ann@" + DOMAIN


class Client:
    def __init__(self, rig, module, timeout=30):
        self.sock = rig.connect("probe", "frontend1", rig.PORTS[module])
        self.sock.settimeout(timeout)
        self.lines = self.sock.makefile("rb")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def line(self):
        return self.lines.readline().decode("latin-1")

    def until(self, pattern):
        """Lines up to and including the first that matches."""
        seen = []
        while True:
            text = self.line()
            if not text:
                raise AssertionError("closed before %r: %r" % (pattern, seen))
            seen.append(text)
            if re.match(pattern, text):
                return seen

    def rest(self):
        """All the server still sends until it closes."""
        try:
            return self.lines.read().decode("latin-1")
        except socket.timeout:
            raise AssertionError("the connection stayed open")

    def close(self):
        self.lines.close()
        self.sock.close()


def stopped(pid):
    """Whether every thread of the process has stopped: the stop reaches each thread on its way
    out of the kernel, so a busy one may still answer a line sent at once."""
    def state(task):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return "T"
    return all(state(task) in "tT" for task in os.listdir("/proc/%d/task" % pid))


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class BackendGone(unittest.TestCase):
    def imap(self, rig, module="IMAP", timeout=30):
        """A logged-in IMAP or ACAP session (their LOGIN and NOOP read alike)."""
        client = Client(rig, module, timeout)
        self.addCleanup(client.close)
        client.until(r"\* (OK|ACAP) ")
        client.send('a LOGIN "%s" "%s"' % (USER, rig.account_password("ann")))
        self.assertRegex(client.until(r"a ")[-1], r"^a OK ")
        client.send("b NOOP")
        self.assertRegex(client.until(r"b ")[-1], r"^b OK ")
        return client

    def line_login(self, rig, module, steps, timeout=30):
        """A session logged in by USER and PASS: each step a line sent (None: the greeting)
        and the reply expected."""
        client = Client(rig, module, timeout)
        self.addCleanup(client.close)
        for command, reply in steps:
            if command is not None:
                client.send(command)
            self.assertRegex(client.line(), reply)
        return client

    def pop(self, rig, timeout=30):
        return self.line_login(rig, "POP", [
            (None, r"^\+OK "), ("USER " + USER, r"^\+OK "),
            ("PASS " + rig.account_password("ann"), r"^\+OK "), ("STAT", r"^\+OK \d+ \d+")], timeout)

    def pwd(self, rig, timeout=30):
        return self.line_login(rig, "PWD", [
            (None, r"^200 "), ("USER " + USER, r"^300 "),
            ("PASS " + rig.account_password("ann"), r"^200 connected to backend server\r\n$"),
            ("NOOP", r"^200 cool\r\n$")], timeout)

    def test_clients_learn_why_their_backend_left(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]}) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            # Ended by the client: the backend's farewell, then the end, and nothing of the frontend's.
            imap = self.imap(rig)
            imap.send("c LOGOUT")
            self.assertEqual(imap.rest().splitlines()[-1][:5], "c OK ")
            pop = self.pop(rig)
            pop.send("QUIT")
            self.assertRegex(pop.rest(), r"^\+OK [^\r\n]*\r\n$")
            pwd = self.pwd(rig)
            pwd.send("quit")
            self.assertEqual(pwd.rest(), "200 Pelandorium Vym PWD Server connection closed\r\n")

            imap, acap, pop, pwd = self.imap(rig), self.imap(rig, "ACAP"), self.pop(rig), self.pwd(rig)
            holder = wait_until(lambda: next((h for h in rig.backends + ["controller"]
                                              if re.search(r"'ann@%s' connected from .* via " % re.escape(DOMAIN),
                                                           rig.log(h))), None), timeout=10)
            self.assertIsNotNone(holder)
            rig.kill(holder)
            self.assertEqual(rig.exited(holder, 10), -9)
            for client in (imap, acap):
                self.assertRegex(client.rest(), r"^\* BYE [^\r\n]+\r\n$")
            self.assertRegex(pop.rest(), r"^-ERR [^\r\n]+\r\n$")
            self.assertEqual(pwd.rest(), "500 backend unavailable\r\n")

    def test_a_farewell_inside_a_message_is_not_the_backends(self):
        # A body line that reads like the backend's farewell, fetched whole: it is message text
        # in a literal, so a kill afterwards is still the client's news.
        body = "Subject: relay\r\n\r\n* BYE from the body\r\n* bye again\r\n"
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]}) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            imap = self.imap(rig)
            imap.send("c APPEND INBOX {%d}" % len(body))
            self.assertRegex(imap.line(), r"^\+")
            imap.sock.sendall(body.encode() + b"\r\n")
            self.assertRegex(imap.until(r"c ")[-1], r"^c OK ")
            imap.send("d SELECT INBOX")
            self.assertRegex(imap.until(r"d ")[-1], r"^d OK ")
            imap.send("e FETCH 1 (BODY[] BODY[TEXT])")
            fetched = imap.until(r"e ")
            self.assertRegex(fetched[-1], r"^e OK ")
            self.assertIn("* BYE from the body\r\n", fetched)
            holder = rig.host_of(rig.holder("ann", DOMAIN))
            self.assertIn(holder, rig.backends)
            rig.kill(holder)
            self.assertEqual(rig.exited(holder, 10), -9)
            self.assertRegex(imap.rest(), r"^\* BYE [^\r\n]+\r\n$")

    def test_clients_left_unanswered_by_a_hung_backend_are_told(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]},
                                   member_env=SEAM, controller_env=SEAM) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            # Well past the relay's wait, well short of its hour without a word either way.
            imap, pop, pwd = self.imap(rig, timeout=60), self.pop(rig, 60), self.pwd(rig, 60)
            quiet = self.imap(rig)
            holder = rig.host_of(rig.holder("ann", DOMAIN))
            self.assertIn(holder, rig.backends)
            process = rig.servers[holder].process
            os.kill(process.pid, signal.SIGSTOP)
            try:
                self.assertTrue(wait_until(lambda: stopped(process.pid), timeout=10))
                started = time.monotonic()
                imap.send("c FETCH 1:* (FLAGS)")
                pop.send("LIST")
                pwd.send("NOOP")
                self.assertRegex(imap.rest(), r"^\* BYE [^\r\n]+\r\n$")
                self.assertRegex(pop.rest(), r"^-ERR [^\r\n]+\r\n$")
                self.assertEqual(pwd.rest(), "500 backend unavailable\r\n")
                # Nothing was owed to this one: it is neither answered nor closed.
                time.sleep(max(0.0, 12 - (time.monotonic() - started)))
                self.assertEqual(select.select([quiet.sock], [], [], 0)[0], [])
            finally:
                os.kill(process.pid, signal.SIGCONT)
            quiet.send("d NOOP")
            self.assertRegex(quiet.until(r"d ")[-1], r"^d OK ")


if __name__ == "__main__":
    unittest.main()
