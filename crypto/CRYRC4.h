// The bulk ciphers behind the SSL 3.0 record layer: the abstract cipher object, the per-cipher
// class descriptor through which the record layer makes ciphers without naming one, and RC4.
// A cipher object belongs to one connection's thread; descriptors are process constants.
// Nothing fails.
#pragma once

// system
#include <cstdint>

class CRYCipher;

struct CRYCipherClass {
    uint32_t reserved1;
    uint32_t reserved2;
    // Initialisation-vector bytes the SSL 3.0 key block carries per direction.
    uint32_t ivLength;
    // A new heap cipher of the class, not yet keyed; the caller deletes it.
    CRYCipher* (*generator)();
};

extern const CRYCipherClass CRYCipherClassRC4;

class CRYCipher {
public:
    virtual ~CRYCipher() = default;
    // Keying again restarts the key stream.
    virtual void setKey(const unsigned char* key, unsigned int length) = 0;
    // in and out may be the same buffer.
    virtual void encode(const unsigned char* in, unsigned int length, unsigned char* out) = 0;
    virtual const CRYCipherClass* getClass() const = 0;
};

struct CRYRC4State {
    uint32_t x;
    uint32_t y;
    uint32_t data[256];
};

// keyLength must be at least 1.
void CRYRC4SetKey(CRYRC4State* state, unsigned int keyLength, const unsigned char* key);
// XORs the next length bytes of key stream into out; consecutive calls continue the stream.
void CRYRC4Encode(CRYRC4State* state, unsigned int length, const unsigned char* in, unsigned char* out);

class CRYCipherRC4 : public CRYCipher {
public:
    CRYCipherRC4() = default;
    ~CRYCipherRC4() override;
    void setKey(const unsigned char* key, unsigned int length) override;
    void encode(const unsigned char* in, unsigned int length, unsigned char* out) override;
    const CRYCipherClass* getClass() const override { return &CRYCipherClassRC4; }
    static CRYCipher* generator();

private:
    CRYRC4State state{};
};
