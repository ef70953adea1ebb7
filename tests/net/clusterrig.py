"""A cluster of our servers for tests, each in a network namespace of its own on one bridge
(netrig's `hosts` form): a controller, backends started with "--ClusterMember <controller>"
and frontends with "--ClusterFrontEnd <controller>", all holding one cluster secret (the
controller's, copied at mode 0600) and one shared-domains folder. Every server listens on its
own address only, at the same ports in every namespace (PWD, POP, IMAP, ACAP, SMTP), and its cluster
settings name the others.

    with ClusterRig(accounts={"shared.test": ["ann", "bob"]}) as rig:
        rig.wait_registered("backend1")          # the controller's log shows the member
        rig.holder("ann", "shared.test")         # the backend address the controller names
        rig.kill("controller"); rig.restart("controller")
        rig.partition("backend1", "controller")  # nftables drop, both ways, in backend1
        admin = rig.admin("backend1")           # a PWDAdmin, from backend1's namespace
        rig.send("frontend1", "ann@shared.test", "hi"); rig.subjects("backend1", "ann@shared.test")

With secure=True every server also listens on SECURE_PORTS (the handshake first) and its main
domain is "<host>.rig.test"; rig.certify(host) gives that domain a certificate (its PEM file).

Closing stops every server and removes every namespace, and fails when one is left over.

Also here: the controller's side of the cluster login (`check_token`, `proof`; the member's
`token` and the MAC are pelum_cluster's), `ClusterPeer` (a Python member's PWD connection, logged in
with the secret) and `HostileController`, a listener that performs the controller's side of a
real cluster login and then answers each line with a chosen reply."""

import base64
import glob
import hmac
import imaplib
import os
import re
import shutil
import smtplib
import socket
import subprocess
import threading
import time
from email.message import EmailMessage

import netrig
from pelum_cluster import descriptor, mac, rc4, token
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, wait_until
from pelum_tls import custom_certificate, make_pair

SECRET_FILE = ("Settings", "Cluster.secret")


# --- The cluster login, both sides.

def check_token(secret, challenge, desc, text):
    """Whether a CLUSTER line's token proves the secret for this connection."""
    try:
        sealed = base64.b64decode(text, validate=True)
    except ValueError:
        return False
    key = mac(secret, b"cluster login", challenge, desc).digest()
    return hmac.compare_digest(rc4(key, sealed), desc)


def proof(secret, challenge, nonce, desc):
    return mac(secret, b"cluster proof", challenge, nonce, desc).hexdigest()


class ClusterPeer:
    """A Python member's PWD connection from a namespace to address:port; login() sends the
    CLUSTER line and checks the answer's proof."""

    def __init__(self, namespace, address, port, timeout=30):
        with netrig.inside(namespace):
            self.sock = socket.create_connection((address, port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()
        self.challenge = re.search(r"<[^<>]*>$", self.greeting).group(0).encode()
        self.desc = descriptor(*self.sock.getsockname(), *self.sock.getpeername())

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def ask(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def login(self, secret, the_token=None):
        """The reply; proven says whether it carries the proof of secret (the_token: another
        token in place of the right one)."""
        nonce = os.urandom(16).hex()
        self.token = the_token or token(secret, self.challenge, self.desc)
        reply = self.ask("CLUSTER %s %s" % (self.token, nonce))
        self.proof = reply.split()[-1] if reply.startswith("200 welcome ") else None
        self.proven = self.proof is not None and hmac.compare_digest(
            self.proof, proof(secret, self.challenge, nonce.encode(), self.desc))
        return reply

    def close(self):
        self.file.close()
        self.sock.close()


# --- A controller that says what the test wants.

def standard_answer(line, session):
    """What a controller with the shared domains session.domains and no accounts says."""
    ctl = re.match(r"CTL (\d{4}) (\S+)(?: (\S+))?", line)
    if ctl:
        number, verb, name = ctl.group(1), ctl.group(2), ctl.group(3) or ""
        if verb == "QUIT":
            return ["CTL %s 200 bye-bye" % number, None]
        if verb == "LOCK":
            return "CTL %s 201 %s MultiMailbox" % (number, name)
        if verb == "EXISTS":
            return "CTL %s 201 %s exists" % (number, name)
        if verb == "UNLOCK":
            return "CTL %s 200 %s unlocked" % (number, name)
        return "CTL %s 200" % number
    word = line.split(" ", 1)[0].upper()
    if word in ("GETACCOUNTRIGHTS", "GETACCOUNTALIASES", "GETACCOUNTRPOP", "LISTACCOUNTSANDTOTAL"):
        return "201 ()"
    fixed = {"NOPROXY": "200 disabled", "INLINE": "200 switched to the inline mode",
             "CLUSTERMEMBER": "200 welcome to the Controller", "WATCHCLUSTER": "200 registered",
             "CLUSTERCHECK": "201 ()", "NOOP": "200 cool", "QUIT": ["200 bye", None],
             "LISTCONTROLLEDDOMAINS": "201 (%s)" % ", ".join(session.domains)}
    if word in fixed:
        return fixed[word]
    return "201 {}" if word.startswith("GET") or word.startswith("LIST") else "200 OK"


class ControllerSession:
    """One member connection to the hostile controller: its address, whether its login proved
    the secret, and every line it sent after the login."""

    def __init__(self, peer, domains):
        self.peer = peer
        self.domains = domains
        self.proven = False
        self.lines = []
        self.closed = False


class HostileController:
    """Listens on address:port in a namespace. Each connection is greeted with a challenge;
    a CLUSTER line whose token proves the secret gets "200 welcome" and the proof, any other
    first line "500 failed". After that each line goes to answer(line, session) (default
    standard_answer); answers(regex -> reply) given here come first, a reply being a text (the
    line without CR LF), bytes (sent as they are), a list of these, a callable (line, session,
    match) giving one, or None (the connection is closed)."""

    def __init__(self, namespace, address, port, secret, answers=(), domains=("shared.test",),
                 answer=standard_answer):
        self.secret = secret
        self.answers = [(re.compile(pattern), reply) for pattern, reply in answers]
        self.answer = answer
        self.domains = list(domains)
        self.sessions = []
        self.lock = threading.Lock()
        self.running = True
        # How often a connection's thread looks up from its read to see close().
        self.poll = 1.0
        with netrig.inside(namespace):
            self.sock = socket.socket()
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock.bind((address, port))
            self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while self.running:
            try:
                conn, peer = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            session = ControllerSession(peer, self.domains)
            with self.lock:
                self.sessions.append(session)
            thread = threading.Thread(target=self.serve, args=(conn, session), daemon=True)
            self.threads.append(thread)
            thread.start()

    def reply_for(self, line, session):
        for pattern, reply in self.answers:
            match = pattern.match(line)
            if match:
                return reply(line, session, match) if callable(reply) else reply
        return self.answer(line, session)

    def serve(self, conn, session):
        with conn:
            conn.settimeout(self.poll)
            challenge = ("<%d.%d.%s@hostile.test>" % (os.getpid(), time.time(), os.urandom(8).hex())).encode()
            desc = descriptor(*conn.getpeername(), *conn.getsockname())
            pending = bytearray()
            try:
                conn.sendall(b"200 Hostile PWD Server ready " + challenge + b"\r\n")
                first = self.read(conn, pending)
                words = (first or "").split()
                if len(words) != 3 or words[0] != "CLUSTER" or not check_token(
                        self.secret, challenge, desc, words[1]):
                    conn.sendall(b"500 failed\r\n")
                    return
                session.proven = True
                conn.sendall(b"200 welcome " + proof(self.secret, challenge, words[2].encode(),
                                                     desc).encode() + b"\r\n")
                while self.running:
                    line = self.read(conn, pending)
                    if line is None:
                        return
                    session.lines.append(line)
                    replies = self.reply_for(line, session)
                    for reply in replies if isinstance(replies, list) else [replies]:
                        if reply is None:
                            return
                        conn.sendall(reply if isinstance(reply, bytes) else reply.encode("latin-1") + b"\r\n")
            except OSError:
                return
            finally:
                session.closed = True

    def read(self, conn, pending):
        """The next line without its end; None when the member closed or we are stopping.
        Split here rather than by a socket file: one of those cannot be read again after a
        time-out, so an idle member would be hung up on after the first poll."""
        while self.running:
            end = pending.find(b"\n")
            if end >= 0:
                raw = bytes(pending[:end])
                del pending[:end + 1]
                return raw.decode("latin-1").rstrip("\r")
            try:
                data = conn.recv(4096)
            except socket.timeout:
                continue
            if not data:
                return None
            pending += data
        return None

    def wait_for_line(self, pattern, timeout=20, after=None):
        """The first line any member sent that matches (with after: one sent later on the
        connection of the first line matching after), or None after the time-out."""
        regex = re.compile(pattern)
        start = re.compile(after) if after is not None else None

        def found():
            with self.lock:
                for session in self.sessions:
                    lines = list(session.lines)
                    if start is not None:
                        first = next((i for i, line in enumerate(lines) if start.search(line)), None)
                        if first is None:
                            continue
                        lines = lines[first + 1:]
                    for line in lines:
                        if regex.search(line):
                            return line
            return None

        return wait_until(found, timeout)

    def close(self):
        self.running = False
        self.sock.close()
        for thread in self.threads:
            thread.join(10)


# --- The rig.

def listener(port, address):
    return {"Listener": {"MaxInputChannels": 30, "Ports": [{"PortNumber": port, "PortAddress": address}]}}


class ClusterRig(netrig.Rig):
    """The controller, backends backend1..N and frontends frontend1..M, plus extra hosts (for
    Python peers) in namespaces of their own. accounts maps a shared domain to the names made
    in it on the controller before the members start. start=False leaves the members made but
    not started (rig.servers[host]), for tests that change their start."""

    PORTS = {"PWD": 2106, "POP": 2110, "IMAP": 2143, "ACAP": 2674, "SMTP": 2025}
    # With secure=True, beside the plain ones: listeners that begin with the TLS handshake.
    SECURE_PORTS = {"POP": 2995, "IMAP": 2993}

    def __init__(self, backends=2, frontends=1, extra_hosts=(), accounts=None, start_members=True,
                 controller_args=(), member_args=(), member_env=None, controller_env=None,
                 web_user_port=None, secure=False):
        self.backends = ["backend%d" % (i + 1) for i in range(backends)]
        self.frontends = ["frontend%d" % (i + 1) for i in range(frontends)]
        self.members = self.backends + self.frontends
        # "probe" first among the extras, so that the frontends' list stays one range.
        extras = sorted(extra_hosts, key=lambda h: h != "probe")
        self.hosts = ["controller"] + self.members + extras
        self.accounts = accounts or {}
        self.start_members = start_members
        self.controller_args = list(controller_args)
        self.member_args = list(member_args)
        # For the cluster's test seam of its time-outs (PELUM_TEST_CLUSTER_TIMEOUT_SECONDS):
        # the members' read time-out and keep-alive, the controller's member session and grace.
        self.member_env = dict(member_env or {})
        self.controller_env = dict(controller_env or {})
        # With a port: every server's WebUser site on its own address there, named in the
        # cluster settings as the backends' WebUser port.
        self.web_user_port = web_user_port
        # Secure ports on every server, and each server's main domain named "<host>.rig.test"
        # so that certify() can give it a certificate.
        self.secure = secure
        self.servers = {}
        # Every server made, also one a later add_member for its host replaced in servers.
        self.made = []
        self.passwords = {}
        self.net = None
        self.marks = {}

    @property
    def ips(self):
        return self.net.ips

    def ns(self, host):
        return self.net.ns(host)

    def inside(self, host):
        return netrig.inside(self.ns(host))

    def start(self):
        self.net = netrig.NetRig(hosts=self.hosts)
        self.net.start()
        self.shared = os.path.join(self.net.workdir, "shared")
        os.makedirs(self.shared, 0o700)
        controller = self.make_server("controller", ["--ClusterController"] + self.controller_args)
        controller.env.update(self.controller_env)
        # The first start makes the secret and the postmaster; the accounts are made before a
        # restart, since an account the controller opened stays directed to it for a while.
        controller.start()
        controller.stop()
        self.passwords["controller"] = controller.first_password()
        assert self.passwords["controller"], "the first start made no postmaster"
        with open(controller.path(*SECRET_FILE), "rb") as f:
            self.secret = f.read().strip()
        self.write_settings("controller")
        if self.accounts:
            self.start_server("controller")
            admin = self.admin("controller")
            try:
                for domain, names in self.accounts.items():
                    admin.ok("CREATESHAREDDOMAIN " + domain)
                    for name in names:
                        admin.ok("CREATEACCOUNT %s@%s {Password = \"%s\";}" % (name, domain, self.account_password(name)))
            finally:
                admin.close()
            controller.stop()
        self.start_server("controller")
        for host in self.members:
            self.add_member(host, frontend=host in self.frontends, start=self.start_members)

    def add_member(self, host, controller="controller", frontend=False, start=True):
        """A member server in host's namespace whose controller is the one on the controller
        host (a HostileController there, say), with the cluster's secret."""
        role = "--ClusterFrontEnd" if frontend else "--ClusterMember"
        server = self.make_server(host, [role, self.ips[controller]] + self.member_args)
        server.env.update(self.member_env)
        self.write_settings(host, controller)
        with open(os.open(server.path(*SECRET_FILE), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "wb") as f:
            f.write(self.secret + b"\n")
        if start:
            self.start_server(host)
        return server

    @staticmethod
    def main_domain(host):
        return host + ".rig.test"

    def certify(self, host):
        """Gives the running host's main domain a new key and self-signed certificate; the
        certificate's PEM file, for clients to trust."""
        folder = os.path.join(self.net.workdir, "certificate-" + host)
        os.makedirs(folder, exist_ok=True)
        pair = make_pair(folder, self.main_domain(host))
        admin = self.admin(host)
        try:
            admin.ok("UPDATEDOMAIN %s %s" % (self.main_domain(host), custom_certificate(*pair)))
        finally:
            admin.close()
        return os.path.join(folder, "k.crt")

    @staticmethod
    def account_password(name):
        return "pw-" + name

    def make_server(self, host, args):
        server = MailServer()
        self.net.mail_server(host, server, start=False)
        server.args += args + ["--SharedBase", self.shared]
        self.servers[host] = server
        self.made.append(server)
        return server

    def range_of(self, hosts):
        """The hosts' addresses as ranges of neighbours, one a line (the list's own form)."""
        numbers = sorted(int(self.ips[h].rsplit(".", 1)[1]) for h in hosts)
        prefix = self.ips[hosts[0]].rsplit(".", 1)[0] + "."
        runs = []
        for n in numbers:
            if runs and n == runs[-1][1] + 1:
                runs[-1][1] = n
            else:
                runs.append([n, n])
        return "\n".join(prefix + str(a) if a == b else "%s%d-%s%d" % (prefix, a, prefix, b) for a, b in runs)

    def write_settings(self, host, controller="controller"):
        """Listeners on the host's own address; the cluster's lists and ports. A member takes
        cluster logins from the controller and the other members as well."""
        server, ip = self.servers[host], self.ips[host]
        for module, port in self.PORTS.items():
            settings = listener(port, ip)
            if module == "SMTP":
                settings["VerifyReturnPath"] = "nobody"
            if self.secure and module in self.SECURE_PORTS:
                settings["Listener"]["Ports"].append(
                    {"PortNumber": self.SECURE_PORTS[module], "PortAddress": ip, "InitialSecurity": "on"})
            server.write_settings(module, settings)
        if self.secure:
            server.write_settings("Main", {"DomainName": self.main_domain(host)})
        if self.web_user_port:
            off = {"MaxInputChannels": "0", "Ports": []}
            server.write_settings("HTTP", {"AdminListener": off,
                                           "UserListener": listener(self.web_user_port, ip)["Listener"]})
        backends = self.backends if host == controller else [controller] + self.backends
        cluster = {"BackendAddresses": self.range_of(backends), "FrontendAdmin": "YES",
                   "ClusterPort": str(self.PORTS["PWD"]), "PWDPort": str(self.PORTS["PWD"]),
                   "POPPort": str(self.PORTS["POP"]), "IMAPPort": str(self.PORTS["IMAP"]),
                   "ACAPPort": str(self.PORTS["ACAP"]), "DeliveryPort": str(self.PORTS["SMTP"])}
        # The probe host asks the controller as a frontend would.
        frontends = self.frontends + (["probe"] if "probe" in self.hosts else [])
        if frontends:
            cluster["FrontendAddresses"] = self.range_of(frontends)
        if self.web_user_port:
            cluster["HTTPUserPort"] = str(self.web_user_port)
        server.write_settings("Cluster", cluster)

    def start_server(self, host, timeout=30):
        """Starts the host's server and waits for its PWD port; its log mark of this start
        is kept for wait_log."""
        server = self.servers[host]
        self.marks[host] = server.log_mark()
        server.start(timeout=timeout)
        listening = re.compile(r" PWD .*accepting connections on port %d" % self.PORTS["PWD"])
        if not wait_until(lambda: listening.search(server.log_text_since(self.marks[host])), timeout):
            raise AssertionError("%s: no PWD listener" % host)
        if host not in self.passwords:
            found = server.first_password()
            if found:
                self.passwords[host] = found
        return server

    def log(self, host):
        """The host's log since its last start."""
        return self.servers[host].log_text_since(self.marks.get(host, {}))

    def wait_log(self, host, pattern, timeout=20):
        """The first line of the host's log since its last start that matches, or None."""
        regex = re.compile(pattern)

        def found():
            for line in self.log(host).splitlines():
                if regex.search(line):
                    return line
            return None

        return wait_until(found, timeout)

    # Servers stopping and starting.
    def kill(self, host):
        """kill -9 (`ip netns exec` runs the server in its own process)."""
        self.servers[host].kill()

    def restart(self, host, timeout=30):
        self.servers[host].stop()
        return self.start_server(host, timeout)

    def exited(self, host, timeout=0):
        """The exit code once the host's server has ended within the time-out, else None."""
        process = self.servers[host].process
        if process is None:
            return None
        wait_until(lambda: process.poll() is not None, timeout)
        return process.poll()

    # What the controller knows.
    def registered(self, host):
        """Whether the controller's log shows the host's member registration since its start,
        and no departure after it."""
        ip = re.escape(self.ips[host])
        state = None
        for line in self.log("controller").splitlines():
            if re.search(r"member \[%s\] started" % ip, line):
                state = True
            elif re.search(r"member \[%s\] (disconnected|died)" % ip, line):
                state = False
        return bool(state)

    def wait_registered(self, *hosts, timeout=20):
        hosts = hosts or tuple(self.members)
        return wait_until(lambda: all(self.registered(h) for h in hosts), timeout)

    def holder(self, account, domain, timeout=10):
        """The address the controller directs the account to, asked as a Python frontend
        would (a registered cluster login from the probe host, which must be one of
        extra_hosts and listed as a frontend): None when no backend takes it. Asking directs
        an account nobody holds to a backend, as a frontend's login would."""
        peer = self.probe()
        try:
            reply = peer.ask("CTL 0001 LOCK %s %s" % (account, domain))
        finally:
            peer.ask("CTL 0002 QUIT")
            peer.close()
        match = re.match(r"CTL 0001 400 \[?([\d.]+)\]?", reply)
        return match.group(1) if match else None

    def probe(self):
        """The probe host's registered frontend connection to the controller."""
        peer = ClusterPeer(self.ns("probe"), self.ips["controller"], self.PORTS["PWD"])
        if peer.login(self.secret)[:12] != "200 welcome " or not peer.proven:
            peer.close()
            raise AssertionError("the probe's cluster login failed")
        # A probe that just left may still be registered until the controller notices.
        for _ in range(50):
            reply = peer.ask("CLUSTERMEMBER FRONTEND")
            if reply.startswith("200 "):
                return peer
            time.sleep(0.2)
        peer.close()
        raise AssertionError("the probe could not register: " + reply)

    def host_of(self, address):
        for host, ip in self.ips.items():
            if ip == address:
                return host
        return None

    # Clients.
    def admin(self, host, address_of=None):
        """The host's postmaster on the PWD port of address_of (default: the host itself),
        from the host's namespace."""
        target = address_of or host
        with self.inside(host):
            return PWDAdmin(self.PORTS["PWD"], "postmaster", self.passwords[target], self.ips[target])

    def admin_value(self, host, line):
        """The parsed answer to one PWD command, asked as the host's postmaster."""
        admin = self.admin(host)
        try:
            return admin.value(line)
        finally:
            admin.close()

    def subjects(self, host, address, mailbox="INBOX", via="probe"):
        """The subjects in the account's mailbox (sorted, duplicates kept), read with imaplib
        on host from via's namespace; [] when the login or the mailbox fails, the reason in
        self.imap_error."""
        self.imap_error = None
        try:
            with self.inside(via):
                imap = imaplib.IMAP4(self.ips[host], self.PORTS["IMAP"], timeout=30)
        except OSError as error:
            self.imap_error = "connect: %s" % error
            return []
        try:
            imap.login(address, self.account_password(address.split("@")[0]))
            typ, data = imap.select('"%s"' % mailbox, readonly=True)
            if typ != "OK":
                self.imap_error = "select: %s" % data
                return []
            _, data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            return sorted(item[1].decode().split(":", 1)[1].strip() for item in data if isinstance(item, tuple))
        except (imaplib.IMAP4.error, OSError) as error:
            self.imap_error = "%s: %s" % (type(error).__name__, error)
            return []
        finally:
            try:
                imap.logout()
            except (imaplib.IMAP4.error, OSError):
                pass

    def send(self, host, rcpt, subject, via="probe"):
        """Sends one message with smtplib to host's SMTP port; the refused recipients (an
        exception when the message is not acknowledged)."""
        message = EmailMessage()
        message["From"] = "sender@outside.test"
        message["To"] = rcpt
        message["Subject"] = subject
        message.set_content("one line of %s\n" % subject)
        with self.inside(via):
            client = smtplib.SMTP(self.ips[host], self.PORTS["SMTP"], timeout=30)
        with client:
            return client.send_message(message, "sender@outside.test", [rcpt])

    def queued(self, host):
        """The message files in host's queue."""
        return glob.glob(self.servers[host].path("Queue", "*.msg"))

    def connect(self, host, target, port):
        """A socket from host's namespace to target's address and port."""
        with self.inside(host):
            return socket.create_connection((self.ips[target], port), timeout=30)

    # Faults.
    def partition(self, host, other):
        """Drops every packet between host and other, both ways, with nftables inside host."""
        table = "pelum_partition"
        ip = self.ips[other]
        rules = ("add table inet {t}\n"
                 "add chain inet {t} input {{ type filter hook input priority 0 ; }}\n"
                 "add chain inet {t} output {{ type filter hook output priority 0 ; }}\n"
                 "add rule inet {t} input ip saddr {ip} drop\n"
                 "add rule inet {t} output ip daddr {ip} drop\n").format(t=table, ip=ip)
        result = subprocess.run(["ip", "netns", "exec", self.ns(host), nft(), "-f", "-"],
                                input=rules, text=True, capture_output=True, timeout=30)
        if result.returncode != 0:
            raise RuntimeError("nft: " + result.stderr.strip())

    def heal(self, host):
        subprocess.run(["ip", "netns", "exec", self.ns(host), nft(), "delete", "table", "inet", "pelum_partition"],
                       capture_output=True, timeout=30)

    def close(self):
        """Stops every server and removes the namespaces; AssertionError (after all of it)
        when a server still runs or a namespace is left."""
        running = []
        namespaces = []
        if self.net is not None:
            names = list(self.net.names.values()) + [self.net.switch]
            self.net.close()
            listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, timeout=30).stdout
            present = {line.split()[0] for line in listed.splitlines() if line.strip()}
            namespaces = [name for name in names if name in present]
            for name in namespaces:
                subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            self.net = None
        for host, server in self.servers.items():
            if server.process is not None and server.process.poll() is None:
                running.append(host)
        for server in self.made:
            server.cleanup()
        self.servers = {}
        self.made = []
        if running or namespaces:
            raise AssertionError("left behind: servers %s, namespaces %s" % (running, namespaces))


def nft():
    return shutil.which("nft") or "/usr/sbin/nft"


def available():
    """None when the rig can run here, else why not."""
    why = netrig.available(dns=False, bridge=True)
    if why is None and not os.path.exists(nft()):
        why = "needs nft"
    return why
