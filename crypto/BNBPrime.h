// The small-prime table of the prime generator: the first 2048 primes, 2 to 17863, ascending.
// The generator itself is a set of BNBNumber members (BNBPrime.cpp); nothing here is shared
// state but this constant.
#pragma once

constexpr unsigned int BNBSmallPrimeCount = 2048;
extern const unsigned int BNBSmallPrimes[BNBSmallPrimeCount];
