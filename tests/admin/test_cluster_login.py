"""The cluster login on the PWD port of a real controller, spoken by a Python member that holds
a copy of the secret (from 127.0.0.2) and by forgers that do not (other loopback addresses,
all in "BackendAddresses"): registration, the shared domains, watching and polling, CTL
requests; forged, replayed and misdirected tokens and an administrator's cluster verbs
refused with nothing registered or locked; the secret replaced; a second real server as the
peer of the controller's administration channel, and an impostor peer without the secret."""

import base64
import hashlib
import hmac
import os
import re
import socket
import stat
import struct
import threading
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def listener(port, address="127.0.0.1"):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": address}]}}


def mac(secret, *parts):
    text = b"".join(struct.pack(">I", len(p)) + p for p in parts)
    return hmac.new(secret, text, hashlib.sha1)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def descriptor(source, port, target, target_port):
    return ("[%s]:%d>[%s]:%d" % (source, port, target, target_port)).encode()


def token(secret, challenge, desc):
    key = mac(secret, b"cluster login", challenge, desc).digest()
    return base64.b64encode(rc4(key, desc)).decode()


class Peer:
    """One PWD connection from a chosen loopback source address."""

    def __init__(self, port, source):
        self.sock = socket.socket()
        self.sock.settimeout(30)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()
        self.challenge = re.search(r"<[^<>]*>$", self.greeting).group(0).encode()
        self.desc = descriptor(source, self.sock.getsockname()[1], "127.0.0.1", port)

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def ask(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def login(self, secret, the_token=None):
        nonce = os.urandom(16).hex()
        self.token = the_token or token(secret, self.challenge, self.desc)
        reply = self.ask("CLUSTER %s %s" % (self.token, nonce))
        if reply.startswith("200 welcome "):
            proof = reply.split()[-1]
            assert proof == mac(secret, b"cluster proof", self.challenge, nonce.encode(), self.desc).hexdigest(), reply
        return reply

    def close(self):
        self.sock.close()


class ClusterLogin(unittest.TestCase):
    def setUp(self):
        self.pwd_port, self.backend_port = free_port(), free_port()
        self.server = MailServer()
        self.shared = os.path.join(self.server.workdir, "shared")
        os.makedirs(self.shared)
        self.server.args += ["--ClusterController", "--SharedBase", self.shared, "--TestVerbs"]
        self.server.start()
        self.server.stop()
        self.password = PASSWORD_LINE.findall(self.server.stdout_text())[0]
        self.server.write_settings("PWD", listener(self.pwd_port))
        self.server.write_settings("Cluster", {
            "BackendAddresses": "127.0.0.2-127.0.0.20", "ClusterPort": str(self.backend_port)})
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
        self.others = []

    def tearDown(self):
        try:
            for other in self.others:
                other.stop()
            self.assertEqual(self.server.stop(), 0)
            logs = self.server.log_text() + "".join(o.log_text() for o in self.others)
            for secret in (self.secret, b"replaced-secret-replaced-secret-replaced"):
                self.assertNotIn(secret.decode(), logs)
        finally:
            for other in self.others:
                other.cleanup()
            self.server.cleanup()

    def admin(self):
        return PWDAdmin(self.pwd_port, "postmaster", self.password)

    def test_member_and_forgers(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.secret_path).st_mode), 0o600)
        self.assertEqual(len(self.secret), 64)
        self.assertIn("cluster secret created in", self.server.log_text())
        admin = self.admin()

        member = Peer(self.pwd_port, "127.0.0.2")
        self.assertEqual(member.login(self.secret)[:12], "200 welcome ")
        recorded = member.token
        self.assertEqual(member.ask("CLUSTERMEMBER"), "200 welcome to the Controller")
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

        # Forgers, each from an address of its own (the failed-login delays are per address).
        results = {}

        def forge(name, source, attempt):
            peer = Peer(self.pwd_port, source)
            try:
                results[name] = attempt(peer)
            finally:
                peer.close()

        def wrong(peer):
            return peer.login(self.secret, base64.b64encode(os.urandom(27)).decode())

        def replayed(peer):
            return peer.login(self.secret, recorded)

        def other_port(peer):
            desc = peer.desc.replace(b"]:", b"]:1", 1)
            return peer.login(self.secret, token(self.secret, peer.challenge, desc))

        def other_secret(peer):
            return peer.login(b"a-guess-at-the-secret-a-guess-at-the")

        def outsider(peer):
            return peer.login(self.secret)

        def administrator(peer):
            assert peer.ask("USER postmaster").startswith("300 ")
            assert peer.ask("PASS " + self.password) == "200 login OK, proceed"
            return [peer.ask(v) for v in ("CLUSTERMEMBER", "CTL 0001 LOCK bob shared.test",
                                          "WATCHCLUSTER", "CLUSTERCHECK")]

        cases = {"wrong": ("127.0.0.3", wrong), "replayed": ("127.0.0.4", replayed),
                 "other port": ("127.0.0.5", other_port), "other secret": ("127.0.0.6", other_secret),
                 "outsider": ("127.0.0.30", outsider), "administrator": ("127.0.0.7", administrator)}
        threads = [threading.Thread(target=forge, args=(n, s, a)) for n, (s, a) in cases.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for name in ("wrong", "replayed", "other port", "other secret"):
            self.assertEqual(results[name], "500 failed", name)
        self.assertEqual(results["outsider"], "501 sorry")
        self.assertEqual(results["administrator"], ["501 Unknown Command"] * 4)
        log = self.server.log_text()
        self.assertIn("CLUSTER login attempt failed: the token does not prove the cluster secret", log)
        self.assertNotIn(recorded, log)
        # Nothing was registered or locked by them: bob is free for the member.
        self.assertRegex(member.ask("CTL 0004 LOCK bob shared.test"), r"^CTL 0004 201 ")
        self.assertEqual(member.ask("CTL 0005 UNLOCK bob shared.test"), "CTL 0005 200 bob unlocked")
        self.assertEqual(member.ask("CTL 0009 QUIT"), "CTL 0009 200 bye-bye")
        self.assertEqual(member.file.readline(), b"")
        member.close()

        # A replaced secret: the old one opens nothing, the new one works.
        self.assertEqual(admin.ask("SETCLUSTERSECRET short"), "501 the cluster secret needs at least 32 characters")
        admin.ok("SETCLUSTERSECRET replaced-secret-replaced-secret-replaced")
        admin.close()
        with open(self.secret_path, "rb") as f:
            self.assertEqual(f.read(), b"replaced-secret-replaced-secret-replaced\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.secret_path).st_mode), 0o600)
        old = Peer(self.pwd_port, "127.0.0.8")
        self.assertEqual(old.login(self.secret), "500 failed")
        old.close()
        new = Peer(self.pwd_port, "127.0.0.9")
        self.assertEqual(new.login(b"replaced-secret-replaced-secret-replaced")[:12], "200 welcome ")
        new.close()
        self.secret = b"replaced-secret-replaced-secret-replaced"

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

    def test_administration_channel_to_a_real_backend(self):
        # The backend: its own server on 127.0.0.2 with a copy of the secret, taking cluster
        # logins from the controller's address.
        backend = MailServer()
        self.others.append(backend)
        backend.args += ["--ClusterMember", "127.0.0.1"]
        backend.write_settings("PWD", listener(self.backend_port, "127.0.0.2"))
        backend.write_settings("Cluster", {"BackendAddresses": "127.0.0.1"})
        with open(backend.path("Settings", "Cluster.secret"), "wb") as f:
            f.write(self.secret + b"\n")
        os.chmod(backend.path("Settings", "Cluster.secret"), 0o600)
        backend.start()
        self.assertTrue(backend.wait_for_log(r" PWD .*accepting connections on port %d" % self.backend_port))

        admin = self.admin()
        member = Peer(self.pwd_port, "127.0.0.2")
        self.assertEqual(member.login(self.secret)[:12], "200 welcome ")
        self.assertEqual(member.ask("CLUSTERMEMBER"), "200 welcome to the Controller")
        self.assertRegex(member.ask("CTL 0001 LOCK ann shared.test"), r"^CTL 0001 201 ")
        # The rename asks the holder (the backend's address) to drop the account; the backend
        # does not know the domain, so the rename stops there.
        self.assertEqual(admin.ask("RENAMEACCOUNT ann@shared.test INTO carl@shared.test"),
                         "501 failed to execute the operation on a backend server")
        self.assertTrue(backend.wait_for_log(r"CLUSTER login OK"))
        self.assertIn("command CLEARACCOUNTCACHE", backend.log_text())
        member.close()

        # An impostor on the backend's port: it accepts any token but cannot prove the secret.
        backend.stop()
        impostor = socket.socket()
        impostor.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        impostor.bind(("127.0.0.2", self.backend_port))
        impostor.listen(4)
        seen = []

        def pretend():
            impostor.settimeout(20)
            try:
                conn, _ = impostor.accept()
            except OSError:
                return
            conn.sendall(b"200 PWD ready <1.2.3@impostor.test>\r\n")
            seen.append(conn.makefile("rb").readline())
            conn.sendall(b"200 welcome " + b"0" * 40 + b"\r\n200 disabled\r\n")
            seen.append(conn.recv(1000))
            conn.close()

        thread = threading.Thread(target=pretend)
        thread.start()
        member = Peer(self.pwd_port, "127.0.0.2")
        self.assertEqual(member.login(self.secret)[:12], "200 welcome ")
        self.assertEqual(member.ask("CLUSTERMEMBER"), "200 welcome to the Controller")
        # The lost member's lock stays directed to its address.
        self.assertRegex(member.ask("CTL 0002 LOCK ann shared.test"), r"^CTL 0002 201 ")
        # The connection kept from the backend's time is reused without a probe (idle less
        # than 30 s) and fails; the next request connects anew, to the impostor.
        self.assertEqual(admin.ask("RENAMEACCOUNT ann@shared.test INTO carl@shared.test"),
                         "501 connection closed by peer")
        self.assertEqual(admin.ask("RENAMEACCOUNT ann@shared.test INTO carl@shared.test"),
                         "501 failed to connect to backend admin")
        thread.join(30)
        impostor.close()
        self.assertTrue(seen and seen[0].startswith(b"CLUSTER "))
        # Nothing followed the refused proof: no command reached the impostor.
        self.assertEqual(seen[1:], [b""])
        self.assertIn("does not prove the cluster secret", self.server.log_text())
        member.close()
        admin.close()


if __name__ == "__main__":
    unittest.main()
