#!/usr/bin/env bash
# Builds only mailserver and mbxtransfer (in build-run/, no tests, fuzz targets or benchmarks)
# and runs mailserver in the foreground on ./base (or $PELUM_BASE, or $PelumBase as the server
# itself reads it); extra arguments go to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
dir="$root/build-run"
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELUM_TESTS=OFF \
    -DPELUM_BENCH=OFF >/dev/null
fi
cmake --build "$dir" --target mailserver mbxtransfer
base=${PELUM_BASE:-${PelumBase:-$root/base}}
exec "$dir/mailserver" --Base "$base" "$@"
