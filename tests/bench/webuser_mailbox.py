#!/usr/bin/env python3
"""The WebUser mailbox page of a 10,000-message mailbox (seeded by imap-bench of
../shared/tools/mailbench), page size 30, sorted by arrival: 8 clients, each with a session of
its own, each request on a new connection (no keep-alive). Prints the first page (cold: no
listing memo yet) and each session's first page, then requests per second and p50/p99 of the
warm pages, and the same client loop against Debian's nginx-light serving a saved copy of the
page bytes as the reference line.
Usage: webuser_mailbox.py [BUILD_DIR] [MESSAGES]   (default build, 10000; DURATION 10 s)"""

import http.client
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
duration = float(os.environ.get("DURATION", "10"))
os.environ.setdefault("MAILSERVER", os.path.abspath(os.path.join(build, "mailserver")))
from pelum_server import free_port, wait_until  # noqa: E402
from pelum_web import WebClient, WebSites  # noqa: E402

BENCH = os.path.join(here, "..", "..", "..", "shared", "tools", "mailbench", "imap-bench")
if not os.path.exists(BENCH):
    BENCH = "/work/shared/tools/mailbench/imap-bench"
nginx = shutil.which("nginx") or "/usr/sbin/nginx"
JUMP = re.compile(r'URL=/Session/([^/"]+)/')
CLIENTS = 8


def fetch(port, path, cookies):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        headers = {"Connection": "close"}
        if cookies:
            headers["Cookie"] = "; ".join("%s=%s" % item for item in cookies.items())
        start = time.perf_counter()
        connection.request("GET", path, headers=headers)
        answer = connection.getresponse()
        body = answer.read()
        elapsed = time.perf_counter() - start
        if answer.status != 200:
            raise RuntimeError("%d for %s" % (answer.status, path))
        return elapsed, body
    finally:
        connection.close()


def load(port, targets):
    """targets: one (path, cookies) per client; returns (requests/s, p50 ms, p99 ms)."""
    times, lock = [], threading.Lock()
    stop = time.monotonic() + duration

    def run(path, cookies):
        mine = []
        while time.monotonic() < stop:
            mine.append(fetch(port, path, cookies)[0])
        with lock:
            times.extend(mine)
    threads = [threading.Thread(target=run, args=target) for target in targets]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    spent = time.monotonic() - began
    times.sort()
    return len(times) / spent, 1000 * statistics.median(times), 1000 * times[int(len(times) * 0.99) - 1]


sites = WebSites(log_all=False).start()
imap_port = free_port()
work = tempfile.mkdtemp(prefix="pelum-mailboxbench-")
os.chmod(work, 0o755)
theirs = None
try:
    sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
    sites.server.stop()
    sites.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "20", "Ports": [
        {"PortNumber": str(imap_port), "PortAddress": "127.0.0.1"}]}})
    sites._started()
    began = time.monotonic()
    seeded = subprocess.run([sys.executable, BENCH, "--messages", str(count), "--clients", "1", "--duration", "1",
                             "127.0.0.1", str(imap_port), "ann", "ann-pw"], capture_output=True, text=True)
    if seeded.returncode != 0:
        sys.exit("imap-bench failed: " + seeded.stdout[-500:] + seeded.stderr[-500:])
    print("seeded %d messages in %.1f s" % (count, time.monotonic() - began))
    sessions = []
    for _ in range(CLIENTS):
        client = WebClient(sites.user)
        page = client.post("/", {"username": "ann", "password": "ann-pw"})
        sid = JUMP.search(page.text).group(1)
        sessions.append(("/Session/%s/Mailbox/bench.html?Sort=4&SDir=0&Limit=30" % sid, dict(client.cookies)))
    firsts = []
    for path, cookies in sessions:
        elapsed, body = fetch(sites.user, path, cookies)
        firsts.append(elapsed * 1000)
    rows = len(re.findall(rb'NAME="MSG"', body))
    print("cold: first page %.1f ms (no memos); the other sessions' first pages %.1f-%.1f ms; %d rows"
          % (firsts[0], min(firsts[1:]), max(firsts[1:]), rows))
    ours = load(sites.user, sessions)
    docroot = os.path.join(work, "docroot")
    os.makedirs(docroot)
    with open(os.path.join(docroot, "page.html"), "wb") as f:
        f.write(body)
    nginx_port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("daemon off;\nworker_processes auto;\npid %s/nginx.pid;\nerror_log %s/nginx-error.log;\n"
                "events { worker_connections 1024; }\nhttp { access_log off; default_type text/html;\n"
                "server { listen 127.0.0.1:%d; root %s; } }\n" % (work, work, nginx_port, docroot))
    theirs = subprocess.Popen([nginx, "-c", conf, "-p", work + "/"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    assert wait_until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null",
                                              "http://127.0.0.1:%d/page.html" % nginx_port]).returncode == 0, 10)
    reference = load(nginx_port, [("/page.html", None)] * CLIENTS)
    print("side    req/s   p50 ms  p99 ms   (%d clients, %d-byte page, warm, %.0f s)" % (CLIENTS, len(body), duration))
    print("ours  %7.0f  %7.2f %7.2f" % ours)
    print("nginx %7.0f  %7.2f %7.2f" % reference)
    print("ratio ours/nginx: req/s %.2f, p99 %.2f" % (ours[0] / reference[0], ours[2] / reference[2]))
finally:
    if theirs is not None:
        theirs.send_signal(signal.SIGQUIT)
        try:
            theirs.wait(10)
        except subprocess.TimeoutExpired:
            theirs.kill()
    sites.stop()
    shutil.rmtree(work, ignore_errors=True)
