"""The cluster rig itself (tests/net/clusterrig.py): a controller, two backends and a frontend,
each of our servers in its own network namespace on one bridge, sharing the secret and the
shared-domains folder; the controller answers a Python member's cluster login and directs an
account to one holder; members register (once member servers speak to their controller; until
then no registration shows); a server killed with SIGKILL starts again; an nftables partition
inside one namespace cuts exactly that path. The hostile controller performs a real cluster
login with the secret, refuses a wrong one and answers with the replies it was given."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_server import free_port  # noqa: E402

UNAVAILABLE = clusterrig.available()


def namespace_of(pid):
    return os.stat("/proc/%d/ns/net" % pid).st_ino


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterRigTest(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = clusterrig.ClusterRig(extra_hosts=("probe", "hostile"),
                                        accounts={"shared.test": ["ann", "bob"]}).__enter__()
        cls.addClassCleanup(cls.rig.close)

    def test_servers_in_their_namespaces(self):
        rig = self.rig
        self.assertEqual(rig.hosts[:4], ["controller", "backend1", "backend2", "frontend1"])
        seen = set()
        for host in rig.hosts[:4]:
            server = rig.servers[host]
            with self.subTest(host=host):
                self.assertIsNone(server.process.poll())
                # The server process itself sits in the host's namespace (ip netns exec runs
                # it in place), alone among our servers.
                ns = namespace_of(server.process.pid)
                self.assertEqual(ns, os.stat("/var/run/netns/" + rig.ns(host)).st_ino)
                seen.add(ns)
                admin = rig.admin(host)
                try:
                    self.assertEqual(admin.login, "200 login OK, proceed")
                    self.assertEqual(admin.ask("NOOP"), "200 cool")
                finally:
                    admin.close()
                with open(server.path(*clusterrig.SECRET_FILE), "rb") as f:
                    self.assertEqual(f.read().strip(), rig.secret)
                self.assertEqual(os.stat(server.path(*clusterrig.SECRET_FILE)).st_mode & 0o777, 0o600)
        self.assertEqual(len(seen), 4)
        # Each listens on its own address only.
        with rig.inside("controller"), self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", rig.PORTS["PWD"]), timeout=2).close()
        self.assertTrue(os.path.isdir(os.path.join(rig.shared, "shared.test")))

    def test_controller_answers_and_members_register_when_they_can(self):
        rig = self.rig
        peer = rig.probe()
        try:
            self.assertEqual(peer.ask("LISTCONTROLLEDDOMAINS"), "201 (shared.test)")
        finally:
            peer.ask("CTL 0001 QUIT")
            peer.close()
        # A member server registers only where the member side runs; without it, the servers
        # start with the option and nothing reaches the controller, which then directs an
        # account to itself.
        members_run = rig.wait_log("backend1", r"CLUSTER \(SLAVE", timeout=5) is not None
        if members_run:
            self.assertTrue(rig.wait_registered())
        else:
            self.assertFalse(any(rig.registered(h) for h in rig.members))
            self.assertNotIn("member [%s] started" % rig.ips["backend1"], rig.log("controller"))
        first = rig.holder("ann", "shared.test")
        self.assertIn(rig.host_of(first), ("backend1", "backend2") if members_run else ("controller",))
        # The holder the controller names stays the same when asked again.
        self.assertEqual(rig.holder("ann", "shared.test"), first)

    def test_shared_domain_interface_files_at_the_controller(self):
        """WebAdmin and WebUser files of a shared domain land in the shared folder; only a
        WebUser change tells the members to drop their caches."""
        import base64
        rig = self.rig
        watcher = rig.probe()
        admin = rig.admin("controller")
        try:
            self.assertEqual(watcher.ask("WATCHCLUSTER"), "200 registered")
            self.assertEqual(watcher.ask("CLUSTERCHECK"), "201 ()")
            data = bytes(range(256)) * 2
            admin.ok('PUTWEBADMININTERFACE shared.test FILE "Accounts/bin.gif" DATA "%s"'
                     % base64.b64encode(data).decode())
            path = os.path.join(rig.shared, "shared.test", "WebAdmin", "Accounts", "bin.gif")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data)
            self.assertEqual(base64.b64decode(admin.value('GETWEBADMININTERFACE shared.test FILE "accounts/bin.gif"')),
                             data)
            self.assertIn("bin.gif", admin.value('LISTWEBADMININTERFACE shared.test PATH "Accounts"'))
            self.assertEqual(watcher.ask("CLUSTERCHECK"), "201 ()")
            admin.ok('DELETEWEBADMININTERFACE shared.test FILE "Accounts/bin.gif"')
            self.assertFalse(os.path.exists(path))
            self.assertEqual(watcher.ask("CLUSTERCHECK"), "201 ()")
            admin.ok('PUTWEBUSERINTERFACE shared.test FILE "x.html" DATA "eA=="')
            self.assertIn("CLEARWEBUSERCACHE", watcher.ask("CLUSTERCHECK"))
            admin.ok('DELETEWEBUSERINTERFACE shared.test FILE "x.html"')
        finally:
            admin.close()
            watcher.ask("CTL 0001 QUIT")
            watcher.close()

    def test_kill_and_restart(self):
        rig = self.rig
        rig.kill("backend2")
        self.assertEqual(rig.exited("backend2", 10), -9)
        rig.restart("backend2")
        admin = rig.admin("backend2")
        try:
            self.assertEqual(admin.ask("NOOP"), "200 cool")
        finally:
            admin.close()

    def test_partition_inside_one_namespace(self):
        rig = self.rig
        port = rig.PORTS["PWD"]
        rig.partition("backend1", "controller")
        try:
            with rig.inside("backend1"):
                with self.assertRaises(OSError):
                    socket.create_connection((rig.ips["controller"], port), timeout=2)
            # Only that path: backend1 still reaches backend2, backend2 the controller.
            rig.connect("backend1", "backend2", port).close()
            rig.connect("backend2", "controller", port).close()
        finally:
            rig.heal("backend1")
        rig.connect("backend1", "controller", port).close()

    def test_hostile_controller_logs_in_with_the_secret_and_says_what_it_is_told(self):
        rig = self.rig
        port = free_port()
        hostile = clusterrig.HostileController(rig.ns("hostile"), rig.ips["hostile"], port, rig.secret, answers=[
            (r"LISTCONTROLLEDDOMAINS", "201 (\"../outside\")"),
            (r"CTL (\d{4}) LOCK", lambda line, session, m: "CTL %s 201 /etc/passwd" % m.group(1)),
            (r"CTL \d{4} EXISTS", "CTL 9999 201 " + "x" * 600),
        ])
        try:
            member = clusterrig.ClusterPeer(rig.ns("backend1"), rig.ips["hostile"], port)
            self.assertEqual(member.login(rig.secret)[:12], "200 welcome ")
            self.assertTrue(member.proven)
            self.assertEqual(member.ask("NOPROXY"), "200 disabled")
            self.assertEqual(member.ask("CLUSTERMEMBER"), "200 welcome to the Controller")
            # A member quiet for longer than the listener's poll is still answered.
            time.sleep(2 * hostile.poll)
            self.assertEqual(member.ask("LISTCONTROLLEDDOMAINS"), '201 ("../outside")')
            self.assertEqual(member.ask("CTL 0001 LOCK ann shared.test"), "CTL 0001 201 /etc/passwd")
            self.assertEqual(member.ask("CTL 0002 EXISTS ann shared.test"), "CTL 9999 201 " + "x" * 600)
            self.assertEqual(member.ask("CTL 0003 NOOP"), "CTL 0003 200")
            self.assertEqual(member.ask("CTL 0004 QUIT"), "CTL 0004 200 bye-bye")
            self.assertEqual(member.file.readline(), b"")
            member.close()
            # Without the secret the login fails and nothing else is read.
            stranger = clusterrig.ClusterPeer(rig.ns("backend1"), rig.ips["hostile"], port)
            self.assertEqual(stranger.login(b"not-the-secret-not-the-secret-not-it"), "500 failed")
            self.assertEqual(stranger.file.readline(), b"")
            stranger.close()
            self.assertIsNotNone(hostile.wait_for_line(r"^CTL 0004 QUIT$"))
            self.assertEqual([s.proven for s in hostile.sessions], [True, False])
            self.assertEqual(hostile.sessions[0].lines[:2], ["NOPROXY", "CLUSTERMEMBER"])
            self.assertEqual(hostile.sessions[1].lines, [])
        finally:
            hostile.close()


if __name__ == "__main__":
    unittest.main()
