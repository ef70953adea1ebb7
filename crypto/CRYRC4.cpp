// RC4: the published key schedule and output generator, eight bytes per pass with the state
// in locals.

// system
#include <cstring>

// this folder
#include "crypto/CRYRC4.h"
#include "crypto/CRYWipe.h"

const CRYCipherClass CRYCipherClassRC4 = {0, 0, 0, &CRYCipherRC4::generator};

void CRYRC4SetKey(CRYRC4State* state, unsigned int keyLength, const unsigned char* key)
{
    uint32_t* d = state->data;
    for (uint32_t i = 0; i < 256; ++i) d[i] = i;
    state->x = 0;
    state->y = 0;
    if (keyLength == 0) return;
    uint32_t j = 0;
    unsigned int k = 0;
    for (uint32_t i = 0; i < 256; i += 4) {
        for (uint32_t step = 0; step < 4; ++step) {
            uint32_t t = d[i + step];
            j = (j + key[k] + t) & 0xFF;
            d[i + step] = d[j];
            d[j] = t;
            if (++k == keyLength) k = 0;
        }
    }
}

void CRYRC4Encode(CRYRC4State* state, unsigned int length, const unsigned char* in, unsigned char* out)
{
    // Byte-sized indices wrap by themselves.
    uint8_t x = (uint8_t)state->x;
    uint8_t y = (uint8_t)state->y;
    uint32_t* d = state->data;
    auto next = [&]() -> unsigned char {
        ++x;
        uint32_t tx = d[x];
        y = (uint8_t)(y + tx);
        uint32_t ty = d[y];
        d[x] = ty;
        d[y] = tx;
        return (unsigned char)d[(uint8_t)(tx + ty)];
    };
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Eight key-stream bytes gathered into one word meet the data in one load, XOR and store.
    while (length >= 8) {
        uint64_t stream = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) stream |= uint64_t(next()) << (8 * i);
        uint64_t block;
        std::memcpy(&block, in, 8);
        block ^= stream;
        std::memcpy(out, &block, 8);
        in += 8;
        out += 8;
        length -= 8;
    }
#endif
    while (length-- > 0) *out++ = *in++ ^ next();
    state->x = x;
    state->y = y;
}

CRYCipherRC4::~CRYCipherRC4()
{
    // The permutation is key material.
    CRYWipe(&state, sizeof state);
}

void CRYCipherRC4::setKey(const unsigned char* key, unsigned int length)
{
    CRYRC4SetKey(&state, length, key);
}

void CRYCipherRC4::encode(const unsigned char* in, unsigned int length, unsigned char* out)
{
    CRYRC4Encode(&state, length, in, out);
}

CRYCipher* CRYCipherRC4::generator() { return new CRYCipherRC4(); }
