// MD5 for the cryptography layer: thin names over the one RFC 1321 implementation of the mail
// formats library, and the MD5 digester object (the random pool and the handshake hashes).
// A context belongs to one caller at a time; nothing fails.
#pragma once

// mailformats
#include "mailformats/MD5.h"

// this folder
#include "crypto/CRYDigester.h"

using CRYMD5Context = MD5_CTX;

void CRYMD5Init(CRYMD5Context* context);
void CRYMD5Update(CRYMD5Context* context, const unsigned char* bytes, unsigned int length);
// Writes the 16-byte digest and clears the whole context to zero.
void CRYMD5Final(unsigned char digest[16], CRYMD5Context* context);
void CRYMD5String(const unsigned char* bytes, unsigned int length, unsigned char digest[16]);

class CRYDigesterMD5 : public CRYDigesterOf<CRYDigesterMD5, CRYMD5Context, CRYMD5Init,
                                             CRYMD5Update, CRYMD5Final, 64, 16> {};
