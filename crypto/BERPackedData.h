// BERPackedData: the one ASN.1 BER/DER decoder, a cursor over bytes it does not own. Each typed
// read checks the next element's identifier, reads its length, hands out the content and moves
// past it; constructed elements are entered through sub-readers over their content.
// A plain value used by one thread at a time; readers over the same constant bytes may run on
// several threads. Every read returns null or one of the reader's error objects (their texts say what was
// wrong, for logs); nothing is thrown or
// logged, and no read touches a byte outside the range.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTError.h"

class BNBNumber;
struct BERListing;
class ZBData;
class ZTMutableString;

namespace BERCodes {
enum BERCode { BERSequence = 16, BERSet = 17 };
}

class BERPackedData {
public:
    static const ZTError BufferTooShortError;
    // Nesting accepted in indefinite-length elements and in the debug listing.
    static constexpr int maxDepth = 64;

    BERPackedData() = default;
    BERPackedData(const BERPackedData& other) = default;
    BERPackedData& operator=(const BERPackedData& other) = default;
    BERPackedData(const unsigned char* bytes, unsigned int length) : cursor(bytes), end(bytes + length) {}
    explicit BERPackedData(const ZBData& data);

    bool isEmpty() const { return cursor == end; }
    unsigned int length() const { return (unsigned int)(end - cursor); }
    const unsigned char* bytes() const { return cursor; }
    bool operator==(const BERPackedData& other) const;
    bool operator!=(const BERPackedData& other) const { return !(*this == other); }
    bool operator==(const ZBData& data) const;

    [[nodiscard]] ZTError readLength(unsigned int& length);
    [[nodiscard]] ZTError readInteger(int& value, bool isEnum = false);
    [[nodiscard]] ZTError readEnum(int& value) { return readInteger(value, true); }
    [[nodiscard]] ZTError readBoolean(bool& value);
    // A new heap block (ZTAlloc) of length + 1 bytes with a NUL; the caller frees it.
    [[nodiscard]] ZTError readLongOctetString(const char*& bytes, unsigned int& length);
    [[nodiscard]] ZTError readOctetsInPlace(const char*& bytes, unsigned int& length);
    // Copies and NUL-terminates; the content must be shorter than size and hold no NUL.
    [[nodiscard]] ZTError readOctetString(char* buffer, unsigned int size);
    // A length and content at the cursor (no identifier); size in: capacity, out: length.
    [[nodiscard]] ZTError readStream(char* buffer, unsigned int& size);
    [[nodiscard]] ZTError readBitStringInPlace(const unsigned char*& bits, unsigned int& count);
    [[nodiscard]] ZTError readBitString(unsigned char* buffer, unsigned int size, unsigned int& count);
    // UTCTime (years 50-99 are 19xx, 00-49 20xx) or GeneralizedTime, in GMT seconds.
    [[nodiscard]] ZTError readTimeStamp(unsigned int& time);
    // count: capacity on entry (at least 2), components on return.
    [[nodiscard]] ZTError readObjectID(unsigned int* components, unsigned int& count);
    [[nodiscard]] ZTError readCode(char& code, BERPackedData& content, bool& constructed, char tagClass);
    [[nodiscard]] ZTError readAppCode(char& code, BERPackedData& content, bool& constructed)
    {
        return readCode(code, content, constructed, 0x40);
    }
    [[nodiscard]] ZTError readChoiceCode(char& code, BERPackedData& content, bool& constructed)
    {
        return readCode(code, content, constructed, (char)0x80);
    }
    [[nodiscard]] ZTError readUniversalCode(char& code, BERPackedData& content, bool& constructed)
    {
        return readCode(code, content, constructed, 0x00);
    }
    [[nodiscard]] ZTError readOptionalChoiceCode(int& code, BERPackedData& content, bool& constructed);
    bool checkOptionalChoice(int code, BERPackedData& content, bool& constructed);
    bool checkFinalChoice(int code, bool& constructed);
    [[nodiscard]] ZTError readSequence(BERPackedData& content);
    [[nodiscard]] ZTError readSet(BERPackedData& content);
    // The whole next element, identifier and length included.
    [[nodiscard]] ZTError readElement(BERPackedData& element);
    [[nodiscard]] ZTError checkIsConstructed(BERCodes::BERCode code);
    [[nodiscard]] ZTError checkIsSequence() { return checkIsConstructed(BERCodes::BERSequence); }
    [[nodiscard]] ZTError checkIsSet() { return checkIsConstructed(BERCodes::BERSet); }
    [[nodiscard]] ZTError readBNBNumber(BNBNumber& number);
    [[nodiscard]] ZTError skip();

    // Size of the next element, 0 when empty or unreadable; the cursor does not move.
    unsigned int getNextElemTotalLength() const;
    // A new heap NUL-terminated copy of the bytes left; the caller frees it.
    char* makeCString() const;

    // Debug listing (new strings, count 1, the caller releases them).
    ZTMutableString* print() const;
    ZTMutableString* printElem();
    ZTMutableString* printSeq();

private:
    // Identifier plus length of a primitive element with the given identifier byte.
    [[nodiscard]] ZTError readPrimitive(unsigned char identifier, ZTError wrongType, unsigned int& length,
                              unsigned int minimum = 2);
    [[nodiscard]] ZTError readConstructed(unsigned char tagNumber, ZTError wrongType, BERPackedData& content);
    [[nodiscard]] ZTError skipDepth(int depth);
    void printElem(BERListing& out, int depth);
    void printSeq(BERListing& out, int depth);

    const unsigned char* cursor = nullptr;
    const unsigned char* end = nullptr;
};

// The text of a reader's error (null for none), for callers that log or pass on texts.
inline const char* BERErrorText(ZTError error) { return error != nullptr ? error->cString() : nullptr; }

bool BEREqualObjectIDs(const unsigned int* a, unsigned int countA, const unsigned int* b,
                       unsigned int countB);
