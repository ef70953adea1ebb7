"""The cluster beside direct access, in one run on the namespace cluster of
tests/net/clusterrig.py (a controller, two backends, a frontend; our servers without --LogAll):

1. imap-bench (mailbench, CLIENTS (8) clients, MESSAGES (200) messages) through the frontend and
   directly on the backend holding the account: operations per second, and the CPU each side's
   servers and clients spend per operation; and IMAP LOGIN/LOGOUT from CLIENTS threads for
   LOGIN_SECONDS (5) through each: logins per second;
2. CTL LOCK/UNLOCK round trips per second on one locker connection (a Python member
   registered as a backend, one receiver thread handing each numbered reply to its waiter)
   from 50 threads, each locking and unlocking an account of its own, for CTL_SECONDS (5);
3. smtp-bench with DELIVERIES (2000) messages of 4 KB over SESSIONS (10) sessions to the
   account, sent to the other backend (local delivery there goes on with TARGET/STORE) and
   sent to the holder itself: end-to-end deliveries per second.

PARTS (imap,logins,deliveries,ctl) chooses what runs. Items 1 and 3 run REPEAT (3) times in the
same rig. On a shared machine one imap-bench run against one side swings by half from the next,
so each IMAP repetition is SAMPLES (6) runs of DURATION (5) s per side, interleaved (direct,
frontend, frontend, direct, ...: a drift in the machine's load falls on both sides alike), behind
an untimed WARMUP (3) s run on each side; a repetition's rate is its side's operations over its
side's time, and its ratio the median of the ratios of the samples taken back to back. The closing lines give each repetition's
ratio, their median and spread, and the ratio of CPU per operation, which moves far less with
the machine's load than the rates do. PIN="SERVERS:CLIENTS" (two CPU lists for taskset, e.g.
"0-3:4-7") keeps every server and the bench's clients on cores of their own.
Prints each figure and the ratios (cluster path / direct). Needs root (namespaces, nft).
Usage: MAILSERVER=build/mailserver python3 tests/bench/cluster_compare.py
"""

import imaplib
import os
import re
import resource
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
sys.path.insert(0, os.path.join(HERE, "..", "net"))

import clusterrig  # noqa: E402
from pelum_plist import read_plist  # noqa: E402
from pelum_server import cpu_seconds  # noqa: E402

CLIENTS = int(os.environ.get("CLIENTS", "8"))
MESSAGES = int(os.environ.get("MESSAGES", "200"))
DURATION = float(os.environ.get("DURATION", "5"))
SAMPLES = int(os.environ.get("SAMPLES", "6"))
LOGIN_SECONDS = float(os.environ.get("LOGIN_SECONDS", "5"))
CTL_THREADS = 50
CTL_SECONDS = float(os.environ.get("CTL_SECONDS", "5"))
DELIVERIES = int(os.environ.get("DELIVERIES", "2000"))
SESSIONS = int(os.environ.get("SESSIONS", "10"))
REPEAT = int(os.environ.get("REPEAT", "3"))
WARMUP = int(os.environ.get("WARMUP", "3"))
PARTS = os.environ.get("PARTS", "imap,logins,deliveries,ctl").split(",")
PIN = os.environ.get("PIN", "")
BENCH = os.environ.get("MAILBENCH") or os.path.join(HERE, "..", "..", "..", "shared", "tools", "mailbench")
if not os.path.isdir(BENCH):
    BENCH = "/work/shared/tools/mailbench"
DOMAIN = "shared.test"
LOCKED = ["l%d" % i for i in range(CTL_THREADS)]


class BenchRig(clusterrig.ClusterRig):
    """Servers at their own log levels (the controller's cluster log at 2); the controller also
    takes the locker host as a backend."""

    def make_server(self, host, args):
        server = super().make_server(host, args)
        server.args = [a for a in server.args if a != "--LogAll"]
        server.log_all = False
        return server

    def run_in(self, which, argv, timeout=120):
        return self.net.run_in(which, argv, timeout)

    def write_settings(self, host, controller="controller"):
        if host != controller:
            super().write_settings(host, controller)
            return self.widen_listeners(host)
        backends = self.backends
        self.backends = backends + ["locker"]
        try:
            super().write_settings(host, controller)
        finally:
            self.backends = backends
        # Member registrations are logged at level 2, which the rig waits for.
        server = self.servers[host]
        cluster = read_plist(server.path("Settings", "Cluster.settings"))
        server.write_settings("Cluster", dict(cluster, LogLevel="2"))
        self.widen_listeners(host)

    def widen_listeners(self, host):
        # The bench's sessions, a member's pooled delivery connections and the sessions still
        # ending from the last run together pass the rig's 30 channels.
        server = self.servers[host]
        for module in self.PORTS:
            settings = read_plist(server.path("Settings", module + ".settings"))
            settings["Listener"] = dict(settings["Listener"], MaxInputChannels=200)
            server.write_settings(module, settings)


def imap_bench_argv(rig, target, duration=DURATION):
    argv = [os.path.join(BENCH, "imap-bench"), rig.ips[target], str(rig.PORTS["IMAP"]),
            "ann@" + DOMAIN, rig.account_password("ann"), "--messages", str(MESSAGES),
            "--clients", str(CLIENTS), "--duration", str(duration)]
    if PIN:
        argv = ["taskset", "-c", PIN.split(":")[1]] + argv
    return argv


def imap_bench(rig, target, duration=DURATION):
    out = rig.run_in("probe", imap_bench_argv(rig, target, duration), timeout=1800)
    last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else ""
    rate = re.search(r"ops_per_s=([\d.]+)", last)
    if not rate or " errors=0" not in last:
        raise SystemExit("imap-bench against %s: %s%s" % (target, out.stdout[-2000:], out.stderr[-2000:]))
    return float(rate.group(1)), last


def server_cpu_seconds(rig):
    """User and system CPU seconds so far of every server, summed."""
    return sum(cpu_seconds(server.process.pid) for server in rig.servers.values())


def pin_servers(rig):
    if not PIN:
        return
    cpus = PIN.split(":")[0]
    for server in rig.servers.values():
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(server.process.pid)],
                       check=True, capture_output=True, timeout=30)


class ImapSide:
    """The samples of one side in one repetition: operations, seconds, CPU seconds."""

    def __init__(self):
        self.ops = self.seconds = self.server_cpu = self.client_cpu = 0
        self.rates = []

    def sample(self, rig, target):
        cpu = server_cpu_seconds(rig)
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        rate, line = imap_bench(rig, target)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        ops = int(re.search(r" ops=(\d+)", line).group(1))
        self.server_cpu += server_cpu_seconds(rig) - cpu
        self.client_cpu += after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime
        self.ops += ops
        self.seconds += ops / rate
        self.rates.append(rate)

    def rate(self):
        return self.ops / self.seconds

    def cpu_per_op(self):
        """Microseconds of CPU per operation: servers, clients."""
        return self.server_cpu / self.ops * 1e6, self.client_cpu / self.ops * 1e6


def imap_repetition(rig, rep, holder):
    """SAMPLES interleaved runs per side; returns the ratio of the rates and of CPU per op."""
    sides = {"direct": ImapSide(), "frontend": ImapSide()}
    targets = {"direct": holder, "frontend": "frontend1"}
    if WARMUP > 0:
        for name in ("direct", "frontend") if rep % 2 else ("frontend", "direct"):
            imap_bench(rig, targets[name], WARMUP)
    for i in range(SAMPLES):
        order = ("direct", "frontend") if (i + rep) % 2 else ("frontend", "direct")
        for name in order:
            sides[name].sample(rig, targets[name])
    direct, frontend = sides["direct"], sides["frontend"]
    for name, side in sides.items():
        server, client = side.cpu_per_op()
        print("[%d] imap-bench %-8s ops=%d in %.1f s: %.1f ops/s (samples %s); CPU us/op servers=%.0f clients=%.0f"
              % (rep, name, side.ops, side.seconds, side.rate(), " ".join("%.0f" % r for r in side.rates),
                 server, client), flush=True)
    # A burst of the machine's other work can slow one sample fivefold: the ratio of the two
    # sides' samples taken back to back, the median over the repetition, shrugs that off.
    pairs = sorted(f / d for f, d in zip(frontend.rates, direct.rates))
    ratio = statistics.median(pairs)
    # CPU per operation of servers and clients together, direct over frontend: what the relay
    # costs in work, whatever share of the machine each run got.
    cpu_ratio = sum(direct.cpu_per_op()) / sum(frontend.cpu_per_op())
    print("[%d] imap-bench ops/s: frontend=%.1f direct=%.1f ratio=%.2f (overall %.2f; pairs %s); "
          "CPU per op direct/frontend=%.2f"
          % (rep, frontend.rate(), direct.rate(), ratio, frontend.rate() / direct.rate(),
             " ".join("%.2f" % p for p in pairs), cpu_ratio), flush=True)
    return ratio, cpu_ratio


def logins(rig, target):
    """LOGIN and LOGOUT on a new connection, again and again, from CLIENTS threads."""
    counts = [0] * CLIENTS
    errors = []
    stop = time.monotonic() + LOGIN_SECONDS

    def client(i):
        while time.monotonic() < stop:
            try:
                with rig.inside("probe"):
                    imap = imaplib.IMAP4(rig.ips[target], rig.PORTS["IMAP"], timeout=30)
                imap.login("ann@" + DOMAIN, rig.account_password("ann"))
                imap.logout()
                counts[i] += 1
            except (imaplib.IMAP4.error, OSError) as error:
                errors.append(error)
                return
    started = time.monotonic()
    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit("logins against %s: %r" % (target, errors[0]))
    return sum(counts) / (time.monotonic() - started)


class Locker:
    """One member's locker connection: numbered CTL requests from many threads, one receiver."""

    def __init__(self, rig):
        self.peer = clusterrig.ClusterPeer(rig.ns("locker"), rig.ips["controller"], rig.PORTS["PWD"])
        if not self.peer.login(rig.secret).startswith("200 welcome ") or not self.peer.proven:
            raise SystemExit("the locker's cluster login failed")
        reply = self.peer.ask("CLUSTERMEMBER")
        if not reply.startswith("200 "):
            raise SystemExit("CLUSTERMEMBER: " + reply)
        self.write = threading.Lock()
        self.waiting = {}
        self.number = 0
        self.receiver = threading.Thread(target=self.receive, daemon=True)
        self.receiver.start()

    def receive(self):
        while True:
            line = self.peer.line()
            if not line:
                return
            match = re.match(r"CTL (\d{4}) ", line)
            slot = self.waiting.pop(match.group(1), None) if match else None
            if slot is None:
                raise SystemExit("a reply nobody waits for: " + line)
            slot[1] = line
            slot[0].set()

    def request(self, text):
        slot = [threading.Event(), None]
        with self.write:
            self.number = self.number % 9999 + 1
            number = "%04d" % self.number
            self.waiting[number] = slot
            self.peer.sock.sendall(("CTL %s %s\r\n" % (number, text)).encode())
        if not slot[0].wait(30):
            raise SystemExit("no reply to " + text)
        return slot[1][9:]

    def close(self):
        self.request("QUIT")
        self.peer.close()


def lock_round_trips(rig):
    locker = Locker(rig)
    counts = [0] * CTL_THREADS
    errors = []
    stop = time.monotonic() + CTL_SECONDS

    def worker(i):
        while time.monotonic() < stop:
            locked = locker.request("LOCK %s %s" % (LOCKED[i], DOMAIN))
            unlocked = locker.request("UNLOCK %s %s" % (LOCKED[i], DOMAIN))
            if not locked.startswith("201 ") or not unlocked.startswith("200 "):
                errors.append((locked, unlocked))
                return
            counts[i] += 2
    try:
        started = time.monotonic()
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(CTL_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
    finally:
        locker.close()
    if errors:
        raise SystemExit("CTL: %r" % (errors[0],))
    return sum(counts) / elapsed


def deliveries(rig, target, holder):
    """smtp-bench to target; counted in the account's INBOX on the holder."""
    count = ("python3 -c 'import imaplib; m = imaplib.IMAP4(\"%s\", %d); m.login(\"ann@%s\", \"%s\");"
             " print(m.select(\"INBOX\", readonly=True)[1][0].decode()); m.logout()'"
             % (rig.ips[holder], rig.PORTS["IMAP"], DOMAIN, rig.account_password("ann")))
    out = rig.run_in("probe", [os.path.join(BENCH, "smtp-bench"), "--target", "%s:%d" % (rig.ips[target], rig.PORTS["SMTP"]),
                               "--messages", str(DELIVERIES), "--sessions", str(SESSIONS), "--size", "4096",
                               "--rcpt", "ann@" + DOMAIN, "--sender", "bench-sender@outside.test", "--count-cmd", count,
                               "--any-host"], timeout=1800)
    last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr
    rate = re.search(r"end_to_end_rate=([\d.]+)", last)
    if not rate:
        raise SystemExit("smtp-bench to %s: %s%s" % (target, out.stdout[-2000:], out.stderr[-2000:]))
    return float(rate.group(1)), last


def main():
    why = clusterrig.available()
    if why:
        raise SystemExit("cluster rig: " + why)
    with BenchRig(extra_hosts=("probe", "locker"), accounts={DOMAIN: ["ann"] + LOCKED}) as rig:
        if not rig.wait_registered(timeout=30):
            raise SystemExit("the members did not register")
        holder = rig.host_of(rig.holder("ann", DOMAIN))
        other = "backend2" if holder == "backend1" else "backend1"
        pin_servers(rig)
        print("nproc=%d clients=%d messages=%d samples=%d x %gs holder=%s other=%s repeat=%d pin=%s"
              % (os.cpu_count(), CLIENTS, MESSAGES, SAMPLES, DURATION, holder, other, REPEAT, PIN or "none"),
              flush=True)
        ratios = {"imap": [], "imap CPU per op": [], "logins": [], "deliveries": []}
        for rep in range(1, REPEAT + 1):
            # Alternate which side goes first, so neither always runs on a warmer machine.
            flip = rep % 2 == 0

            def pair(direct_side, proxied_side):
                if flip:
                    proxied = proxied_side()
                    return direct_side(), proxied
                return direct_side(), proxied_side()
            if "imap" in PARTS:
                ratio, cpu_ratio = imap_repetition(rig, rep, holder)
                ratios["imap"].append(ratio)
                ratios["imap CPU per op"].append(cpu_ratio)
            if "logins" in PARTS:
                direct, proxied = pair(lambda: logins(rig, holder), lambda: logins(rig, "frontend1"))
                print("[%d] IMAP logins/s (%d clients): frontend=%.1f direct=%.1f ratio=%.2f"
                      % (rep, CLIENTS, proxied, direct, proxied / direct), flush=True)
                ratios["logins"].append(proxied / direct)
            if "deliveries" in PARTS:
                (local, lline), (through, tline) = pair(lambda: deliveries(rig, holder, holder),
                                                        lambda: deliveries(rig, other, holder))
                print("[%d]   via %s: %s" % (rep, other, tline), flush=True)
                print("[%d]   on %s: %s" % (rep, holder, lline), flush=True)
                print("[%d] deliveries/s (%d x 4 KB, %d sessions): TARGET/STORE=%.1f local=%.1f ratio=%.2f"
                      % (rep, DELIVERIES, SESSIONS, through, local, through / local), flush=True)
                ratios["deliveries"].append(through / local)
        for name, values in ratios.items():
            if not values:
                continue
            print("ratio %s: %s (median %.2f, min %.2f, max %.2f, spread %.2f)"
                  % (name, " ".join("%.2f" % v for v in values), statistics.median(values),
                     min(values), max(values), max(values) - min(values)), flush=True)
        if "ctl" not in PARTS:
            return
        rate = lock_round_trips(rig)
        print("CTL LOCK/UNLOCK round trips/s (one locker connection, %d threads): %.0f" % (CTL_THREADS, rate), flush=True)


if __name__ == "__main__":
    main()
