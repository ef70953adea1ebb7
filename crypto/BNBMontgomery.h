// BNBMontgomery: precomputed values for Montgomery multiplication modulo one odd number and
// modular exponentiation (sliding window for public exponents,
// fixed window with constant-time table reads for secret ones). Built once per modulus by its owner (RSA keeps one
// per n, p and q), then only read: several threads may use one object at once.
// An even modulus throws "BNBMontgomery::modExp: modulus is even" (setNumber throws the
// inverse's text).
#pragma once

// system
#include <cstdint>
#include <vector>

// this folder
#include "crypto/BNBLib.h"

class BNBMontgomery {
public:
    BNBMontgomery() = default;
    // The limbs hold the modulus (a prime of a private key): cleared before they go back.
    ~BNBMontgomery();
    BNBMontgomery(const BNBMontgomery&) = delete;
    BNBMontgomery& operator=(const BNBMontgomery&) = delete;

    void setNumber(const BNBNumber& modulus);
    // r = a * R^-1 mod N for 0 <= a < N * R, where R = 2^ri.
    void getFrom(const BNBNumber& a, BNBNumber& r) const;
    // r = a * b * R^-1 mod N; r may be a or b.
    void mulNumbers(const BNBNumber& a, const BNBNumber& b, BNBNumber& r) const;
    // r = a^p mod m, m being the number the object was set up for. modExp's time follows
    // p's bits (public exponents); modExpSecret's does not (private exponents).
    void modExp(const BNBNumber& a, const BNBNumber& p, const BNBNumber& m, BNBNumber& r) const;
    void modExpSecret(const BNBNumber& a, const BNBNumber& p, const BNBNumber& m, BNBNumber& r) const;
    // True when a proves n composite (the object is set up for n; BNBPrime.cpp).
    bool witness(const BNBNumber& a, const BNBNumber& n) const;

    unsigned int ri = 0;
    BNBNumber RR;
    BNBNumber N;
    unsigned int Nprime = 0;

private:
    // The exponentiation and the witness run on 64-bit limbs with their own radix 2^(64 * limbs);
    // the results are the same numbers, reached with a quarter of the word products.
    friend struct BNBMontgomeryEngine;
    void wipeLimbs();
    unsigned int limbs = 0;
    uint64_t n0 = 0;              // -N^-1 mod 2^64
    std::vector<uint64_t> n64;    // N
    std::vector<uint64_t> rr64;   // R64^2 mod N
    std::vector<uint64_t> one64;  // R64 mod N
};
