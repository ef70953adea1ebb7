// RC4: the published key schedule and output generator, eight bytes per pass with the state
// in locals.

// system
#include <cstring>

// this folder
#include "crypto/CRYRC4.h"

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
    uint32_t x = state->x;
    uint32_t y = state->y;
    uint32_t* d = state->data;
    auto next = [&]() -> unsigned char {
        x = (x + 1) & 0xFF;
        uint32_t tx = d[x];
        y = (y + tx) & 0xFF;
        uint32_t ty = d[y];
        d[x] = ty;
        d[y] = tx;
        return (unsigned char)d[(tx + ty) & 0xFF];
    };
    while (length >= 8) {
        out[0] = in[0] ^ next();
        out[1] = in[1] ^ next();
        out[2] = in[2] ^ next();
        out[3] = in[3] ^ next();
        out[4] = in[4] ^ next();
        out[5] = in[5] ^ next();
        out[6] = in[6] ^ next();
        out[7] = in[7] ^ next();
        in += 8;
        out += 8;
        length -= 8;
    }
    while (length-- > 0) *out++ = *in++ ^ next();
    state->x = x;
    state->y = y;
}

CRYCipherRC4::~CRYCipherRC4()
{
    // The permutation is key material.
    volatile uint32_t* p = state.data;
    for (int i = 0; i < 256; ++i) p[i] = 0;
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
