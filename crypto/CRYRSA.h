// CRYRSA: an RSA public key (n, e) or private key with its Chinese-remainder values; the four
// raw operations with PKCS#1 v1.5, SSLv23 and no padding; MD5 signatures (BERSignature.cpp);
// key generation; the PKCS#1 DER forms (BERCrypt.cpp).
// Keys shared by all sessions are used by many threads at once: the Montgomery contexts and
// the blinding values are made and updated under the key's own small mutex, everything else
// is only read. Private operations are blinded, run in a fixed window whose table reads do not
// depend on the key, and their result is checked with the public exponent before it leaves the
// key. Inputs of the modulus or more are refused on every path, never reduced.
// Bad keys, short buffers and failed paddings give -1 (or 0: data too long for the padding);
// refused padding modes throw a plain text naming the method. DER and PEM reads return error objects.
#pragma once

// system
#include <mutex>

// foundation
#include "foundation/ZTError.h"

// this folder
#include "crypto/BNBLib.h"
#include "crypto/BNBMontgomery.h"

class ZBData;
class ZTData;

class CRYRSA {
public:
    enum paddingMode { PKCS1Padding = 1, SSLv23Padding = 2, noPadding = 3, OAEPPadding = 4 };

    CRYRSA();
    ~CRYRSA();
    CRYRSA(const CRYRSA&) = delete;
    CRYRSA& operator=(const CRYRSA&) = delete;

    // A new private key of bits bits with public exponent e.
    void generate(unsigned int bits, unsigned int e);
    bool checkPublic(const CRYRSA& other) const;
    const BNBNumber& getN() const { return n; }
    const BNBNumber& getE() const { return e; }
    void setN(const unsigned char* bytes, unsigned int len);
    void setE(const unsigned char* bytes, unsigned int len);
    unsigned int numBits() const { return n.numBits(); }
    unsigned int encryptionBlockLength() const { return (numBits() + 7) / 8; }

    // in^d mod n (blinded, through the Chinese remainder theorem when the key has its values);
    // false when the key has no private part or the result did not check.
    bool modExp(const BNBNumber& in, BNBNumber& out) const;
    bool modExpCheckingCache(const BNBNumber& in, BNBNumber& out) const;

    int encryptPublic(const unsigned char* from, unsigned int flen, unsigned char* to,
                      unsigned int tlen, paddingMode mode) const;
    int decryptPrivate(const unsigned char* from, unsigned int flen, unsigned char* to,
                       unsigned int tlen, paddingMode mode) const;
    int encryptPrivate(const unsigned char* from, unsigned int flen, unsigned char* to,
                       unsigned int tlen, paddingMode mode) const;
    int decryptPublic(const unsigned char* from, unsigned int flen, unsigned char* to,
                      unsigned int tlen, paddingMode mode) const;

    // Block builders: exactly tlen bytes; 1, or 0 when the data does not fit.
    static int paddingAddPKCS1Type1(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                    unsigned int flen);
    static int paddingAddPKCS1Type2(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                    unsigned int flen);
    static int paddingAddSSLv23(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                unsigned int flen);
    static int paddingAddNone(unsigned char* to, unsigned int tlen, const unsigned char* from,
                              unsigned int flen);
    // Block checks over the block without its leading zero byte (flen bytes; num is k): the
    // data length, or -1. The type 2 and SSLv23 checks take the same time whatever the block.
    static int paddingCheckPKCS1Type1(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                      unsigned int flen, unsigned int num);
    static int paddingCheckPKCS1Type2(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                      unsigned int flen, unsigned int num);
    static int paddingCheckSSLv23(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                  unsigned int flen, unsigned int num);
    static int paddingCheckNone(unsigned char* to, unsigned int tlen, const unsigned char* from,
                                unsigned int flen, unsigned int num);

    // PKCS#1 v1.5 signatures over the MD5 (or SHA-256) of the data (BERSignature.cpp).
    int signWithMD5(const unsigned char* data, unsigned int len, unsigned char* sig,
                    unsigned int sigLen, paddingMode mode) const;
    int signWithSHA256(const unsigned char* data, unsigned int len, unsigned char* sig,
                       unsigned int sigLen, paddingMode mode) const;
    bool verifyWithMD5(const unsigned char* data, unsigned int len, const unsigned char* sig,
                       unsigned int sigLen, paddingMode mode) const;

    // PKCS#1 RSAPublicKey / RSAPrivateKey DER (BERCrypt.cpp): new data (count 1) or null.
    ZTData* BERPublicKey() const;
    ZTData* BERPrivateKey() const;
    [[nodiscard]] ZTError readBERPublic(const unsigned char* der, unsigned int bits);
    [[nodiscard]] ZTError readBERPublic(const ZBData& der);
    [[nodiscard]] ZTError readBERPrivate(const unsigned char* der, unsigned int bits);
    [[nodiscard]] ZTError readBERPrivate(const ZBData& der);
    // The PKCS#8 PrivateKeyInfo form of an RSA key (unencrypted).
    [[nodiscard]] ZTError readBERPrivateKeyInfo(const ZBData& der);
    // A PEM private key, "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8).
    [[nodiscard]] ZTError readPEMPrivate(const char* text, unsigned int length);

    // Key values, read by the DER code and by tests.
    BNBNumber n, e, d, p, q, dP, dQ, qInv;

    // Forgets the contexts and blinding values (the numbers are about to change).
    void resetCaches();

private:
    bool hasCRT() const;
    bool usablePublic() const;
    // The context for n (0), p (1) or q (2), made on first use.
    const BNBMontgomery* context(int which) const;
    // Fresh blinding values: blind = r^e, unblind = r^-1 (mod n); false when none is found.
    bool nextBlinding(BNBNumber& blind, BNBNumber& unblind) const;
    void crtExp(const BNBNumber& in, BNBNumber& out) const;
    // out = in^e mod n.
    void publicExp(const BNBNumber& in, BNBNumber& out) const;

    mutable std::mutex cacheLock;
    mutable BNBMontgomery* montN = nullptr;
    mutable BNBMontgomery* montP = nullptr;
    mutable BNBMontgomery* montQ = nullptr;
    mutable BNBNumber blindValue, unblindValue;
    mutable unsigned int blindingUses = 0;
};
