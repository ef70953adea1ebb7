"""The open-relay battery: an outside client in its own network namespace (a veth pair) tries
every address form that could make the server relay; each is refused, local mail is taken, and
the same forms from a client host (the server's own address) are relayed; a domain that
reroutes unknown names sends a quoted name there whole; what the settings open to strangers (a
backed-up domain, a client host, every domain) is relayed for them. The server asks
about the outside domains (whether their mail exchangers are ours) of a resolver of the test's
own that knows none of them. Needs root and `ip netns`; skipped otherwise."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pelum_resolver
from pelum_resolver import NoSuchDomainResolver, TableResolver
from pelum_plist import write_plist
from pelum_veth import VethPair, available, free_net
from pelum_server import free_port, stop_and_remove, tear_down_if_failed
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


class RelayRig(unittest.TestCase):
    """A server on the loopback and the veth end, asking the test's resolver; the outside
    client runs in the namespace."""
    folder = None

    @classmethod
    def start(cls, resolver=NoSuchDomainResolver, **server):
        cls.resolver = cls.server = None
        with tear_down_if_failed(cls):
            cls.resolver = resolver()
            PAIR.up()
            # The server reads its own addresses at start: the veth end is one of them.
            cls.server = smtp_server(addresses=("127.0.0.1", OURS), prefix=cls.resolver.prefix(),
                                     **server)
        cls.host = host_name(cls.server.smtp_port)

    @classmethod
    def tearDownClass(cls):
        # A stop that fails still leaves no base, pair, resolver or folder behind.
        try:
            stop_and_remove(cls.server)
        finally:
            PAIR.down()
            if cls.resolver is not None:
                cls.resolver.stop()
            if cls.folder is not None:
                shutil.rmtree(cls.folder, ignore_errors=True)

    def attempt(self, forms, inside=True):
        prefix = PAIR.inside([]) if inside else []
        target = OURS if inside else "127.0.0.1"
        result = subprocess.run(prefix + [sys.executable, "-c", CLIENT, target,
                                          str(self.server.smtp_port), json.dumps(forms)],
                                capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class OpenRelay(RelayRig):
    @classmethod
    def setUpClass(cls):
        # The server's own address "sink" is taken by a routing rule (which grants its
        # forwarding) in place of a mailbox; the default table's records for "localhost" and
        # "mailhost" grant relaying too, so routes written through them must not use it.
        cls.start(router="<sink> = sink@forwarded.example\nlocalhost =\nmailhost =\n")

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
            # A host of "#" and a name is the form of the server's own wake-up queue.
            "<victim@#remote.example>",
            "<victim%remote.example@#remote.example.smtp>",
            "<victim%%#remote.example@%s>" % h,
            "<victim@#wakeup.smtp>",
            "<victim%remote.example@localhost>",
            "<\"victim@remote.example\"@localhost>",
            "<victim@remote.example@localhost>",
            "<remote.example!victim@mailhost>",
            "<@mailhost:victim@remote.example>",
            "<victim%%remote.example@%s.>" % h,
            "<VICTIM%%REMOTE.EXAMPLE@%s>" % h.upper(),
            "<victim@[IPv6:::1]>",
            "<victim%remote.example@[IPv6:::1]>",
        ]

    def test_outside_client_cannot_relay(self):
        # A session ends after 20 refusals, so the forms go a few per session.
        forms = self.relay_forms() + ["<sink@%s>" % self.host]
        results = {}
        for at in range(0, len(forms), 6):
            session = self.attempt(forms[at:at + 6])
            self.assertTrue(session.pop("MAIL").startswith("250 "))
            results.update(session)
        if os.environ.get("SHOW_RELAY"): print(json.dumps(results, indent=1))
        local = results.pop("<sink@%s>" % self.host)
        self.assertTrue(local.startswith("250 "), local)
        for form, reply in results.items():
            with self.subTest(form):
                self.assertFalse(reply.startswith("2"), reply)
        # Stored by the log's writer, perhaps after the last reply.
        self.assertIsNotNone(self.server.wait_for_log("rejected: we do not relay"))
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
        password = self.server.first_password()
        self.assertIsNotNone(password)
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
        before, after = PAIR.run_python(script, OURS, str(self.server.smtp_port), password, self.host,
                                        timeout=120).split()
        self.assertNotEqual(before[0], "2")
        self.assertEqual(after, "250")


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class ReturnPathLiterals(RelayRig):
    @classmethod
    def setUpClass(cls):
        cls.start(extra={"VerifyReturnPath": "everybody"})

    def test_outside_return_path_literals_are_refused(self):
        """A stranger's return path at an address literal is refused, with a port in it too;
        the server's own address is no stranger's."""
        script = (
            "import smtplib, sys\n"
            "c = smtplib.SMTP(sys.argv[1], int(sys.argv[2]), timeout=60)\n"
            "c.ehlo('outside.example')\n"
            "for form in sys.argv[3:]:\n"
            "    print(c.mail(form)[0])\n"
            "    c.rset()\n"
            "c.quit()\n")
        forms = ["x@[192.0.2.99]", "x@[192.0.2.99:25]", "x@[192.000.002.099]", "postmaster@[%s]" % OURS]
        replies = PAIR.run_python(script, OURS, str(self.server.smtp_port), *forms, timeout=120).split()
        self.assertEqual(replies, ["581", "581", "581", "250"])


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class TemporaryClient(RelayRig):
    """With TempClients on, an outside address from which an account logged in over POP may
    relay while the session lasts and for TempClientTime after it; before that it may not."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pelum-tempclient-")
        base = os.path.join(cls.folder, "base")
        os.makedirs(os.path.join(base, "Settings"), 0o700)
        cls.pop_port = free_port()
        write_plist(os.path.join(base, "Settings", "POP.settings"),
                    {"Listener": {"MaxInputChannels": "10",
                                  "Ports": [{"PortNumber": str(cls.pop_port), "PortAddress": OURS}]}})
        write_plist(os.path.join(base, "Settings", "IPAddresses.settings"),
                    {"TempClients": "YES", "TempClientTime": "10m"})
        cls.start(base=base)

    def test_a_pop_login_makes_the_address_a_client_for_a_while(self):
        password = self.server.first_password()
        self.assertIsNotNone(password)
        script = (
            "import poplib, smtplib, sys\n"
            "host, smtp, pop, password = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]\n"
            "def relay():\n"
            "    c = smtplib.SMTP(host, smtp, timeout=60)\n"
            "    c.ehlo('outside.example')\n"
            "    c.mail('attacker@evil.example')\n"
            "    code = c.rcpt('victim@remote.example')[0]\n"
            "    c.quit()\n"
            "    return code\n"
            "print(relay())\n"
            "p = poplib.POP3(host, pop, timeout=60)\n"
            "p.user('postmaster')\n"
            "p.pass_(password)\n"
            "print(relay())\n"
            "p.quit()\n"
            "print(relay())\n")
        replies = PAIR.run_python(script, OURS, str(self.server.smtp_port), str(self.pop_port), password,
                                  timeout=120).split()
        # Refused at first (the name is unknown to the test's resolver, which strangers learn
        # before the relay rule); relayed once logged in, and after the session.
        self.assertEqual(replies[0][0], "5")
        self.assertEqual(replies[1:], ["250", "250"])
        self.assertIsNotNone(self.server.wait_for_log(r"Address \[%s\] is added to temp" % re.escape(OUTSIDE)))


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class ReroutedUnknownNames(RelayRig):
    """A domain that reroutes mail for unknown names ("*@forwarded.example") sends it there
    with the name as it came, so a quoted name cannot pick another destination."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pelum-reroute-")
        base = os.path.join(cls.folder, "base")
        os.makedirs(os.path.join(base, "Accounts", "Settings"), 0o700)
        write_plist(os.path.join(base, "Accounts", "Settings", "domain.settings"),
                    {"MailToUnknown": "Rerouted to", "MailRerouteAddress": "*@forwarded.example"})
        cls.start(base=base)

    def test_a_quoted_name_is_rerouted_whole(self):
        h = self.host
        forms = ["<nobody@%s>" % h,
                 r'<"x\" <victim@remote.example> \"y"@%s>' % h,
                 r'<"a\"@remote.example,\"b"@%s>' % h,
                 r'<"a\"%%remote.example"@%s>' % h]
        replies = self.attempt(forms)
        routing = r"ROUTER %s accepted by (\S+) as <.*> at <([^>]*)>"
        # The log's writer may store the router's lines a while after the replies went out.
        for form in forms:
            self.server.wait_for_log(routing % re.escape(form[1:-1]))
        log = self.server.log_text()
        for form in forms:
            with self.subTest(form):
                routed = re.findall(routing % re.escape(form[1:-1]), log)
                self.assertTrue(replies[form].startswith("250 "), replies[form])
                self.assertEqual(set(routed), {("SMTP", "forwarded.example")}, replies[form])
        self.assertNotIn("at <remote.example>", log)


@unittest.skipUnless(available() and pelum_resolver.available(), "needs root and ip netns")
class RelayOpenedBySettings(RelayRig):
    """RelayToBackedUp relays for anybody to a domain whose mail exchangers list this server, a
    destination that is a client host takes anybody's mail, and RelayStrangers opens every
    domain; a route in the local part stays refused to strangers whatever the settings."""
    relay_strangers = "NO"
    client = "192.0.2.7"

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pelum-relayset-")
        base = os.path.join(cls.folder, "base")
        os.makedirs(os.path.join(base, "Settings"), 0o700)
        with open(os.path.join(base, "Settings", "ClientHosts.data"), "w") as f:
            f.write(cls.client + "\n")
        tables = {"mx": {"backed.example": [(10, "relay.test")]},
                  "a": {"relay.test": [OURS], "client.example": [cls.client],
                        "remote.example": ["192.0.2.99"]}}
        cls.start(resolver=lambda: TableResolver(**tables), base=base, main={"DomainName": "relay.test"},
                  extra={"RelayToBackedUp": "YES", "RelayStrangers": cls.relay_strangers})

    def expected(self):
        return {"<victim@backed.example>": "250 victim@backed.example will relay to a backed-up host",
                "<victim@client.example>": "250 victim@client.example will relay to a client address",
                "<victim@remote.example>": "571 victim@remote.example we do not relay",
                # The client host as an address literal, however written, with its port too.
                "<victim@[192.0.2.7]>": "250 victim@[192.0.2.7] will relay to a client address",
                "<victim@[192.000.002.007]>": "250 victim@[192.000.002.007] will relay to a client address",
                "<victim@[192.0.2.7:25]>": "250 victim@[192.0.2.7:25] will relay to a client address",
                "<victim@[192.0.2.99:25]>": "571 victim@[192.0.2.99:25] we do not relay",
                "<victim@[0.0.0.0]>": "5",
                "<victim@[192.0.2.7/24]>": "5"}

    def test_settings_open_the_relay_to_their_destinations_only(self):
        routes = ["<victim%remote.example@backed.example>", "<remote.example!victim@client.example>",
                  "<victim%remote.example@remote.example>", "<\"victim@remote.example\"@backed.example>"]
        expected = self.expected()
        replies = self.attempt(list(expected) + routes)
        for form in expected:
            with self.subTest(form):
                if len(expected[form]) == 1:
                    self.assertTrue(replies[form].startswith(expected[form]), replies[form])
                else:
                    self.assertEqual(replies[form], expected[form])
        for form in routes:
            with self.subTest(form):
                self.assertRegex(replies[form], r"^5\d\d ")


class RelayForStrangers(RelayOpenedBySettings):
    relay_strangers = "YES"

    def expected(self):
        expected = dict(super().expected(), **{"<victim@remote.example>": "250 victim@remote.example will relay",
                                               "<victim@client.example>": "250 victim@client.example will relay"})
        for form in [f for f in expected if f.startswith("<victim@[192.") and "/" not in f]:
            expected[form] = "250 %s will relay" % form[1:-1]
        return expected


if __name__ == "__main__":
    unittest.main()
