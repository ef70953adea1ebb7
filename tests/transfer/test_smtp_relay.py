"""The open-relay battery: an outside client in its own network namespace (a veth pair) tries
every address form that could make the server relay; each is refused, local mail is taken, and
the same forms from a client host (the server's own address) are relayed. The server asks
about the outside domains (whether their mail exchangers are ours) of a resolver of the test's
own that knows none of them. Needs root and `ip netns`; skipped otherwise."""

import json
import os
import re
import subprocess
import sys
import unittest

import pelum_resolver
from pelum_resolver import NoSuchDomainResolver
from pelum_veth import VethPair, available, free_net
from smtp_support import host_name, smtp_server

NET = free_net("10.231")
OURS, OUTSIDE = NET + ".1", NET + ".2"
PAIR = VethPair("smtprelay%d" % os.getpid(), OURS, OUTSIDE)

CLIENT = r"""
import json, socket, sys
server, port, forms = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
s = socket.create_connection((server, port), 120)
f = s.makefile("rb")
def reply():
    while True:
        line = f.readline()
        if not line or line[3:4] != b"-":
            return line.decode("latin-1").strip()
def command(text):
    s.sendall(text.encode() + b"\r\n")
    return reply()
reply()
command("EHLO outside.example")
results = {"MAIL": command("MAIL FROM:<attacker@evil.example>")}
for form in forms:
    results[form] = command("RCPT TO:" + form)
command("QUIT")
print(json.dumps(results))
"""


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class OpenRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resolver = None
        try:
            cls.resolver = NoSuchDomainResolver()
            PAIR.up()
            # The server reads its own addresses at start: the veth end is one of them.
            # Local delivery does not exist yet: the server's own address "sink" is taken by a
            # routing rule (which grants its forwarding) in place of a mailbox.
            cls.server = smtp_server(addresses=("127.0.0.1", OURS),
                                     router="<sink> = sink@forwarded.example\n",
                                     prefix=cls.resolver.prefix())
        except Exception:
            cls.tearDownClass()
            raise
        cls.host = host_name(cls.server.smtp_port)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "server", None) is not None:
            cls.server.stop()
            cls.server.cleanup()
        PAIR.down()
        if cls.resolver is not None:
            cls.resolver.stop()

    def attempt(self, forms, inside=True):
        prefix = PAIR.inside([]) if inside else []
        target = OURS if inside else "127.0.0.1"
        result = subprocess.run(prefix + [sys.executable, "-c", CLIENT, target,
                                          str(self.server.smtp_port), json.dumps(forms)],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def relay_forms(self):
        h = self.host
        return [
            "<victim@remote.example>",
            "<victim%%remote.example@%s>" % h,
            "<victim%%remote.example@[%s]>" % OURS,
            "<victim%remote.example@[127.0.0.1]>",
            "<\"victim@remote.example\"@%s>" % h,
            "<\"victim%%remote.example\"@%s>" % h,
            "<remote.example!victim@%s>" % h,
            "<@%s:victim@remote.example>" % h,
            "<@[%s]:victim@remote.example>" % OURS,
            "<victim@[%s]>" % OURS,
            "<victim@[127.0.0.1]>",
            "<victim@localhost.25.smtp>",
            "<victim@127.0.0.1.25.smtp>",
            "<victim@%s.25.smtp>" % OURS,
            "<victim%remote.example@localhost.25.smtp>",
            "<victim@remote.example.smtp>",
            "<victim%%remote.example@%s.smtp>" % h,
            "<victim@%s.smtp>" % h,
        ]

    def test_outside_client_cannot_relay(self):
        results = self.attempt(self.relay_forms() + ["<sink@%s>" % self.host])
        if os.environ.get("SHOW_RELAY"): print(json.dumps(results, indent=1))
        self.assertTrue(results.pop("MAIL").startswith("250 "))
        local = results.pop("<sink@%s>" % self.host)
        self.assertTrue(local.startswith("250 "), local)
        for form, reply in results.items():
            with self.subTest(form):
                self.assertFalse(reply.startswith("2"), reply)
        log = self.server.log_text()
        self.assertIn("rejected: we do not relay", log)
        # Asked of the test's resolver, not the machine's.
        self.assertGreater(self.resolver.queries, 0)

    def test_client_host_relays(self):
        results = self.attempt(["<victim@remote.example>", "<victim@other.example.smtp>"],
                               inside=False)
        for form, reply in results.items():
            with self.subTest(form):
                self.assertTrue(reply.startswith("250 "), reply)

    def test_outside_client_relays_after_auth(self):
        """The same outside client, once logged in as a stored account, may relay."""
        password = re.findall(r"^postmaster account was created with the password: (\S+)$",
                              self.server.stdout_text(), re.M)[0]
        script = (
            "import smtplib, sys\n"
            "c = smtplib.SMTP(sys.argv[1], int(sys.argv[2]), timeout=60)\n"
            "c.ehlo('outside.example')\n"
            "c.mail('attacker@evil.example')\n"
            "print(c.rcpt('victim@remote.example')[0])\n"
            "c.rset()\n"
            "c.login('postmaster', sys.argv[3])\n"
            "c.mail('postmaster@' + sys.argv[4])\n"
            "print(c.rcpt('victim@remote.example')[0])\n"
            "c.quit()\n")
        result = subprocess.run(PAIR.inside([sys.executable, "-c", script, OURS,
                                             str(self.server.smtp_port), password, self.host]),
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        before, after = result.stdout.split()
        self.assertNotEqual(before[0], "2")
        self.assertEqual(after, "250")


if __name__ == "__main__":
    unittest.main()
