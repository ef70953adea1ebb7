// RSA key generation, the raw operations and the cached per-key values.

// system
#include <cstring>
#include <vector>

// this folder
#include "crypto/CRYRSA.h"
#include "crypto/CRYWipe.h"

namespace {

// A blinding pair serves this many private operations (squared after each) before a new one.
constexpr unsigned int blindingRefresh = 32;

} // namespace

CRYRSA::CRYRSA() = default;

CRYRSA::~CRYRSA()
{
    resetCaches();
    d.wipe();
    p.wipe();
    q.wipe();
    dP.wipe();
    dQ.wipe();
    qInv.wipe();
}

void CRYRSA::resetCaches()
{
    std::lock_guard<std::mutex> guard(cacheLock);
    delete montN;
    delete montP;
    delete montQ;
    montN = montP = montQ = nullptr;
    blindValue.wipe();
    unblindValue.wipe();
    blindValue.setZero();
    unblindValue.setZero();
    blindingUses = 0;
}

const BNBMontgomery* CRYRSA::context(int which) const
{
    std::lock_guard<std::mutex> guard(cacheLock);
    BNBMontgomery*& slot = which == 0 ? montN : which == 1 ? montP : montQ;
    if (slot == nullptr) {
        auto* made = new BNBMontgomery;
        made->setNumber(which == 0 ? n : which == 1 ? p : q);
        slot = made;
    }
    return slot;
}

// A key read from a peer may hold anything: an even or negative modulus is refused here
// rather than thrown at by the Montgomery set-up.
// The public operations serve peers' keys (a server certificate, a certificate to check). An
// exponent of 1 makes every padded block its own signature and sends the secret in clear, and
// an even one belongs to no RSA key: both are refused.
bool CRYRSA::usablePublic() const
{
    return n.isOdd() && !n.negative && e.isOdd() && !e.isWord(1) && !e.negative && !n.isWord(1);
}

// A stored key may hold anything in its Chinese-remainder values: an even or negative factor
// would be thrown at by the Montgomery set-up, so such a key takes the plain exponent instead
// (the check against e still catches values that are merely wrong).
bool CRYRSA::hasCRT() const
{
    for (const BNBNumber* factor : {&p, &q})
        if (!factor->isOdd() || factor->negative || factor->isWord(1)) return false;
    for (const BNBNumber* value : {&dP, &dQ, &qInv})
        if (value->isZero() || value->negative) return false;
    return true;
}

void CRYRSA::generate(unsigned int bits, unsigned int exponent)
{
    resetCaches();
    unsigned int pBits = (bits + 1) / 2, qBits = bits - pBits;
    e.setWord(exponent);
    BNBNumber one, pm1, qm1, g, phi, quotient;
    one.setWord(1);
    do {
        do {
            p.setPrime(pBits, nullptr, nullptr, false);
            p.sub(one, pm1);
            pm1.gcd(e, g);
        } while (!g.isWord(1));
        do {
            q.setPrime(qBits, nullptr, nullptr, false);
            q.sub(one, qm1);
            qm1.gcd(e, g);
        } while (!g.isWord(1) || q == p);
        if (p < q) {
            BNBNumber t(p);
            p = q;
            q = t;
            p.sub(one, pm1);
            q.sub(one, qm1);
        }
        p.mul(q, n);
        // Two primes of the halves can fall one bit short of the asked size: draw again.
    } while (n.numBits() != bits);
    pm1.mul(qm1, phi);
    e.modInverse(phi, d);
    d.divRem(pm1, quotient, dP);
    d.divRem(qm1, quotient, dQ);
    q.modInverse(p, qInv);
    phi.wipe();
    pm1.wipe();
    qm1.wipe();
    quotient.wipe();
}

bool CRYRSA::checkPublic(const CRYRSA& other) const { return n == other.n && e == other.e; }

void CRYRSA::setN(const unsigned char* bytes, unsigned int len)
{
    resetCaches();
    n.initWithUnsignedBytes(bytes, len);
}

void CRYRSA::setE(const unsigned char* bytes, unsigned int len)
{
    resetCaches();
    e.initWithUnsignedBytes(bytes, len);
}

void CRYRSA::publicExp(const BNBNumber& in, BNBNumber& out) const
{
    context(0)->modExp(in, e, n, out);
}

void CRYRSA::crtExp(const BNBNumber& in, BNBNumber& out) const
{
    const BNBMontgomery* mp = context(1);
    const BNBMontgomery* mq = context(2);
    BNBNumber r0, r1, r1p, t, quotient;
    mq->modExpSecret(in, dQ, q, r1);
    mp->modExpSecret(in, dP, p, r0);
    // h = (r0 - r1) qInv mod p without a branch on the sign: r0 + p - (r1 mod p) is positive.
    r1.divRem(p, quotient, r1p);
    r0.add(p, t);
    t.sub(r1p, t);
    t.mul(qInv, r0);
    r0.divRem(p, quotient, t);
    t.mul(q, r0);
    r0.add(r1, out);
    r0.wipe();
    r1.wipe();
    r1p.wipe();
    t.wipe();
    quotient.wipe();
}

bool CRYRSA::nextBlinding(BNBNumber& blind, BNBNumber& unblind) const
{
    std::lock_guard<std::mutex> guard(cacheLock);
    BNBNumber t, quotient;
    if (blindingUses == 0 || blindingUses >= blindingRefresh) {
        BNBNumber r;
        for (int attempt = 0;; ++attempt) {
            r.setRandom(n.numBits() - 1, false, false);
            try {
                r.modInverse(n, unblindValue);
                break;
            } catch (const char*) {
                // Only a modulus full of small factors gets here: the key is unusable.
                if (attempt > 16) {
                    r.wipe();
                    return false;
                }
            }
        }
        // The context for n may not exist yet: it is made under the same lock.
        if (montN == nullptr) {
            auto* made = new BNBMontgomery;
            made->setNumber(n);
            montN = made;
        }
        montN->modExp(r, e, n, blindValue);
        r.wipe();
        blindingUses = 0;
    } else {
        blindValue.sqr(t);
        t.divRem(n, quotient, blindValue);
        unblindValue.sqr(t);
        t.divRem(n, quotient, unblindValue);
    }
    ++blindingUses;
    blind = blindValue;
    unblind = unblindValue;
    t.wipe();
    return true;
}

bool CRYRSA::modExp(const BNBNumber& in, BNBNumber& out) const { return modExpCheckingCache(in, out); }

bool CRYRSA::modExpCheckingCache(const BNBNumber& in, BNBNumber& out) const
{
    if (!n.isOdd() || n.negative || n.isWord(1) || d.isZero() || d.negative) return false;
    // An input of n or more is no representative of anything: refused, not reduced.
    if (in.compareMod(n) >= 0 || in.negative) return false;
    BNBNumber x(in), quotient, blind, unblind, blinded, y, t, check;
    bool useBlinding = !e.isZero();
    if (useBlinding) {
        if (!nextBlinding(blind, unblind)) return false;
        x.mul(blind, t);
        t.divRem(n, quotient, blinded);
    } else {
        blinded = x;
    }
    if (hasCRT())
        crtExp(blinded, y);
    else
        context(0)->modExpSecret(blinded, d, n, y);
    if (!e.isZero()) {
        // A fault in the CRT halves would give away a factor: never let a wrong result out.
        publicExp(y, check);
        if (check != blinded) {
            y.wipe();
            out.setZero();
            return false;
        }
    }
    if (useBlinding) {
        y.mul(unblind, t);
        t.divRem(n, quotient, out);
    } else {
        out = y;
    }
    for (BNBNumber* secret : {&x, &quotient, &blinded, &y, &t, &check, &blind, &unblind}) secret->wipe();
    return true;
}

int CRYRSA::encryptPublic(const unsigned char* from, unsigned int flen, unsigned char* to,
                          unsigned int tlen, paddingMode mode) const
{
    int (*pad)(unsigned char*, unsigned int, const unsigned char*, unsigned int);
    switch (mode) {
    case PKCS1Padding: pad = paddingAddPKCS1Type2; break;
    case SSLv23Padding: pad = paddingAddSSLv23; break;
    case noPadding: pad = paddingAddNone; break;
    default: throw "CRYRSA::encryptPublic: unsupported padding type";
    }
    unsigned int k = encryptionBlockLength();
    if (!usablePublic() || tlen < k) return -1;
    if (pad(to, k, from, flen) == 0) return 0;
    BNBNumber x, y;
    x.initWithUnsignedBytes(to, k);
    if (x.compareMod(n) >= 0) return -1;
    publicExp(x, y);
    y.convertToFixedBytes(to, k);
    x.wipe();
    return (int)k;
}

int CRYRSA::encryptPrivate(const unsigned char* from, unsigned int flen, unsigned char* to,
                           unsigned int tlen, paddingMode mode) const
{
    int (*pad)(unsigned char*, unsigned int, const unsigned char*, unsigned int);
    switch (mode) {
    case PKCS1Padding: pad = paddingAddPKCS1Type1; break;
    case SSLv23Padding: pad = paddingAddSSLv23; break;
    case noPadding: pad = paddingAddNone; break;
    default: throw "CRYRSA::encryptPrivate: unsupported padding type";
    }
    unsigned int k = encryptionBlockLength();
    if (n.isZero() || d.isZero() || tlen < k) return -1;
    if (pad(to, k, from, flen) == 0) return 0;
    BNBNumber x, y;
    x.initWithUnsignedBytes(to, k);
    if (!modExpCheckingCache(x, y)) return -1;
    y.convertToFixedBytes(to, k);
    x.wipe();
    y.wipe();
    return (int)k;
}

int CRYRSA::decryptPrivate(const unsigned char* from, unsigned int flen, unsigned char* to,
                           unsigned int tlen, paddingMode mode) const
{
    int (*check)(unsigned char*, unsigned int, const unsigned char*, unsigned int, unsigned int);
    switch (mode) {
    case PKCS1Padding: check = paddingCheckPKCS1Type2; break;
    case SSLv23Padding: check = paddingCheckSSLv23; break;
    case noPadding: check = paddingCheckNone; break;
    case OAEPPadding: throw "CRYRSA::decryptPrivate: OAEP padding check not implemented";
    default: throw "CRYRSA::decryptPrivate: unknown padding";
    }
    unsigned int k = encryptionBlockLength();
    if (n.isZero() || d.isZero() || flen > k) return -1;
    BNBNumber x, y;
    x.initWithUnsignedBytes(from, flen);
    if (!modExpCheckingCache(x, y)) return -1;
    std::vector<unsigned char> block(k);
    y.convertToFixedBytes(block.data(), k);
    unsigned int skip = k - y.numBytes();
    y.wipe();
    int result;
    if (mode == noPadding) {
        result = check(to, tlen, block.data() + skip, k - skip, k);
    } else {
        // The leading zero joins the padding verdict rather than deciding early.
        result = check(to, tlen, block.data() + 1, k - 1, k);
        if (block[0] != 0) result = -1;
    }
    CRYWipe(block.data(), k);
    return result;
}

int CRYRSA::decryptPublic(const unsigned char* from, unsigned int flen, unsigned char* to,
                          unsigned int tlen, paddingMode mode) const
{
    int (*check)(unsigned char*, unsigned int, const unsigned char*, unsigned int, unsigned int);
    switch (mode) {
    case PKCS1Padding: check = paddingCheckPKCS1Type1; break;
    case noPadding: check = paddingCheckNone; break;
    default: throw "CRYRSA::decryptPublic: unknown padding type";
    }
    unsigned int k = encryptionBlockLength();
    if (!usablePublic() || flen > k) return -1;
    BNBNumber x, y;
    x.initWithUnsignedBytes(from, flen);
    // s + n would otherwise verify as s: the operation reduces its input.
    if (x.compareMod(n) >= 0) return -1;
    publicExp(x, y);
    std::vector<unsigned char> block(k);
    unsigned int j = y.convertToUnsignedBytes(block.data(), k);
    return check(to, tlen, block.data(), j, k);
}
