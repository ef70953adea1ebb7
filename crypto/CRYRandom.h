// The one random generator: an MD5 entropy pool behind CRYRandom::fillWithRandomData.
// The pool is seeded from the kernel (getrandom) when the program starts, reseeded from it and
// from the clock at most once a minute and after a fork; every generation and seeding runs
// under the generator lock "CRYRandom", so any thread may call it. Nothing fails.
#pragma once

// system
#include <cstdint>

class CRYRandom {
public:
    virtual ~CRYRandom() = default;
    virtual void seed(const unsigned char* data, unsigned int n) = 0;
    virtual void fill(unsigned char* buffer, unsigned int n) = 0;

    // Cryptography start-up and shutdown; the generator works (locked) before and after too.
    static void init();
    static void retire();

    // n random bytes into buffer; n may be 0.
    static void fillWithRandomData(unsigned char* buffer, unsigned int n);

    // Mixes the exact time and fresh kernel randomness into the pool (caller holds the lock).
    void seedTimer();

    static CRYRandom* defaultGenerator;

    // Test seam: the time of the last timer seeding.
    static unsigned int lastTimerSeeding();
};

class CRYRandomMD5 : public CRYRandom {
public:
    static constexpr unsigned int poolSize = 1023;

    CRYRandomMD5();
    void seed(const unsigned char* data, unsigned int n) override;
    void fill(unsigned char* buffer, unsigned int n) override;

    // Read by tests.
    unsigned int poolFill() const { return fillCount; }
    unsigned int poolIndex() const { return index; }
    const uint32_t* counters() const { return count; }
    const unsigned char* poolBytes() const { return pool; }

private:
    unsigned int fillCount;
    unsigned int index;
    unsigned char pool[poolSize];
    unsigned char digest[16];
    uint32_t count[2];   // fill calls, seeded chunks
};

// Bytes from the kernel's generator (getrandom, blocking until it is seeded); false only when
// the kernel cannot give them.
bool CRYKernelRandom(unsigned char* buffer, unsigned int n);
