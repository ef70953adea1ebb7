// MD5 after the RFC 1321 reference algorithm.

// system
#include <cstring>

// this folder
#include "mailformats/MD5.h"

namespace {

// Computes a 16-byte MD5 digest from input that may arrive in pieces of any size. MD5Init sets the
// starting state, MD5Update counts the bits and feeds whole 64-byte blocks to transform, and
// MD5Final pads the message and writes the state out. Between calls the context carries the
// running state, the bit count and the bytes of an unfinished block. MD5String runs the whole
// sequence on a context of its own.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Per-round shift amounts and the sine-derived constants.
constexpr int shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void transform(uint32_t state[4], const unsigned char block[64])
{
    // Words are assembled low byte first, whatever the host's byte order: bytes 01 02 03 04 become
    // 0x04030201. The casts keep a high byte from being shifted into the sign of an int.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | (uint32_t(block[4 * i + 1]) << 8) |
               (uint32_t(block[4 * i + 2]) << 16) | (uint32_t(block[4 * i + 3]) << 24);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        if (i < 16) {
            f = F(b, c, d);
            k = i;
        } else if (i < 32) {
            f = G(b, c, d);
            // Each round reads all sixteen words once, in its own order; here i = 16, 17, 18 picks
            // words 1, 6, 11.
            k = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = H(b, c, d);
            k = (3 * i + 5) % 16;
        } else {
            f = I(b, c, d);
            k = (7 * i) % 16;
        }
        // The old d must be kept, because d is overwritten before a takes its value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[i] + x[k], shifts[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(MD5_CTX* context)
{
    // The buffer needs no clearing: a zero count makes the next update fill it from index 0.
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length)
{
    unsigned index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = uint32_t(length) << 3;
    context->count[0] += bits;
    // An unsigned sum smaller than what was added has wrapped, so a carry goes to the high word.
    // The shift below adds the three top bits that length << 3 lost.
    if (context->count[0] < bits)
        ++context->count[1];
    context->count[1] += uint32_t(length) >> 29;

    unsigned partLen = 64 - index;
    unsigned i = 0;
    // With 10 bytes held and 150 arriving, 54 complete the buffer, 64 are hashed straight from the
    // input and 32 are kept.
    if (length >= partLen) {
        std::memcpy(&context->buffer[index], input, partLen);
        transform(context->state, context->buffer);
        for (i = partLen; i + 63 < length; i += 64)
            transform(context->state, &input[i]);
        index = 0;
    }
    if (length > i)
        std::memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    // The length is saved before padding, since MD5Update counts the padding too.
    unsigned char bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = (unsigned char)(context->count[i / 4] >> (8 * (i % 4)));

    static const unsigned char padding[64] = {0x80};
    unsigned index = (context->count[0] >> 3) & 0x3F;
    // Leaves exactly 8 bytes for the length: index 3 pads 53, while index 56 pads 64 and spills
    // into another block.
    unsigned padLen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, padding, padLen);
    MD5Update(context, bits, 8);

    for (int i = 0; i < 16; ++i)
        digest[i] = (unsigned char)(context->state[i / 4] >> (8 * (i % 4)));
    // Leave nothing of the input behind.
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(context);
    // Volatile writes keep the compiler from dropping the wipe; the context needs MD5Init before
    // another use.
    for (unsigned i = 0; i < sizeof(*context); ++i)
        p[i] = 0;
}

void MD5String(const void* bytes, unsigned int length, unsigned char digest[16])
{
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, static_cast<const unsigned char*>(bytes), length);
    MD5Final(digest, &context);
}
