// SHA-0 (FIPS 180) and SHA-1 (FIPS 180-1): one context record and one update/final routine
// shared by both, which differ only in their compression function; plus the two digesters.
// A context belongs to one caller at a time; nothing fails.
#pragma once

// system
#include <cstdint>

// this folder
#include "crypto/CRYDigester.h"

struct CRYSHAContext {
    uint32_t h0, h1, h2, h3, h4;
    uint32_t Nl, Nh;      // bit count, low word then high word
    uint32_t data[16];    // the incomplete block, assembled big-endian
    uint32_t num;         // bytes held in data
};

// Processes count bytes (a multiple of 64) of big-endian words, block by block.
using CRYSHACompression = void (*)(CRYSHAContext* context, const uint32_t* words, unsigned int count);

void CRYSHAUpdate(CRYSHAContext* context, const unsigned char* bytes, unsigned int length,
                  CRYSHACompression compress);
// Hashes one 64-byte block given as bytes.
void CRYSHATransform(CRYSHAContext* context, const unsigned char* block, CRYSHACompression compress);
// Pads, writes the 20-byte digest and sets num to 0.
void CRYSHAFinal(unsigned char* digest, CRYSHAContext* context, CRYSHACompression compress);

void CRYSHA0Init(CRYSHAContext* context);
void CRYSHA0Update(CRYSHAContext* context, const unsigned char* bytes, unsigned int length);
void CRYSHA0Final(unsigned char digest[20], CRYSHAContext* context);
unsigned char* CRYSHA0String(const unsigned char* bytes, unsigned int length, unsigned char digest[20]);

void CRYSHA1Init(CRYSHAContext* context);
void CRYSHA1Update(CRYSHAContext* context, const unsigned char* bytes, unsigned int length);
void CRYSHA1Final(unsigned char digest[20], CRYSHAContext* context);
unsigned char* CRYSHA1String(const unsigned char* bytes, unsigned int length, unsigned char digest[20]);

class CRYDigesterSHA0 : public CRYDigesterOf<CRYDigesterSHA0, CRYSHAContext, CRYSHA0Init,
                                              CRYSHA0Update, CRYSHA0Final, 64, 20> {};

class CRYDigesterSHA1 : public CRYDigesterOf<CRYDigesterSHA1, CRYSHAContext, CRYSHA1Init,
                                              CRYSHA1Update, CRYSHA1Final, 64, 20> {};
