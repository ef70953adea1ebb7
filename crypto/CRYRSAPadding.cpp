// PKCS#1 v1.5 block types 1 and 2, the SSLv23 form of type 2 and the empty padding. The checks
// of the decrypting side (types 2 and SSLv23) read every byte and decide by masks, so their
// time does not tell where the padding went wrong.

// system
#include <cstring>

// this folder
#include "crypto/CRYRSA.h"
#include "crypto/CRYRandom.h"

namespace {

// All-ones when the condition holds, else zero; no branches.
inline unsigned int maskIsZero(unsigned int x) { return (unsigned int)(((uint64_t)x - 1) >> 32); }
inline unsigned int maskEqual(unsigned int a, unsigned int b) { return maskIsZero(a ^ b); }
// a < b for values below 2^31.
inline unsigned int maskLess(unsigned int a, unsigned int b) { return 0u - ((a - b) >> 31); }
inline unsigned int select(unsigned int mask, unsigned int a, unsigned int b) { return (a & mask) | (b & ~mask); }

// Non-zero random bytes, also avoiding one further value when avoid is non-zero.
void randomPadding(unsigned char* out, unsigned int n, unsigned char avoid)
{
    CRYRandom::fillWithRandomData(out, n);
    for (unsigned int i = 0; i < n; ++i)
        while (out[i] == 0 || (avoid != 0 && out[i] == avoid)) CRYRandom::fillWithRandomData(out + i, 1);
}

int addType2(unsigned char* to, unsigned int tlen, const unsigned char* from, unsigned int flen,
             unsigned char avoid)
{
    if (tlen < 11 || flen > tlen - 11) return 0;
    unsigned int padLength = tlen - 3 - flen;
    to[0] = 0;
    to[1] = 2;
    randomPadding(to + 2, padLength, avoid);
    to[2 + padLength] = 0;
    if (flen > 0) std::memmove(to + 3 + padLength, from, flen);
    return 1;
}

// The common type 2 / SSLv23 check; rollbackCheck adds the SSLv23 rule.
int checkType2(unsigned char* to, unsigned int tlen, const unsigned char* from, unsigned int flen,
               unsigned int num, bool rollbackCheck)
{
    if (flen == 0 || flen > 0x7FFFFFF0u || num > 0x7FFFFFF0u) return -1;
    unsigned int good = maskEqual(num, flen + 1) & maskEqual(from[0], 2);
    unsigned int found = 0, zeroIndex = 0;
    for (unsigned int i = 1; i < flen; ++i) {
        unsigned int isZero = maskIsZero(from[i]);
        zeroIndex = select(~found & isZero, i, zeroIndex);
        found |= isZero;
    }
    good &= found;
    // At least 8 padding bytes: the separator at index 9 or later.
    good &= ~maskLess(zeroIndex, 9);
    if (rollbackCheck) {
        if (flen < 10) return -1;
        // Refused when the 8 bytes before the separator are all 0x03.
        unsigned int allThree = 0xFFFFFFFFu;
        for (unsigned int i = 1; i < flen; ++i) {
            unsigned int inWindow = ~maskLess(i, zeroIndex - 8) & maskLess(i, zeroIndex);
            allThree &= ~inWindow | maskEqual(from[i], 3);
        }
        good &= ~allThree;
    }
    unsigned int dataLength = flen - zeroIndex - 1;
    good &= ~maskLess(tlen, dataLength);
    if (good == 0) return -1;
    std::memcpy(to, from + zeroIndex + 1, dataLength);
    return (int)dataLength;
}

} // namespace

int CRYRSA::paddingAddPKCS1Type1(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                 unsigned int flen)
{
    if (tlen < 11 || flen > tlen - 11) return 0;
    unsigned int padLength = tlen - 3 - flen;
    if (flen > 0) std::memmove(to + 3 + padLength, from, flen);
    to[0] = 0;
    to[1] = 1;
    std::memset(to + 2, 0xFF, padLength);
    to[2 + padLength] = 0;
    return 1;
}

int CRYRSA::paddingAddPKCS1Type2(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                 unsigned int flen)
{
    return addType2(to, tlen, from, flen, 0);
}

int CRYRSA::paddingAddSSLv23(unsigned char* to, unsigned int tlen, const unsigned char* from,
                             unsigned int flen)
{
    return addType2(to, tlen, from, flen, 3);
}

int CRYRSA::paddingAddNone(unsigned char* to, unsigned int tlen, const unsigned char* from,
                           unsigned int flen)
{
    if (flen != tlen) return 0;
    if (to != from && flen > 0) std::memmove(to, from, flen);
    return 1;
}

int CRYRSA::paddingCheckPKCS1Type1(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                   unsigned int flen, unsigned int num)
{
    // Signatures are public: this check may stop early.
    if (flen == 0 || num != flen + 1 || from[0] != 1) return -1;
    unsigned int i = 1;
    while (i < flen && from[i] == 0xFF) ++i;
    if (i >= flen || from[i] != 0) return -1;
    if (i - 1 < 8) return -1;
    unsigned int dataLength = flen - i - 1;
    if (dataLength > tlen) return -1;
    std::memcpy(to, from + i + 1, dataLength);
    return (int)dataLength;
}

int CRYRSA::paddingCheckPKCS1Type2(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                   unsigned int flen, unsigned int num)
{
    return checkType2(to, tlen, from, flen, num, false);
}

int CRYRSA::paddingCheckSSLv23(unsigned char* to, unsigned int tlen, const unsigned char* from,
                               unsigned int flen, unsigned int num)
{
    return checkType2(to, tlen, from, flen, num, true);
}

int CRYRSA::paddingCheckNone(unsigned char* to, unsigned int tlen, const unsigned char* from,
                             unsigned int flen, unsigned int)
{
    if (flen > tlen) return -1;
    std::memset(to, 0, tlen - flen);
    if (flen > 0) std::memcpy(to + tlen - flen, from, flen);
    return (int)tlen;
}
