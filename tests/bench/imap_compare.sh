#!/bin/bash
# IMAP beside Dovecot in one run: imap-bench --correctness and imap-bench with MESSAGES messages
# at each of CLIENTS client counts against the real mailserver (the postmaster's "bench" mailbox,
# made a directory mailbox: a text mailbox shows lines beginning "From " quoted, so its sizes
# differ from the appended ones), then dovecot-baseline with the same figures; prints, per
# client count, operations per second, p99 and FETCH 1:* p50 of both and their ratios.
# Usage: imap_compare.sh [BUILD_DIR]; MESSAGES (10000), DURATION (20), CLIENTS ("1 8 32")
# override; OURS_ONLY=1 skips Dovecot. MAILBOX_KIND=mbox makes "bench" a text mailbox and
# Dovecot's store mbox (like with like: one file per mailbox on both sides).
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bench=${MAILBENCH:-$here/../../../shared/tools/mailbench}
[ -d "$bench" ] || bench=/work/wt/shared/tools/mailbench
[ -d "$bench" ] || bench=/work/shared/tools/mailbench
MESSAGES=${MESSAGES:-10000}; DURATION=${DURATION:-20}; CLIENTS=${CLIENTS:-1 8 32}
MAILBOX_KIND=${MAILBOX_KIND:-mdir}
if [ "$MAILBOX_KIND" = mbox ]; then
  created=bench; export DOVECOT_MAIL_LOCATION='mbox:~/mail:INBOX=~/mail/inbox'
else
  created=bench.mdir
fi
d=$(mktemp -d)
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$d/base/Settings"
cat > "$d/base/Settings/IMAP.settings" <<EOF
{ Listener = { MaxInputChannels = 200; Ports = ( { PortNumber = $port; PortAddress = "127.0.0.1"; } ); }; }
EOF
for m in SMTP POP PWD; do echo '{ Listener = { MaxInputChannels = 0; Ports = (); }; }' > "$d/base/Settings/$m.settings"; done
"$build/mailserver" --PelumBase "$d/base" > "$d/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "password: " "$d/server.out" && break; sleep 0.2; done
password=$(sed -n 's/^postmaster account was created with the password: //p' "$d/server.out")
python3 - "$port" "$password" "$created" <<'PY'
import imaplib, sys, time
for _ in range(50):
    try:
        m = imaplib.IMAP4("127.0.0.1", int(sys.argv[1]))
        break
    except OSError:
        time.sleep(0.2)
m.login("postmaster", sys.argv[2])
m.create(sys.argv[3])
m.logout()
PY
: > "$d/ours"
echo "== ours"
"$bench/imap-bench" 127.0.0.1 "$port" postmaster "$password" --correctness | tail -1 | tee -a "$d/ours"
for c in $CLIENTS; do
  "$bench/imap-bench" 127.0.0.1 "$port" postmaster "$password" --messages "$MESSAGES" --clients "$c" \
    --duration "$DURATION" > "$d/run" 2>&1
  cat "$d/run"
  grep -E '^FETCH 1:\*' "$d/run" | sed "s/^/clients=$c /" >> "$d/ours"
  tail -1 "$d/run" >> "$d/ours"
done
kill "$pid"; wait "$pid" 2>/dev/null; pid=
[ -n "$OURS_ONLY" ] && exit 0
echo "== Dovecot"
MESSAGES=$MESSAGES DURATION=$DURATION IMAP_CLIENTS="$CLIENTS" POP_CLIENTS=1 "$bench/dovecot-baseline" > "$d/theirs" 2>&1
cat "$d/theirs"
python3 - "$d/ours" "$d/theirs" <<'PY'
import re, sys
def runs(path):
    text = open(path).read()
    found, fetch, current = {}, {}, None
    for line in text.splitlines():
        m = re.search(r"clients=(\d+) messages=\d+ ops=\d+ ops_per_s=([\d.]+) p50_ms=[\d.]+ p99_ms=([\d.]+)", line)
        if m:
            found[int(m.group(1))] = (float(m.group(2)), float(m.group(3)))
            if current is not None:
                fetch[int(m.group(1))] = current
            current = None
        m = re.match(r"(?:clients=\d+ )?FETCH 1:\*\s+\d+\s+([\d.]+)", line)
        if m:
            current = float(m.group(1))
    return found, fetch
ours, ours_fetch = runs(sys.argv[1])
theirs, theirs_fetch = runs(sys.argv[2])
for c in sorted(ours):
    if c not in theirs:
        continue
    (o, op99), (t, tp99) = ours[c], theirs[c]
    line = f"clients={c} ops_per_s ours={o:.0f} dovecot={t:.0f} ratio={o/t:.2f}x  p99_ms ours={op99:.1f} dovecot={tp99:.1f}"
    if c in ours_fetch and c in theirs_fetch:
        line += f"  FETCH 1:* p50_ms ours={ours_fetch[c]:.1f} dovecot={theirs_fetch[c]:.1f} time_ratio={ours_fetch[c]/theirs_fetch[c]:.2f}"
    print(line)
PY
