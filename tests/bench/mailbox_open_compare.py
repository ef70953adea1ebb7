#!/usr/bin/env python3
"""SELECT of a big text mailbox and STATUS of many mailboxes, ours beside Dovecot, in one run.

Our postmaster gets a text mailbox "big" of MESSAGES small messages (written as a file, then
read once through IMAP) and COUNT mailboxes "s0000"... of one message each; Dovecot's alice the
same, stored as mbox (DOVECOT_MAIL_LOCATION of the mailbench README) and, unless MBOX_ONLY is
set, as maildir. Each of REPEAT rounds, alternating the servers, restarts every server and
times over IMAP: the first SELECT of "big" after the restart, a SELECT again, a SELECT after
one message was appended in another session, and STATUS (MESSAGES UIDNEXT UNSEEN) of every
mailbox in one session, twice; then, after another restart, the same two STATUS passes from a
lean client (a bare socket reading each tagged reply: imaplib's own work per STATUS is about
half of Dovecot's whole time), and COUNT NOOPs from it ("noop_lean": the round trip of any
command, the floor under each lean STATUS pass). Last, COUNT more mailboxes "d0000"... each get one message
appended (a delivery to a closed mailbox, behind what its index holds), and after a restart the
lean client asks their STATUS twice. Every STATUS pass also gives the server's own CPU time
("_cpu_ms": our whole process; Dovecot's imap processes), which the client's round trips do not
blur. Prints each figure and the ratio ours / Dovecot (time: below 1 is faster), per round. Usage: mailbox_open_compare.py [BUILD_DIR]; MESSAGES (100000),
COUNT (1000), REPEAT (3); OURS_FORMAT=mdir makes our COUNT mailboxes directory mailboxes (the
big one stays a text file), to set beside Dovecot's maildir. With AGAINST=OTHER_BUILD_DIR the other side is that build of ours
(named "against") in place of Dovecot: an A/B of two trees in one run.
"""
import imaplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from pelum_server import MailServer, free_port  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
against = os.environ.get("AGAINST")
bench = os.environ.get("MAILBENCH", os.path.join(here, "..", "..", "..", "shared", "tools", "mailbench"))
if not os.path.isdir(bench):
    bench = "/work/shared/tools/mailbench"
MESSAGES = int(os.environ.get("MESSAGES", "100000"))
COUNT = int(os.environ.get("COUNT", "1000"))
REPEAT = int(os.environ.get("REPEAT", "3"))
OURS_FORMAT = os.environ.get("OURS_FORMAT", "mbox")


def message(k):
    lines = [f"From: sender{k % 97}@example.com", "To: someone@example.org",
             f"Subject: message {k}", f"Message-ID: <{k}@bench.example.com>",
             "Date: Sun, 05 Jan 2003 10:00:00 +0000", ""]
    lines += [f"line {i} of message {k}, some text to read" for i in range(k % 7 + 2)]
    return "\n".join(lines) + "\n"


def mbox_text(count):
    parts = []
    for k in range(count):
        parts.append("From bench@example.com Sun Jan 05 10:00:00 2003\n" + message(k) + "\n")
    return "".join(parts)


def connect(port, user, password):
    for _ in range(100):
        try:
            m = imaplib.IMAP4("127.0.0.1", port)
            break
        except OSError:
            time.sleep(0.1)
    m.login(user, password)
    return m


class Lean:
    """One command at a time over a bare socket, waiting for its tagged reply."""

    def __init__(self, port, user, password):
        # A server just restarted may not listen yet (bounded, as connect() waits).
        for attempt in range(100):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                if attempt == 99:
                    raise
                time.sleep(0.1)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.tag = 0
        self.read_until(b"\r\n")
        self.command(f'LOGIN "{user}" "{password}"'.encode())

    def read_until(self, end):
        while end not in self.buffer:
            got = self.sock.recv(65536)
            if not got:
                raise RuntimeError("connection closed")
            self.buffer += got
        at = self.buffer.index(end) + len(end)
        line, self.buffer = self.buffer[:at], self.buffer[at:]
        return line

    def command(self, text):
        self.tag += 1
        tag = b"L%d " % self.tag
        self.sock.sendall(tag + text + b"\r\n")
        reply = b""
        while True:
            line = self.read_until(b"\r\n")
            if line.startswith(tag):
                if not line.startswith(tag + b"OK"):
                    raise RuntimeError(f"{text!r}: {line!r}")
                return reply
            reply += line

    def close(self):
        self.sock.sendall(b"Z LOGOUT\r\n")
        self.sock.close()


def cpu_ns(pids):
    """CPU time of each process given, summed over its threads (nanoseconds, /proc schedstat)."""
    out = {}
    for pid in pids:
        total = 0
        try:
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
        except OSError:
            continue
        out[pid] = total
    return out


def cpu_spent(server, before):
    """Milliseconds of CPU the server's processes spent since the snapshot: a process that
    ended meanwhile is left out, one that started counts whole."""
    after = cpu_ns(server.cpu_pids())
    return sum(t - before.get(pid, 0) for pid, t in after.items()) / 1e6


def timed(call):
    start = time.perf_counter()
    typ, data = call()
    elapsed = time.perf_counter() - start
    if typ != "OK":
        raise RuntimeError(f"{typ} {data}")
    return elapsed * 1000.0, data


class Ours:
    def __init__(self, tree=build, name="ours"):
        self.name = name
        binary = os.environ.get("MAILSERVER") if tree == build else None
        self.port = free_port()
        self.server = MailServer(log_all=False, binary=binary or os.path.join(os.path.abspath(tree), "mailserver"))
        self.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "50", "Ports": [
            {"PortNumber": str(self.port), "PortAddress": "127.0.0.1"}]}})
        self.server.start()
        self.password = None
        for _ in range(100):
            for line in self.server.stdout_text().splitlines():
                if "password: " in line:
                    self.password = line.split("password: ", 1)[1].strip()
            if self.password:
                break
            time.sleep(0.1)
        self.user = "postmaster"

    def seed(self, big):
        m = connect(self.port, self.user, self.password)
        m.create("big")
        m.logout()
        self.server.stop()
        path = self.server.path("Accounts", "postmaster.macnt", "big.mbox")
        with open(path, "w") as f:
            f.write(big)
        if OURS_FORMAT == "mdir":
            # Mailboxes made from now on, by every account without its own choice.
            self.server.write_settings("DomainDefault", {"AccountDefaults": {"DefaultMailboxType": "MailDirMailbox"}})
        self.server.start()

    def restart(self):
        self.server.stop()
        self.server.start()

    def cpu_pids(self):
        return [self.server.process.pid]

    def memory_kb(self):
        with open(f"/proc/{self.server.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.server.stop()
        self.server.cleanup()


class Dovecot:
    def __init__(self, location, name):
        self.name = name
        self.location = location
        self.dir = tempfile.mkdtemp(prefix="dvopen-")
        self.port = free_port()
        self.pop = free_port()
        self.user, self.password = "alice", "alicepw"
        self.start()

    def script(self, *args):
        env = dict(os.environ, DOVECOT_MAIL_LOCATION=self.location)
        subprocess.run([os.path.join(bench, "dovecot-imap-pop.sh"), *args], env=env, check=True,
                       stdout=subprocess.DEVNULL)

    def start(self):
        self.script("start", self.dir, str(self.port), str(self.pop))

    def restart(self):
        self.script("stop", self.dir)
        self.start()

    def seed(self, big):
        if self.location.startswith("mbox"):
            folder = os.path.join(self.dir, "alice", "mail")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "big"), "w") as f:
                f.write(big)
            subprocess.run(["chown", "-R", "mail:mail", folder], check=True)
        else:
            m = connect(self.port, self.user, self.password)
            m.create("big")
            m.logout()
            cur = os.path.join(self.dir, "alice", "Maildir", ".big", "cur")
            os.makedirs(cur, exist_ok=True)
            base = int(time.time()) - 100000
            for k, text in enumerate(big.split("From bench@example.com Sun Jan 05 10:00:00 2003\n")[1:]):
                with open(os.path.join(cur, f"{base + k}.M{k}P1.bench:2,"), "w") as f:
                    f.write(text[:-1])
            subprocess.run(["chown", "-R", "mail:mail", os.path.join(self.dir, "alice")], check=True)

    def cpu_pids(self):
        out = subprocess.run(["ps", "-o", "pid=,args=", "-u", "mail"], capture_output=True, text=True).stdout
        return [int(line.split()[0]) for line in out.splitlines() if "imap" in line and "login" not in line]

    def memory_kb(self):
        out = subprocess.run(["ps", "-o", "rss=,args=", "-u", "mail"], capture_output=True, text=True).stdout
        sizes = [int(line.split()[0]) for line in out.splitlines() if "imap" in line and "login" not in line]
        return max(sizes) if sizes else 0

    def stop(self):
        self.script("stop", self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)


def prepare(server, big):
    server.seed(big)
    m = connect(server.port, server.user, server.password)
    for prefix in ("s", "d"):
        for i in range(COUNT):
            name = f"{prefix}{i:04d}"
            m.create(name)
            m.append(name, None, None, message(i).replace("\n", "\r\n").encode())
    server.delivered = 0
    # The first reading of the big mailbox (ours parses it and gives UIDs; Dovecot indexes).
    typ, data = m.select("big", readonly=True)
    assert typ == "OK" and int(data[0]) == MESSAGES, (typ, data)
    m.logout()


def measure(server):
    server.restart()
    figures = {}
    m = connect(server.port, server.user, server.password)
    figures["select_after_restart_ms"], data = timed(lambda: m.select("big"))
    assert int(data[0]) == MESSAGES, data
    figures["open_mailbox_rss_kb"] = server.memory_kb()
    m.logout()
    m = connect(server.port, server.user, server.password)
    figures["select_again_ms"], _ = timed(lambda: m.select("big"))
    m.logout()
    other = connect(server.port, server.user, server.password)
    other.append("big", None, None, message(MESSAGES).replace("\n", "\r\n").encode())
    other.logout()
    m = connect(server.port, server.user, server.password)
    figures["select_after_append_ms"], data = timed(lambda: m.select("big"))
    assert int(data[0]) >= MESSAGES + 1, data
    # Leave the mailbox as seeded for the next round.
    m.store(data[0].decode(), "+FLAGS", "\\Deleted")
    m.expunge()
    m.logout()
    m = connect(server.port, server.user, server.password)
    # The second pass: none of them changed, a client polling its mailboxes.
    for key in ("status_all_ms", "status_again_ms"):
        cpu = cpu_ns(server.cpu_pids())
        start = time.perf_counter()
        for i in range(COUNT):
            typ, data = m.status(f"s{i:04d}", "(MESSAGES UIDNEXT UNSEEN)")
            assert typ == "OK", data
        figures[key] = (time.perf_counter() - start) * 1000.0
        figures[key.replace("_ms", "_cpu_ms")] = cpu_spent(server, cpu)
    m.logout()
    server.restart()
    lean = Lean(server.port, server.user, server.password)
    for key in ("status_lean_ms", "status_lean_again_ms"):
        cpu = cpu_ns(server.cpu_pids())
        start = time.perf_counter()
        for i in range(COUNT):
            reply = lean.command(b"STATUS s%04d (MESSAGES UIDNEXT UNSEEN)" % i)
            assert b"MESSAGES 1 " in reply, reply
        figures[key] = (time.perf_counter() - start) * 1000.0
        figures[key.replace("_ms", "_cpu_ms")] = cpu_spent(server, cpu)
    # As many NOOPs in the same session: the round trip every command costs, whatever it asks
    # (the client, both servers' sessions, the machine's wake-ups), below which no STATUS goes.
    cpu = cpu_ns(server.cpu_pids())
    start = time.perf_counter()
    for i in range(COUNT):
        lean.command(b"NOOP")
    figures["noop_lean_ms"] = (time.perf_counter() - start) * 1000.0
    figures["noop_lean_cpu_ms"] = cpu_spent(server, cpu)
    lean.close()
    # Mailboxes delivered to since they were last read, first asked after a restart.
    m = connect(server.port, server.user, server.password)
    for i in range(COUNT):
        m.append(f"d{i:04d}", None, None, message(COUNT + i).replace("\n", "\r\n").encode())
    m.logout()
    server.delivered += 1
    server.restart()
    lean = Lean(server.port, server.user, server.password)
    expected = b"MESSAGES %d " % (1 + server.delivered)
    for key in ("status_delivered_lean_ms", "status_delivered_lean_again_ms"):
        cpu = cpu_ns(server.cpu_pids())
        start = time.perf_counter()
        for i in range(COUNT):
            reply = lean.command(b"STATUS d%04d (MESSAGES UIDNEXT UNSEEN)" % i)
            assert expected in reply, reply
        figures[key] = (time.perf_counter() - start) * 1000.0
        figures[key.replace("_ms", "_cpu_ms")] = cpu_spent(server, cpu)
    lean.close()
    return figures


def main():
    print(f"messages={MESSAGES} mailboxes={COUNT} rounds={REPEAT} ours={OURS_FORMAT}", flush=True)
    big = mbox_text(MESSAGES)
    if against:
        servers = [Ours(), Ours(against, "against")]
    else:
        servers = [Ours(), Dovecot("mbox:~/mail:INBOX=~/mail/inbox", "dovecot-mbox")]
    if not against and not os.environ.get("MBOX_ONLY"):
        servers.append(Dovecot("maildir:~/Maildir", "dovecot-maildir"))
    try:
        for s in servers:
            prepare(s, big)
        results = {s.name: [] for s in servers}
        for r in range(REPEAT):
            order = servers if r % 2 == 0 else list(reversed(servers))
            for s in order:
                results[s.name].append(measure(s))
            ours = results["ours"][-1]
            for s in servers[1:]:
                theirs = results[s.name][-1]
                for key in ours:
                    ratio = ours[key] / theirs[key] if theirs[key] else float("nan")
                    print(f"round={r + 1} {key} ours={ours[key]:.1f} {s.name}={theirs[key]:.1f} "
                          f"ratio={ratio:.2f}", flush=True)
        for s in servers[1:]:
            for key in results["ours"][0]:
                o = statistics.median(x[key] for x in results["ours"])
                t = statistics.median(x[key] for x in results[s.name])
                print(f"median {key} ours={o:.1f} {s.name}={t:.1f} ratio={o / t if t else float('nan'):.2f}")
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
