#!/usr/bin/env python3
"""Many small FETCH commands over IMAP, one build of ours against another, in one run.

Each build serves the postmaster a text mailbox "small" of MESSAGES small messages. Each of
REPEAT rounds, alternating the builds, CLIENTS processes (one list: "1,32") each log in, select
it and send, one command at a time over a bare socket, FETCH n (FLAGS UID RFC822.SIZE), UID
FETCH of a header field and FETCH n (BODY.PEEK[TEXT]<0.100>) for DURATION seconds. Prints the
commands per second of each build per client count and round, and the ratio (above 1: the first
build is faster). With STRACE=1 one more single-client pass of COMMANDS commands per build runs
under strace -c -f and prints the server's memory system calls per command. Usage:
imap_small_fetch.py BUILD_DIR [OTHER_BUILD_DIR]; MESSAGES (2000), CLIENTS (1,32), DURATION (10),
REPEAT (3), COMMANDS (3000).
"""
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from mailbox_open_compare import Lean  # noqa: E402
from pelum_server import MailServer, free_port  # noqa: E402

builds = [os.path.abspath(b) for b in (sys.argv[1:3] or ["build"])]
MESSAGES = int(os.environ.get("MESSAGES", "2000"))
CLIENTS = [int(c) for c in os.environ.get("CLIENTS", "1,32").split(",")]
DURATION = float(os.environ.get("DURATION", "10"))
REPEAT = int(os.environ.get("REPEAT", "3"))
COMMANDS = int(os.environ.get("COMMANDS", "3000"))


MEMORY_CALLS = ("mmap", "munmap", "mremap", "brk", "madvise")


def message(k):
    lines = [f"From: sender{k % 97}@example.com", "To: someone@example.org",
             f"Subject: message {k}", f"Message-ID: <{k}@bench.example.com>",
             "Date: Sun, 05 Jan 2003 10:00:00 +0000", ""]
    lines += [f"line {i} of message {k}, some text to read" for i in range(k % 7 + 2)]
    return "\r\n".join(lines) + "\r\n"


def commands(k):
    n = k % MESSAGES + 1
    return (b"FETCH %d (FLAGS UID RFC822.SIZE)" % n,
            b"UID FETCH %d (BODY.PEEK[HEADER.FIELDS (SUBJECT)])" % n,
            b"FETCH %d (BODY.PEEK[TEXT]<0.100>)" % n)[k % 3]


class Server:
    def __init__(self, build):
        self.port = free_port()
        self.server = MailServer(log_all=False, binary=os.path.join(build, "mailserver"))
        self.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "100", "Ports": [
            {"PortNumber": str(self.port), "PortAddress": "127.0.0.1"}]}})
        self.server.start()
        self.password = None
        for _ in range(100):
            found = re.findall(r"password: (\S+)", self.server.stdout_text())
            if found:
                self.password = found[0]
                break
            time.sleep(0.1)
        lean = Lean(self.port, "postmaster", self.password)
        lean.command(b"CREATE small")
        for k in range(MESSAGES):
            body = message(k).encode()
            lean.sock.sendall(b"A%d APPEND small {%d+}\r\n" % (k, len(body)) + body + b"\r\n")
            lean.read_until(b"A%d OK" % k)
            lean.read_until(b"\r\n")
        lean.close()

    def stop(self):
        self.server.stop()
        self.server.cleanup()


def client(port, password, until, count, out):
    lean = Lean(port, "postmaster", password)
    lean.command(b"SELECT small")
    done = 0
    while (count and done < count) or (not count and time.monotonic() < until):
        lean.command(commands(done))
        done += 1
    lean.close()
    out.put(done)


def load(server, clients):
    out = multiprocessing.Queue()
    until = time.monotonic() + DURATION
    procs = [multiprocessing.Process(target=client, args=(server.port, server.password, until, 0, out))
             for _ in range(clients)]
    start = time.monotonic()
    for p in procs:
        p.start()
    total = sum(out.get(timeout=DURATION + 120) for _ in procs)
    for p in procs:
        p.join(timeout=60)
    return total / (time.monotonic() - start)


def traced(server):
    pid = server.server.process.pid
    trace = subprocess.Popen(["strace", "-c", "-f", "-e", "trace=mmap,munmap,mremap,brk,madvise", "-p", str(pid)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    out = multiprocessing.Queue()
    client(server.port, server.password, 0, COMMANDS, out)
    time.sleep(0.5)
    trace.terminate()
    report = trace.communicate(timeout=60)[1]
    calls = {m.group(2): int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", report, re.M)}
    return {name: calls.get(name, 0) / COMMANDS for name in MEMORY_CALLS}


def main():
    print(f"messages={MESSAGES} clients={CLIENTS} duration={DURATION}s rounds={REPEAT}", flush=True)
    servers = [Server(b) for b in builds]
    try:
        results = {(i, c): [] for i in range(len(servers)) for c in CLIENTS}
        for r in range(REPEAT):
            for c in CLIENTS:
                order = list(range(len(servers)))
                if r % 2:
                    order.reverse()
                for i in order:
                    results[(i, c)].append(load(servers[i], c))
                line = " ".join(f"build{i + 1}={results[(i, c)][-1]:.0f}/s" for i in range(len(servers)))
                ratio = (f" ratio={results[(0, c)][-1] / results[(1, c)][-1]:.2f}" if len(servers) > 1 else "")
                print(f"round={r + 1} clients={c} {line}{ratio}", flush=True)
        for c in CLIENTS:
            medians = [statistics.median(results[(i, c)]) for i in range(len(servers))]
            line = " ".join(f"build{i + 1}={m:.0f}/s" for i, m in enumerate(medians))
            ratio = f" ratio={medians[0] / medians[1]:.2f}" if len(servers) > 1 else ""
            print(f"median clients={c} {line}{ratio}", flush=True)
        if os.environ.get("STRACE"):
            for i, s in enumerate(servers):
                calls = traced(s)
                figures = " ".join(f"{name}={calls[name]:.3f}" for name in MEMORY_CALLS)
                print(f"strace build{i + 1} per command: {figures}", flush=True)
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
