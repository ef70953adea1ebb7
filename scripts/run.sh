#!/usr/bin/env bash
# Builds mailserver and runs it in the foreground on ./base (or $PELUM_BASE); extra arguments go
# to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
base=${PELUM_BASE:-$root/base}
mkdir -p "$base"
exec "$root/build/mailserver" --Base "$base" "$@"
