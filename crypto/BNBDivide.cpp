// BNBNumber long division (Knuth's Algorithm D on 32-bit words), the extended Euclidean
// inverse and the binary greatest common divisor.

// system
#include <vector>

// this folder
#include "crypto/BNBLib.h"
#include "crypto/CRYWipe.h"

namespace {

// Divides magnitudes word by word and builds the modular inverse on that division, while the
// greatest common divisor needs only shifts and subtractions. Words are stored least significant
// first, and operands are expected without leading zero words, since sizes and comparisons rest on
// the word count. Results are worked out in separate buffers or numbers and copied out at the end,
// and signs are set apart from the magnitudes. leadingZeros gives the shift that prepares a
// divisor; it answers 32 for zero itself because __builtin_clz is undefined there.
inline unsigned int leadingZeros(unsigned int w) { return w == 0 ? 32 : (unsigned int)__builtin_clz(w); }

} // namespace

// Truncates toward zero: the remainder takes the dividend's sign, so -7 by 2 gives quotient -3 and
// remainder -1.
void BNBNumber::divRem(const BNBNumber& d, BNBNumber& q, BNBNumber& r) const
{
    if (d.length == 0) throw "BNBNumber::divRem: zero divisor";
    // Both signs are read before anything is written, as q or r may be one of the operands.
    bool quotientNegative = negative != d.negative;
    bool remainderNegative = negative;
    int c = compareMod(d);
    if (c < 0) {
        // The dividend is itself the remainder. It is copied before q is cleared, because q may be
        // the dividend.
        if (&r != this) r = *this;
        if (&q != &r) q.setZero();
        return;
    }
    if (c == 0) {
        q.setWord(1, quotientNegative);
        r.setZero();
        return;
    }

    const unsigned int n = d.length, m = length - d.length;
    std::vector<unsigned int> quotient(m + 1, 0);
    std::vector<unsigned int> un(length + 1, 0), vn(n, 0);
    // A single-word divisor is handled apart: the general path reads vn[n - 2], which would not
    // exist. Here rem stays below the divisor, so each partial quotient fits one word.
    if (n == 1) {
        unsigned int divisor = d.words[0];
        uint64_t rem = 0;
        for (unsigned int i = length; i-- > 0;) {
            uint64_t cur = (rem << 32) | words[i];
            quotient[i] = (unsigned int)(cur / divisor);
            rem = cur % divisor;
        }
        un[0] = (unsigned int)rem;
    } else {
        // Normalise so that the divisor's top word has its high bit set.
        unsigned int s = leadingZeros(d.words[n - 1]);
        for (unsigned int i = n - 1; i > 0; --i)
            vn[i] = (d.words[i] << s) | (s ? (d.words[i - 1] >> (32 - s)) : 0);
        vn[0] = d.words[0] << s;
        // The dividend gets an extra top word for the bits shifted out. With s = 0 a shift by 32
        // would be undefined, hence the tests on s.
        un[length] = s ? words[length - 1] >> (32 - s) : 0;
        for (unsigned int i = length - 1; i > 0; --i)
            un[i] = (words[i] << s) | (s ? (words[i - 1] >> (32 - s)) : 0);
        un[0] = words[0] << s;

        const uint64_t base = uint64_t(1) << 32;
        // Produces one quotient word per step, from the most significant down, while un shrinks to
        // the remainder.
        for (unsigned int j = m + 1; j-- > 0;) {
            // Estimate from the top two words, corrected with the third: at most one too big.
            uint64_t numerator = (uint64_t(un[j + n]) << 32) | un[j + n - 1];
            uint64_t qhat = numerator / vn[n - 1];
            uint64_t rhat = numerator % vn[n - 1];
            // The first test keeps the product within 64 bits, and the exit below keeps rhat under
            // 2^32 so that its shift loses nothing.
            while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
                --qhat;
                rhat += vn[n - 1];
                if (rhat >= base) break;
            }
            // Multiply and subtract.
            int64_t borrow = 0;
            uint64_t carry = 0;
            for (unsigned int i = 0; i < n; ++i) {
                uint64_t product = qhat * vn[i] + carry;
                carry = product >> 32;
                int64_t t = int64_t(un[i + j]) - borrow - int64_t(product & 0xFFFFFFFFu);
                un[i + j] = (unsigned int)t;
                // A negative difference has wrapped in the stored word, so one is owed by the next
                // word up.
                borrow = t < 0 ? 1 : 0;
            }
            int64_t t = int64_t(un[j + n]) - borrow - int64_t(carry);
            un[j + n] = (unsigned int)t;
            if (t < 0) {
                // The estimate was one too large: add the divisor back.
                --qhat;
                uint64_t sum = 0;
                for (unsigned int i = 0; i < n; ++i) {
                    sum += uint64_t(un[i + j]) + vn[i];
                    un[i + j] = (unsigned int)sum;
                    sum >>= 32;
                }
                // The carry out of the addition cancels the borrow that made the top word wrap.
                un[j + n] += (unsigned int)sum;
            }
            quotient[j] = (unsigned int)qhat;
        }
        // Undo the normalisation of the remainder.
        for (unsigned int i = 0; i < n; ++i)
            un[i] = (un[i] >> s) | (s ? (un[i + 1] << (32 - s)) : 0);
    }

    // The operands are no longer read from here on, so r and q may overwrite them.
    r.init(un.data(), n, remainderNegative);
    r.normalize();
    q.init(quotient.data(), m + 1, quotientNegative);
    q.normalize();
    // The dividend may be a private result (an unblinded premaster block).
    CRYWipe(un.data(), un.size() * sizeof(unsigned int));
    CRYWipe(vn.data(), vn.size() * sizeof(unsigned int));
    CRYWipe(quotient.data(), quotient.size() * sizeof(unsigned int));
}

// Extended Euclid that tracks only the factor of this number. For 3 modulo 7 the remainders run 7,
// 3, 1, 0 and the factors 0, 1, -2, 7; the factor beside remainder 1 is -2, and adding 7 gives 5.
// r is written last, so it may be an operand and stays untouched on a throw.
void BNBNumber::modInverse(const BNBNumber& n, BNBNumber& r) const
{
    if (n.isZero()) throw "BNBNumber::modInverse: canot inverse";
    BNBNumber modulus(n);
    modulus.negative = false;
    BNBNumber quotient, a;
    divRem(modulus, quotient, a);
    // A negative dividend leaves a negative remainder; one addition brings it into range.
    if (a.negative) a += modulus;

    // Invariant: r0 = t0 * this (mod n), r1 = t1 * this (mod n).
    BNBNumber r0(modulus), r1(a), t0, t1, rem, product;
    t1.setWord(1);
    while (!r1.isZero()) {
        r0.divRem(r1, quotient, rem);
        r0 = r1;
        r1 = rem;
        quotient.mul(t1, product);
        // rem can be reused for the new factor, since r1 already holds a copy of the remainder.
        t0.sub(product, rem);
        t0 = t1;
        t1 = rem;
    }
    // r0 is now the greatest common divisor. An inverse exists only when it is 1: 4 modulo 6 ends
    // with 2 and throws.
    if (!r0.isWord(1)) throw "BNBNumber::modInverse: canot inverse";
    if (t0.negative) t0 += modulus;
    if (t0.compareMod(modulus) >= 0) t0.sub(modulus, t0);
    r = t0;
}

// For 18 and 12, one shared halving gives 9 and 6, then 9 and 3, then 3 and 3, then 3 and 0;
// shifting 3 back by one gives 6. With a zero operand the result is the other's magnitude.
void BNBNumber::euclid(const BNBNumber& other, BNBNumber& r) const
{
    BNBNumber a(*this), b(other), t;
    a.negative = b.negative = false;
    unsigned int shifts = 0;
    if (a.compareMod(b) < 0) {
        t = a;
        a = b;
        b = t;
    }
    while (!b.isZero()) {
        if (a.isOdd()) {
            if (b.isOdd()) {
                // The difference of two odd numbers is even, so the halving after it drops no set
                // bit.
                a.subSmallerMod(b, a);
                a.rShift(1, a);
            } else {
                b.rShift(1, b);
            }
        } else {
            a.rShift(1, a);
            if (!b.isOdd()) {
                b.rShift(1, b);
                // Only a factor of two shared by both belongs to the result; it is put back by the
                // final shift.
                ++shifts;
            }
        }
        // Restores a >= b, which the subtraction above depends on.
        if (a.compareMod(b) < 0) {
            t = a;
            a = b;
            b = t;
        }
    }
    a.lShift(shifts, r);
    r.negative = false;
}

void BNBNumber::gcd(const BNBNumber& b, BNBNumber& r) const
{
    // Calls euclid on the larger magnitude, which spares its opening swap.
    if (compareMod(b) >= 0)
        euclid(b, r);
    else
        b.euclid(*this, r);
}
