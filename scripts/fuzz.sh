#!/usr/bin/env bash
# fuzz.sh BUILD SECONDS: runs every libFuzzer target of BUILD for SECONDS each, several at once,
# starting from a copy of its committed corpus. Fails when any target finds a crash.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd); seconds=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
pids=(); names=()
for bin in "$build"/tests/fuzz/Fuzz*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$work/$name/"
  dict=(); [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
  ( cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$bin" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work/$name" >"$work/$name.log" 2>&1 ) &
  pids+=($!); names+=("$name")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -c . "$work/${names[$i]}.log" 2>/dev/null) log lines)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -50 "$work/${names[$i]}.log"; failed=1
  fi
done
exit $failed
