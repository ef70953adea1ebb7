#!/usr/bin/env python3
"""Idle IMAP sessions held by the real server: N clients log in, select INBOX and enter IDLE;
prints the server's threads and the memory each idle session costs (RSS plus 16 KB of kernel
stack per thread, against the same server before the clients came), then appends one message
to INBOX from another session and prints how long the idlers took to see its EXISTS line
(p50, p99, max over all of them).
Usage: imap_idle_sessions.py [BUILD_DIR] [SESSIONS]   (default build, 10000)"""

import os
import re
import resource
import selectors
import socket
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from pelum_server import MailServer, free_port  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 1000), hard))


def memory(pid):
    """KB: resident set, page tables, and 16 KB of kernel stack per thread."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    threads = int(fields["Threads"][0])
    return threads, int(fields["VmRSS"][0]) + int(fields.get("VmPTE", ["0"])[0]) + 16 * threads


def read_until(sock, marker, limit=30.0):
    data = b""
    deadline = time.monotonic() + limit
    while marker not in data:
        if time.monotonic() > deadline:
            raise TimeoutError(data)
        chunk = sock.recv(4096)
        if not chunk:
            raise EOFError(data)
        data += chunk
    return data


port = free_port()
server = MailServer(binary=os.path.abspath(os.path.join(build, "mailserver")), log_all=False)
server.start()
server.stop()
password = PASSWORD.findall(server.stdout_text())[0]
server.write_settings("IMAP", {"Listener": {"MaxInputChannels": str(count + 100), "Ports": [
    {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
server.start()
try:
    pid = server.process.pid
    time.sleep(1)
    threads0, kb0 = memory(pid)
    # The clients are spread over processes, so that reading the wake-ups is not itself
    # the slow part; each reports when its sessions idle and then when each saw EXISTS.
    procs = max(1, min(16, count // 500))
    children = []
    started = time.monotonic()
    for k in range(procs):
        mine = count // procs + (1 if k < count % procs else 0)
        ready_r, ready_w = os.pipe()
        done_r, done_w = os.pipe()
        pid_child = os.fork()
        if pid_child == 0:
            os.close(ready_r)
            os.close(done_w)
            for _, _, earlier in children:
                os.close(earlier)
            out = os.fdopen(ready_w, "w")
            socks = []
            for i in range(mine):
                s = socket.create_connection(("127.0.0.1", port), timeout=60)
                read_until(s, b"\r\n")
                s.sendall(b'a LOGIN postmaster "%s"\r\nb SELECT INBOX\r\nc IDLE\r\n' % password.encode())
                read_until(s, b"+ idling\r\n")
                socks.append(s)
            out.write("ready\n")
            out.flush()
            sel = selectors.DefaultSelector()
            for s in socks:
                s.setblocking(False)
                sel.register(s, selectors.EVENT_READ, bytearray())
            arrivals = []
            deadline = time.monotonic() + 120
            while len(arrivals) < mine and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=1):
                    try:
                        chunk = key.fileobj.recv(4096)
                    except BlockingIOError:
                        continue
                    key.data.extend(chunk)
                    if b"EXISTS" in key.data:
                        arrivals.append(time.monotonic())
                        sel.unregister(key.fileobj)
            out.write(" ".join("%.6f" % a for a in arrivals) + "\n")
            out.flush()
            # Connections stay open until every process has its figures: sessions ending
            # early would load the server while the others still wait.
            os.read(done_r, 1)
            os._exit(0)
        os.close(ready_w)
        os.close(done_r)
        children.append((pid_child, os.fdopen(ready_r), done_w))
    for _, f, _ in children:
        f.readline()
    setup = time.monotonic() - started
    # Workers the log-in burst started end after 10 idle seconds.
    time.sleep(15)
    threads1, kb1 = memory(pid)
    print("sessions=%d set_up_s=%.1f server_threads=%d (before %d) kb_per_session=%.1f"
          % (count, setup, threads1, threads0, (kb1 - kb0) / count))

    writer = socket.create_connection(("127.0.0.1", port), timeout=60)
    read_until(writer, b"\r\n")
    writer.sendall(b'a LOGIN postmaster "%s"\r\n' % password.encode())
    read_until(writer, b"a OK")
    text = b"Subject: wake\r\n\r\nwake up\r\n"
    profiler = None
    if os.environ.get("PERF_OUT"):
        import subprocess
        profiler = subprocess.Popen(["perf", "record", "-g", "-p", str(pid), "-o", os.environ["PERF_OUT"]],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
    appended = time.monotonic()
    writer.sendall(b"b APPEND INBOX {%d+}\r\n%s\r\n" % (len(text), text))
    read_until(writer, b"b OK")
    latencies = []
    for child, f, _ in children:
        latencies += [float(a) - appended for a in f.readline().split()]
    if profiler is not None:
        profiler.send_signal(2)
        profiler.wait()
    for child, _, done in children:
        os.close(done)
        os.waitpid(child, 0)
    latencies.sort()
    if latencies:
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print("woken=%d of %d p50_ms=%.1f p99_ms=%.1f max_ms=%.1f (%d client processes)"
              % (len(latencies), count, p(0.5), p(0.99), latencies[-1] * 1000, procs))
    else:
        print("woken=0 of %d" % count)
    writer.close()
finally:
    server.stop()
    server.cleanup()
