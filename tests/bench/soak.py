#!/usr/bin/env python3
"""A long run of every session kind against one real server, in rounds, to see what grows: after
each round it prints the server's RSS and peak, open descriptors (by kind) and threads, the
files under the base by folder, the sessions each listener still takes at once, the
open WebUser sessions and the log bytes per session, and per kind the time per session and its
slowest one. Growth that keeps on after the first rounds is a leak; a kind whose time keeps
rising slows down with use.

Of SCALE (1.0: 10,000 SMTP, 5,000 POP, 5,000 IMAP, 2,000 web, 1,000 PWD, 1,000 LDAP, 1,000 ACAP
sessions and 320 failed logins, over all rounds): SMTP deliveries, RSET loops, drops in DATA
and STARTTLS (SSL 3.0); POP and IMAP logins and drops in a RETR or FETCH; WebUser logins and
logouts, WebAdmin pages; PWD, LDAP and ACAP logins; wrong passwords on every protocol (each
answered after up to 30 s, so they run 40 at once). A "server busy" now and then is a client
back before the server let its last connection go (8 clients on 10 channels, 4 on PWD's 5).
Every session is bounded in time, and so is the whole run (DEADLINE seconds).
Usage: soak.py [BUILD_DIR] [SCALE] [ROUNDS]   (default build, 1.0, 5; SOAK_KINDS="pop imap"
runs those kinds only, SOAK_ERRORS=1 prints every failed session)"""

import base64
import concurrent.futures
import imaplib
import os
import poplib
import re
import smtplib
import socket
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
build = sys.argv[1] if len(sys.argv) > 1 else "build"
scale = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
os.environ.setdefault("MAILSERVER", os.path.abspath(os.path.join(build, "mailserver")))
from pelum_acap import ACAPClient  # noqa: E402
from pelum_pwd import PWDAdmin, PWDLines  # noqa: E402
from pelum_ssl3 import SSL3Client  # noqa: E402
from pelum_tls import give_certificate  # noqa: E402
from pelum_web import WebClient, WebSites, form_token, webuser_login  # noqa: E402

DEADLINE = 540
TIMEOUT = 20
PASSWORD = "ann-pw"
FAIL_TIMEOUT = 90
TOTALS = {"smtp": 10000, "pop": 5000, "imap": 5000, "web": 2000, "pwd": 1000, "ldap": 1000, "acap": 1000,
          "fail": 320}
ADMIN_PAGE = "/Monitors/WebUser.html"
only = os.environ.get("SOAK_KINDS", " ".join(TOTALS)).split()
MESSAGE = b"From: soak@example.test\r\nSubject: soak\r\n\r\n" + b"line of the soak\r\n" * 40


class Site:
    pass


def reply(file):
    """Reads one SMTP reply (all its lines); the code."""
    while True:
        line = file.readline()
        if not line:
            raise ConnectionError("closed")
        if line[3:4] != b"-":
            return int(line[:3])


def smtp(site, n):
    kind = n % 10
    if kind < 5:
        with smtplib.SMTP("127.0.0.1", site.ports["SMTP"], timeout=TIMEOUT) as c:
            c.sendmail("soak@example.test", ["sink@" + site.domain], MESSAGE)
    elif kind < 7:
        with smtplib.SMTP("127.0.0.1", site.ports["SMTP"], timeout=TIMEOUT) as c:
            c.ehlo()
            for _ in range(20):
                c.mail("soak@example.test")
                c.rcpt("sink@" + site.domain)
                c.rset()
    elif kind < 9:
        s = socket.create_connection(("127.0.0.1", site.ports["SMTP"]), TIMEOUT)
        s.settimeout(TIMEOUT)
        f = s.makefile("rb")
        reply(f)
        s.sendall(b"EHLO soak\r\nMAIL FROM:<soak@example.test>\r\nRCPT TO:<sink@%s>\r\nDATA\r\n"
                  % site.domain.encode())
        for _ in range(4):
            reply(f)
        s.sendall(MESSAGE[:300])
        s.close()
    else:
        s = socket.create_connection(("127.0.0.1", site.ports["SMTP"]), TIMEOUT)
        s.settimeout(TIMEOUT)
        f = s.makefile("rb", buffering=0)
        reply(f)
        s.sendall(b"EHLO soak\r\n")
        reply(f)
        s.sendall(b"STARTTLS\r\n")
        if reply(f) != 220:
            raise RuntimeError("STARTTLS refused")
        c = SSL3Client(0, sock=s)
        c.handshake()
        c.send_data(b"EHLO soak\r\nQUIT\r\n")
        text = b""
        while b"221" not in text:
            text += c.recv_data()
        c.close()


def pop(site, n):
    kind = n % 10
    c = poplib.POP3("127.0.0.1", site.ports["POP"], timeout=TIMEOUT)
    c.user("ann")
    c.pass_(PASSWORD)
    if kind < 3:
        c.sock.sendall(b"RETR 1\r\n")
        c.sock.close()
        return
    c.stat()
    c.retr(1)
    c.quit()


def imap(site, n):
    kind = n % 10
    c = imaplib.IMAP4("127.0.0.1", site.ports["IMAP"], timeout=TIMEOUT)
    c.login("ann", PASSWORD)
    c.select("INBOX")
    if kind < 3:
        c.send(b"a9 FETCH 1:* (BODY.PEEK[])\r\n")
        c.shutdown()
        return
    c.fetch("1", "(FLAGS BODY.PEEK[])")
    c.logout()


def web(site, n):
    if n % 2:
        client = WebClient(site.user)
        folder = webuser_login(client, "ann", PASSWORD)
        ask = client.get(folder + "Bye.html")
        gone = client.post(folder + "Bye.html", {"Logout": "1"}, token=form_token(ask.text))
        if "has logged out" not in gone.text:
            raise RuntimeError("no logout")
    else:
        client = WebClient(site.admin, user="postmaster", password=site.password)
        page = client.get(ADMIN_PAGE)
        if page.status != 200:
            raise RuntimeError("WebAdmin answered %d" % page.status)


def pwd(site, n):
    c = PWDAdmin(site.pwd, "postmaster", site.password)
    c.ask("GETDOMAIN " + site.domain)
    c.close()


def ber(tag, content):
    n = len(content)
    size = bytes([n]) if n < 0x80 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + size + content


def ldap(site, n, wrong=False, timeout=TIMEOUT):
    bind = ber(0x60, b"\x02\x01\x03" + ber(0x04, b"ann") + ber(0x80, b"wrong" if wrong else PASSWORD.encode()))
    present = ber(0x87, b"objectClass")
    search = ber(0x63, ber(0x04, b"") + b"\x0a\x01\x02\x0a\x01\x00\x02\x01\x0a\x02\x01\x00\x01\x01\x00"
                 + present + ber(0x30, b""))
    s = socket.create_connection(("127.0.0.1", site.ports["LDAP"]), timeout)
    s.settimeout(timeout)
    s.sendall(ber(0x30, b"\x02\x01\x01" + bind))
    s.recv(4096)
    if not wrong:
        s.sendall(ber(0x30, b"\x02\x01\x02" + search))
        data = b""
        while b"\x65" not in data[-20:]:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.sendall(ber(0x30, b"\x02\x01\x03\x42\x00"))
    s.close()


def acap(site, n):
    c = ACAPClient("127.0.0.1", site.ports["ACAP"], TIMEOUT)
    c.login("ann", PASSWORD)
    c.search("/addressbook/~/", returns=["entry"])
    c.logout()
    c.close()


def fail(site, n):
    """A wrong password on one protocol after another, each for a name of its own (the answer
    waits longer with every failure of a name)."""
    name = "ann" if n % 2 else "guess%d" % n
    kind = n % 8
    if kind == 0:
        c = poplib.POP3("127.0.0.1", site.ports["POP"], timeout=FAIL_TIMEOUT)
        c.user(name)
        try:
            c.pass_("wrong")
        except poplib.error_proto:
            pass
        c.sock.close()
    elif kind == 1:
        c = imaplib.IMAP4("127.0.0.1", site.ports["IMAP"], timeout=FAIL_TIMEOUT)
        try:
            c.login(name, "wrong")
        except imaplib.IMAP4.error:
            pass
        c.shutdown()
    elif kind == 2:
        c = PWDLines(site.pwd)
        c.sock.settimeout(FAIL_TIMEOUT)
        c.ask("USER " + name)
        c.ask("PASS wrong")
        c.sock.close()
    elif kind == 3:
        ldap(site, n, wrong=True, timeout=FAIL_TIMEOUT)
    elif kind == 4:
        c = ACAPClient("127.0.0.1", site.ports["ACAP"], FAIL_TIMEOUT)
        c.login(name, "wrong")
        c.close()
    elif kind == 5:
        page = WebClient(site.admin, user=name, password="wrong", timeout=FAIL_TIMEOUT).get(ADMIN_PAGE)
        if page.status != 401:
            raise RuntimeError("WebAdmin answered %d" % page.status)
    elif kind == 6:
        page = WebClient(site.user, timeout=FAIL_TIMEOUT).post("/", {"username": name, "password": "wrong"})
        if "/Session/" in page.text:
            raise RuntimeError("a wrong password opened a session")
    else:
        with smtplib.SMTP("127.0.0.1", site.ports["SMTP"], timeout=FAIL_TIMEOUT) as c:
            c.ehlo()
            c.docmd("AUTH PLAIN", base64.b64encode(b"\0%s\0wrong" % name.encode()).decode())


# Each kind with the clients it runs at once; failed logins wait, holding no thread of the server.
KINDS = {"smtp": (smtp, 8), "pop": (pop, 8), "imap": (imap, 8), "web": (web, 8), "pwd": (pwd, 4),
         "ldap": (ldap, 8), "acap": (acap, 8), "fail": (fail, 40)}


def status(pid):
    """RSS and its peak in KB, descriptors and threads."""
    with open("/proc/%d/status" % pid) as f:
        kb = {line.split(":")[0]: int(line.split()[1]) for line in f if line.startswith(("VmRSS", "VmHWM"))}
    return {"rss": kb["VmRSS"], "hwm": kb["VmHWM"], "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": len(os.listdir("/proc/%d/task" % pid))}


def descriptors(pid):
    """Open descriptors by kind (sockets, pipes, files of the base by folder, others)."""
    kinds = {}
    folder = "/proc/%d/fd" % pid
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        kind = target.split("[")[0] + target.split("[")[1].split("]")[0] if ":[" in target and not target.startswith(("socket", "pipe")) else target.split(":[")[0]
        if "/base/" in kind:
            kind = "base/" + kind.split("/base/", 1)[1].split("/")[0]
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def base_files(base):
    """Files per top folder of the base, the mailboxes apart (they grow with the mail)."""
    counts = {}
    for root, _, names in os.walk(base):
        top = os.path.relpath(root, base).split(os.sep)[0]
        for name in names:
            if name.endswith((".mbox", ".mdir")) or "/INBOX" in root:
                continue
            key = top if top != "." else "(base)"
            counts[key] = counts.get(key, 0) + 1
    return counts


GREETINGS = {"SMTP": b"220", "POP": b"+OK", "IMAP": b"* OK", "ACAP": b"* ACAP", "PWD": b"200"}


def channels(site):
    """Per module, how many sessions it takes at once now (of the 10 its listener has, 5 on
    PWD): fewer after a round than before holds a channel nobody uses."""
    free = {}
    for module, greeting in GREETINGS.items():
        port = site.pwd if module == "PWD" else site.ports[module]
        held = []
        try:
            for _ in range(12):
                s = socket.create_connection(("127.0.0.1", port), TIMEOUT)
                s.settimeout(TIMEOUT)
                held.append(s)
                if not s.recv(200).startswith(greeting):
                    break
            free[module] = len(held) - 1
        except OSError:
            free[module] = len(held) - 1
        finally:
            for s in held:
                s.close()
    return free


def web_sessions(site):
    page = WebClient(site.admin, user="postmaster", password=site.password).get(ADMIN_PAGE).text
    found = re.search(r"Open sessions: (\d+)\.", page)
    return int(found.group(1)) if found else page[:200]


def log_size(base):
    folder = os.path.join(base, "SystemLogs")
    return sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder))


def run_round(site, numbers, deadline):
    times = {}
    failures = {}
    for kind, (first, count) in numbers.items():
        started = time.monotonic()
        function, clients = KINDS[kind]
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            def one(n, kind=kind):
                if time.monotonic() > deadline:
                    return "deadline", 0, n
                began = time.monotonic()
                try:
                    function(site, n)
                except Exception as e:  # a failing session is a figure, not the end of the run
                    return "%s %d: %s: %s" % (function.__name__, n, type(e).__name__, e), 0, n
                return None, time.monotonic() - began, n
            results = list(pool.map(one, range(first, first + count)))
        errors = [e for e, _, _ in results if e]
        slowest = max(results, key=lambda r: r[1])
        times[kind] = ((time.monotonic() - started) / max(count, 1) * 1000, slowest[1] * 1000, slowest[2])
        if errors:
            failures[kind] = (len(errors), errors[0])
            if os.environ.get("SOAK_ERRORS"):
                print("\n".join("   " + e for e in errors))
    return times, failures


def main():
    modules = {"SMTP": {"VerifyReturnPath": "nobody"}, "POP": {}, "IMAP": {}, "LDAP": {}, "ACAP": {}}
    sites = WebSites(log_all=False, modules=modules)
    site = Site()
    started = time.monotonic()
    deadline = started + DEADLINE
    sites.start()
    try:
        site.ports, site.user, site.admin, site.pwd = sites.ports, sites.user, sites.admin, sites.pwd
        site.password = sites.password
        with socket.create_connection(("127.0.0.1", site.ports["SMTP"]), 10) as s:
            site.domain = s.recv(1000).decode().split()[1]
        sites.cli("CREATEACCOUNT ann {Password = %s;}" % PASSWORD, "CREATEACCOUNT sink {Password = sink-pw;}")
        with tempfile.TemporaryDirectory() as folder:
            give_certificate(site.pwd, site.password, site.domain, folder)
        with smtplib.SMTP("127.0.0.1", site.ports["SMTP"], timeout=TIMEOUT) as c:
            for _ in range(5):
                c.sendmail("soak@example.test", ["ann@" + site.domain], MESSAGE * 20)
        time.sleep(3)
        pid = sites.server.process.pid
        base = sites.server.base
        print("channels: %s" % channels(site))
        time.sleep(1)
        before = status(pid)
        print("start: rss %(rss)d kB, hwm %(hwm)d kB, fds %(fds)d, threads %(threads)d" % before)
        print("files: %s" % base_files(base))
        per_round = {kind: max(1, int(total * scale / rounds)) for kind, total in TOTALS.items()}
        for r in range(rounds):
            numbers = {kind: (r * count, count) for kind, count in per_round.items() if kind in only}
            logged = log_size(base)
            times, failures = run_round(site, numbers, deadline)
            time.sleep(3)  # sessions end, deliveries finish
            now = status(pid)
            sessions = sum(count for kind, count in per_round.items() if kind in only)
            print("round %d: rss %d kB (%+d), hwm %d kB, fds %d, threads %d, log %.0f B/session"
                  % (r + 1, now["rss"], now["rss"] - before["rss"], now["hwm"], now["fds"], now["threads"],
                     (log_size(base) - logged) / sessions))
            print("   ms/session (slowest, its number): " + ", ".join(
                "%s %.1f (%.0f, %d)" % (kind, *figures) for kind, figures in times.items()))
            print("   files: %s" % base_files(base))
            print("   channels: %s" % channels(site))
            print("   descriptors: %s" % descriptors(pid))
            print("   WebUser sessions open: %s" % web_sessions(site))
            for kind, (count, first) in failures.items():
                print("   %s: %d failed, first: %s" % (kind, count, first))
            if time.monotonic() > deadline:
                print("deadline reached")
                break
    finally:
        sites.stop()
    print("whole run %.0f s" % (time.monotonic() - started))


if __name__ == "__main__":
    main()
