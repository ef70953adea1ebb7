// Prime generation: sieved candidates, the compositeness test on known primes and composites,
// and the congruence forms.

// system
#include <gtest/gtest.h>

// this folder
#include "crypto/BNBLib.h"
#include "crypto/BNBMontgomery.h"
#include "crypto/BNBPrime.h"

TEST(BNBPrime, TableIsTheFirstPrimes)
{
    EXPECT_EQ(BNBSmallPrimes[0], 2u);
    EXPECT_EQ(BNBSmallPrimes[1], 3u);
    EXPECT_EQ(BNBSmallPrimes[2047], 17863u);
    for (unsigned int i = 1; i < BNBSmallPrimeCount; ++i) ASSERT_LT(BNBSmallPrimes[i - 1], BNBSmallPrimes[i]);
}

TEST(BNBPrime, GeneratedPrimesAreSieved)
{
    for (int round = 0; round < 3; ++round) {
        BNBNumber p;
        p.setPrime(256, nullptr, nullptr, false);
        EXPECT_EQ(p.numBits(), 256u);
        EXPECT_TRUE(p.isBitSet(255) && p.isBitSet(254) && p.isOdd());
        for (unsigned int k = 1; k < BNBSmallPrimeCount; ++k) ASSERT_GT(p.modWord(BNBSmallPrimes[k]), 1u);
        EXPECT_TRUE(p.randomPrimeCheck(10));
    }
}

TEST(BNBPrime, CompositenessTest)
{
    BNBNumber x;
    x.setWord(2);
    EXPECT_FALSE(x.randomPrimeCheck(5));
    x.setWord(65537);
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(x.randomPrimeCheck(3));
    // 2^127 - 1 is prime; witness never fires for it.
    BNBNumber mersenne, a;
    mersenne.setBit(127);
    mersenne.subWord(1);
    BNBMontgomery context;
    context.setNumber(mersenne);
    for (int i = 0; i < 20; ++i) {
        a.setRandom(120, false, false);
        EXPECT_FALSE(context.witness(a, mersenne));
    }
    // Carmichael numbers pass Fermat for coprime bases but not this test.
    for (unsigned int carmichael : {561u, 41041u, 825265u, 321197185u}) {
        x.setWord(carmichael);
        EXPECT_FALSE(x.randomPrimeCheck(20)) << carmichael;
    }
    // A product of two 128-bit primes.
    BNBNumber p, q, n;
    p.setPrime(128, nullptr, nullptr, false);
    q.setPrime(128, nullptr, nullptr, false);
    p.mul(q, n);
    EXPECT_FALSE(n.randomPrimeCheck(5));
}

TEST(BNBPrime, CongruenceForms)
{
    // The sieve refuses numbers 0 or 1 above a multiple of a table prime, so a modulus that
    // shares a table prime must come with a remainder that avoids both (as 11 mod 12 does).
    BNBNumber add, q, r, quotient, t, p, rem;
    add.setWord(2 * 17881);
    p.setPrime(128, &add, nullptr, false);
    p.divRem(add, quotient, r);
    EXPECT_TRUE(r.isWord(1));
    EXPECT_TRUE(p.randomPrimeCheck(5));
    add.setWord(12);
    rem.setWord(11);
    p.setPrime(128, &add, &rem, false);
    p.divRem(add, quotient, r);
    EXPECT_TRUE(r.isWord(11));

    add.setWord(2 * 17881);
    p.probablePrimeDHstrong(128, add, nullptr);
    p.rShift(1, q);   // (p - 1) / 2
    t.setWord(17881);
    q.divRem(t, quotient, r);
    EXPECT_TRUE(r.isWord(1));
    BNBNumber twice;
    q.lShift(1, twice);
    twice.addWord(1);
    EXPECT_EQ(twice, p);

    BNBNumber safe;
    add.setWord(24);
    rem.setWord(23);
    safe.setPrime(96, &add, &rem, true);
    safe.rShift(1, q);
    EXPECT_TRUE(safe.randomPrimeCheck(5));
    EXPECT_TRUE(q.randomPrimeCheck(5));
    safe.divRem(add, quotient, r);
    EXPECT_TRUE(r.isWord(23));
}
