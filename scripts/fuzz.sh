#!/usr/bin/env bash
# fuzz.sh BUILD SECONDS: runs every libFuzzer target of BUILD for SECONDS each, several at once,
# starting from a copy of its committed corpus. Fails when any target finds a crash; the input
# that crashed is kept in BUILD/fuzz-artifacts/ (the work folder goes at the end) and shown in
# the log, so a failure found once can be replayed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd); seconds=$2
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"; touch "$work/start"
names=()
# At most two targets a core at once, so memory stays bounded as targets are added.
limit=$(( $(nproc) * 2 ))
for bin in "$build"/tests/fuzz/Fuzz*; do
  [ -x "$bin" ] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$limit" ]; do wait -n; done
  name=$(basename "$bin")
  mkdir -p "$work/$name"
  [ -d "$root/tests/fuzz/corpus/$name" ] && cp -r "$root/tests/fuzz/corpus/$name/." "$work/$name/"
  dict=(); [ -f "$root/tests/fuzz/$name.dict" ] && dict=(-dict="$root/tests/fuzz/$name.dict")
  ( cd "$work" && ASAN_OPTIONS=detect_leaks=1 "$bin" "${dict[@]}" -max_total_time="$seconds" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$artifacts/$name-" \
      "$work/$name" >"$work/$name.log" 2>&1
    echo $? >"$work/$name.rc" ) &
  names+=("$name")
done
wait
failed=0
for name in "${names[@]}"; do
  if [ "$(cat "$work/$name.rc" 2>/dev/null)" = 0 ]; then
    echo "fuzz $name: ok ($(grep -c . "$work/$name.log" 2>/dev/null) log lines)"
  else
    echo "fuzz $name: FAILED"; tail -50 "$work/$name.log"; failed=1
    # This run's inputs only; those of earlier runs stay beside them.
    for input in "$artifacts/$name"-*; do
      [ -f "$input" ] && [ "$input" -nt "$work/start" ] || continue
      echo "fuzz $name: input kept as $input ($(stat -c %s "$input") bytes);" \
           "replay: $build/tests/fuzz/$name $input"
      head -c 512 "$input" | hexdump -C
    done
  fi
done
exit $failed
