// The MD5 pool generator. Besides the pool's own mixing, kernel randomness goes in at start,
// with every timer seeding and after a fork, so nothing the server derives keys, premaster
// secrets or session identifiers from rests on the clock alone.

// system
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// foundation
#include "foundation/ZTTime.h"

// this folder
#include "crypto/CRYMD5.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

namespace {

// Constructed before any caller can reach the generator (constant initialisation), never
// destroyed, so that generation works at any point of start-up and shutdown.
constinit std::mutex generatorLock;
unsigned int lastSeeding = 0;
pid_t seededProcess = 0;

void putCounters(const uint32_t count[2], unsigned char out[8])
{
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) out[4 * w + b] = (unsigned char)(count[w] >> (8 * b));
}

CRYRandomMD5& theGenerator()
{
    static CRYRandomMD5 generator;
    return generator;
}

} // namespace

CRYRandom* CRYRandom::defaultGenerator = &theGenerator();

bool CRYKernelRandom(unsigned char* buffer, unsigned int n)
{
    while (n > 0) {
        ssize_t got = getrandom(buffer, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buffer += got;
        n -= (unsigned int)got;
    }
    return true;
}

void CRYRandom::init() {}

void CRYRandom::retire() {}

unsigned int CRYRandom::lastTimerSeeding() { return lastSeeding; }

void CRYRandom::seedTimer()
{
    unsigned char block[16] = {};
    unsigned int seconds = 0, microseconds = 0;
    ZTExactGMTTime(&seconds, &microseconds);
    std::memcpy(block, &seconds, 4);
    std::memcpy(block + 4, &microseconds, 4);
    CRYKernelRandom(block + 8, 8);
    seed(block, sizeof block);
    unsigned char fresh[32];
    if (CRYKernelRandom(fresh, sizeof fresh)) seed(fresh, sizeof fresh);
    CRYWipe(fresh, sizeof fresh);
    CRYWipe(block, sizeof block);
}

void CRYRandom::fillWithRandomData(unsigned char* buffer, unsigned int n)
{
    std::lock_guard<std::mutex> guard(generatorLock);
    // Callers in other files' static initialisation may come before defaultGenerator is set.
    if (defaultGenerator == nullptr) defaultGenerator = &theGenerator();
    // A child of fork must not repeat its parent's stream.
    pid_t self = getpid();
    if (self != seededProcess) {
        if (seededProcess != 0) defaultGenerator->seedTimer();
        seededProcess = self;
    }
    defaultGenerator->fill(buffer, n);
    unsigned int now = ZTGMTNonExactTime();
    if (now >= lastSeeding + 60 || now < lastSeeding) {
        defaultGenerator->seedTimer();
        lastSeeding = now;
    }
}

CRYRandomMD5::CRYRandomMD5() : fillCount(0), index(0), pool(), digest(), count{0, 0}
{
    unsigned char block[20] = {};
    CRYKernelRandom(block, sizeof block);
    seed(block, sizeof block);
    CRYWipe(block, sizeof block);
}

void CRYRandomMD5::seed(const unsigned char* data, unsigned int n)
{
    unsigned int i = index;
    index += n;
    if (index >= poolSize) {
        index %= poolSize;
        fillCount = poolSize;
    } else if (fillCount < poolSize && index > fillCount) {
        fillCount = index;
    }
    CRYDigesterMD5 md5;
    unsigned char counters[8];
    for (unsigned int done = 0; done < n; done += 16) {
        unsigned int j = n - done < 16 ? n - done : 16;
        md5.init();
        md5.update(digest, 16);
        // j pool bytes from i, wrapping after the last one.
        unsigned int first = i + j <= poolSize ? j : poolSize - i;
        md5.update(pool + i, first);
        if (first < j) md5.update(pool, j - first);
        md5.update(data + done, j);
        putCounters(count, counters);
        md5.update(counters, 8);
        md5.final(digest);
        count[1]++;
        for (unsigned int k = 0; k < j; ++k) {
            pool[i] ^= digest[k];
            if (++i >= poolSize) i = 0;
        }
    }
}

void CRYRandomMD5::fill(unsigned char* buffer, unsigned int n)
{
    unsigned int i = index, f = fillCount;
    if (f == 0) f = 1;   // a pool never seeded still yields bytes from its digest
    index += n;
    if (index > f) index %= f;
    CRYDigesterMD5 md5;
    unsigned char counters[8];
    unsigned int done = 0;
    uint32_t block = 0;
    while (done < n) {
        unsigned int j = n - done < 8 ? n - done : 8;
        md5.init();
        // The whole previous digest, half of which was never output, and the block's number:
        // each block depends on secret state, not only on what the caller has already seen.
        md5.update(digest, 16);
        putCounters(count, counters);
        md5.update(counters, 8);
        unsigned char number[4] = {(unsigned char)block, (unsigned char)(block >> 8),
                                   (unsigned char)(block >> 16), (unsigned char)(block >> 24)};
        md5.update(number, 4);
        ++block;
        if (i >= f) i = 0;
        if (i + j > f) {
            md5.update(pool + i, f - i);
            md5.update(pool, j - (f - i));
        } else {
            md5.update(pool + i, j);
        }
        md5.final(digest);
        for (unsigned int k = 0; k < j; ++k) {
            if (i >= f) i = 0;
            pool[i] ^= digest[k];
            ++i;
            buffer[done + k] = digest[k + 8];
        }
        done += j;
    }
    md5.init();
    putCounters(count, counters);
    md5.update(counters, 8);
    md5.update(digest, 16);
    md5.final(digest);
    count[0]++;
    CRYWipe(counters, sizeof counters);
}
