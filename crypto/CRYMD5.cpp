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

CRYDigester* CRYDigesterMD5::generator() { return new CRYDigesterMD5; }

void CRYDigesterMD5::digest(const unsigned char* bytes, unsigned int length, unsigned char* out)
{
    CRYDigesterMD5 digester;
    digester.init();
    digester.update(bytes, length);
    digester.final(out);
}

namespace {

void md5Init(void* context) { CRYMD5Init(static_cast<CRYMD5Context*>(context)); }
void md5Update(void* context, const unsigned char* bytes, unsigned int length)
{
    CRYMD5Update(static_cast<CRYMD5Context*>(context), bytes, length);
}
void md5Final(void* context, unsigned char* digest)
{
    CRYMD5Final(digest, static_cast<CRYMD5Context*>(context));
}

} // namespace

CRYDigestClass CRYDigestClassMD5 = {
    nullptr, 64, 16, md5Init, md5Update, md5Final, CRYDigesterMD5::digest,
    CRYDigesterMD5::generator,
};
