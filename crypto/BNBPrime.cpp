// Probable primes: a sieve against the small-prime table, then rounds of the compositeness
// witness in Montgomery arithmetic.

// system
#include <cstring>
#include <vector>

// this folder
#include "crypto/BNBLib.h"
#include "crypto/BNBMontgomery.h"
#include "crypto/BNBMontgomeryEngine.h"
#include "crypto/BNBPrime.h"
#include "crypto/CRYWipe.h"

namespace {

// Draws random candidates and tests them for primality. setPrime picks one of three generators,
// which, small plain sizes aside, move a random start forward until trial division by the
// small-prime table finds no objection. The witness rounds of randomPrimeCheck then judge the
// candidate, and a failure sends setPrime back for a fresh draw. The sieve only spares those
// costlier rounds numbers with small factors. Its table is computed at compile time and copied
// into BNBSmallPrimes.
struct PrimeTable {
    unsigned int primes[BNBSmallPrimeCount];
    constexpr PrimeTable() : primes()
    {
        unsigned int count = 0;
        for (unsigned int candidate = 2; count < BNBSmallPrimeCount; ++candidate) {
            bool prime = true;
            // The count bound matters for candidate 2: the table is still all zeros then, and the
            // remainder would divide by zero.
            for (unsigned int k = 0; k < count && primes[k] * primes[k] <= candidate; ++k)
                if (candidate % primes[k] == 0) {
                    prime = false;
                    break;
                }
            if (prime) primes[count++] = candidate;
        }
    }
};
constexpr PrimeTable primeTable;

// True when x is divisible by, or 1 above a multiple of, some odd table prime.
bool sievedOut(const BNBNumber& x)
{
    // Remainder 1 is refused as well because x - 1 would then contain that prime: 31 fails on 3,
    // since 30 is a multiple of 3. Prime 2 is skipped, so parity is left to the caller.
    for (unsigned int k = 1; k < BNBSmallPrimeCount; ++k)
        if (x.modWord(BNBSmallPrimes[k]) <= 1) return true;
    return false;
}

bool divisibleBySmallPrime(const BNBNumber& x)
{
    for (unsigned int k = 1; k < BNBSmallPrimeCount; ++k)
        if (x.modWord(BNBSmallPrimes[k]) == 0) return true;
    return false;
}

} // namespace

const unsigned int BNBSmallPrimes[BNBSmallPrimeCount] = {
#define P(i) primeTable.primes[i]
#define P8(i) P(i), P(i + 1), P(i + 2), P(i + 3), P(i + 4), P(i + 5), P(i + 6), P(i + 7)
#define P64(i) P8(i), P8(i + 8), P8(i + 16), P8(i + 24), P8(i + 32), P8(i + 40), P8(i + 48), P8(i + 56)
#define P512(i) P64(i), P64(i + 64), P64(i + 128), P64(i + 192), P64(i + 256), P64(i + 320), \
    P64(i + 384), P64(i + 448)
    P512(0), P512(512), P512(1024), P512(1536),
#undef P512
#undef P64
#undef P8
#undef P
};

void BNBNumber::probablePrime(unsigned int bits)
{
    // The residues tell much about the prime that is found.
    std::vector<unsigned int> remainders(BNBSmallPrimeCount);
    CRYWipeOnExit<unsigned int, 1> wipeRemainders(remainders);
    while (true) {
        setRandom(bits, true, true);
        // Below the square of the table's primes every survivor of the sieve would be one of
        // them, which the sieve itself refuses: small sizes go straight to the tests.
        if (bits < 32) return;
        for (unsigned int k = 1; k < BNBSmallPrimeCount; ++k) remainders[k] = modWord(BNBSmallPrimes[k]);
        // Step through odd offsets on the remainders alone; the number is divided only once.
        unsigned int delta = 0;
        bool found = false;
        while (!found) {
            found = true;
            for (unsigned int k = 1; k < BNBSmallPrimeCount; ++k) {
                // Same rule as sievedOut. With remainder 2 for the prime 3, delta 2 gives 1 and
                // delta 4 gives 0, both refused, while delta 6 gives 2 and passes.
                if ((remainders[k] + delta) % BNBSmallPrimes[k] <= 1) {
                    found = false;
                    break;
                }
            }
            if (!found) {
                delta += 2;
                // The limit keeps remainder plus delta within 32 bits; reaching it leaves found
                // false, so the outer loop draws a new number.
                if (delta == 0 || delta > 0x7FFFFFF0u) break;
            }
        }
        if (found) {
            addWord(delta);
            return;
        }
    }
}

void BNBNumber::probablePrimeDH(unsigned int bits, const BNBNumber& add, const BNBNumber* rem)
{
    setRandom(bits, false, true);
    BNBNumber quotient, remainder;
    divRem(add, quotient, remainder);
    // Rounds down to a multiple of add, so the result is congruent to rem, or to 1 without one,
    // and steps of add keep it so. With add 10 and rem 3, a draw of 1007 becomes 1000, then 1003.
    sub(remainder, *this);
    if (rem != nullptr)
        *this += *rem;
    else
        addWord(1);
    while (sievedOut(*this)) *this += add;
}

void BNBNumber::probablePrimeDHstrong(unsigned int bits, const BNBNumber& add, const BNBNumber* rem)
{
    BNBNumber qadd, q, quotient, remainder, t;
    add.rShift(1, qadd);
    q.setRandom(bits - 1, false, true);
    q.divRem(qadd, quotient, remainder);
    q.sub(remainder, q);
    if (rem != nullptr) {
        rem->rShift(1, t);
        q += t;
    } else {
        q.addWord(1);
    }
    q.lShift(1, *this);
    addWord(1);
    // Both numbers move together, which for an even add preserves *this = 2q + 1. With add 24 and
    // rem 23, a q drawn as 100 becomes 96 + 11 = 107 and *this 215, which is 23 modulo 24.
    while (divisibleBySmallPrime(*this) || divisibleBySmallPrime(q)) {
        *this += add;
        q += qadd;
    }
}

bool BNBNumber::randomPrimeCheck(int checks) const
{
    // Montgomery arithmetic needs an odd modulus, so every even number is refused here, 2
    // included.
    if (!isOdd()) return false;
    if (isWord(1)) return false;
    BNBMontgomery context;
    context.setNumber(*this);
    BNBNumber a;
    unsigned int bits = numBits();
    for (int i = 0; i < checks; ++i) {
        // One bit fewer than the candidate keeps the base below it; 3, the only odd two-bit
        // number, gets the base 2.
        if (bits > 2)
            a.setRandom(bits - 1, false, false);
        else
            a.setWord(2);
        if (context.witness(a, *this)) return false;
    }
    return true;
}

bool BNBMontgomery::witness(const BNBNumber& a, const BNBNumber& n) const
{
    BNBMontgomeryEngine engine(*this);
    const unsigned int L = limbs;
    BNBNumber m, base, quotient;
    n.subWord(1, m);
    m.negative = false;
    if (a.compareMod(n) < 0) {
        base = a;
        base.negative = false;
    } else {
        a.divRem(n, quotient, base);
        base.negative = false;
    }
    std::vector<uint64_t> one(one64), minusOne(L), aM(L), d(one64), dd(L);
    // Declared after the vectors, so it is destroyed before they release their memory.
    CRYWipeOnExit<uint64_t, 5> wipeValues(one, minusOne, aM, d, dd);
    engine.toMontgomery(m, minusOne.data());
    engine.toMontgomery(base, aM.data());
    const size_t bytes = L * sizeof(uint64_t);
    // Raises a to n - 1 from the top bit down, with d holding the power so far in Montgomery form.
    // Values are fully reduced, so comparing limbs compares numbers.
    for (unsigned int i = m.numBits(); i-- > 0;) {
        bool notable = std::memcmp(d.data(), one.data(), bytes) != 0 &&
                       std::memcmp(d.data(), minusOne.data(), bytes) != 0;
        engine.mul(d.data(), d.data(), dd.data());
        // Modulo a prime only 1 and -1 square to 1, so another root proves n composite. For n = 15
        // and a = 4, d is 4 after the first bit, and its square 16 is 1 modulo 15.
        if (notable && std::memcmp(dd.data(), one.data(), bytes) == 0) return true;
        if (m.isBitSet(i))
            engine.mul(dd.data(), aM.data(), d.data());
        else
            d.swap(dd);
    }
    return std::memcmp(d.data(), one.data(), bytes) != 0;
}

void BNBNumber::setPrime(unsigned int bits, BNBNumber* add, BNBNumber* rem, bool strong)
{
    while (true) {
        if (add == nullptr)
            probablePrime(bits);
        else if (strong)
            probablePrimeDHstrong(bits, *add, rem);
        else
            probablePrimeDH(bits, *add, rem);
        if (!strong) {
            if (randomPrimeCheck(5)) return;
            continue;
        }
        // For an odd candidate the shift gives (candidate - 1) / 2, such as 11 for 23, which must
        // be prime too. Alternating single rounds drops the pair as soon as either fails.
        BNBNumber t;
        rShift(1, t);
        bool passed = true;
        for (int round = 0; round < 5 && passed; ++round)
            passed = randomPrimeCheck(1) && t.randomPrimeCheck(1);
        if (passed) return;
    }
}
