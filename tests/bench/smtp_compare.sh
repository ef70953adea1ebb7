#!/bin/bash
# SMTP receiving beside Postfix in one run: smtp-bench sends 2000 x 4 KB over 10 sessions and
# 2000 x 20 KB over 50 sessions to the real mailserver, which delivers them into the
# postmaster's INBOX (a text mailbox, synced before a message counts as delivered), then
# postfix-baseline does the same against a throw-away Postfix delivering to a Maildir (fsync
# on). Prints the figures and the ratios of end-to-end messages per second (accepted and in
# the mailbox).
# Usage: smtp_compare.sh [BUILD_DIR]; MESSAGES (2000) overrides; OURS_ONLY=1 skips Postfix.
build=$(readlink -f "${1:-build}")
here=$(cd "$(dirname "$0")" && pwd)
bench=${MAILBENCH:-$here/../../../shared/tools/mailbench}
[ -d "$bench" ] || bench=/work/wt/shared/tools/mailbench
MESSAGES=${MESSAGES:-2000}
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
echo "== ours"
MAILSERVER=$build/mailserver PYTHONPATH=$here/../pylib python3 - "$MESSAGES" "$bench/smtp-bench" <<'PY' | tee "$d/ours"
import subprocess, sys
from pelum_mail import MailPath
n, smtpbench = sys.argv[1], sys.argv[2]
with MailPath(smtp={"InputSizeLimit": "30M"}, log_all=False) as mail:
    inbox = mail.inbox_file()
    for sessions, size in ((10, 4096), (50, 20480)):
        subprocess.run([smtpbench, "--target", "127.0.0.1:%d" % mail.smtp_port, "--messages", n,
                        "--sessions", str(sessions), "--size", str(size),
                        "--rcpt", "postmaster@" + mail.domain, "--sender", "bench-sender@bench.example",
                        # Every "From " line in the body is quoted: separators count messages.
                        "--count-cmd", "grep -c '^From ' %s || true" % inbox], check=False)
PY
[ -n "$OURS_ONLY" ] && exit 0
echo "== Postfix"
MESSAGES=$MESSAGES "$bench/postfix-baseline" | tee "$d/theirs"
python3 - "$d/ours" "$d/theirs" <<'PY'
import re, sys
def rates(path):
    return {(m[1], m[2]): float(m[3]) for m in re.finditer(
        r"messages=\d+ sessions=(\d+) size=(\d+) .*end_to_end_rate=([0-9.]+)/s", open(path).read())}
ours, theirs = rates(sys.argv[1]), rates(sys.argv[2])
for key in sorted(ours, key=lambda k: int(k[0])):
    if key in theirs:
        print(f"smtp sessions={key[0]} size={key[1]} end_to_end ours={ours[key]:.1f}/s "
              f"postfix={theirs[key]:.1f}/s ratio={ours[key] / theirs[key]:.2f}x")
PY
