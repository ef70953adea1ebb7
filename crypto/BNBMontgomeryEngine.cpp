// Montgomery multiplication on 64-bit limbs: product scanning for the common sizes, operand
// scanning for the others, both ending in a subtraction that does not branch on the value.

// system
#include <cstring>

// this folder
#include "crypto/BNBMontgomeryEngine.h"
#include "crypto/CRYWipe.h"

using u128 = unsigned __int128;

BNBMontgomeryEngine::BNBMontgomeryEngine(const BNBMontgomery& owner)
    : context(owner), L(owner.limbs), scratch(owner.limbs + 2), work(owner.limbs * 2)
{
}

void BNBMontgomeryEngine::toLimbs(const BNBNumber& x, uint64_t* out, unsigned int limbs)
{
    for (unsigned int i = 0; i < limbs; ++i) {
        uint64_t low = 2 * i < x.length ? x.words[2 * i] : 0;
        uint64_t high = 2 * i + 1 < x.length ? x.words[2 * i + 1] : 0;
        out[i] = low | (high << 32);
    }
}

void BNBMontgomeryEngine::fromLimbs(const uint64_t* in, unsigned int limbs, BNBNumber& x)
{
    x.reserve(2 * limbs);
    for (unsigned int i = 0; i < limbs; ++i) {
        x.words[2 * i] = (unsigned int)in[i];
        x.words[2 * i + 1] = (unsigned int)(in[i] >> 32);
    }
    x.length = 2 * limbs;
    x.negative = false;
    x.normalize();
}

namespace {

// Product scanning (finely integrated): each column of a*b and m*n is summed into a
// three-word accumulator, so the word products do not wait on each other's carries.
struct Accumulator {
    uint64_t w0 = 0, w1 = 0, w2 = 0;
    inline void add(uint64_t x, uint64_t y)
    {
        u128 p = (u128)x * y;
        uint64_t low = (uint64_t)p, high = (uint64_t)(p >> 64);
#if defined(__x86_64__)
        // One add-with-carry chain; the compiler's form goes through the flags twice.
        __asm__("addq %[low], %[w0]\n\t"
                "adcq %[high], %[w1]\n\t"
                "adcq $0, %[w2]"
                : [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2)
                : [low] "r"(low), [high] "r"(high)
                : "cc");
#else
        u128 sum = (u128)w0 + low;
        w0 = (uint64_t)sum;
        sum = (u128)w1 + high + (uint64_t)(sum >> 64);
        w1 = (uint64_t)sum;
        w2 += (uint64_t)(sum >> 64);
#endif
    }
    inline void add(const Accumulator& other)
    {
#if defined(__x86_64__)
        __asm__("addq %[x0], %[w0]\n\t"
                "adcq %[x1], %[w1]\n\t"
                "adcq %[x2], %[w2]"
                : [w0] "+r"(w0), [w1] "+r"(w1), [w2] "+r"(w2)
                : [x0] "r"(other.w0), [x1] "r"(other.w1), [x2] "r"(other.w2)
                : "cc");
#else
        u128 sum = (u128)w0 + other.w0;
        w0 = (uint64_t)sum;
        sum = (u128)w1 + other.w1 + (uint64_t)(sum >> 64);
        w1 = (uint64_t)sum;
        w2 += other.w2 + (uint64_t)(sum >> 64);
#endif
    }
    inline uint64_t low() const { return w0; }
    inline uint64_t shift()
    {
        uint64_t out = w0;
        w0 = w1;
        w1 = w2;
        w2 = 0;
        return out;
    }
};

// r = t - n when t (limbs + 1 words, below 2n) is not below n, else t; chosen by mask, so the
// time does not depend on the value. d is scratch of limbs words.
inline void finalSubtract(const uint64_t* t, const uint64_t* n, uint64_t* r, unsigned int limbs,
                          uint64_t* d)
{
    uint64_t borrow = 0;
    for (unsigned int j = 0; j < limbs; ++j) {
        u128 diff = (u128)t[j] - n[j] - borrow;
        d[j] = (uint64_t)diff;
        borrow = (uint64_t)(diff >> 64) & 1;
    }
    // Keep t when it was below n: no top word and a borrow out.
    uint64_t keep = (uint64_t)0 - (uint64_t)((t[limbs] == 0) & (borrow == 1));
    for (unsigned int j = 0; j < limbs; ++j) r[j] = (t[j] & keep) | (d[j] & ~keep);
}

// The loops of both kernels are unrolled whole (L is a constant here): their index arithmetic
// and branches otherwise cost as much as the word products themselves.
template <unsigned int L>
void fixedMulScanning(const uint64_t* a, const uint64_t* b, const uint64_t* n, uint64_t n0, uint64_t* r)
{
    uint64_t m[L], t[L + 1];
    Accumulator acc;
#pragma GCC unroll 64
    for (unsigned int i = 0; i < L; ++i) {
#pragma GCC unroll 64
        for (unsigned int j = 0; j < i; ++j) {
            acc.add(a[j], b[i - j]);
            acc.add(m[j], n[i - j]);
        }
        acc.add(a[i], b[0]);
        m[i] = acc.low() * n0;
        acc.add(m[i], n[0]);
        acc.shift();
    }
#pragma GCC unroll 64
    for (unsigned int i = L; i < 2 * L - 1; ++i) {
#pragma GCC unroll 64
        for (unsigned int j = i - L + 1; j < L; ++j) {
            acc.add(a[j], b[i - j]);
            acc.add(m[j], n[i - j]);
        }
        t[i - L] = acc.shift();
    }
    t[L - 1] = acc.shift();
    t[L] = acc.low();
    uint64_t d[L];
    finalSubtract(t, n, r, L, d);
}

// Squaring: each product a[j]*a[k] with j < k is taken once per column and the column
// doubled before the reduction terms join it.
template <unsigned int L>
void fixedSqrScanning(const uint64_t* a, const uint64_t* n, uint64_t n0, uint64_t* r)
{
    uint64_t m[L], t[L + 1];
    Accumulator acc;
#pragma GCC unroll 64
    for (unsigned int i = 0; i < 2 * L - 1; ++i) {
        Accumulator column;
#pragma GCC unroll 64
        for (unsigned int j = i >= L ? i - (L - 1) : 0; 2 * j < i; ++j) column.add(a[j], a[i - j]);
        column.w2 = (column.w2 << 1) | (column.w1 >> 63);
        column.w1 = (column.w1 << 1) | (column.w0 >> 63);
        column.w0 <<= 1;
        if ((i & 1) == 0) column.add(a[i / 2], a[i / 2]);
        acc.add(column);
        if (i < L) {
#pragma GCC unroll 64
            for (unsigned int j = 0; j < i; ++j) acc.add(m[j], n[i - j]);
            m[i] = acc.low() * n0;
            acc.add(m[i], n[0]);
            acc.shift();
        } else {
#pragma GCC unroll 64
            for (unsigned int j = i - L + 1; j < L; ++j) acc.add(m[j], n[i - j]);
            t[i - L] = acc.shift();
        }
    }
    t[L - 1] = acc.shift();
    t[L] = acc.low();
    uint64_t d[L];
    finalSubtract(t, n, r, L, d);
}

} // namespace

void BNBMontgomeryEngine::mul(const uint64_t* a, const uint64_t* b, uint64_t* r)
{
    const uint64_t* n = context.n64.data();
    // Measured: the squaring pays from 16 limbs on (1024-bit halves of a 2048-bit key).
    if (a == b) {
        switch (L) {
        case 16: return fixedSqrScanning<16>(a, n, context.n0, r);
        case 32: return fixedSqrScanning<32>(a, n, context.n0, r);
        default: break;
        }
    }
    switch (L) {
    case 4: return fixedMulScanning<4>(a, b, n, context.n0, r);
    case 8: return fixedMulScanning<8>(a, b, n, context.n0, r);
    case 16: return fixedMulScanning<16>(a, b, n, context.n0, r);
    case 24: return fixedMulScanning<24>(a, b, n, context.n0, r);
    case 32: return fixedMulScanning<32>(a, b, n, context.n0, r);
    // Larger moduli (3072 and 4096-bit public operations) take the general loop: unrolled
    // kernels of their size would cost more to compile than they save.
    default: break;
    }
    const uint64_t n0 = context.n0;
    uint64_t* t = scratch.data();
    std::memset(t, 0, (L + 2) * sizeof(uint64_t));
    for (unsigned int i = 0; i < L; ++i) {
        uint64_t bi = b[i], carry = 0;
        for (unsigned int j = 0; j < L; ++j) {
            u128 s = (u128)a[j] * bi + t[j] + carry;
            t[j] = (uint64_t)s;
            carry = (uint64_t)(s >> 64);
        }
        u128 s = (u128)t[L] + carry;
        t[L] = (uint64_t)s;
        t[L + 1] = (uint64_t)(s >> 64);

        uint64_t m = t[0] * n0;
        s = (u128)m * n[0] + t[0];
        carry = (uint64_t)(s >> 64);
        for (unsigned int j = 1; j < L; ++j) {
            s = (u128)m * n[j] + t[j] + carry;
            t[j - 1] = (uint64_t)s;
            carry = (uint64_t)(s >> 64);
        }
        s = (u128)t[L] + carry;
        t[L - 1] = (uint64_t)s;
        t[L] = t[L + 1] + (uint64_t)(s >> 64);
    }
    // t < 2N: subtract N when t >= N.
    finalSubtract(t, n, r, L, work.data());
}

BNBMontgomeryEngine::~BNBMontgomeryEngine()
{
    CRYWipe(scratch.data(), scratch.size() * sizeof(uint64_t));
    CRYWipe(work.data(), work.size() * sizeof(uint64_t));
}

void BNBMontgomeryEngine::toMontgomery(const BNBNumber& x, uint64_t* out)
{
    std::vector<uint64_t> plain(L);
    toLimbs(x, plain.data(), L);
    mul(plain.data(), context.rr64.data(), out);
    CRYWipe(plain.data(), L * sizeof(uint64_t));
}

void BNBMontgomeryEngine::fromMontgomery(const uint64_t* in, BNBNumber& x)
{
    std::vector<uint64_t> one(L, 0), out(L);
    one[0] = 1;
    mul(in, one.data(), out.data());
    fromLimbs(out.data(), L, x);
    CRYWipe(out.data(), L * sizeof(uint64_t));
}

// Sliding window: fewest multiplications, but which ones and which table entries depend on
// the exponent's bits. Only for public exponents.
void BNBMontgomeryEngine::modExp(const BNBNumber& base, const BNBNumber& p, BNBNumber& r)
{
    unsigned int bits = p.numBits();
    unsigned int w = bits <= 20 ? 1 : bits < 128 ? 3 : bits < 256 ? 4 : 5;
    unsigned int entries = 1u << (w - 1);
    std::vector<uint64_t> table(entries * L), acc(L), square(L);

    // Odd powers base^1, base^3, ... in Montgomery form.
    toMontgomery(base, table.data());
    mul(table.data(), table.data(), square.data());
    for (unsigned int i = 1; i < entries; ++i)
        mul(table.data() + (i - 1) * L, square.data(), table.data() + i * L);

    std::memcpy(acc.data(), context.one64.data(), L * sizeof(uint64_t));
    bool first = true;
    int j = (int)bits - 1;
    while (true) {
        if (!p.isBitSet((unsigned int)j)) {
            if (!first) mul(acc.data(), acc.data(), acc.data());
            if (j == 0) break;
            --j;
            continue;
        }
        unsigned int value = 1, e = 0;
        for (unsigned int i = 1; i < w && j - (int)i >= 0; ++i) {
            if (p.isBitSet((unsigned int)(j - (int)i))) {
                value = (value << (i - e)) | 1;
                e = i;
            }
        }
        if (!first)
            for (unsigned int s = 0; s <= e; ++s) mul(acc.data(), acc.data(), acc.data());
        mul(acc.data(), table.data() + (value >> 1) * L, acc.data());
        first = false;
        if (j <= (int)e) break;
        j -= (int)e + 1;
    }
    fromMontgomery(acc.data(), r);
    CRYWipe(table.data(), table.size() * sizeof(uint64_t));
    CRYWipe(square.data(), L * sizeof(uint64_t));
    CRYWipe(acc.data(), L * sizeof(uint64_t));
}

namespace {

// Bits [at, at + width) of the exponent's words (zero above its length).
inline unsigned int windowBits(const BNBNumber& p, unsigned int at, unsigned int width)
{
    unsigned int word = at / 32, shift = at % 32;
    uint64_t low = word < p.length ? p.words[word] : 0;
    uint64_t high = word + 1 < p.length ? p.words[word + 1] : 0;
    return (unsigned int)(((low | high << 32) >> shift) & ((1u << width) - 1));
}

// All ones when i == index, without a comparison the compiler could turn into a branch.
inline uint64_t equalMask(unsigned int i, unsigned int index)
{
    uint64_t differs = (uint64_t)(i ^ index);
    return ((differs | (0 - differs)) >> 63) - 1;
}

// out = table[index], reading every entry so that the index leaves no trace in the cache.
template <unsigned int L>
void fixedSelect(const uint64_t* table, unsigned int entries, unsigned int index, uint64_t* out)
{
    uint64_t picked[L] = {};
    for (unsigned int i = 0; i < entries; ++i) {
        uint64_t mask = equalMask(i, index);
        const uint64_t* entry = table + i * L;
#pragma GCC unroll 64
        for (unsigned int j = 0; j < L; ++j) picked[j] |= entry[j] & mask;
    }
    std::memcpy(out, picked, sizeof picked);
    CRYWipe(picked, sizeof picked);
}

inline void constantTimeSelect(const uint64_t* table, unsigned int entries, unsigned int index,
                               unsigned int limbs, uint64_t* out)
{
    switch (limbs) {
    case 8: return fixedSelect<8>(table, entries, index, out);
    case 16: return fixedSelect<16>(table, entries, index, out);
    case 32: return fixedSelect<32>(table, entries, index, out);
    default: break;
    }
    for (unsigned int j = 0; j < limbs; ++j) out[j] = 0;
    for (unsigned int i = 0; i < entries; ++i) {
        uint64_t mask = equalMask(i, index);
        const uint64_t* entry = table + i * limbs;
        for (unsigned int j = 0; j < limbs; ++j) out[j] |= entry[j] & mask;
    }
}

} // namespace

// Fixed window over every word of the exponent: the same squarings and multiplications in the
// same order whatever its bits, and every table read touches the whole table.
void BNBMontgomeryEngine::modExpSecret(const BNBNumber& base, const BNBNumber& p, BNBNumber& r)
{
    constexpr unsigned int w = 5, entries = 1u << w;
    // The exponent's length in words is public (it follows the modulus); its top bits are not.
    unsigned int bits = p.length * 32;
    std::vector<uint64_t> table(entries * L), acc(L), picked(L);

    std::memcpy(table.data(), context.one64.data(), L * sizeof(uint64_t));
    toMontgomery(base, table.data() + L);
    for (unsigned int i = 2; i < entries; ++i)
        mul(table.data() + (i - 1) * L, table.data() + L, table.data() + i * L);

    unsigned int windows = (bits + w - 1) / w;
    unsigned int at = (windows - 1) * w;
    constantTimeSelect(table.data(), entries, windowBits(p, at, bits - at), L, acc.data());
    while (at > 0) {
        at -= w;
        for (unsigned int s = 0; s < w; ++s) mul(acc.data(), acc.data(), acc.data());
        constantTimeSelect(table.data(), entries, windowBits(p, at, w), L, picked.data());
        mul(acc.data(), picked.data(), acc.data());
    }
    fromMontgomery(acc.data(), r);
    CRYWipe(table.data(), table.size() * sizeof(uint64_t));
    CRYWipe(picked.data(), L * sizeof(uint64_t));
    CRYWipe(acc.data(), L * sizeof(uint64_t));
}
