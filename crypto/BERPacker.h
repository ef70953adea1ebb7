// BERPacker: the one ASN.1 encoder, producing DER. The caller describes a value as a flat list
// of elements, opening and closing constructed ones around their children; lengths are kept
// current as elements are added, and packData writes the whole encoding once.
// Bytes passed by pointer (strings, bit strings, components, pre-encoded blocks, numbers) are
// not copied and must stay valid until packData. A packer belongs to one thread at a time.
// packData returns false for an open element, a total over 0x1FFFF bytes or records that do
// not add up; a broken object-identifier record throws a plain text.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTData.h"

class BNBNumber;

struct BERstackElem {
    char kind;
    unsigned char tag;
    unsigned char unusedBits;
    uint32_t length;
    // An integer, a time, or the parent index of a constructed element; a pointer to the
    // caller's bytes, components or number lives in its own pointer-sized field.
    int32_t value;
    const void* pointer;
};

class BERPacker {
public:
    static constexpr unsigned int maxTotal = 0x1FFFF;

    BERPacker() = default;
    ~BERPacker();
    BERPacker(const BERPacker&) = delete;
    BERPacker& operator=(const BERPacker&) = delete;

    void init();

    void putConstructedElem(char number);
    void openSequence() { putConstructedElem(16); }
    void openSet() { putConstructedElem(17); }
    void putAppCodeConstructed(char n);
    void putChoiceConstructed(char n);
    void closeConstructed();
    void closeSequence() { closeConstructed(); }
    void closeSet() { closeConstructed(); }

    void putInteger(int value, char tag = 0x02);
    void putEnum(int value) { putInteger(value, 0x0A); }
    void putAppInteger(int value, int n) { putInteger(value, (char)(n | 0x40)); }
    // An application type of unsigned 32-bit values (Counter32, TimeTicks): a value with its
    // top bit set takes a leading zero byte, so that it does not read as negative.
    void putAppUnsigned(uint32_t value, int n);
    void putBoolean(bool value);
    void putOctetString(const char* bytes, unsigned int length, char tag = 0x04);
    void putCString(const char* text, char tag = 0x04);
    void putNull() { putOctetString(nullptr, 0, 0x05); }
    void putAppCodeSimple(char n, const char* bytes, unsigned int length);
    void putChoiceData(char n, const char* bytes, unsigned int length);
    void putBitString(const unsigned char* bits, unsigned int bitCount);
    // UTCTime before 2050, GeneralizedTime from 2050 on.
    void putTimeStamp(unsigned int time);
    void putObjectID(const unsigned int* components, unsigned int count);
    void putBNBNumber(const BNBNumber* number);
    void putBER(const char* bytes, unsigned int length);
    void putBER(const ZBData& data) { putBER(data.bytes(), data.length()); }
    // One Name component, SET { SEQUENCE { type, value } }, in the narrowest string type that holds
    // the value (PrintableString, IA5String for an address, UTF8String).
    void putASNNameElement(const unsigned int* oid, unsigned int count, const char* value);
    void putElem(BERstackElem* elem);

    bool packData();
    const char* getPacked() const { return output.bytes(); }
    const unsigned char* getPackedUnsigned() const { return output.bytesUnsigned(); }
    unsigned int getPackedLength() const { return output.length(); }
    const ZBData& getPackedData() const { return output; }

    // Size of the length octets of a content length.
    static unsigned int lengthSize(uint32_t length);

private:
    BERstackElem* newRecord();
    static uint64_t encodedSize(const BERstackElem& elem);

    BERstackElem* elements = nullptr;
    unsigned int capacity = 0;
    unsigned int count = 0;
    int open = -1;
    ZBMutableData output;
};
