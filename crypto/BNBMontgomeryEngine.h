// The 64-bit limb Montgomery engine of one BNBMontgomery object: scratch space for one
// operation on the calling thread's stack or heap; the object itself is only read.
#pragma once

// system
#include <cstdint>
#include <vector>

// this folder
#include "crypto/BNBMontgomery.h"

struct BNBMontgomeryEngine {
    explicit BNBMontgomeryEngine(const BNBMontgomery& context);
    ~BNBMontgomeryEngine();
    BNBMontgomeryEngine(const BNBMontgomeryEngine&) = delete;
    BNBMontgomeryEngine& operator=(const BNBMontgomeryEngine&) = delete;

    static void toLimbs(const BNBNumber& x, uint64_t* out, unsigned int limbs);
    static void fromLimbs(const uint64_t* in, unsigned int limbs, BNBNumber& x);

    // r = a * b / R64 mod N, all operands fully reduced; r may alias a or b.
    void mul(const uint64_t* a, const uint64_t* b, uint64_t* r);
    // x (below N) into Montgomery form.
    void toMontgomery(const BNBNumber& x, uint64_t* out);
    void fromMontgomery(const uint64_t* in, BNBNumber& x);
    // r = base^p mod N, base below N; time and memory accesses follow p's bits.
    void modExp(const BNBNumber& base, const BNBNumber& p, BNBNumber& r);
    // The same for a secret p: fixed window, constant-time table reads.
    void modExpSecret(const BNBNumber& base, const BNBNumber& p, BNBNumber& r);

    const BNBMontgomery& context;
    const unsigned int L;
    std::vector<uint64_t> scratch;   // L + 2 words of the running product
    std::vector<uint64_t> work;      // further temporaries
};
