#!/bin/bash
# Mailing lists at scale in one run (see list_scale_bench.py): one posting to 10,000 remote
# subscribers at 50 fake domains beside Postfix through a 10,000-address :include: alias, with
# smtp-sink in a second network namespace taking the copies; one posting to 10,000 local
# subscribers beside the disk's create+write+fsync rate; posting admission at 10^3, 10^4 and
# 10^5 subscribers. Prints the figures and the ratios.
# Usage: list_scale_compare.sh [BUILD_DIR] [remote|local|admission ...]; SUBSCRIBERS (10000)
# and LOCAL_CHANNELS (10) override. The remote part needs root; installs what is missing
# through scripts/deps.sh test.
set -euo pipefail
build=${1:-build}
shift || true
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../scripts/deps.sh" test >/dev/null
MAILSERVER=${MAILSERVER:-$(cd "$here/../.." && pwd)/$build/mailserver} \
  exec python3 "$here/list_scale_bench.py" "$@"
