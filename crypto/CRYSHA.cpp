// SHA-0 and SHA-1 over big-endian words; the shared update and final routines take the
// compression function, which alone tells the two apart.

// system
#include <cstring>

// this folder
#include "crypto/CRYSHA.h"

namespace {

// Both algorithms start from the same state.
constexpr CRYSHAContext initialState = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0,
                                        0, 0, {}, 0};

// n must lie between 1 and 31, since n = 0 would shift by 32, which is undefined; the calls here
// use 1, 5 and 30.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// rotateSchedule: SHA-1 rotates each expanded word left by one bit, SHA-0 does not.
// The rounds are unrolled so that each one's function and constant are fixed at compile time;
// the schedule lives in a ring of 16 words.
template <bool rotateSchedule>
void compress(CRYSHAContext* c, const uint32_t* words, unsigned int count)
{
    // count is in bytes and the words are already in host order; a tail of fewer than 64 bytes is
    // ignored, so callers pass multiples of 64.
    for (; count >= 64; count -= 64, words += 16) {
        uint32_t w[16];
        for (int t = 0; t < 16; ++t) w[t] = words[t];
        uint32_t a = c->h0, b = c->h1, cc = c->h2, d = c->h3, e = c->h4;
#pragma GCC unroll 80
        for (int t = 0; t < 80; ++t) {
            uint32_t x;
            if (t < 16) {
                x = w[t];
            } else {
                // Slot t & 15 still holds the word from 16 rounds back until it is overwritten
                // below. At t = 16 the slots read are 13, 8, 2 and 0, and the result replaces slot
                // 0.
                x = w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15];
                if (rotateSchedule) x = rotl(x, 1);
                w[t & 15] = x;
            }
            uint32_t f, k;
            if (t < 20) {
                // Takes the bit of cc where b is 1 and the bit of d where b is 0, without needing
                // a complement.
                f = d ^ (b & (cc ^ d));
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ cc ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                // Majority: a bit is set when at least two of b, cc and d have it set.
                f = (b & cc) | (d & (b | cc));
                k = 0x8F1BBCDC;
            } else {
                f = b ^ cc ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t temp = rotl(a, 5) + f + e + k + x;
            e = d;
            d = cc;
            cc = rotl(b, 30);
            b = a;
            a = temp;
        }
        c->h0 += a;
        c->h1 += b;
        c->h2 += cc;
        c->h3 += d;
        c->h4 += e;
    }
}

// Reading byte by byte makes the result independent of the host's byte order and of the pointer's
// alignment.
inline uint32_t bigEndianWord(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void writeDigest(const CRYSHAContext* c, unsigned char* out)
{
    const uint32_t h[5] = {c->h0, c->h1, c->h2, c->h3, c->h4};
    for (int i = 0; i < 5; ++i) {
        out[4 * i] = (unsigned char)(h[i] >> 24);
        out[4 * i + 1] = (unsigned char)(h[i] >> 16);
        out[4 * i + 2] = (unsigned char)(h[i] >> 8);
        out[4 * i + 3] = (unsigned char)h[i];
    }
}

} // namespace

// Runs exactly one 64-byte block through the state; the bit count and the buffered bytes stay as
// they were.
void CRYSHATransform(CRYSHAContext* context, const unsigned char* block, CRYSHACompression compressFn)
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = bigEndianWord(block + 4 * i);
    compressFn(context, words, 64);
}

void CRYSHAUpdate(CRYSHAContext* c, const unsigned char* in, unsigned int length,
                  CRYSHACompression compressFn)
{
    // Nh:Nl counts message bits in 64 bits. The shift drops the top three bits of length, which
    // length >> 29 adds to Nh: for 0x20000000 bytes Nl gains 0 and Nh gains 1. A sum smaller than
    // the old Nl means a carry.
    uint32_t low = c->Nl + (length << 3);
    if (low < c->Nl) c->Nh++;
    c->Nh += length >> 29;
    c->Nl = low;
    while (length > 0) {
        // Only valid on a block boundary: bytes already buffered must be hashed before newer
        // input.
        if (c->num == 0 && length >= 64) {
            // Whole blocks straight from the input, several per call.
            uint32_t words[16 * 8];
            // With an empty buffer, 1000 bytes go as 8 blocks, then 7, and the last 40 are
            // buffered below.
            unsigned int blocks = length / 64 < 8 ? length / 64 : 8;
            for (unsigned int i = 0; i < 16 * blocks; ++i) words[i] = bigEndianWord(in + 4 * i);
            compressFn(c, words, 64 * blocks);
            in += 64 * blocks;
            length -= 64 * blocks;
            continue;
        }
        unsigned int i = c->num;
        uint32_t& word = c->data[i >> 2];
        // The buffer is never cleared between blocks, so a word's first byte must wipe the old
        // value before the ORs.
        if ((i & 3) == 0) word = 0;
        word |= uint32_t(*in) << (24 - 8 * (i & 3));
        ++in;
        --length;
        // num is back below 64 after every byte, so the final routine always has room for its 0x80
        // byte.
        if (++c->num == 64) {
            compressFn(c, c->data, 64);
            c->num = 0;
        }
    }
}

void CRYSHAFinal(unsigned char* digest, CRYSHAContext* c, CRYSHACompression compressFn)
{
    unsigned int i = c->num;
    uint32_t& word = c->data[i >> 2];
    if ((i & 3) == 0) word = 0;
    word |= uint32_t(0x80) << (24 - 8 * (i & 3));
    unsigned int next = (i >> 2) + 1;   // first word not touched yet
    // The length needs words 14 and 15. With i = 55 the 0x80 ends word 13 and one block suffices;
    // with i = 56 it lands in word 14, so this block is zero-filled and hashed, and the length
    // goes into another.
    if (i > 55) {
        for (unsigned int w = next; w < 16; ++w) c->data[w] = 0;
        compressFn(c, c->data, 64);
        next = 0;
    }
    for (unsigned int w = next; w < 14; ++w) c->data[w] = 0;
    c->data[14] = c->Nh;
    c->data[15] = c->Nl;
    compressFn(c, c->data, 64);
    // The chaining state and bit count are kept, so the context needs an init call before it
    // hashes another message.
    c->num = 0;
    writeDigest(c, digest);
}

void CRYSHA0Init(CRYSHAContext* context) { *context = initialState; }
void CRYSHA1Init(CRYSHAContext* context) { *context = initialState; }

// The context does not record which algorithm it serves: init, update and final must come from the
// same family, or the digest matches neither.
void CRYSHA0Update(CRYSHAContext* context, const unsigned char* bytes, unsigned int length)
{
    CRYSHAUpdate(context, bytes, length, compress<false>);
}
void CRYSHA1Update(CRYSHAContext* context, const unsigned char* bytes, unsigned int length)
{
    CRYSHAUpdate(context, bytes, length, compress<true>);
}

void CRYSHA0Final(unsigned char digest[20], CRYSHAContext* context)
{
    CRYSHAFinal(digest, context, compress<false>);
}
void CRYSHA1Final(unsigned char digest[20], CRYSHAContext* context)
{
    CRYSHAFinal(digest, context, compress<true>);
}

unsigned char* CRYSHA0String(const unsigned char* bytes, unsigned int length, unsigned char digest[20])
{
    CRYDigesterSHA0::digest(bytes, length, digest);
    return digest;
}

unsigned char* CRYSHA1String(const unsigned char* bytes, unsigned int length, unsigned char digest[20])
{
    CRYDigesterSHA1::digest(bytes, length, digest);
    return digest;
}

// constinit demands constant initialisation, so the descriptors are ready before any dynamic
// initialiser runs.
constinit CRYDigestClass CRYDigestClassSHA0 = CRYDigesterSHA0::descriptor();
constinit CRYDigestClass CRYDigestClassSHA1 = CRYDigesterSHA1::descriptor();
