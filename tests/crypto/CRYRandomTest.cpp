// The random pool: exact fills, the pool's wrap-around, the once-a-minute reseeding, and a
// forked child that does not repeat its parent's bytes.

// system
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

// foundation
#include "foundation/ZTTime.h"

// this folder
#include "CryptoTestTools.h"
#include "crypto/CRYMD5.h"
#include "crypto/CRYRandom.h"

using namespace cryptotest;

namespace {

unsigned int fakeSeconds = 2000000000u;
void fakeClock(unsigned int* seconds, unsigned int* microseconds)
{
    if (seconds != nullptr) *seconds = fakeSeconds;
    if (microseconds != nullptr) *microseconds = 0;
}

} // namespace

TEST(CRYRandom, FillsExactlyTheRequestedBytes)
{
    for (unsigned int n : {0u, 1u, 8u, 9u, 20u, 1000u}) {
        std::vector<unsigned char> buffer(n + 16, 0xEE);
        CRYRandom::fillWithRandomData(buffer.data(), n);
        for (unsigned int i = n; i < n + 16; ++i) ASSERT_EQ(buffer[i], 0xEE) << "request " << n;
        if (n >= 20) {
            std::set<unsigned char> distinct(buffer.begin(), buffer.begin() + n);
            EXPECT_GT(distinct.size(), std::min<size_t>(n / 4, 200));
        }
    }
    unsigned char a[32], b[32];
    CRYRandom::fillWithRandomData(a, 32);
    CRYRandom::fillWithRandomData(b, 32);
    EXPECT_NE(0, std::memcmp(a, b, 32));
}

TEST(CRYRandom, PoolIndexWrapsAndCountersAdvance)
{
    CRYRandomMD5 generator;
    EXPECT_EQ(generator.poolFill(), 20u);
    uint32_t fills = generator.counters()[0];
    unsigned char buffer[1100];
    generator.fill(buffer, 0);
    EXPECT_EQ(generator.counters()[0], fills + 1);
    // Seeding past the end wraps the index and fills the pool.
    std::vector<unsigned char> seed(1100, 7);
    generator.seed(seed.data(), (unsigned int)seed.size());
    EXPECT_EQ(generator.poolFill(), CRYRandomMD5::poolSize);
    EXPECT_EQ(generator.poolIndex(), (20u + 1100u) % CRYRandomMD5::poolSize);
    unsigned int before = generator.poolIndex();
    generator.fill(buffer, 1100);
    EXPECT_EQ(generator.poolIndex(), (before + 1100) % CRYRandomMD5::poolSize);
    // Two generators seeded alike still differ: each constructor takes kernel randomness.
    CRYRandomMD5 other;
    unsigned char x[16], y[16];
    CRYRandomMD5 third;
    other.fill(x, 16);
    third.fill(y, 16);
    EXPECT_NE(0, std::memcmp(x, y, 16));
}

TEST(CRYRandom, ReseedsOnceAMinute)
{
    ZTSetClockSource(fakeClock);
    unsigned char buffer[4];
    CRYRandom::fillWithRandomData(buffer, 4);
    EXPECT_EQ(CRYRandom::lastTimerSeeding(), fakeSeconds);
    unsigned int seeded = CRYRandom::lastTimerSeeding();
    fakeSeconds += 59;
    CRYRandom::fillWithRandomData(buffer, 4);
    EXPECT_EQ(CRYRandom::lastTimerSeeding(), seeded);
    fakeSeconds += 1;
    CRYRandom::fillWithRandomData(buffer, 4);
    EXPECT_EQ(CRYRandom::lastTimerSeeding(), seeded + 60);
    ZTSetClockSource(nullptr);
}

TEST(CRYRandom, ForkedChildDoesNotRepeatItsParent)
{
    unsigned char warm[8];
    CRYRandom::fillWithRandomData(warm, 8);
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned char bytes[32];
        CRYRandom::fillWithRandomData(bytes, 32);
        ssize_t written = write(pipes[1], bytes, 32);
        _exit(written == 32 ? 0 : 1);
    }
    unsigned char mine[32], theirs[32];
    CRYRandom::fillWithRandomData(mine, 32);
    ASSERT_EQ(read(pipes[0], theirs, 32), 32);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipes[0]);
    close(pipes[1]);
    EXPECT_NE(hex(mine, 32), hex(theirs, 32));
}

// An observer who sees one 8-byte block and knows the counters and the pool bytes next in line
// must still not be able to compute the block that follows it.
TEST(CRYRandom, NextBlockIsNotAFunctionOfPublicOutput)
{
    CRYRandomMD5 generator;
    ASSERT_EQ(generator.poolFill(), 20u);
    unsigned char pool[CRYRandomMD5::poolSize];
    std::memcpy(pool, generator.poolBytes(), sizeof pool);
    const uint32_t* count = generator.counters();
    unsigned char counters[8];
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) counters[4 * w + b] = (unsigned char)(count[w] >> (8 * b));
    unsigned char out[16];
    generator.fill(out, sizeof out);

    // Pool index 20 wraps to 0 at the first block, so the second one reads pool bytes 8 to 15.
    CRYDigesterMD5 md5;
    md5.init();
    md5.update(out, 8);
    md5.update(counters, 8);
    md5.update(pool + 8, 8);
    unsigned char predicted[16];
    md5.final(predicted);
    EXPECT_NE(0, std::memcmp(predicted + 8, out + 8, 8));
}
