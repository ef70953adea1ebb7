"""Real member servers of a real controller, each in its own network namespace on a bridge
(tests/net/netrig.py): two backends started with "--ClusterMember" and a frontend started with
"--ClusterFrontEnd", sharing the secret and the shared-domains folder. Each installs the
controller's shared domain; a POP login on a backend or the frontend ends on the backend that
holds the account; changes made on a member's PWD port (accounts, aliases, settings, groups,
forwarders, lists, a new shared domain, interface files) reach the controller and the other members
within two polls (a new WebUser file is served by every member's WebUser site once the cache record
reached it), and refused ones change nothing; kill -9 of the controller stops every
member "after an error", naming the controller (a partition: test_cluster_partition). The
members' time-outs are shortened through their one test seam (their order kept)."""

import base64
import http.client
import os
import poplib
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
UNAVAILABLE = netrig.available(dns=False, bridge=True)
# Receiver read time-out 16 s: keep-alive every 2 s, an update poll every 4 s.
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
POLL = 4


def listener(port, address):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": address}]}}


def inside(host):
    return netrig.inside(ClusterMembers.rig.ns(host))


@unittest.skipIf(UNAVAILABLE is not None, "network namespaces: %s" % UNAVAILABLE)
class ClusterMembers(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = netrig.NetRig(hosts=("controller", "backend1", "backend2", "frontend")).__enter__()
        cls.addClassCleanup(cls.rig.close)
        cls.ip = cls.rig.ips

    def setUp(self):
        ip = self.ip
        # Every server listens on the same ports, each in its own namespace.
        self.pwd_port, self.pop_port = free_port(), free_port()
        self.http_port, self.http_admin_port = free_port(), free_port()
        self.servers = {}
        self.passwords = {}
        self.shared = None
        cluster = {"ClusterPort": str(self.pwd_port), "POPPort": str(self.pop_port)}
        # Frontends may log in as cluster peers; every server knows every other one.
        peers = dict(cluster, BackendAddresses="%s-%s" % (ip["controller"], ip["backend2"]),
                     FrontendAddresses=ip["frontend"], FrontendAdmin="YES")
        controller = self.server("controller", ["--ClusterController"],
                                 dict(peers, BackendAddresses="%s-%s" % (ip["backend1"], ip["backend2"])))
        controller.start()
        admin = self.admin("controller")
        admin.ok("CREATESHAREDDOMAIN shared.test")
        for name in ("ann", "bob"):
            admin.ok("CREATEACCOUNT %s@shared.test {Password=pw-4711;}" % name)
        admin.close()
        # An account the controller opened stays directed to it for a while; a restart begins
        # with a free table.
        controller.stop()
        controller.start()
        with open(controller.path("Settings", "Cluster.secret"), "rb") as f:
            secret = f.read()
        for host in ("backend1", "backend2", "frontend"):
            role = "--ClusterFrontEnd" if host == "frontend" else "--ClusterMember"
            member = self.server(host, [role, ip["controller"]], peers, env=SEAM)
            path = member.path("Settings", "Cluster.secret")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
                f.write(secret)
            member.start()
            self.assertTrue(member.wait_for_log(r"CLUSTER \(SLAVE, controller=\[%s\]\) installed"
                                                % re.escape(ip["controller"])))
            self.assertTrue(member.wait_for_log(r"HTTP .*accepting connections on port %d\(" % self.http_port))

    def server(self, host, role, cluster, env=None):
        server = MailServer(env=env)
        self.addCleanup(server.cleanup)
        if self.shared is None:
            self.shared = os.path.join(server.workdir, "shared")
            os.makedirs(self.shared)
        self.rig.mail_server(host, server, start=False)
        server.args += role + ["--SharedBase", self.shared]
        self.first_start(host, server)
        server.write_settings("PWD", listener(self.pwd_port, self.ip[host]))
        server.write_settings("POP", listener(self.pop_port, self.ip[host]))
        # The WebUser site on the host's address; the WebAdmin one on a port of its own.
        server.write_settings("HTTP", {"UserListener": listener(self.http_port, self.ip[host])["Listener"],
                                       "AdminListener": listener(self.http_admin_port, self.ip[host])["Listener"]})
        server.write_settings("Cluster", cluster)
        self.servers[host] = server
        return server

    def first_start(self, host, server):
        """Starts once without a role to make the base and its postmaster."""
        args = server.args
        server.args = [a for a in args if a not in ("--ClusterController", "--ClusterMember", "--ClusterFrontEnd")
                       and a != self.ip["controller"]]
        server.start()
        server.stop()
        server.args = args
        self.passwords[host] = PASSWORD_LINE.findall(server.stdout_text())[0]

    def tearDown(self):
        for host in ("frontend", "backend1", "backend2", "controller"):
            server = self.servers.get(host)
            if server is not None and server.process is not None and server.process.poll() is None:
                server.stop()

    def admin(self, host):
        with inside(host):
            return PWDAdmin(self.pwd_port, "postmaster", self.passwords[host], self.ip[host])

    def webuser_file(self, host, name):
        """The body a GET of the shared domain's file on the host's WebUser site answers."""
        with inside(host):
            connection = http.client.HTTPConnection(self.ip[host], self.http_port, timeout=30)
            connection.connect()
        try:
            connection.request("GET", "/" + name, headers={"Host": "shared.test"})
            response = connection.getresponse()
            body = response.read()
            self.assertEqual(response.status, 200, host)
            return body
        finally:
            connection.close()

    def pop_login(self, host, name):
        with inside(host):
            pop = poplib.POP3(self.ip[host], self.pop_port, timeout=30)
        pop.user(name)
        pop.pass_("pw-4711")
        count = pop.stat()[0]
        return pop, count

    def test_logins_reach_the_holder_and_changes_reach_every_copy(self):
        ip = self.ip
        one, two = self.admin("backend1"), self.admin("backend2")
        self.assertIn("shared.test", one.value("LISTDOMAINS"))

        # ann opened on backend1 and held there: backend2 relays its login to backend1.
        pop, count = self.pop_login("backend1", "ann@shared.test")
        self.assertEqual(count, 0)
        relayed, _ = self.pop_login("backend2", "ann@shared.test")
        relayed.quit()
        pop.quit()
        # Logins from every server at once, round after round: ann is opened on one backend.
        for _ in range(3):
            sessions = [self.pop_login(host, "ann@shared.test")[0] for host in ("backend2", "frontend", "backend1")]
            for session in sessions:
                session.quit()
        opened = [host for host in ("backend1", "backend2")
                  for line in self.servers[host].log_lines() if "ACCOUNT(ann@shared.test) opened" in line]
        self.assertEqual(opened, ["backend1"])
        self.assertTrue(self.servers["backend2"].wait_for_log(
            r"'ann@shared.test' linked from .* to \[%s\]" % re.escape(ip["backend1"]), 10))
        self.assertTrue(self.servers["backend1"].wait_for_log(
            r"'ann@shared.test' connected from .* via \[%s\]" % re.escape(ip["backend2"]), 10))

        # The frontend opens nothing itself: the controller names the backend that serves bob,
        # and a login on that backend afterwards stays there.
        via, _ = self.pop_login("frontend", "bob@shared.test")
        via.quit()
        self.assertTrue(self.servers["frontend"].wait_for_log(r"'bob@shared.test' linked from .* to \[10\.", 10))
        served = "backend1" if self.servers["backend1"].wait_for_log(r"'bob@shared.test' connected", 2) else "backend2"
        self.assertTrue(self.servers[served].wait_for_log(
            r"'bob@shared.test' connected from .* via \[%s\]" % re.escape(ip["frontend"]), 10))
        direct, _ = self.pop_login(served, "bob@shared.test")
        direct.quit()
        self.assertEqual(len(re.findall(r"'bob@shared.test' linked", self.servers[served].log_text())), 0)

        # Changes on a member: at the controller at once, on the other member within two polls.
        controller = self.admin("controller")
        one.ok("SETDOMAIN shared.test {AccountsLimit = 33;}")
        self.assertEqual(controller.value("GETDOMAIN shared.test").get("AccountsLimit"), "33")
        self.assertTrue(wait_until(lambda: two.value("GETDOMAIN shared.test").get("AccountsLimit") == "33",
                                   2 * POLL + 2))
        two.ok("CREATEACCOUNT carl@shared.test {Password=pw-4711;}")
        self.assertIn("carl", controller.value("LISTACCOUNTS shared.test"))
        self.assertIn("carl", one.value("LISTACCOUNTS shared.test"))
        self.assertEqual(one.value("GETACCOUNTLOCATION carl@shared.test"), "carl.macnt")
        one.ok("CREATEGROUP team@shared.test {Members = (ann, bob);}")
        self.assertIn("team", controller.value("LISTGROUPS shared.test"))
        self.assertTrue(wait_until(lambda: "team" in two.value("LISTGROUPS shared.test"), 2 * POLL + 2))
        one.ok("CREATEFORWARDER fwd@shared.test TO someone@example.test")
        self.assertTrue(wait_until(lambda: "fwd" in two.value("LISTFORWARDERS shared.test"), 2 * POLL + 2))
        one.ok("SETACCOUNTALIASES carl@shared.test (charles)")
        self.assertEqual(controller.value("GETACCOUNTALIASES carl@shared.test"), ["charles"])
        # Sent with the editor kind it acts for; the controller takes the narrower right.
        one.ok("SETACCOUNTRPOP carl@shared.test ()")
        self.assertEqual(controller.value("GETACCOUNTRPOP carl@shared.test"), [])
        # Lists: made, renamed and removed by the controller in the shared folder.
        lists = os.path.join(self.shared, "shared.test", "LISTS")
        one.ok("CREATELIST news@shared.test FOR carl")
        self.assertIn("news", controller.value("LISTLISTS shared.test"))
        self.assertTrue(os.path.isfile(os.path.join(lists, "news.settings")))
        # A member lists the domain's lists as the controller does, not only one owner's.
        self.assertEqual(two.value("LISTLISTS shared.test"), ["news"])
        self.assertEqual(two.value("GETACCOUNTLISTS carl@shared.test"), {"news": "-1"})
        two.ok("RENAMELIST news@shared.test INTO tidings")
        self.assertEqual(controller.value("LISTLISTS shared.test"), ["tidings"])
        self.assertEqual(one.value("LISTLISTS shared.test"), ["tidings"])
        self.assertTrue(os.path.isfile(os.path.join(lists, "tidings.settings")))
        one.ok("DELETELIST tidings@shared.test")
        self.assertEqual(controller.value("LISTLISTS shared.test"), [])
        self.assertFalse(os.path.exists(os.path.join(lists, "tidings.settings")))
        two.ok("RENAMEACCOUNT carl@shared.test INTO dave@shared.test")
        one.ok("DELETEACCOUNT dave@shared.test")
        self.assertNotIn("dave", controller.value("LISTACCOUNTS shared.test"))
        self.assertNotIn("carl", controller.value("LISTACCOUNTS shared.test"))

        # A shared domain made on a member is made by the controller and reaches the other.
        two.ok("CREATESHAREDDOMAIN made.test")
        self.assertTrue(os.path.isdir(os.path.join(self.shared, "made.test")))
        self.assertIn("made.test", controller.value("LISTDOMAINS"))
        self.assertTrue(wait_until(lambda: "made.test" in one.value("LISTDOMAINS"), 2 * POLL + 2))

        # Interface files: stored in the controller's folder, the same bytes on every member;
        # each member's WebUser site serves the new file once the cache record reached it,
        # where it served (and cached) the stock one before.
        sites = ("backend1", "backend2", "frontend")
        stock = {host: self.webuser_file(host, "logo.gif") for host in sites}
        # Larger than one line of the sessions' common limit once in Base64.
        blob = bytes(range(256)) * 400
        for host in sites:
            self.assertNotEqual(stock[host], blob, host)
        encoded = base64.b64encode(blob).decode()
        one.ok('PUTWEBUSERINTERFACE shared.test FILE "logo.gif" DATA "%s"' % encoded)
        for host in sites:
            self.assertTrue(wait_until(lambda: self.webuser_file(host, "logo.gif") == blob, 2 * POLL + 2, 0.2),
                            host)
        self.assertTrue(os.path.isfile(os.path.join(self.shared, "shared.test", "WebUser", "logo.gif")))
        self.assertEqual(base64.b64decode(two.value('GETWEBUSERINTERFACE shared.test FILE "logo.gif"')), blob)
        self.assertIn("logo.gif", two.value("LISTWEBUSERINTERFACE shared.test"))
        two.ok('DELETEWEBUSERINTERFACE shared.test FILE "logo.gif"')
        self.assertFalse(os.path.exists(os.path.join(self.shared, "shared.test", "WebUser", "logo.gif")))

        # Changes the controller refuses leave every copy as it was.
        self.assertEqual(one.refused("CREATEACCOUNT ann@shared.test"), "failed to execute the operation on a backend server")
        # An account the controller does not know is unknown on the member too.
        self.assertEqual(one.refused("GETACCOUNTINFO nobody@shared.test KEY x"), "unknown user account")
        self.assertTrue(one.ask("CREATEGROUP team@shared.test {Members = (carl);}").startswith("501 "))
        time.sleep(POLL + 1)
        for session in (controller, one, two):
            self.assertEqual(session.value("GETDOMAIN shared.test").get("AccountsLimit"), "33")
            self.assertEqual(session.value("GETGROUP team@shared.test").get("Members"), ["ann", "bob"])
        for session in (one, two, controller):
            session.close()

    def test_kill_of_the_controller_stops_every_member(self):
        self.servers["controller"].kill()
        started = time.monotonic()
        for host in ("backend1", "backend2", "frontend"):
            member = self.servers[host]
            self.assertIsNotNone(member.wait(30))
            self.assertLess(time.monotonic() - started, 30)
            log = member.log_text() + member.stdout_text() + member.stderr_text()
            self.assertIn("stopped after an error", log)
            self.assertRegex(log, r"SLAVE .*controller \[%s\]" % re.escape(self.ip["controller"]))


if __name__ == "__main__":
    unittest.main()
