#!/bin/bash
# POP3 retrieval beside Dovecot in one run: pop-bench (CLIENTS clients doing STAT, LIST, UIDL,
# RETR of every message, QUIT, for DURATION seconds) against the real mailserver, whose
# postmaster INBOX is filled with the bench's messages through local delivery (the "Submitted"
# folder), then against a throw-away Dovecot seeded with the same messages; prints both lines
# and the ratio of messages retrieved per second.
# Usage: pop_compare.sh [BUILD_DIR]; MESSAGES (1000), DURATION (20), CLIENTS (8) override;
# OURS_ONLY=1 skips Dovecot.
build=$(readlink -f "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
bench=${MAILBENCH:-$here/../../../shared/tools/mailbench}
[ -d "$bench" ] || bench=/work/wt/shared/tools/mailbench
MESSAGES=${MESSAGES:-1000}; DURATION=${DURATION:-20}; CLIENTS=${CLIENTS:-8}
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
echo "== ours"
MAILSERVER=$build/mailserver PYTHONPATH=$here/../pylib:$bench python3 - "$MESSAGES" "$DURATION" \
    "$CLIENTS" "$bench/pop-bench" <<'PY' | tee "$d/ours"
import subprocess, sys, time
import mailbench
from pelum_mail import MailPath
n, duration, clients, popbench = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with MailPath(log_all=False) as mail:
    started = time.monotonic()
    mail.submit([mailbench.make_message(i)[0] for i in range(n)])
    assert mail.wait_messages(n, timeout=600), "the INBOX was not filled"
    print(f"seeded {n} messages through local delivery in {time.monotonic() - started:.1f} s", flush=True)
    subprocess.run([popbench, "127.0.0.1", str(mail.pop_port), "postmaster", mail.password,
                    "--clients", clients, "--duration", duration], check=False)
PY
[ -n "$OURS_ONLY" ] && exit 0
echo "== Dovecot"
MESSAGES=$MESSAGES DURATION=$DURATION IMAP_CLIENTS=" " POP_CLIENTS=$CLIENTS "$bench/dovecot-baseline" | tee "$d/theirs"
ours=$(tail -1 "$d/ours" | sed -n 's/.*retr_per_s=\([0-9.]*\).*/\1/p')
theirs=$(grep '^pop3 ' "$d/theirs" | tail -1 | sed -n 's/.*retr_per_s=\([0-9.]*\).*/\1/p')
python3 -c "import sys; o,t=float(sys.argv[1]),float(sys.argv[2]); print(f'pop3 retr_per_s ours={o:.0f} dovecot={t:.0f} ratio={o/t:.2f}x')" "$ours" "$theirs"
