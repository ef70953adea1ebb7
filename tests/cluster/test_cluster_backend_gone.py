"""IMAP, ACAP, POP and PWD sessions relayed by a frontend (tests/net/clusterrig.py) to the backend
that holds the account: when that backend is killed, the frontend tells each client why before it
closes (an untagged BYE, a POP "-ERR", a PWD "500"); a session that the client ended itself
(LOGOUT, QUIT) gets the backend's own farewell and nothing behind it."""

import os
import re
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"
USER = "ann@" + DOMAIN


class Client:
    def __init__(self, rig, module):
        self.sock = rig.connect("probe", "frontend1", rig.PORTS[module])
        self.sock.settimeout(30)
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


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class BackendGone(unittest.TestCase):
    def imap(self, rig, module="IMAP"):
        """A logged-in IMAP or ACAP session (their LOGIN and NOOP read alike)."""
        client = Client(rig, module)
        self.addCleanup(client.close)
        client.until(r"\* (OK|ACAP) ")
        client.send('a LOGIN "%s" "%s"' % (USER, rig.account_password("ann")))
        self.assertRegex(client.until(r"a ")[-1], r"^a OK ")
        client.send("b NOOP")
        self.assertRegex(client.until(r"b ")[-1], r"^b OK ")
        return client

    def line_login(self, rig, module, steps):
        """A session logged in by USER and PASS: each step a line sent (None: the greeting)
        and the reply expected."""
        client = Client(rig, module)
        self.addCleanup(client.close)
        for command, reply in steps:
            if command is not None:
                client.send(command)
            self.assertRegex(client.line(), reply)
        return client

    def pop(self, rig):
        return self.line_login(rig, "POP", [
            (None, r"^\+OK "), ("USER " + USER, r"^\+OK "),
            ("PASS " + rig.account_password("ann"), r"^\+OK "), ("STAT", r"^\+OK \d+ \d+")])

    def pwd(self, rig):
        return self.line_login(rig, "PWD", [
            (None, r"^200 "), ("USER " + USER, r"^300 "),
            ("PASS " + rig.account_password("ann"), r"^200 connected to backend server\r\n$"),
            ("NOOP", r"^200 cool\r\n$")])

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


if __name__ == "__main__":
    unittest.main()
