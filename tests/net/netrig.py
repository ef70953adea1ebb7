"""A private network for delivery tests: two network namespaces, "near" and "far", joined by
a veth pair on a /24 of 10.0.0.0/8. dnsmasq in "far" answers for fake domains under ".test"
(MX and A records given by the test; other ".test" names do not exist), and both namespaces
use it as their resolver (ip netns exec binds /etc/netns/NAME/resolv.conf). Servers and peers
run inside a namespace as child processes; `inside(ns)` moves the calling thread into one for
a client socket, and `NearClient(ns, port, ...)` is a pelum_web.WebClient making its
connections there.

    with NetRig(far_addresses=4) as rig:      # rig.near_ip, rig.far_ips[0..3]
        rig.dns(mx={"a.test": [(10, "mx1.a.test")]}, a={"mx1.a.test": rig.far_ips[1]})
        rig.spawn("far", ["python3", PEER, ...])
        server = rig.mail_server("near", ...)  # a pelum_server.MailServer run in "near"

For tests between several hosts, `hosts` gives each name a namespace of its own with one
address, its veth pair ending on a bridge in a further namespace (so nothing is added to the
machine's own network). No resolver runs there: every namespace's resolv.conf names its own
loopback, where nothing answers.

    with NetRig(hosts=("a", "b", "c")) as rig:  # rig.ips["a"], ...; rig.ns("a")
        server = rig.mail_server("a", ...)

Everything made is torn down on close (also when set-up fails half-way): processes and the
servers started with mail_server first, then the veth pairs, the namespaces and their
/etc/netns folders. Needs root, `ip` and dnsmasq (or, for `hosts`, bridges in place of
dnsmasq); `available()` says whether, so that tests skip cleanly."""

import ctypes
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from pelum_server import stop_and_remove, tear_down_if_failed
from pelum_web import WebClient

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "smtp_peer.py")
CLONE_NEWNET = 0x40000000


def available(dns=True, bridge=False):
    """None when namespaces (with dnsmasq, with a bridge) can be made here, else why not."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("ip", "dnsmasq") if dns else ("ip",):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            return "needs " + tool
    probe = "pelumprobe%d" % os.getpid()
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, timeout=30)
    try:
        if made.returncode != 0:
            return "ip netns add failed: " + made.stderr.decode()
        if bridge:
            made = subprocess.run(["ip", "-n", probe, "link", "add", "pbr", "type", "bridge"],
                                  capture_output=True, timeout=30)
            if made.returncode != 0:
                return "no bridge in a namespace: " + made.stderr.decode()
        return None
    finally:
        subprocess.run(["ip", "netns", "del", probe], capture_output=True, timeout=30)


def _run(*command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(command), result.stderr.strip()))
    return result.stdout


def _free_tag(hosts):
    """A tag none of whose namespaces exists yet. The process number comes first; a run that
    was killed may have left its namespaces behind under a number now reused."""
    def names(tag):
        if hosts:
            return ["psw" + tag] + ["ph%d-%s" % (i, tag) for i in range(hosts)]
        return ["pnear" + tag, "pfar" + tag]
    tag = "%d" % (os.getpid() % 100000)
    for _ in range(50):
        if not any(os.path.exists("/run/netns/" + name) for name in names(tag)):
            break
        tag = "%d" % random.randrange(10000, 100000)
    return tag


class inside:
    """Moves the calling thread into a namespace for the block (sockets made inside stay in
    it). Restores the thread's own namespace afterwards."""

    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open("/var/run/netns/" + self.name, os.O_RDONLY)
        try:
            if self._libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.name)
        finally:
            os.close(target)
        return self

    def __exit__(self, *exc):
        try:
            if self._libc.setns(self.home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(self.home)
        return False


class NearClient(WebClient):
    """A web client whose connections are made inside the namespace."""

    def __init__(self, ns, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.ns = ns

    def request(self, *args, **kwargs):
        with inside(self.ns):
            return super().request(*args, **kwargs)


class Rig:
    """What every rig does as a context: start() on entering (closing what it made when that
    fails half-way), close() on leaving."""

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class NetRig(Rig):
    def __init__(self, far_addresses=4, tag=None, hosts=None):
        tag = tag or _free_tag(len(hosts or ()))
        net = 20 + os.getpid() % 200
        sub = (os.getpid() // 200) % 250 + 1
        self.prefix = "10.%d.%d." % (net, sub)
        self.veth = "pv" + tag
        self.hosts = list(hosts or ())
        if self.hosts:
            self.names = {host: "ph%d-%s" % (i, tag) for i, host in enumerate(self.hosts)}
            self.ips = {host: self.prefix + str(1 + i) for i, host in enumerate(self.hosts)}
            self.switch = "psw" + tag
            self.dns_ip = "127.0.0.1"
        else:
            self.names = {"near": "pnear" + tag, "far": "pfar" + tag}
            self.near_ip = self.prefix + "1"
            self.far_ips = [self.prefix + str(2 + i) for i in range(far_addresses)]
            self.dns_ip = self.far_ips[0]
        self.workdir = tempfile.mkdtemp(prefix="netrig-")
        self.processes = []
        self.servers = []
        self.made_namespaces = []
        self.made_link = False

    def ns(self, which):
        return self.names.get(which, which)

    # Set-up and tear-down.
    def add_namespace(self, name, resolver=True):
        _run("ip", "netns", "add", name)
        self.made_namespaces.append(name)
        if resolver:
            os.makedirs("/etc/netns/" + name, exist_ok=True)
            with open("/etc/netns/%s/resolv.conf" % name, "w") as f:
                f.write("nameserver %s\n" % self.dns_ip)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def start(self):
        if self.hosts:
            return self.start_bridge()
        for which in ("near", "far"):
            self.add_namespace(self.names[which])
        near, far = self.names["near"], self.names["far"]
        _run("ip", "link", "add", self.veth + "a", "netns", near, "type", "veth",
             "peer", "name", self.veth + "b", "netns", far)
        self.made_link = True
        _run("ip", "-n", near, "addr", "add", self.near_ip + "/24", "dev", self.veth + "a")
        for address in self.far_ips:
            _run("ip", "-n", far, "addr", "add", address + "/24", "dev", self.veth + "b")
        for name, device in ((near, self.veth + "a"), (far, self.veth + "b")):
            _run("ip", "-n", name, "link", "set", device, "up")

    def start_bridge(self):
        self.add_namespace(self.switch, resolver=False)
        _run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
        _run("ip", "-n", self.switch, "link", "set", "br0", "up")
        for i, host in enumerate(self.hosts):
            name, leg, port = self.names[host], "%s-%da" % (self.veth, i), "%s-%db" % (self.veth, i)
            self.add_namespace(name)
            # Deleting either namespace deletes the pair.
            _run("ip", "link", "add", leg, "netns", name, "type", "veth",
                 "peer", "name", port, "netns", self.switch)
            _run("ip", "-n", self.switch, "link", "set", port, "master", "br0")
            _run("ip", "-n", self.switch, "link", "set", port, "up")
            _run("ip", "-n", name, "addr", "add", self.ips[host] + "/24", "dev", leg)
            _run("ip", "-n", name, "link", "set", leg, "up")

    def close(self):
        for server in self.servers:
            try:
                server.stop(timeout=10)
            except AssertionError:
                pass
        self.servers = []
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        for process in self.processes:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
        self.processes = []
        if self.made_link:
            subprocess.run(["ip", "-n", self.names["near"], "link", "del", self.veth + "a"],
                           capture_output=True, timeout=30)
            self.made_link = False
        for name in self.made_namespaces:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=30)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        self.made_namespaces = []
        shutil.rmtree(self.workdir, ignore_errors=True)

    # Processes inside.
    def spawn(self, which, argv, name=None):
        """Starts argv in the namespace; output goes to files in the rig's folder. The
        process is ended (SIGTERM, then SIGKILL) when the rig closes."""
        name = name or os.path.basename(argv[0])
        out = open(os.path.join(self.workdir, name + ".out"), "wb")
        process = subprocess.Popen(["ip", "netns", "exec", self.ns(which)] + list(argv),
                                   stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        out.close()
        self.processes.append(process)
        return process

    def stop(self, process, timeout=10):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)

    def output(self, name):
        with open(os.path.join(self.workdir, name + ".out"), encoding="latin-1") as f:
            return f.read()

    def run_in(self, which, argv, timeout=120):
        return subprocess.run(["ip", "netns", "exec", self.ns(which)] + list(argv),
                              capture_output=True, text=True, timeout=timeout)

    def dns(self, mx=None, a=None):
        """(Re)starts dnsmasq on the first far address: mx maps a domain to a list of
        (preference, host); a maps a name to an address or a list of them."""
        old = getattr(self, "dnsmasq", None)
        if old is not None:
            self.stop(old)
        argv = ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--no-poll", "--bind-interfaces", "--listen-address=" + self.dns_ip,
                "--except-interface=lo", "--port=53", "--user=root", "--pid-file=",
                "--local=/test/", "--log-queries",
                "--log-facility=" + os.path.join(self.workdir, "dnsmasq.log")]
        for domain, records in (mx or {}).items():
            for preference, host in records:
                argv.append("--mx-host=%s,%s,%d" % (domain, host, preference))
        for name, addresses in (a or {}).items():
            if isinstance(addresses, str):
                addresses = [addresses]
            for address in addresses:
                argv.append("--host-record=%s,%s" % (name, address))
        self.dnsmasq = self.spawn("far", argv, name="dnsmasq")
        self.wait_port("far", self.dns_ip, 53, udp=True)
        return self.dnsmasq

    def wait_port(self, which, address, port, udp=False, timeout=20):
        """Waits until something listens on address:port in the namespace."""
        flag = "-lnu" if udp else "-lnt"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            listing = self.run_in(which, ["ss", flag], timeout=10).stdout
            if "%s:%d " % (address, port) in listing:
                return True
            time.sleep(0.05)
        raise AssertionError("nothing listens on %s:%d in %s" % (address, port, which))

    def peer(self, which, address, port, script=None, name=None):
        """A scripted SMTP peer (smtp_peer.py) on address:port; its record is the returned
        path (one JSON object per line and session)."""
        import json
        name = name or "peer-%s-%d" % (address, port)
        record = os.path.join(self.workdir, name + ".jsonl")
        script_path = os.path.join(self.workdir, name + ".json")
        with open(script_path, "w") as f:
            json.dump(script or {}, f)
        self.spawn(which, [sys.executable, PEER, "--listen", "%s:%d" % (address, port),
                           "--script", script_path, "--record", record], name=name)
        self.wait_port(which, address, port)
        return record

    def mail_server(self, which, server, start=True):
        """Runs a pelum_server.MailServer (not yet started) in the namespace, from now on
        (each later start too), and starts it unless told not to. The rig stops it on close."""
        server.args = ["netns", "exec", self.ns(which), server.binary] + server.args
        server.binary = "ip"
        self.servers.append(server)
        return server.start() if start else server


class RigTestCase(unittest.TestCase):
    """A test class on one network rig of `far_addresses` far addresses: `build(rig)` starts
    its peers and servers as class attributes; those `stopped` names (each may be None) are
    stopped before the rig closes, also when the build fails half-way."""
    far_addresses = 1
    stopped = ()

    @classmethod
    def build(cls, rig):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.rig = NetRig(far_addresses=cls.far_addresses)
        for name in cls.stopped:
            setattr(cls, name, None)
        with tear_down_if_failed(cls):
            cls.rig.__enter__()
            cls.build(cls.rig)

    @classmethod
    def tearDownClass(cls):
        for name in cls.stopped:
            stop_and_remove(getattr(cls, name))
        cls.rig.close()


def read_record(path):
    """The sessions a peer recorded so far."""
    import json
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
