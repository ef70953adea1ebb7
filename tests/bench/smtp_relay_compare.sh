#!/bin/bash
# SMTP relaying beside Postfix in one run: 2000 messages of 4 KB to 20 fake domains, injected
# by 20 smtp-source clients, relayed through MX records (dnsmasq) to Postfix's smtp-sink in a
# second network namespace: our server with 20 output channels, then a throw-away Postfix
# with 20 smtp processes. Prints both rates and the ratio (see smtp_relay_bench.py).
# Usage: smtp_relay_compare.sh [BUILD_DIR]; MESSAGES (2000) and SIZE (4096) override;
# SMART_HOST=1 relays through one fixed relay.
# Needs root; installs what is missing through scripts/deps.sh test.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/deps.sh" test >/dev/null
MAILSERVER=${MAILSERVER:-$(cd "$here/../.." && pwd)/$build/mailserver} \
  exec python3 "$here/smtp_relay_bench.py"
