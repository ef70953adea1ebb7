#!/bin/bash
# Remote POP beside pop-bench in one run: a throw-away Dovecot is seeded with MESSAGES (1000)
# messages of SIZE (20 KB) over IMAP; pop-bench retrieves them from it with one client for
# DURATION (10) seconds (its RETR rate is the anchor); then the real mailserver fetches them all
# with one delete-mode record into a local account's mailbox (queue files and mailbox synced,
# as always) and the messages per second from the record's submission to the last delivery
# are printed beside it, with the ratio.
# Usage: rpop_compare.sh [BUILD_DIR]. Needs root (Dovecot's mail user) and dovecot-pop3d.
build=$(readlink -f "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
bench=${MAILBENCH:-$here/../../../shared/tools/mailbench}
[ -d "$bench" ] || bench=/work/shared/tools/mailbench
MESSAGES=${MESSAGES:-1000}; SIZE=${SIZE:-20480}; DURATION=${DURATION:-10}
MAILSERVER=$build/mailserver PYTHONPATH=$here/../pylib:$here/../transfer:$bench python3 - \
    "$MESSAGES" "$SIZE" "$DURATION" "$bench/pop-bench" <<'PY'
import imaplib, re, subprocess, sys, time
from rpop_support import Dovecot, RPOPServer, message, record, records
n, size, duration, popbench = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
dovecot = Dovecot().start()
try:
    started = time.monotonic()
    dovecot.seed("alice", "alicepw", [message(i, size) for i in range(n)])
    print(f"seeded {n} messages of {size} bytes in {time.monotonic() - started:.1f} s", flush=True)
    out = subprocess.run([popbench, "127.0.0.1", str(dovecot.pop_port), "alice", "alicepw",
                          "-c", "1", "-d", duration], capture_output=True, text=True)
    last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else ""
    print("pop-bench:", last, flush=True)
    theirs = float(re.search(r"retr_per_s=([0-9.]+)", last).group(1))
    with RPOPServer(rpop={"LogLevel": "2"}) as ours:
        ours.server.log_all = False
        admin = ours.admin()
        admin.ok("CREATEACCOUNT ann {Password = annpw;}")
        time.sleep(6)  # the poller's start-up delay
        def count():
            client = imaplib.IMAP4("127.0.0.1", ours.imap_port)
            try:
                client.login("ann", "annpw")
                return int(re.search(rb"MESSAGES (\d+)", client.status("INBOX", "(MESSAGES)")[1][0]).group(1))
            finally:
                client.logout()
        started = time.monotonic()
        admin.ok("SETACCOUNTRPOP ann " + records(record("127.0.0.1:%d" % dovecot.pop_port, "alice", "alicepw")))
        deadline = started + 900
        while count() < n and time.monotonic() < deadline:
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        got = count()
        admin.close()
    ours_rate = got / elapsed
    print(f"rpop: messages={got} size={size} seconds={elapsed:.1f} messages_per_s={ours_rate:.0f}")
    print(f"rpop fetched_per_s={ours_rate:.0f} pop-bench retr_per_s={theirs:.0f} ratio={ours_rate / theirs:.2f}x")
finally:
    dovecot.cleanup()
PY
