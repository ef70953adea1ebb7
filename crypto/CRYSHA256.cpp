// SHA-256 over big-endian words, one 64-byte block at a time.

// system
#include <cstring>

// this folder
#include "crypto/CRYSHA256.h"

namespace {

// Turns input of any length into a 32-byte digest through one context that the three steps share.
// Init must come first. Update counts the input in bits, compresses each full 64-byte block and
// keeps the remainder in data; Final adds the padding and the bit count, then writes out the
// state. Between calls num stays below 64, and both Update and Final rely on that.
constexpr uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t initialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must lie between 1 and 31, since a shift by 32 bits is undefined; the calls below use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t bigEndianWord(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Updates h in place. The block is read byte by byte, so it needs no alignment and can be the
// caller's own input.
void compress(uint32_t* h, const unsigned char* block)
{
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) w[t] = bigEndianWord(block + 4 * t);
    for (int t = 16; t < 64; ++t) {
        uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + roundConstants[t] + w[t];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // k is the eighth working word, because h names the state. The words move from last to
        // first so that each takes its neighbour's old value; e must be set before d is
        // overwritten.
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

} // namespace

void CRYSHA256Init(CRYSHA256Context* context)
{
    std::memcpy(context->h, initialState, sizeof initialState);
    context->Nl = context->Nh = 0;
    context->num = 0;
}

void CRYSHA256Update(CRYSHA256Context* c, const unsigned char* in, unsigned int length)
{
    uint32_t low = c->Nl + (length << 3);
    // A sum below the old low word has wrapped: 0xFFFFFF00 plus 512 bits gives 0x100, so one is
    // carried. The next line adds the three bits the shift pushed out of length.
    if (low < c->Nl) c->Nh++;
    c->Nh += length >> 29;
    c->Nl = low;
    if (c->num != 0) {
        unsigned int n = 64 - c->num < length ? 64 - c->num : length;
        std::memcpy(c->data + c->num, in, n);
        c->num += n;
        in += n;
        length -= n;
        if (c->num < 64) return;
        compress(c->h, c->data);
        c->num = 0;
    }
    for (; length >= 64; in += 64, length -= 64) compress(c->h, in);
    if (length > 0) std::memcpy(c->data, in, length);
    c->num = length;
}

void CRYSHA256Final(unsigned char digest[32], CRYSHA256Context* c)
{
    unsigned int i = c->num;
    c->data[i++] = 0x80;
    // The bit count needs the last 8 bytes. With 55 bytes held, i is 56 and one block is enough;
    // with 56 held, i is 57, so this block is filled with zeros and the count goes into a second
    // one.
    if (i > 56) {
        std::memset(c->data + i, 0, 64 - i);
        compress(c->h, c->data);
        i = 0;
    }
    std::memset(c->data + i, 0, 56 - i);
    const uint32_t count[2] = {c->Nh, c->Nl};
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b) c->data[56 + 4 * w + b] = (unsigned char)(count[w] >> (24 - 8 * b));
    compress(c->h, c->data);
    c->num = 0;
    for (int w = 0; w < 8; ++w)
        for (int b = 0; b < 4; ++b) digest[4 * w + b] = (unsigned char)(c->h[w] >> (24 - 8 * b));
}

unsigned char* CRYSHA256String(const unsigned char* bytes, unsigned int length, unsigned char digest[32])
{
    CRYDigesterSHA256::digest(bytes, length, digest);
    return digest;
}

constinit CRYDigestClass CRYDigestClassSHA256 = CRYDigesterSHA256::descriptor();
