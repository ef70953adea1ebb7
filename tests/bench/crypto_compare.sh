#!/usr/bin/env bash
# crypto_compare.sh BUILD_DIR: our RSA-2048 private operation, SHA-1 and RC4 beside openssl speed
# in the same run, with the ratios. Each side is measured ROUNDS times (default 5) in turn and
# its best figure kept, so that a machine loaded by other work hurts both alike. Aims: RSA-2048 private within 3x of
# openssl; SHA-1 at least 0.5x of openssl without its SHA instructions; RC4 at parity.
set -euo pipefail
build=${1:?usage: crypto_compare.sh BUILD_DIR}
openssl=${OPENSSL:-openssl}
rounds=${ROUNDS:-5}
ours_rsa=() ; ours_cipher=() ; theirs_rsa=() ; theirs_sha=() ; theirs_rc4=()
for _ in $(seq $rounds); do
    ours_rsa+=("$("$build/tests/bench/RSABench" --benchmark_filter='BM_RSAPrivate/2048' \
                 --benchmark_format=csv --benchmark_repetitions=3 2>/dev/null | grep '^"BM_RSAPrivate/2048"')")
    theirs_rsa+=("$("$openssl" speed -seconds 2 rsa2048 2>/dev/null | grep '^rsa ')")
    ours_cipher+=("$("$build/tests/bench/CipherBench" --benchmark_format=csv --benchmark_repetitions=3 2>/dev/null | grep '^"BM_')")
    # Without the SHA extensions (bit 29 of the second capability word).
    theirs_sha+=("$(OPENSSL_ia32cap=':~0x20000000' "$openssl" speed -seconds 2 -bytes 16384 sha1 2>/dev/null | grep '^sha1 ')")
    theirs_rc4+=("$("$openssl" speed -provider legacy -provider default -seconds 2 -bytes 16384 rc4 2>/dev/null | grep '^rc4 ')")
done
python3 - "$(printf '%s\n' "${ours_rsa[@]}")" "$(printf '%s\n' "${theirs_rsa[@]}")" \
          "$(printf '%s\n' "${ours_cipher[@]}")" "$(printf '%s\n' "${theirs_sha[@]}")" \
          "$(printf '%s\n' "${theirs_rc4[@]}")" <<'PY'
import csv, io, sys
ours_rsa, theirs_rsa, ours_cipher, theirs_sha, theirs_rc4 = sys.argv[1:6]
scale = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}
def rows(text):
    return [r for r in csv.reader(io.StringIO(text)) if r]
rsa = min(float(r[2]) * scale[r[4]] for r in rows(ours_rsa))
sign = min(float(line.split()[3].rstrip('s')) for line in theirs_rsa.splitlines() if line)
rate = {}
for r in rows(ours_cipher):
    rate[r[0]] = max(rate.get(r[0], 0.0), float(r[5]))   # bytes_per_second column
def speed(text):   # openssl prints thousands of bytes per second
    return max(float(line.split()[-1].rstrip('k')) * 1000 for line in text.splitlines() if line)
sha, rc4 = speed(theirs_sha), speed(theirs_rc4)
print(f'RSA-2048 private: ours {rsa * 1e6:8.1f} us   openssl {sign * 1e6:8.1f} us   ratio {rsa / sign:.2f}x the time (aim at most 3)')
print(f'SHA-1:            ours {rate["BM_SHA1"] / 1e6:8.1f} MB/s openssl {sha / 1e6:8.1f} MB/s ratio {rate["BM_SHA1"] / sha:.2f} (aim at least 0.5)')
print(f'RC4:              ours {rate["BM_RC4"] / 1e6:8.1f} MB/s openssl {rc4 / 1e6:8.1f} MB/s ratio {rate["BM_RC4"] / rc4:.2f} (aim 1)')
PY
