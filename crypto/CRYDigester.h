// The digest layer shared by MD5, SHA-0, SHA-1 and SHA-256: the per-algorithm descriptor
// through which code that is only told "which digest" reaches the algorithm, and the
// running-hash objects that the handshake copies mid-stream.
// Descriptors are process constants; their algorithmID is set once at start-up and cleared at
// shutdown by the certificate code. Digesters belong to one thread at a time. Nothing fails.
#pragma once

// system
#include <cstdint>
#include <cstring>

// this folder
#include "crypto/CRYWipe.h"

class ZTData;
class CRYDigester;

struct CRYDigestClass {
    // DER AlgorithmIdentifier of the algorithm; null until the certificate layer fills it.
    const ZTData* algorithmID;
    uint32_t inputBlockLength;
    uint32_t outputDigestLength;
    void (*init)(void* context);
    void (*update)(void* context, const unsigned char* bytes, unsigned int length);
    // Context first, unlike the plain final functions.
    void (*final)(void* context, unsigned char* digest);
    void (*digest)(const unsigned char* bytes, unsigned int length, unsigned char* digest);
    // A new heap digester of the algorithm, not yet initialised; the caller deletes it.
    CRYDigester* (*generator)();
};

extern CRYDigestClass CRYDigestClassMD5;
extern CRYDigestClass CRYDigestClassSHA0;
extern CRYDigestClass CRYDigestClassSHA1;
extern CRYDigestClass CRYDigestClassSHA256;

// A running hash. Construction leaves the state undefined: call init() first; after final()
// init() again before reuse.
class CRYDigester {
public:
    virtual ~CRYDigester() = default;
    virtual void init() = 0;
    virtual void update(const unsigned char* bytes, unsigned int length) = 0;
    virtual void final(unsigned char* digest) = 0;
    virtual unsigned int inputBlockLength() const = 0;
    virtual unsigned int outputDigestLength() const = 0;
    // A heap copy carrying the running state; the caller deletes it.
    virtual CRYDigester* makeCopy() const = 0;
};

// The digester of one algorithm over its plain functions. Self is the final class, so that
// copies and new digesters have its type; descriptor() gives the algorithm's CRYDigestClass
// (algorithm identifier null) as a constant.
template <class Self, class Context, void (*Init)(Context*),
          void (*Update)(Context*, const unsigned char*, unsigned int),
          void (*Final)(unsigned char*, Context*), unsigned int BlockLength,
          unsigned int DigestLength>
class CRYDigesterOf : public CRYDigester {
public:
    void init() override { Init(&context); }
    void update(const unsigned char* bytes, unsigned int length) override
    {
        Update(&context, bytes, length);
    }
    void final(unsigned char* digest) override { Final(digest, &context); }
    unsigned int inputBlockLength() const override { return BlockLength; }
    unsigned int outputDigestLength() const override { return DigestLength; }
    CRYDigester* makeCopy() const override { return new Self(static_cast<const Self&>(*this)); }

    static CRYDigester* generator() { return new Self; }
    // The digest of one run of bytes; the working state is cleared afterwards.
    static void digest(const unsigned char* bytes, unsigned int length, unsigned char* out)
    {
        Self digester;
        digester.init();
        digester.update(bytes, length);
        digester.final(out);
        digester.clear();
    }
    // Clears the running state (it may be keyed with a MAC secret).
    void clear() { CRYWipe(&context, sizeof context); }

    static constexpr CRYDigestClass descriptor()
    {
        return {nullptr,
                BlockLength,
                DigestLength,
                [](void* c) { Init(static_cast<Context*>(c)); },
                [](void* c, const unsigned char* bytes, unsigned int length) {
                    Update(static_cast<Context*>(c), bytes, length);
                },
                [](void* c, unsigned char* out) { Final(out, static_cast<Context*>(c)); },
                &Self::digest,
                &Self::generator};
    }

private:
    Context context;
};
