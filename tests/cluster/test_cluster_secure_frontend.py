"""Clients of a cluster frontend on its secure IMAP and POP ports (the cluster rig with
secure=True, tests/net/clusterrig.py): the frontend takes the SSL 3.0 handshake with its own
certificate and relays the login to the server that holds the account. imaplib logs in and
fetches a letter, poplib retrieves it, each over the SSL 3.0 peer (which checks the frontend's
certificate), as IMAP4_stream runs a command. A login relayed for an account that may relay
mail makes its client a temporary client of the frontend, by IMAP and ACAP as by POP."""

import imaplib
import os
import poplib
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_acap import ACAPClient  # noqa: E402
from pelum_server import wait_until  # noqa: E402

UNAVAILABLE = clusterrig.available()
PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
if not os.access(PEER, os.X_OK):
    PEER = "/work/shared/tools/ssl3peer/openssl"
PORTS = clusterrig.ClusterRig.PORTS
SECURE = clusterrig.ClusterRig.SECURE_PORTS
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}


class PipeSocket:
    """The socket poplib writes to: the peer command's standard input."""

    def __init__(self, process):
        self.process = process

    def sendall(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def shutdown(self, how):
        pass

    def close(self):
        self.process.stdin.close()
        self.process.wait(30)


class POP3Stream(poplib.POP3):
    """poplib over a command's standard input and output, as imaplib.IMAP4_stream."""

    def __init__(self, command):
        self.host, self.port, self._debugging, self._tls_established = None, None, 0, False
        self.process = subprocess.Popen(command, shell=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.sock = PipeSocket(self.process)
        self.file = self.process.stdout
        self.welcome = self._getresp()


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
@unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
class SecureFrontend(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        rig = cls.rig = clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=("probe", "client"),
                                              accounts={"shared.test": ["ann"]}, start_members=False,
                                              member_env=SEAM, secure=True).__enter__()
        cls.addClassCleanup(rig.close)
        # A login relayed with relaying rights makes its client a temporary client.
        rig.servers["frontend1"].write_settings("IPAddresses", {"TempClients": "YES"})
        for host in rig.members:
            rig.start_server(host)
        assert rig.wait_registered(), "members did not register"
        cls.certificate = rig.certify("frontend1")
        cls.subject = "over the secure ports"
        rig.send("frontend1", "ann@shared.test", cls.subject)
        assert wait_until(lambda: rig.subjects("frontend1", "ann@shared.test") == [cls.subject], 30), rig.imap_error

    def peer(self, module):
        """The command that connects the client host to the frontend's secure port."""
        return ("timeout 60 ip netns exec %s %s s_client -provider legacy -provider default -quiet "
                "-connect %s:%d -ssl3 -cipher 'RC4-MD5:RC4-SHA:@SECLEVEL=0' -CAfile %s -verify_return_error"
                % (self.rig.ns("client"), PEER, self.rig.ips["frontend1"], SECURE[module], self.certificate))

    def relayed(self, module):
        """The frontend's line for ann's login from the client; the holder's address."""
        rig = self.rig
        line = rig.wait_log("frontend1", r"%s.*'ann@shared.test' linked from \[%s\]" % (module, re.escape(rig.ips["client"])), 10)
        self.assertIsNotNone(line, module)
        return line

    def test_imap_and_pop_through_the_secure_ports(self):
        password = self.rig.account_password("ann")
        imap = imaplib.IMAP4_stream(self.peer("IMAP"))
        try:
            imap.login("ann@shared.test", password)
            self.assertEqual(imap.select("INBOX", readonly=True)[0], "OK")
            typ, data = imap.fetch("1", "(BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            self.assertIn(b"Subject: " + self.subject.encode(), data[0][1])
            self.assertIn(b"one line of " + self.subject.encode(), data[0][1])
        finally:
            imap.logout()
        pop = POP3Stream(self.peer("POP"))
        try:
            pop.user("ann@shared.test")
            pop.pass_(password)
            self.assertEqual(pop.stat()[0], 1)
            lines = pop.retr(1)[1]
            self.assertIn(b"Subject: " + self.subject.encode(), lines)
        finally:
            pop.quit()
            pop.close()
        holder = self.rig.holder("ann", "shared.test")
        for module in ("IMAP", "POP"):
            with self.subTest(module=module):
                self.assertIn("to [%s]" % holder, self.relayed(module))

    def test_a_relayed_login_that_may_relay_makes_a_temporary_client(self):
        rig = self.rig
        password = rig.account_password("ann")
        mark = rig.servers["frontend1"].log_mark()
        with rig.inside("client"):
            acap = ACAPClient(rig.ips["frontend1"], PORTS["ACAP"], timeout=30)
            imap = imaplib.IMAP4(rig.ips["frontend1"], PORTS["IMAP"], timeout=30)
            pop = poplib.POP3(rig.ips["frontend1"], PORTS["POP"], timeout=30)
        try:
            self.assertEqual(acap.login("ann@shared.test", password).status, "OK")
            imap.login("ann@shared.test", password)
            pop.user("ann@shared.test")
            pop.pass_(password)
            for module in ("ACAP", "IMAP", "POP"):
                with self.subTest(module=module):
                    line = re.compile(r"%s.*'ann@shared.test' linked from \[%s\](.*) to"
                                      % (module, re.escape(rig.ips["client"])))
                    found = wait_until(lambda: line.search(rig.servers["frontend1"].log_text_since(mark)), 10)
                    self.assertIsNotNone(found, module)
                    self.assertIn("temp client", found.group(1))
        finally:
            for close in (acap.close, imap.logout, pop.quit):
                try:
                    close()
                except (OSError, EOFError, imaplib.IMAP4.error, poplib.error_proto):
                    pass


if __name__ == "__main__":
    unittest.main()
