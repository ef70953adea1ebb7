// MD5 names of the cryptography layer over the mail formats' implementation.

// mailformats
#include "mailformats/MD5.h"

// this folder
#include "crypto/CRYMD5.h"

void CRYMD5Init(CRYMD5Context* context) { MD5Init(context); }

void CRYMD5Update(CRYMD5Context* context, const unsigned char* bytes, unsigned int length)
{
    MD5Update(context, bytes, length);
}

void CRYMD5Final(unsigned char digest[16], CRYMD5Context* context) { MD5Final(digest, context); }

void CRYMD5String(const unsigned char* bytes, unsigned int length, unsigned char digest[16])
{
    MD5String(bytes, length, digest);
}

constinit CRYDigestClass CRYDigestClassMD5 = CRYDigesterMD5::descriptor();
