// RSA private operations (1024 and 2048 bits) and 1024-bit key generation. Run beside
// tests/bench/rsa_compare.sh, which prints the same figures for openssl and the ratios.

// system
#include <benchmark/benchmark.h>

// crypto
#include "crypto/CRYRSA.h"

// tests
#include "tests/crypto/CryptoTestTools.h"

namespace {

void BM_RSAPrivate(benchmark::State& state)
{
    // The key is obtained before the timed loop, so making it never counts towards the figure.
    CRYRSA& key = cryptotest::generatedKey((unsigned int)state.range(0));
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 1024-bit key (128 bytes) has room for 117
    // and these 36 fit. The output is as long as the modulus, 256 bytes at 2048 bits.
    unsigned char digestInfo[36] = {0x30, 0x20}, out[512];
    for (auto _ : state) {
        int n = key.encryptPrivate(digestInfo, sizeof digestInfo, out, sizeof out, CRYRSA::PKCS1Padding);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_RSAPrivate)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_RSAPublic(benchmark::State& state)
{
    CRYRSA& key = cryptotest::generatedKey((unsigned int)state.range(0));
    unsigned char data[48] = {1, 2, 3}, out[512];
    for (auto _ : state) {
        int n = key.encryptPublic(data, sizeof data, out, sizeof out, CRYRSA::PKCS1Padding);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_RSAPublic)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_RSAGenerate(benchmark::State& state)
{
    for (auto _ : state) {
        CRYRSA key;
        // Each pass fills a fresh key, so its construction and destruction are timed too.
        key.generate((unsigned int)state.range(0), 65537);
        benchmark::DoNotOptimize(key.n.length);
    }
}
// The prime search varies in length from key to key; the figure is the mean of 20.
BENCHMARK(BM_RSAGenerate)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
