#!/bin/bash
# POP3 retrieval beside Dovecot in one run: pop-bench (8 clients, STAT, LIST, UIDL, RETR of
# every message, QUIT, for DURATION seconds) against the POP listener harness over a text
# INBOX seeded with the bench's messages, then against a throw-away Dovecot seeded with the
# same messages; prints both lines and the ratio of messages retrieved per second.
# Usage: pop_compare.sh [BUILD_DIR]; MESSAGES (1000), DURATION (20), CLIENTS (8) override;
# OURS_ONLY=1 skips Dovecot.
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bench=${MAILBENCH:-$here/../../../shared/tools/mailbench}
[ -d "$bench" ] || bench=/work/wt/shared/tools/mailbench
MESSAGES=${MESSAGES:-1000}; DURATION=${DURATION:-20}; CLIENTS=${CLIENTS:-8}
d=$(mktemp -d)
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
mkdir "$d/box"
PYTHONPATH=$bench python3 - "$MESSAGES" "$d/seed" <<'PY'
import sys, mailbench
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "wb") as f:
    for i in range(n):
        raw, _ = mailbench.make_message(i)
        f.write(raw.replace(b"\r\n", b"\n") + b"\x01\x01\n")
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$build/tests/access/POPHarness" "$port" "$d/box" bench benchpw "$d/seed" > "$d/harness.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q READY "$d/harness.out" && break; sleep 0.2; done
echo "== ours"
"$bench/pop-bench" 127.0.0.1 "$port" bench benchpw --clients "$CLIENTS" --duration "$DURATION" | tee "$d/ours"
kill "$pid"; wait "$pid" 2>/dev/null; pid=
[ -n "$OURS_ONLY" ] && exit 0
echo "== Dovecot"
MESSAGES=$MESSAGES DURATION=$DURATION IMAP_CLIENTS=" " POP_CLIENTS=$CLIENTS "$bench/dovecot-baseline" | tee "$d/theirs"
ours=$(tail -1 "$d/ours" | sed -n 's/.*retr_per_s=\([0-9.]*\).*/\1/p')
theirs=$(grep '^pop3 ' "$d/theirs" | tail -1 | sed -n 's/.*retr_per_s=\([0-9.]*\).*/\1/p')
python3 -c "import sys; o,t=float(sys.argv[1]),float(sys.argv[2]); print(f'pop3 retr_per_s ours={o:.0f} dovecot={t:.0f} ratio={o/t:.2f}x')" "$ours" "$theirs"
