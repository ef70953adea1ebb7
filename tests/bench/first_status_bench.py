#!/usr/bin/env python3
"""The first STATUS sweep over many text mailboxes never opened before.

For each count in COUNTS (1000,4000) the postmaster gets that many mailboxes made by CREATE
(and nothing else); the server restarts, and one session asks STATUS (MESSAGES UIDNEXT UNSEEN)
of every mailbox, once, then once more. Prints the time per mailbox of both sweeps, whether
the account's info file was written during the first, and how many mailbox records in it hold
a committed size after the server stopped. With LAID=1 the mailboxes are laid down by hand
while the server is stopped: each file gets one message and the account's info loses every
mailbox's record (as a restore from a backup of the files alone leaves it). Usage:
first_status_bench.py [BUILD_DIR]; COUNTS overrides.
"""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from mailbox_open_compare import Lean  # noqa: E402
from pelum_plist import read_plist, write_plist  # noqa: E402
from pelum_server import MailServer, free_port  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COUNTS = [int(c) for c in os.environ.get("COUNTS", "1000,4000").split(",")]
LAID = os.environ.get("LAID") == "1"


def password_of(server):
    for _ in range(100):
        for line in server.stdout_text().splitlines():
            if "password: " in line:
                return line.split("password: ", 1)[1].strip()
        time.sleep(0.1)
    raise SystemExit("no postmaster password in the server's output")


def sweep(port, password, count):
    lean = Lean(port, "postmaster", password)
    start = time.perf_counter()
    for i in range(count):
        lean.command(b"STATUS m%05d (MESSAGES UIDNEXT UNSEEN)" % i)
    elapsed = time.perf_counter() - start
    lean.close()
    return elapsed * 1000.0 / count


def lay_by_hand(folder, info, count):
    for i in range(count):
        with open(os.path.join(folder, "m%05d.mbox" % i), "w") as f:
            f.write("From bench@example.com Sun Jan 05 10:00:00 2003\n"
                    f"Subject: laid {i}\n\nline of message {i}\n\n")
    kept = {k: v for k, v in read_plist(info).items() if k.startswith("#") or not isinstance(v, dict)}
    write_plist(info, kept)


def run(count):
    os.environ.setdefault("MAILSERVER", os.path.join(build, "mailserver"))
    port = free_port()
    server = MailServer(log_all=False)
    server.write_settings("IMAP", {"Listener": {"Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
    server.start()
    try:
        password = password_of(server)
        lean = Lean(port, "postmaster", password)
        for i in range(count):
            lean.command(b"CREATE m%05d" % i)
        lean.close()
        server.stop()
        info = server.path("Accounts", "postmaster.macnt", "account.info")
        if LAID:
            lay_by_hand(server.path("Accounts", "postmaster.macnt"), info, count)
        server.start()
        before = os.stat(info).st_mtime_ns
        first = sweep(port, password, count)
        written = os.stat(info).st_mtime_ns != before
        again = sweep(port, password, count)
        server.stop()
        with open(info) as f:
            recorded = f.read().count("CommittedSize")
        print(f"{count} {'laid ' if LAID else ''}mailboxes: first sweep {first:.3f} ms/mailbox, second {again:.3f} ms/mailbox, "
              f"info written during the first: {'yes' if written else 'no'}, "
              f"committed sizes recorded after the stop: {recorded}", flush=True)
    finally:
        server.stop()
        server.cleanup()


if __name__ == "__main__":
    for n in COUNTS:
        run(n)
