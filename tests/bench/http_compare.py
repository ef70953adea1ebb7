#!/usr/bin/env python3
"""Static interface files from our WebAdmin listener beside Debian's nginx-light serving the same
bytes, on loopback in one run: a 1 KB and a 20 KB file, 8 and 64 clients, without keep-alive
(wrk with "Connection: close") and with it (wrk with "Connection: keep-alive", the token an
HTTP/1.0 answer keeps a connection by), the two servers' runs alternating. Prints requests
per second, the median and 99th percentile latencies, the ratio ours/nginx of each pair, and
each server's CPU time per request (user and system, all its threads and processes), which on a
shared machine swings less than the rate.

    python3 tests/bench/http_compare.py [BUILD_DIR]
    # DURATION (10 s), ROUNDS (3), MODES ("close,keep-alive"), CLIENTS ("8,64"),
    # WRK_THREADS (8) override; SWITCHES=1 adds each server's context switches per request
    # (perf stat over its threads while wrk runs); WAKES=1 adds how long each server's threads
    # waited for a CPU once woken (perf sched over 3 s of each run: median, 99th and 99.9th
    # percentile, share over 1 ms), the tail a busy machine puts on the p99;
    # BASELINE=OTHER_BUILD_DIR runs that build's server too, in the same rounds, with the
    # ratio ours/baseline

The loader must not be the limit: with 4 wrk threads against nginx at 64 kept clients each
thread was 87-100 % busy, so the figure was wrk's own cost per request (higher for a server
whose threads it has to wake) rather than the server's rate. A run whose loader was 90 % busy
or more is flagged in the table.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from pelum_server import MailServer, free_port, wait_until  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
duration = int(os.environ.get("DURATION", "10"))
rounds = int(os.environ.get("ROUNDS", "3"))
modes = os.environ.get("MODES", "close,keep-alive").split(",")
CLIENTS = tuple(int(c) for c in os.environ.get("CLIENTS", "8,64").split(","))
for tool in ("wrk", "nginx"):
    if not shutil.which(tool) and not os.path.exists("/usr/sbin/nginx"):
        sys.exit("needs %s (scripts/deps.sh test)" % tool)
nginx = shutil.which("nginx") or "/usr/sbin/nginx"

work = tempfile.mkdtemp(prefix="pelum-httpbench-")
# nginx's workers run as an unprivileged user when started by root.
os.chmod(work, 0o755)
app = os.path.join(work, "app")
for folder in ("WebAdmin", "WebUser", "WebGuide", "WebHelp"):
    shutil.copytree(os.path.join(build, folder), os.path.join(app, folder))
files = {"1k": 1024, "20k": 20480}
docroot = os.path.join(work, "docroot")
os.makedirs(docroot)
for name, size in files.items():
    data = (b"Pelandorium Vym bench line\n" * (size // 27 + 1))[:size]
    for folder in (os.path.join(app, "WebAdmin"), docroot):
        with open(os.path.join(folder, "bench%s.txt" % name), "wb") as f:
            f.write(data)

ours_port, nginx_port = free_port(), free_port()
baseline = os.environ.get("BASELINE")
base_port = free_port() if baseline else None
servers = {}
for side, folder, port in (("ours", build, ours_port), ("base", baseline, base_port)):
    if folder is None:
        continue
    servers[side] = MailServer(args=["--PelumApplication", app], log_all=False,
                               binary=os.path.join(os.path.abspath(folder), "mailserver"))
    servers[side].write_settings("HTTP", {"AdminListener": {"MaxInputChannels": "200", "Ports": [
        {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]},
        "UserListener": {"MaxInputChannels": "0", "Ports": []}})
server = servers["ours"]
sides = [("ours", ours_port)] + ([("base", base_port)] if baseline else []) + [("nginx", nginx_port)]
conf = os.path.join(work, "nginx.conf")
with open(conf, "w") as f:
    f.write("""daemon off;
worker_processes auto;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    default_type text/plain;
    server { listen 127.0.0.1:%(p)d; root %(d)s; }
}
""" % {"w": work, "p": nginx_port, "d": docroot})
theirs = None


switches = os.environ.get("SWITCHES") == "1" and shutil.which("perf") is not None
wakes = os.environ.get("WAKES") == "1" and shutil.which("perf") is not None


def server_pids(side):
    """The process ids whose threads serve one side: our server, or nginx's master and workers."""
    pid = servers[side].process.pid if side != "nginx" else theirs.pid
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [str(pid)] + (children if side == "nginx" else [])


def server_cpu(side):
    """Seconds of CPU (user, system) the side's processes have used so far, all threads."""
    ticks = os.sysconf("SC_CLK_TCK")
    user = system = 0
    for pid in server_pids(side):
        try:
            fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        user += int(fields[11])
        system += int(fields[12])
    return user / ticks, system / ticks


def wake_delays(recorded, side, label):
    """Prints the delays between a wake-up of the side's threads and their run, in ms."""
    out = subprocess.run(["perf", "sched", "timehist", "-i", recorded, "-p", ",".join(server_pids(side))],
                         capture_output=True, text=True).stdout
    delays = []
    for line in out.splitlines():
        fields = line.split()
        # time, cpu, task, wait time, scheduling delay, run time
        if len(fields) >= 6 and fields[0][:1].isdigit():
            try:
                delays.append(float(fields[-2]))
            except ValueError:
                pass
    if not delays:
        return
    delays.sort()

    def at(share):
        return delays[min(len(delays) - 1, int(share * len(delays)))]
    print("%s %-5s wake-up delay ms: p50=%.3f p99=%.3f p99.9=%.3f over 1 ms %.2f%% (%d wake-ups)" % (
        label, side, at(0.5), at(0.99), at(0.999), 100 * sum(d > 1 for d in delays) / len(delays),
        len(delays)), flush=True)


def wrk(port, name, clients, mode, side):
    url = "http://127.0.0.1:%d/bench%s.txt" % (port, name)
    header = ["-H", "Connection: close" if mode == "close" else "Connection: keep-alive"]
    threads = min(int(os.environ.get("WRK_THREADS", "8")), clients)
    counter = None
    if switches:
        counter = subprocess.Popen(["perf", "stat", "-x,", "-e", "context-switches", "-p",
                                    ",".join(server_pids(side)), "--", "sleep", str(duration)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    recorder = None
    recorded = os.path.join(work, "sched.data")
    if wakes:
        recorder = subprocess.Popen(["perf", "sched", "record", "-o", recorded, "--", "sleep",
                                     str(max(1, min(3, duration - 1)))],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    before = os.times()
    cpu_before = server_cpu(side)
    run = subprocess.run(["wrk", "-t", str(threads), "-c", str(clients), "-d", "%ds" % duration,
                          "--latency"] + header + [url], capture_output=True, text=True)
    after = os.times()
    cpu_after = server_cpu(side)
    # How busy the loader's threads were: one near 100 % measures itself, not the server.
    busy = (after.children_user - before.children_user + after.children_system -
            before.children_system) / (threads * duration)
    text = run.stdout
    if recorder is not None:
        recorder.wait()
        if os.path.exists(recorded):
            wake_delays(recorded, side, "%-10s %-4s %4d" % (mode, name, clients))
            os.unlink(recorded)
    if counter is not None:
        counted = re.search(r"^(\d+),", counter.communicate()[1], re.M)
        requests = re.search(r"(\d+) requests in", text)
        if counted and requests:
            print("%-10s %-4s %4d %-5s %.2f context switches per request" % (
                mode, name, clients, side, int(counted.group(1)) / max(1, int(requests.group(1)))), flush=True)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}

    def percentile(which):
        found = re.search(r"^\s+%d%%\s+([\d.]+)(us|ms|s)" % which, text, re.M)
        return float(found.group(1)) * scale[found.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    done = re.search(r"(\d+) requests in", text)
    served = max(1, int(done.group(1)) if done else 1)
    # Microseconds of the server's CPU per request, and the share of it spent in the kernel.
    cpu = [after_one - before_one for after_one, before_one in zip(cpu_after, cpu_before)]
    per_request = 1e6 * (cpu[0] + cpu[1]) / served
    kernel_share = cpu[1] / max(1e-9, cpu[0] + cpu[1])
    return (rate, percentile(99), int(errors.group(1)) if errors else 0, busy, percentile(50),
            per_request, kernel_share)


try:
    for one in servers.values():
        one.start()
    theirs = subprocess.Popen([nginx, "-c", conf, "-p", work + "/"], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(work, "nginx-stderr"), "wb"))
    assert wait_until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null",
                                              "http://127.0.0.1:%d/bench1k.txt" % nginx_port]).returncode == 0, 10), \
        open(os.path.join(work, "nginx-stderr")).read()
    expected = open(os.path.join(docroot, "bench20k.txt"), "rb").read()
    for side, port in sides[:-1]:
        check = wait_until(lambda: subprocess.run(["curl", "-s", "http://127.0.0.1:%d/bench20k.txt" % port],
                                                  capture_output=True).stdout == expected, 10)
        assert check, "the %s server does not serve the file" % side
    results = {}
    for round_number in range(rounds):
        for mode in modes:
            for name in files:
                for clients in CLIENTS:
                    for side, port in sides:
                        results.setdefault((mode, name, clients, side), []).append(
                            wrk(port, name, clients, mode, side))
    # Each repetition's pair on its own line, then the mean rate and p50 and the worst p99 of all.
    print("mode       file clients   ours req/s  p50 ms  p99 ms  errors   nginx req/s  p50 ms  p99 ms"
          "  errors   ratio   wrk busy ours/nginx  CPU us/req ours/nginx (kernel %)")
    row = "%-10s %-4s %7d %12.0f %7.3f %7.3f %7d %13.0f %7.3f %7.3f %7d %7.2fx   "

    def mean(runs, field):
        return sum(r[field] for r in runs) / len(runs)
    for mode in modes:
        for name in files:
            for clients in CLIENTS:
                o = results[(mode, name, clients, "ours")]
                t = results[(mode, name, clients, "nginx")]
                for i in range(len(o)):
                    saturated = "  loader-bound" if max(o[i][3], t[i][3]) >= 0.9 else ""
                    print(row % (mode, name, clients, o[i][0], o[i][4], o[i][1], o[i][2], t[i][0], t[i][4],
                                 t[i][1], t[i][2], o[i][0] / t[i][0]) +
                          "(run %d)  %3.0f%%/%3.0f%%  %6.1f/%6.1f (%2.0f/%2.0f)%s" % (
                              i + 1, 100 * o[i][3], 100 * t[i][3], o[i][5], t[i][5], 100 * o[i][6],
                              100 * t[i][6], saturated))
                print(row % (mode, name, clients, mean(o, 0), mean(o, 4), max(r[1] for r in o),
                             sum(r[2] for r in o), mean(t, 0), mean(t, 4), max(r[1] for r in t),
                             sum(r[2] for r in t), mean(o, 0) / mean(t, 0)) +
                      "(mean, worst p99)            %6.1f/%6.1f" % (mean(o, 5), mean(t, 5)))
    if baseline:
        # The same rounds against the other build: its rate, p50, p99, its ratio to nginx and ours to it.
        print("mode       file clients   base req/s  p50 ms  p99 ms  errors  base/nginx  ours/base"
              "  CPU us/req base")
        brow = "%-10s %-4s %7d %12.0f %7.3f %7.3f %7d %10.2fx %9.2fx  %6.1f   "
        for mode in modes:
            for name in files:
                for clients in CLIENTS:
                    o = results[(mode, name, clients, "ours")]
                    b = results[(mode, name, clients, "base")]
                    t = results[(mode, name, clients, "nginx")]
                    for i in range(len(b)):
                        print(brow % (mode, name, clients, b[i][0], b[i][4], b[i][1], b[i][2],
                                      b[i][0] / t[i][0], o[i][0] / b[i][0], b[i][5]) + "(run %d)" % (i + 1))
                    print(brow % (mode, name, clients, mean(b, 0), mean(b, 4), max(r[1] for r in b),
                                  sum(r[2] for r in b), mean(b, 0) / mean(t, 0),
                                  mean(o, 0) / mean(b, 0), mean(b, 5)) + "(mean, worst p99)")
finally:
    if theirs is not None:
        theirs.send_signal(signal.SIGQUIT)
        try:
            theirs.wait(10)
        except subprocess.TimeoutExpired:
            theirs.kill()
    for one in servers.values():
        one.stop()
        one.cleanup()
    shutil.rmtree(work, ignore_errors=True)
