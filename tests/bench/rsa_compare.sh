#!/usr/bin/env bash
# rsa_compare.sh BUILD_DIR: our RSA figures (RSABench) beside openssl speed on the same machine,
# with the ratios (crypto_compare.sh sets RSA-2048, SHA-1 and RC4 beside openssl in one run).
# Aims: private operations within 3x of openssl, 1024-bit key generation
# under 0.5 s.
set -euo pipefail
build=${1:?usage: rsa_compare.sh BUILD_DIR}
ours=$("$build/tests/bench/RSABench" --benchmark_format=csv --benchmark_repetitions=5 \
       --benchmark_report_aggregates_only=true 2>/dev/null | grep '_median')
theirs=$(openssl speed -seconds 3 rsa1024 rsa2048 2>/dev/null | grep '^rsa ')
python3 - "$ours" "$theirs" <<'PY'
import sys
ours, theirs = sys.argv[1], sys.argv[2]
seconds = {}
for line in ours.splitlines():
    fields = line.split(',')
    name, real, unit = fields[0].strip('"'), float(fields[2]), fields[4].strip('"')
    scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[unit]
    seconds[name.replace('_median', '')] = real * scale
sign = {}
for line in theirs.splitlines():
    parts = line.split()
    sign[int(parts[1])] = float(parts[3].rstrip('s'))
for bits in (1024, 2048):
    mine = seconds[f'BM_RSAPrivate/{bits}']
    print(f'private {bits}: ours {mine * 1e6:8.1f} us   openssl {sign[bits] * 1e6:8.1f} us   ratio {mine / sign[bits]:.2f}')
gen = seconds['BM_RSAGenerate/1024/iterations:20']
print(f'key generation 1024: {gen * 1e3:.1f} ms (aim below 500 ms)')
PY
