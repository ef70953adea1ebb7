"""Where a cluster login and a cluster delivery spend their time, on the namespace cluster of
tests/net/clusterrig.py: one client at a time, ROUNDS (200) rounds, the median and the 90th
percentile of each step in milliseconds, through the frontend and directly on the holder:

- connect: TCP connect and greeting;
- login: LOGIN until its tagged answer (the frontend asks the controller and logs in on the
  backend here);
- logout: LOGOUT until the server closes;
- CTL LOCK and UNLOCK round trips on a Python member's locker connection, one at a time;
- the CPU seconds each server spends while CLIENTS (8) clients log in and out for
  LOGIN_SECONDS (5) through each side, and (with PERF set) a perf profile of each server
  during the run through the frontend, written to the folder PERF names;
- with STRACE set, the system calls (count and wall time) of the holder and of the other
  backend while smtp-bench delivers through the other backend (TARGET/STORE) and directly.

With IMAP set to a folder, only the relay of IMAP sessions: imap-bench through the frontend
twice, once under `perf record -g` of the frontend and once under `strace -c -f` of it, each
written to that folder, with the CPU seconds of every server during each run.

With HOP set, only the cost of one relayed command: one client, HOP_ROUNDS (2000) rounds each
of NOOP and of a FETCH of a small message, directly and through the frontend, REPEAT (2) times;
per command the median and 90th percentile in microseconds, the TCP segments the frontend's and
the holder's namespaces receive and send, and for the busiest thread of each server its CPU,
its run-queue wait (both in microseconds) and the times it was scheduled (/proc schedstat).
With STRACE set to a folder as well, one more relayed run under `strace -f -c` of the frontend
(written to that folder) and its system calls per command.

With SPLIT set, where an imap-bench operation's CPU goes: imap-bench (CLIENTS, MESSAGES, DURATION
of cluster_compare) directly on the holder and through the frontend, SPLIT_ROUNDS (2) times
alternating which side goes first; per operation the CPU in microseconds of the bench's clients
and of each server, and the TCP segments the frontend's, the holder's and the clients'
namespaces receive and send. When the machine is busy the ratio of the two sides' rates tends to
that of their CPU per operation, which moves far less from run to run than the rates do.

Usage: MAILSERVER=build/mailserver python3 tests/bench/cluster_profile.py (needs root)."""

import os
import re
import signal
import socket
import subprocess
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import cluster_compare  # noqa: E402
from cluster_compare import DOMAIN, BenchRig, Locker, clusterrig  # noqa: E402
from pelum_server import cpu_seconds as server_cpu, wait_until  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "200"))
HOP_ROUNDS = int(os.environ.get("HOP_ROUNDS", "2000"))
HOP_COMMANDS = (b"NOOP", b"FETCH 1 (BODY.PEEK[])")


def lines_until(sock, prefix, buffer):
    while True:
        while b"\r\n" in buffer[0]:
            line, buffer[0] = buffer[0].split(b"\r\n", 1)
            if line.startswith(prefix):
                return line
        data = sock.recv(4096)
        if not data:
            return None
        buffer[0] += data


def one_login(rig, target, times):
    t0 = time.perf_counter()
    with rig.inside("probe"):
        sock = socket.create_connection((rig.ips[target], rig.PORTS["IMAP"]), timeout=30)
    buffer = [b""]
    lines_until(sock, b"* ", buffer)
    t1 = time.perf_counter()
    sock.sendall(b"a LOGIN ann@%s %s\r\n" % (DOMAIN.encode(), rig.account_password("ann").encode()))
    answer = lines_until(sock, b"a ", buffer)
    t2 = time.perf_counter()
    if not answer.startswith(b"a OK"):
        raise SystemExit("login through %s: %r" % (target, answer))
    sock.sendall(b"b LOGOUT\r\n")
    while sock.recv(4096):
        pass
    t3 = time.perf_counter()
    sock.close()
    for name, value in (("connect", t1 - t0), ("login", t2 - t1), ("logout", t3 - t2), ("total", t3 - t0)):
        times.setdefault(name, []).append(value * 1000)


def show(label, times):
    for name, values in times.items():
        values.sort()
        print("%-28s %-8s median=%.2f ms p90=%.2f ms" % (label, name, statistics.median(values),
                                                         values[int(len(values) * 0.9)]), flush=True)


def cpu_seconds(rig):
    return {host: server_cpu(server.process.pid) for host, server in rig.servers.items()}


def cpu_during(rig, target, perf_dir=None):
    recorders = []
    if perf_dir:
        for host, server in rig.servers.items():
            recorders.append(subprocess.Popen(["perf", "record", "-g", "-o",
                                               os.path.join(perf_dir, host + ".perf"),
                                               "-p", str(server.process.pid)],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
    before = cpu_seconds(rig)
    rate = cluster_compare.logins(rig, target)
    after = cpu_seconds(rig)
    for recorder in recorders:
        recorder.send_signal(signal.SIGINT)
        recorder.wait(60)
    used = " ".join("%s=%.2f" % (host, after[host] - before[host]) for host in sorted(after))
    print("logins through %s: %.1f/s; CPU seconds: %s" % (target, rate, used), flush=True)


def imap_relay(rig, folder):
    for tool in ("perf", "strace"):
        name = os.path.join(folder, "frontend1-imap." + tool)
        argv = (["perf", "record", "-g", "-o", name] if tool == "perf"
                else ["strace", "-f", "-c", "-w", "-o", name])
        recorder = subprocess.Popen(argv + ["-p", str(rig.servers["frontend1"].process.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        before = cpu_seconds(rig)
        rate, line = cluster_compare.imap_bench(rig, "frontend1")
        after = cpu_seconds(rig)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(60)
        used = " ".join("%s=%.2f" % (host, after[host] - before[host]) for host in sorted(after))
        print("imap-bench through frontend1 under %s: %s; CPU seconds: %s" % (tool, line, used), flush=True)


def imap_session(rig, target):
    """A session logged in as ann with INBOX selected, and a reader of lines up to a prefix."""
    with rig.inside("probe"):
        sock = socket.create_connection((rig.ips[target], rig.PORTS["IMAP"]), timeout=30)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buffer = [b""]

    def until(prefix):
        line = lines_until(sock, prefix, buffer)
        if line is None:
            raise SystemExit("%s closed the session" % target)
        return line
    until(b"* ")
    sock.sendall(b"a LOGIN ann@%s %s\r\n" % (DOMAIN.encode(), rig.account_password("ann").encode()))
    if not until(b"a ").startswith(b"a OK"):
        raise SystemExit("login through %s refused" % target)
    sock.sendall(b"b SELECT INBOX\r\n")
    until(b"b ")
    return sock, until


def segments(rig, host):
    """TCP segments received and sent so far in host's namespace."""
    out = subprocess.run(["ip", "netns", "exec", rig.ns(host), "cat", "/proc/net/snmp"],
                         capture_output=True, text=True, timeout=30).stdout
    names, values = [line.split()[1:] for line in out.splitlines() if line.startswith("Tcp:")][:2]
    counts = dict(zip(names, values))
    return int(counts["InSegs"]), int(counts["OutSegs"])


def thread_stats(pid):
    """Per thread of pid: CPU ns, run-queue wait ns, times scheduled."""
    stats = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                stats[tid] = [int(field) for field in f.read().split()[:3]]
        except OSError:
            pass
    return stats


def busiest(before, after, rounds):
    def delta(tid):
        return [a - b for a, b in zip(after[tid], before.get(tid, [0, 0, 0]))]
    tid = max(after, key=lambda t: delta(t)[2])
    cpu, wait, slices = delta(tid)
    return "cpu=%.1f rq=%.1f scheduled=%.2f" % (cpu / rounds / 1e3, wait / rounds / 1e3, slices / rounds)


def relay_hop(rig, holder):
    rig.send(holder, "ann@" + DOMAIN, "hop")
    if not wait_until(lambda: rig.subjects(holder, "ann@" + DOMAIN), timeout=30):
        raise SystemExit("the message to fetch did not arrive")
    watched = {host: rig.servers[host].process.pid for host in ("frontend1", holder)}
    for _ in range(int(os.environ.get("REPEAT", "2"))):
        for target in (holder, "frontend1"):
            sock, until = imap_session(rig, target)
            for command in HOP_COMMANDS:
                segs = {host: segments(rig, host) for host in watched}
                threads = {host: thread_stats(pid) for host, pid in watched.items()}
                times = []
                for i in range(HOP_ROUNDS):
                    tag = b"h%d" % i
                    t0 = time.perf_counter()
                    sock.sendall(tag + b" " + command + b"\r\n")
                    until(tag + b" ")
                    times.append((time.perf_counter() - t0) * 1e6)
                times.sort()
                report = []
                for host, pid in watched.items():
                    now = segments(rig, host)
                    report.append("%s: in=%.2f out=%.2f %s" % (
                        host, (now[0] - segs[host][0]) / HOP_ROUNDS, (now[1] - segs[host][1]) / HOP_ROUNDS,
                        busiest(threads[host], thread_stats(pid), HOP_ROUNDS)))
                print("%-9s %-22s median=%.0f us p90=%.0f us; per command %s" % (
                    target, command.decode(), statistics.median(times), times[int(len(times) * 0.9)],
                    "; ".join(report)), flush=True)
            sock.close()
    if os.environ.get("STRACE"):
        relay_syscalls(rig, watched["frontend1"], os.environ["STRACE"])


def relay_syscalls(rig, pid, folder):
    """The frontend's system calls per relayed command, counted by strace."""
    sock, until = imap_session(rig, "frontend1")
    for command in HOP_COMMANDS:
        name = os.path.join(folder, "frontend1-hop-%s.strace" % command.split()[0].decode())
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", name, "-p", str(pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        for i in range(HOP_ROUNDS):
            tag = b"s%d" % i
            sock.sendall(tag + b" " + command + b"\r\n")
            until(tag + b" ")
        tracer.send_signal(signal.SIGINT)
        tracer.wait(60)
        calls = {}
        with open(name) as f:
            for line in f:
                fields = line.split()
                # "% time  seconds  usecs/call  calls  [errors]  syscall"
                if len(fields) >= 5 and fields[-1].isidentifier() and fields[3].isdigit():
                    calls[fields[-1]] = int(fields[3])
        busy = {call: count for call, count in calls.items() if count >= HOP_ROUNDS // 10}
        print("frontend1 %-22s system calls per command: %s" % (
            command.decode(), " ".join("%s=%.2f" % (call, count / HOP_ROUNDS)
                                       for call, count in sorted(busy.items()))), flush=True)
    sock.close()


def imap_split(rig, holder, target):
    """One imap-bench run against target: its rate, the CPU per operation of the clients and of
    each server, and the segments per operation of the frontend's, holder's and clients' hosts."""
    hosts = ("frontend1", holder, "probe")
    segs = {host: segments(rig, host) for host in hosts}
    before = cpu_seconds(rig)
    out = rig.run_in("probe", ["/usr/bin/time", "-f", "client_cpu %U %S"]
                     + cluster_compare.imap_bench_argv(rig, target), timeout=1800)
    after = cpu_seconds(rig)
    now = {host: segments(rig, host) for host in hosts}
    last = [line for line in out.stdout.splitlines() if "ops_per_s=" in line]
    times = re.search(r"client_cpu ([\d.]+) ([\d.]+)", out.stderr)
    if not last or " errors=0" not in last[-1] or not times:
        raise SystemExit("imap-bench against %s: %s%s" % (target, out.stdout[-2000:], out.stderr[-2000:]))
    ops = int(re.search(r" ops=(\d+)", last[-1]).group(1))
    rate = float(re.search(r"ops_per_s=([\d.]+)", last[-1]).group(1))
    client = (float(times.group(1)) + float(times.group(2))) / ops * 1e6
    used = {host: (after[host] - before[host]) / ops * 1e6 for host in after}
    servers = " ".join("%s=%.0f" % (host, used[host]) for host in sorted(used) if used[host] >= 1)
    moved = " ".join("%s=%.2f/%.2f" % (host, (now[host][0] - segs[host][0]) / ops,
                                       (now[host][1] - segs[host][1]) / ops) for host in hosts)
    print("%-9s ops/s=%.0f; CPU us per operation: clients=%.0f %s; segments in/out per operation: %s"
          % (target, rate, client, servers, moved), flush=True)


def main():
    why = clusterrig.available()
    if why:
        raise SystemExit("cluster rig: " + why)
    with BenchRig(extra_hosts=("probe", "locker"), accounts={DOMAIN: ["ann"] + cluster_compare.LOCKED}) as rig:
        if not rig.wait_registered(timeout=30):
            raise SystemExit("the members did not register")
        holder = rig.host_of(rig.holder("ann", DOMAIN))
        if os.environ.get("IMAP"):
            return imap_relay(rig, os.environ["IMAP"])
        if os.environ.get("HOP"):
            return relay_hop(rig, holder)
        if os.environ.get("SPLIT"):
            cluster_compare.imap_bench(rig, holder, cluster_compare.WARMUP)
            for rep in range(int(os.environ.get("SPLIT_ROUNDS", "2"))):
                for target in (holder, "frontend1") if rep % 2 == 0 else ("frontend1", holder):
                    imap_split(rig, holder, target)
            return
        sides = {"direct on " + holder: {}, "through frontend1": {}}
        for _ in range(ROUNDS):
            one_login(rig, holder, sides["direct on " + holder])
            one_login(rig, "frontend1", sides["through frontend1"])
        for label, times in sides.items():
            show(label, times)
        cpu_during(rig, holder)
        cpu_during(rig, "frontend1", os.environ.get("PERF"))
        cpu_during(rig, holder)
        if os.environ.get("STRACE"):
            other = "backend2" if holder == "backend1" else "backend1"
            for target in (other, holder):
                tracers = {}
                for host in (holder, other):
                    name = os.path.join(os.environ["STRACE"], "%s-to-%s.strace" % (host, target))
                    tracers[host] = subprocess.Popen(["strace", "-f", "-c", "-w", "-o", name, "-p",
                                                      str(rig.servers[host].process.pid)],
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(1)
                rate, line = cluster_compare.deliveries(rig, target, holder)
                for tracer in tracers.values():
                    tracer.send_signal(signal.SIGINT)
                    tracer.wait(60)
                print("deliveries to %s: %s" % (target, line), flush=True)
        locker = Locker(rig)
        times = {}
        try:
            for _ in range(ROUNDS):
                for verb in ("LOCK", "UNLOCK"):
                    t0 = time.perf_counter()
                    locker.request("%s l0 %s" % (verb, DOMAIN))
                    times.setdefault(verb, []).append((time.perf_counter() - t0) * 1000)
        finally:
            locker.close()
        show("CTL from a Python member", times)


if __name__ == "__main__":
    main()
