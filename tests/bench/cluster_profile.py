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

Usage: MAILSERVER=build/mailserver python3 tests/bench/cluster_profile.py (needs root)."""

import os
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

ROUNDS = int(os.environ.get("ROUNDS", "200"))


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
    ticks = os.sysconf("SC_CLK_TCK")
    out = {}
    for host, server in rig.servers.items():
        with open("/proc/%d/stat" % server.process.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out[host] = (int(fields[11]) + int(fields[12])) / ticks
    return out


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
