// Montgomery reduction on 32-bit words (the object's published form) and the 64-bit limb
// engine behind modExp and the primality witness.

// system
#include <cstring>

// this folder
#include "crypto/BNBMontgomery.h"
#include "crypto/BNBMontgomeryEngine.h"
#include "crypto/CRYWipe.h"

BNBMontgomery::~BNBMontgomery() { wipeLimbs(); }

void BNBMontgomery::wipeLimbs()
{
    for (std::vector<uint64_t>* limbs64 : {&n64, &rr64, &one64})
        CRYWipe(limbs64->data(), limbs64->size() * sizeof(uint64_t));
    n0 = 0;
}

void BNBMontgomery::setNumber(const BNBNumber& modulus)
{
    // assign below may give the old storage back.
    wipeLimbs();
    N = modulus;
    N.negative = false;
    ri = (N.numBits() + 31) / 32 * 32;
    if (!N.isOdd()) throw "BNBNumber::modInverse: canot inverse";

    // -N^-1 mod 2^32 and 2^64 by Newton's iteration (each step doubles the correct bits).
    uint64_t low = N.words[0] | (N.length > 1 ? uint64_t(N.words[1]) << 32 : 0);
    uint64_t inverse = low;   // correct to 3 bits for an odd number
    for (int i = 0; i < 6; ++i) inverse *= 2 - low * inverse;
    n0 = ~inverse + 1;
    Nprime = ~(unsigned int)inverse + 1;

    BNBNumber power, quotient;
    power.setBit(2 * ri);
    power.divRem(N, quotient, RR);

    limbs = (N.length + 1) / 2;
    n64.assign(limbs, 0);
    BNBMontgomeryEngine::toLimbs(N, n64.data(), limbs);
    BNBNumber r64;
    power.setZero();
    power.setBit(128 * limbs);
    power.divRem(N, quotient, r64);
    rr64.assign(limbs, 0);
    BNBMontgomeryEngine::toLimbs(r64, rr64.data(), limbs);
    power.setZero();
    power.setBit(64 * limbs);
    power.divRem(N, quotient, r64);
    one64.assign(limbs, 0);
    BNBMontgomeryEngine::toLimbs(r64, one64.data(), limbs);
}

void BNBMontgomery::getFrom(const BNBNumber& a, BNBNumber& r) const
{
    unsigned int k = ri / 32;
    if (k == 0 || N.isZero()) {
        r.setZero();
        return;
    }
    unsigned int n = N.length;
    bool sign = a.negative != N.negative;
    std::vector<unsigned int> t(n + k + 2, 0);
    for (unsigned int i = 0; i < a.length && i < t.size(); ++i) t[i] = a.words[i];
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int m = Nprime * t[i];
        unsigned int carry = BNBNumber::mulAddVectorByWord(N.words, n, m, t.data() + i);
        for (unsigned int j = i + n; carry != 0 && j < t.size(); ++j) {
            uint64_t sum = uint64_t(t[j]) + carry;
            t[j] = (unsigned int)sum;
            carry = (unsigned int)(sum >> 32);
        }
    }
    BNBNumber full;
    full.init(t.data(), (unsigned int)t.size(), false);
    full.normalize();
    full.rShift(32 * k, r);
    CRYWipe(t.data(), t.size() * sizeof(unsigned int));
    r.negative = r.length > 0 && sign;
    if (r.compareMod(N) >= 0) r.subSmallerMod(N, r);
}

void BNBMontgomery::mulNumbers(const BNBNumber& a, const BNBNumber& b, BNBNumber& r) const
{
    BNBNumber product;
    if (&a == &b)
        a.sqr(product);
    else
        a.mul(b, product);
    getFrom(product, r);
}

namespace {

using EngineStep = void (BNBMontgomeryEngine::*)(const BNBNumber&, const BNBNumber&, BNBNumber&);

// The two exponentiations differ only in the engine's ladder.
void runModExp(const BNBMontgomery& montgomery, EngineStep step, const BNBNumber& a,
               const BNBNumber& p, const BNBNumber& m, BNBNumber& r)
{
    if (!m.isOdd()) throw "BNBMontgomery::modExp: modulus is even";
    if (p.isZero()) {
        r.setWord(1);
        return;
    }
    BNBNumber base;
    if (a.compareMod(m) < 0 && !a.negative) {
        base = a;
    } else {
        BNBNumber quotient;
        a.divRem(m, quotient, base);
        if (base.negative) base += m;
    }
    BNBMontgomeryEngine engine(montgomery);
    (engine.*step)(base, p, r);
}

} // namespace

void BNBMontgomery::modExpSecret(const BNBNumber& a, const BNBNumber& p, const BNBNumber& m, BNBNumber& r) const
{
    runModExp(*this, &BNBMontgomeryEngine::modExpSecret, a, p, m, r);
}

void BNBMontgomery::modExp(const BNBNumber& a, const BNBNumber& p, const BNBNumber& m, BNBNumber& r) const
{
    runModExp(*this, &BNBMontgomeryEngine::modExp, a, p, m, r);
}
