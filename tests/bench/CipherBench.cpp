// Throughput of the record layer's bulk primitives on 16 KB buffers (the largest record):
// SHA-1, MD5 and RC4. tests/bench/crypto_compare.sh sets them beside openssl speed.

// system
#include <benchmark/benchmark.h>

#include <vector>

// crypto
#include "crypto/CRYMD5.h"
#include "crypto/CRYRC4.h"
#include "crypto/CRYSHA.h"

namespace {

constexpr unsigned int bufferSize = 16384;

// Hashes the whole buffer with a new digester on each round, so starting and finishing the digest
// are part of the figure.
template <class Digester>
void digestThroughput(benchmark::State& state)
{
    std::vector<unsigned char> data(bufferSize, 0x5A);
    // SHA-1 fills all 20 bytes and MD5 the first 16.
    unsigned char out[20];
    for (auto _ : state) {
        Digester digester;
        digester.init();
        digester.update(data.data(), bufferSize);
        digester.final(out);
        // Keeps the compiler from dropping a digest that nothing reads.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bufferSize);
}

void BM_SHA1(benchmark::State& state) { digestThroughput<CRYDigesterSHA1>(state); }
BENCHMARK(BM_SHA1);

void BM_MD5(benchmark::State& state) { digestThroughput<CRYDigesterMD5>(state); }
BENCHMARK(BM_MD5);

void BM_RC4(benchmark::State& state)
{
    std::vector<unsigned char> data(bufferSize, 0x5A);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    CRYCipherRC4 cipher;
    // The key is set once outside the loop, so its cost isn't measured.
    cipher.setKey(key, sizeof key);
    for (auto _ : state) {
        // Encodes in place, so each round works on the output of the one before.
        cipher.encode(data.data(), bufferSize, data.data());
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * bufferSize);
}
BENCHMARK(BM_RC4);

} // namespace
