// BNBNumber: a signed integer of unlimited size (sign and magnitude, 32-bit words, least
// significant first), the base of Montgomery arithmetic, primes and RSA. A plain value class
// used by one thread at a time; storage comes from malloc/free and is wiped before it is given
// back (any number may hold a key part).
// Misuse (zero divisor, growing a window into another number, numbers that cannot be inverted,
// a buffer too small for a conversion) throws a plain text naming the class and method.
#pragma once

// system
#include <cstdint>

class BNBNumber {
public:
    BNBNumber() = default;
    BNBNumber(const BNBNumber& other);
    ~BNBNumber();

    // Storage.
    void reserve(unsigned int n);
    // Gives up the own words; the caller then points words and length into another number.
    void setFictive();
    void init(const unsigned int* source, unsigned int n, bool negative);
    BNBNumber& operator=(const BNBNumber& other);
    void normalize();
    void setWord(unsigned int w, bool negative = false);
    void setZero()
    {
        length = 0;
        negative = false;
    }

    // Tests and comparisons.
    bool isZero() const { return length == 0; }
    bool isOdd() const { return length > 0 && (words[0] & 1) != 0; }
    bool isNegative() const { return negative; }
    bool isWord(unsigned int w) const { return length == 1 && words[0] == w && !negative; }
    bool equalsSmall(unsigned int w, bool negative) const;
    // Magnitudes: -1, 0 or 1.
    int compareMod(const BNBNumber& other) const;
    int compare(const BNBNumber& other) const;
    bool operator==(const BNBNumber& other) const { return compare(other) == 0; }
    bool operator!=(const BNBNumber& other) const { return compare(other) != 0; }
    bool operator<(const BNBNumber& other) const { return compare(other) < 0; }
    bool operator>(const BNBNumber& other) const { return compare(other) > 0; }

    // Arithmetic; the result r may be an operand unless said otherwise.
    void add(const BNBNumber& b, BNBNumber& r) const;
    void sub(const BNBNumber& b, BNBNumber& r) const;
    // Magnitude sum; this has at least as many words as b. r's sign is left alone.
    void addSmallerMod(const BNBNumber& b, BNBNumber& r) const;
    // Magnitude difference, |this| >= |b|; normalised, r's sign left alone.
    void subSmallerMod(const BNBNumber& b, BNBNumber& r) const;
    // Magnitude this - w into r (this non-negative and not below w); r's sign unchanged.
    void subWord(unsigned int w, BNBNumber& r) const;
    void addWord(unsigned int w);
    void subWord(unsigned int w);
    BNBNumber& operator+=(const BNBNumber& b)
    {
        add(b, *this);
        return *this;
    }
    BNBNumber& operator-=(const BNBNumber& b)
    {
        sub(b, *this);
        return *this;
    }
    BNBNumber& operator+=(unsigned int w)
    {
        addWord(w);
        return *this;
    }
    BNBNumber& operator-=(unsigned int w)
    {
        subWord(w);
        return *this;
    }
    BNBNumber& operator<<=(unsigned int n)
    {
        lShift(n, *this);
        return *this;
    }
    BNBNumber& operator>>=(unsigned int n)
    {
        rShift(n, *this);
        return *this;
    }
    unsigned int operator%(unsigned int w) const { return modWord(w); }

    // r must be distinct from both operands.
    void mul(const BNBNumber& b, BNBNumber& r) const;
    void sqr(BNBNumber& r) const;
    // Quotient truncated toward zero, remainder with the dividend's sign; q and r distinct.
    void divRem(const BNBNumber& d, BNBNumber& q, BNBNumber& r) const;
    void lShift(unsigned int n, BNBNumber& r) const;
    void rShift(unsigned int n, BNBNumber& r) const;
    unsigned int modWord(unsigned int w) const;
    // r = this^-1 mod n, 0 <= r < n.
    void modInverse(const BNBNumber& n, BNBNumber& r) const;
    void euclid(const BNBNumber& b, BNBNumber& r) const;
    void gcd(const BNBNumber& b, BNBNumber& r) const;

    void setBit(unsigned int i);
    void clearBit(unsigned int i);
    bool isBitSet(unsigned int i) const;
    unsigned int numBits() const;
    static unsigned int numBits(unsigned int w);
    unsigned int numBytes() const { return (numBits() + 7) / 8; }
    unsigned int numSignedBytes() const { return numBits() / 8 + 1; }
    // Bytes of the shortest two's-complement form (what DER INTEGER contents hold).
    unsigned int minimalSignedBytes() const;
    static unsigned int maxs(unsigned int a, unsigned int b) { return a > b ? a : b; }
    static unsigned int divWords(unsigned int high, unsigned int low, unsigned int d);
    static unsigned int mulVectorByWord(const unsigned int* a, unsigned int n, unsigned int w,
                                        unsigned int* out);
    static unsigned int mulAddVectorByWord(const unsigned int* a, unsigned int n, unsigned int w,
                                           unsigned int* out);

    // Big-endian byte strings.
    void initWithUnsignedBytes(const unsigned char* bytes, unsigned int len);
    void initWithSignedBytes(const unsigned char* bytes, unsigned int len);
    unsigned int convertToUnsignedBytes(unsigned char* buf, unsigned int size) const;
    // Exactly size bytes, right-aligned with leading zero bytes (the magnitude must fit).
    void convertToFixedBytes(unsigned char* buf, unsigned int size) const;
    // The shortest two's-complement form.
    unsigned int convertToSignedBytes(unsigned char* buf, unsigned int size) const;

    // Exactly bits bits from the random generator (top: the two top bits set; odd: bit 0 set).
    void setRandom(unsigned int bits, bool top, bool odd);

    // Primes (BNBPrime.cpp).
    void setPrime(unsigned int bits, BNBNumber* add, BNBNumber* rem, bool strong);
    void probablePrime(unsigned int bits);
    void probablePrimeDH(unsigned int bits, const BNBNumber& add, const BNBNumber* rem);
    void probablePrimeDHstrong(unsigned int bits, const BNBNumber& add, const BNBNumber* rem);
    bool randomPrimeCheck(int checks) const;

    // Clears the words in use before they are given back (secrets).
    void wipe();

    unsigned int* words = nullptr;
    unsigned int length = 0;
    unsigned int capacity = 0;
    bool negative = false;
    bool fictive = false;
};
