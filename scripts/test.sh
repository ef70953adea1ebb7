#!/usr/bin/env bash
# Builds and runs every test: the normal build (unit, integration and corpus tests), the unit
# tests under AddressSanitizer+UndefinedBehaviorSanitizer, the stress tests under
# ThreadSanitizer, and each fuzz target for FUZZ_SECONDS (default 60). OFFLINE=1 runs the tests
# where the machine's resolver never answers (scripts/offline.sh; needs root).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh test
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
ctest() {
  if [ "${OFFLINE:-}" = 1 ]; then scripts/offline.sh ctest "$@"; else command ctest "$@"; fi
}

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests"
ctest --test-dir build -j "$jobs" --timeout 600

echo "== address and undefined-behaviour sanitizers"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DPELUM_SANITIZE=address,undefined -DPELUM_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L "unit|tsan" -j "$jobs" --timeout 600

echo "== thread sanitizer"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPELUM_SANITIZE=thread -DPELUM_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -L tsan -j "$jobs" --timeout 600 \
  --no-tests=ignore

echo "== fuzzing"
scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPELUM_SANITIZE=address,undefined -DPELUM_FUZZ=ON -DPELUM_BENCH=OFF
scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-60}"
echo "== all tests passed"
