"""The cluster login between three network namespaces on a bridge (tests/net/netrig.py), one
address each: a real controller in "controller"; in "backend", a Python member holding a copy
of the secret (it logs in, registers, lists, watches, polls and locks; test_cluster_member
runs real members) and a real server, the peer of the controller's administration channel; in "forger", listed in "BackendAddresses" but without the secret, forged, replayed
and misdirected tokens and an administrator's cluster verbs, refused with nothing registered
or locked, and an impostor controller that the member refuses for lack of its proof. The
secret replaced on both sides, then on one; an impostor on the channel peer's address."""

import base64
import os
import re
import socket
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from clusterrig import ClusterPeer, token  # noqa: E402
from pelum_plist import parse_plist  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
UNAVAILABLE = netrig.available(dns=False, bridge=True)
NEW_SECRET = b"replaced-secret-replaced-secret-replaced"
THIRD_SECRET = b"third-secret-third-secret-third-secret-3"


def listener(port, address="127.0.0.1"):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": address}]}}


def inside(host):
    return netrig.inside(ClusterLogin.rig.ns(host))


class Peer(ClusterPeer):
    """One PWD connection from a host's namespace (its one address) to address:port."""

    def __init__(self, host, address, port):
        super().__init__(ClusterLogin.rig.ns(host), address, port)


class Impostor:
    """A listener in a host's namespace that takes any CLUSTER line and answers each
    connection with the next of its replies; seen holds, per connection, the login line and
    all that came after it until the peer closed."""

    def __init__(self, host, address, port, replies):
        with inside(host):
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((address, port))
            self.sock.listen(4)
        self.sock.settimeout(20)
        self.replies = list(replies)
        self.seen = []
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        for reply in self.replies:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(20)
                conn.sendall(b"200 PWD ready <1.2.3@impostor.test>\r\n")
                lines = conn.makefile("rb")
                login = lines.readline()
                conn.sendall(reply)
                try:
                    after = lines.read()
                except OSError:
                    after = b"(no end)"
                self.seen.append((login, after))

    def close(self):
        self.thread.join(30)
        self.sock.close()


@unittest.skipIf(UNAVAILABLE is not None, "network namespaces: %s" % UNAVAILABLE)
class ClusterLogin(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        # One rig for the class; it closes itself when set-up fails half-way.
        cls.rig = netrig.NetRig(hosts=("controller", "backend", "forger")).__enter__()
        cls.addClassCleanup(cls.rig.close)
        cls.ip = cls.rig.ips

    def setUp(self):
        ip = self.ip
        self.pwd_port, self.cluster_port = free_port(), free_port()
        self.server = MailServer()
        self.addCleanup(self.server.cleanup)
        self.others = []
        self.rig.mail_server("controller", self.server, start=False)
        self.shared = os.path.join(self.server.workdir, "shared")
        os.makedirs(self.shared)
        self.server.args += ["--ClusterController", "--SharedBase", self.shared, "--TestVerbs"]
        self.server.start()
        self.server.stop()
        self.password = PASSWORD_LINE.findall(self.server.stdout_text())[0]
        self.server.write_settings("PWD", listener(self.pwd_port, ip["controller"]))
        # The controller's own address stays outside the lists.
        self.server.write_settings("Cluster", {
            "BackendAddresses": "%s-%s" % (ip["backend"], ip["forger"]),
            "ClusterPort": str(self.cluster_port)})
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))
        # The accounts are made before a restart: an account the controller opened stays
        # directed to it for a while after, and a restart begins with a free table.
        admin = self.admin()
        admin.ok("CREATESHAREDDOMAIN shared.test")
        for name in ("ann", "bob"):
            admin.ok("CREATEACCOUNT %s@shared.test {Password=pw;}" % name)
        admin.close()
        self.server.stop()
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))
        self.secret_path = self.server.path("Settings", "Cluster.secret")
        with open(self.secret_path, "rb") as f:
            self.secret = f.read().strip()

    def tearDown(self):
        for other in self.others:
            other.stop()
        self.assertEqual(self.server.stop(), 0)
        logs = self.server.log_text() + "".join(o.log_text() for o in self.others)
        for secret in (self.secret, NEW_SECRET, THIRD_SECRET):
            self.assertNotIn(secret.decode(), logs)

    def admin(self, host="controller", port=None, password=None):
        with inside(host):
            return PWDAdmin(port or self.pwd_port, "postmaster", password or self.password,
                            self.ip[host])

    def member(self, secret):
        """The backend's member session: logged in, the controller's proof checked, registered."""
        member = Peer("backend", self.ip["controller"], self.pwd_port)
        self.assertEqual(member.login(secret)[:12], "200 welcome ")
        self.assertTrue(member.proven)
        self.assertEqual(member.ask("CLUSTERMEMBER"), "200 welcome to the Controller")
        return member

    def assertLogged(self, server, mark, text):
        """The line may be written just after the reply the test has read."""
        if not wait_until(lambda: text in server.log_text_since(mark), 20, 0.1):
            self.assertIn(text, server.log_text_since(mark))

    def test_member_and_forgers(self):
        ip = self.ip
        self.assertEqual(stat.S_IMODE(os.stat(self.secret_path).st_mode), 0o600)
        self.assertEqual(len(self.secret), 64)
        self.assertIn("cluster secret created in", self.server.log_text())
        admin = self.admin()

        member = self.member(self.secret)
        recorded, recorded_proof = member.token, member.proof
        self.assertEqual(member.ask("LISTCONTROLLEDDOMAINS"), "201 (shared.test)")
        self.assertEqual(member.ask("WATCHCLUSTER"), "200 registered")
        self.assertEqual(member.ask("CLUSTERCHECK"), "201 ()")
        admin.ok("SETDOMAIN shared.test {AccountsLimit = 20;}")
        records = parse_plist(member.ask("CLUSTERCHECK")[4:])
        self.assertEqual(len(records), 1, records)
        self.assertEqual(member.ask("CTL 0007 NOOP"), "CTL 0007 200")
        self.assertEqual(member.ask("CTL 0008 lock ann shared.test"), "CTL 0008 500 unknown CTL command")
        self.assertRegex(member.ask("CTL 0001 LOCK ann shared.test"), r"^CTL 0001 201 \S+")
        self.assertEqual(member.ask("CTL 0002 EXISTS ann shared.test"), "CTL 0002 201 ann exists")
        self.assertRegex(member.ask("CTL 0003 EXISTS nobody shared.test"), r"^CTL 0003 550 ")
        self.assertEqual(member.ask("CTL 0004 LOCK nobody shared.test"), "CTL 0004 550 unknown user account")

        # Forgers from the third namespace, in parallel (its failed logins are delayed in
        # turn); a refused one then tries the member's verbs on the same connection.
        results = {}

        def forge(name, host, attempt):
            peer = Peer(host, ip["controller"], self.pwd_port)
            try:
                results[name] = attempt(peer)
            finally:
                peer.close()

        def then_verbs(peer, reply):
            return [reply] + [peer.ask(v) for v in ("CLUSTERMEMBER", "CTL 0001 LOCK bob shared.test")]

        def wrong(peer):
            return then_verbs(peer, peer.login(self.secret, base64.b64encode(os.urandom(27)).decode()))

        def replayed(peer):
            return then_verbs(peer, peer.login(self.secret, recorded))

        def other_port(peer):
            desc = peer.desc.replace(b"]:", b"]:1", 1)
            return then_verbs(peer, peer.login(self.secret, token(self.secret, peer.challenge, desc)))

        def other_secret(peer):
            return then_verbs(peer, peer.login(b"a-guess-at-the-secret-a-guess-at-the"))

        def outsider(peer):
            return peer.login(self.secret)

        def administrator(peer):
            assert peer.ask("USER postmaster").startswith("300 ")
            assert peer.ask("PASS " + self.password) == "200 login OK, proceed"
            return [peer.ask(v) for v in ("CLUSTERMEMBER", "CTL 0001 LOCK bob shared.test",
                                          "WATCHCLUSTER", "CLUSTERCHECK")]

        # The outsider holds the secret but speaks from the controller's own address, which
        # is in no list.
        cases = {"wrong": ("forger", wrong), "replayed": ("forger", replayed),
                 "other port": ("forger", other_port), "other secret": ("forger", other_secret),
                 "administrator": ("forger", administrator), "outsider": ("controller", outsider)}
        threads = [threading.Thread(target=forge, args=(n, h, a)) for n, (h, a) in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for name in ("wrong", "replayed", "other port", "other secret"):
            self.assertEqual(results[name], ["500 failed"] + ["500 Invalid command; use HELP"] * 2, name)
        self.assertEqual(results["outsider"], "501 sorry")
        self.assertEqual(results["administrator"], ["501 Unknown Command"] * 4)
        # The log's writer may store the refusals' lines after the replies went out.
        for line in ("CLUSTER login attempt failed: the token does not prove the cluster secret",
                     "CLUSTER login attempt rejected"):
            self.assertIsNotNone(self.server.wait_for_log(re.escape(line)), line)
        log = self.server.log_text()
        self.assertNotIn(recorded, log)
        # Nothing was registered or locked by them: bob is free for the member.
        self.assertRegex(member.ask("CTL 0004 LOCK bob shared.test"), r"^CTL 0004 201 ")
        self.assertEqual(member.ask("CTL 0005 UNLOCK bob shared.test"), "CTL 0005 200 bob unlocked")
        self.assertEqual(member.ask("CTL 0009 QUIT"), "CTL 0009 200 bye-bye")
        self.assertEqual(member.file.readline(), b"")
        member.close()
        admin.close()

        # The member told to find its controller in the third namespace: an impostor there
        # takes its token and answers with a made-up proof, then with the one recorded from
        # the real exchange. The member refuses both and sends nothing more.
        impostor_port = free_port()
        impostor = Impostor("forger", ip["forger"], impostor_port, [
            b"200 welcome " + b"0" * 40 + b"\r\n", b"200 welcome " + recorded_proof.encode() + b"\r\n"])
        try:
            for _ in impostor.replies:
                peer = Peer("backend", ip["forger"], impostor_port)
                self.assertEqual(peer.login(self.secret)[:12], "200 welcome ")
                self.assertFalse(peer.proven)
                peer.close()
        finally:
            impostor.close()
        self.assertEqual([after for _, after in impostor.seen], [b"", b""])
        self.assertTrue(all(login.startswith(b"CLUSTER ") for login, _ in impostor.seen))

    def test_test_verbs_under_their_option(self):
        admin = self.admin()
        self.assertEqual(admin.ask("RAISENEW"), "200 hmm. passed")
        self.assertIn(admin.ask("RAISEVIRT"), ("200 hmm. passed", "200 returned pointer is empty!"))
        self.assertEqual(admin.ask("RAISEDIV"), "200 hmm. passed")
        # THROW ends this connection only; the server goes on.
        admin.sock.sendall(b"THROW\r\n")
        self.assertEqual(admin.file.readline(), b"")
        admin.sock.close()
        self.assertTrue(self.server.wait_for_log(r"exception raised: test exception"))
        admin = self.admin()
        self.assertEqual(admin.ask("NOOP"), "200 cool")
        admin.close()

    def restart(self, server):
        """Restarts the backend in its namespace; where its log stood before."""
        server.stop()
        mark = server.log_mark()
        server.start()
        listening = re.compile(r" PWD .*accepting connections on port %d" % self.cluster_port)
        self.assertTrue(wait_until(lambda: listening.search(server.log_text_since(mark))))
        return mark

    def test_administration_channel_and_the_secret(self):
        ip = self.ip
        # The backend: a real server in "backend" with a copy of the secret, taking cluster
        # logins from the controller's address on the cluster port. It has a cluster role of
        # its own without shared domains: a member would register itself, and the Python
        # member here speaks for its address.
        backend = MailServer()
        self.addCleanup(backend.cleanup)
        self.others.append(backend)
        self.rig.mail_server("backend", backend, start=False)
        backend.args += ["--ClusterController"]
        backend.write_settings("PWD", listener(self.cluster_port, ip["backend"]))
        backend.write_settings("Cluster", {"BackendAddresses": ip["controller"]})
        with open(backend.path("Settings", "Cluster.secret"), "wb") as f:
            f.write(self.secret + b"\n")
        os.chmod(backend.path("Settings", "Cluster.secret"), 0o600)
        backend.start()
        self.assertTrue(backend.wait_for_log(r" PWD .*accepting connections on port %d" % self.cluster_port))
        backend_password = PASSWORD_LINE.findall(backend.stdout_text())[0]

        rename = "RENAMEACCOUNT ann@shared.test INTO carl@shared.test"
        admin = self.admin()
        member = self.member(self.secret)
        self.assertRegex(member.ask("CTL 0001 LOCK ann shared.test"), r"^CTL 0001 201 ")
        # The rename asks the holder (the backend's address) to drop the account; the backend
        # does not know the domain, so the rename stops there.
        self.assertEqual(admin.ask(rename), "501 failed to execute the operation on a backend server")
        self.assertTrue(backend.wait_for_log(r"CLUSTER login OK"))
        self.assertTrue(backend.wait_for_log(r"command CLEARACCOUNTCACHE", 10))
        # Leaving deregisters at once (a closed connection is noticed later).
        self.assertEqual(member.ask("CTL 0002 QUIT"), "CTL 0002 200 bye-bye")
        member.close()

        # The secret replaced on both sides: the cluster goes on with the new one.
        self.assertEqual(admin.ask("SETCLUSTERSECRET short"), "501 the cluster secret needs at least 32 characters")
        admin.ok("SETCLUSTERSECRET " + NEW_SECRET.decode())
        backend_admin = self.admin("backend", self.cluster_port, backend_password)
        # A TAB after the verb, which the CLI takes as a blank: the trace still ends at the verb
        # (tearDown finds no secret in any log).
        backend_admin.ok("SETCLUSTERSECRET\t" + NEW_SECRET.decode())
        backend_admin.close()
        for path in (self.secret_path, backend.path("Settings", "Cluster.secret")):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), NEW_SECRET + b"\n")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        old = Peer("backend", ip["controller"], self.pwd_port)
        self.assertEqual(old.login(self.secret), "500 failed")
        old.close()
        member = self.member(NEW_SECRET)
        self.assertRegex(member.ask("CTL 0003 LOCK ann shared.test"), r"^CTL 0003 201 ")
        # The backend's restart ends the channel's kept connection (idle less than 30 s, so
        # not probed): it is seen closed and not used, and the request logs in anew at once.
        mark = self.restart(backend)
        self.assertEqual(admin.ask(rename), "501 failed to execute the operation on a backend server")
        self.assertLogged(backend, mark, "CLUSTER login OK")

        # Replaced on the controller only: the next logins fail both ways, each with its line.
        admin.ok("SETCLUSTERSECRET " + THIRD_SECRET.decode())
        controller_mark = self.server.log_mark()
        stale = Peer("backend", ip["controller"], self.pwd_port)
        self.assertEqual(stale.login(NEW_SECRET), "500 failed")
        stale.close()
        self.assertIn("CLUSTER login attempt failed: the token does not prove the cluster secret",
                      self.server.log_text_since(controller_mark))
        mark = self.restart(backend)
        self.assertEqual(admin.ask(rename), "501 failed to connect to backend admin")
        self.assertIn("CLUSTER login attempt failed: the token does not prove the cluster secret",
                      backend.log_text_since(mark))
        self.assertNotIn("CLUSTER login OK", backend.log_text_since(mark))
        self.assertLogged(self.server, controller_mark, "cluster login to [%s] refused" % ip["backend"])

        # An impostor on the backend's address and port: it takes any token but cannot prove
        # the secret, and the controller sends it nothing after the refused proof.
        backend.stop()
        controller_mark = self.server.log_mark()
        impostor = Impostor("backend", ip["backend"], self.cluster_port,
                            [b"200 welcome " + b"0" * 40 + b"\r\n200 disabled\r\n"])
        try:
            self.assertEqual(admin.ask(rename), "501 failed to connect to backend admin")
        finally:
            impostor.close()
        self.assertEqual(len(impostor.seen), 1)
        self.assertTrue(impostor.seen[0][0].startswith(b"CLUSTER "))
        # NOPROXY came with the login line, before the proof was read.
        self.assertEqual(impostor.seen[0][1], b"NOPROXY\r\n")
        self.assertLogged(self.server, controller_mark,
                          "[%s] does not prove the cluster secret: connection dropped" % ip["backend"])
        member.close()
        admin.close()
        self.secret = THIRD_SECRET


if __name__ == "__main__":
    unittest.main()
