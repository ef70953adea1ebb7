// SHA-256 (FIPS 180-4): the plain functions over a caller-held context and the digester; its
// descriptor CRYDigestClassSHA256 is declared with the others in CRYDigester.h.
// A context belongs to one caller at a time; nothing fails.
#pragma once

// system
#include <cstdint>

// this folder
#include "crypto/CRYDigester.h"

struct CRYSHA256Context {
    uint32_t h[8];
    uint32_t Nl, Nh;          // bit count, low word then high word
    unsigned char data[64];   // the incomplete block
    uint32_t num;             // bytes held in data
};

void CRYSHA256Init(CRYSHA256Context* context);
void CRYSHA256Update(CRYSHA256Context* context, const unsigned char* bytes, unsigned int length);
// Pads and writes the 32-byte digest; init again before reuse.
void CRYSHA256Final(unsigned char digest[32], CRYSHA256Context* context);
unsigned char* CRYSHA256String(const unsigned char* bytes, unsigned int length, unsigned char digest[32]);

class CRYDigesterSHA256 : public CRYDigesterOf<CRYDigesterSHA256, CRYSHA256Context, CRYSHA256Init,
                                                CRYSHA256Update, CRYSHA256Final, 64, 32> {};
