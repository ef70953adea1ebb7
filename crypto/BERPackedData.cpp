// The BER reader's element reads. Every bound is checked as "length > end - cursor", so a huge
// length can never make a pointer pass the range.

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// this folder
#include "crypto/BERPackedData.h"
#include "crypto/BNBLib.h"

namespace {

const char* const tooShort = "the supplied record is too short";
const char* const indefiniteRefused = "indefinite length form is not supported";
const char* const lengthTooLong = "the length tag is too long";
const char* const notEnum = "wrong data type where enum is expected";
const char* const notInteger = "wrong data type where integer is expected";
const char* const badIntegerSize = "illegal size for integer data";
const char* const notBoolean = "wrong data type where boolean is expected";
const char* const badBooleanSize = "illegal size for boolean data";
const char* const notOctets = "wrong data type where octet-string is expected";
const char* const noMemory = "failed to allocate memory";
const char* const stringTooLong = "string does not fit in the fixed-size buffer";
const char* const streamTooLong = "data does not fit in the fixed-size buffer";
const char* const notBits = "bit-stream is expected";
const char* const zeroBits = "zero data in bit-stream";
const char* const badTrailing = "wrong trailing number in bit-stream";
const char* const badEmptyBits = "wrong empty bit-stream encoding";
const char* const bitsTooLong = "bit-stream does not fit in the fixed-size buffer";
const char* const notTime = "wrong data type where time-stamp is expected";
const char* const timeTooShort = "too short time-stamp";
const char* const timeNotNumeric = "non-numeric data in the timestamp";
const char* const badTime = "wrong time-stamp numbers";
const char* const notObjectID = "wrong data type where ObjectID is expected";
const char* const objectIDTooLong = "objectID does not fit in the buffer";
const char* const objectIDComponentTooLarge = "objectID component does not fit in 32 bits";
const char* const notApplication = "wrong data type where APPLICATION is expected";
const char* const notChoice = "wrong data type where CHOICE is expected";
const char* const notSequence = "a constructed SEQUENCE is expected";
const char* const notSet = "a constructed SET is expected";
const char* const notUniversal = "a UNIVERSAL type is unexpected";
const char* const notConstructed = "a constructed element is expected";
const char* const wrongConstructed = "wrong constructed type";
const char* const badIndefinite = "indefinite length format error";
const char* const additionalData = "additional data after a constructed type";
const char* const notBNBInteger = "BERPackedData::readBNBNumber: INT type is expected";
const char* const zeroBNBInteger = "BERPackedData::readBNBNumber: zero data size";
const char* const tooDeep = "the elements are nested too deeply";

} // namespace

const char* const BERPackedData::BufferTooShortError = tooShort;

BERPackedData::BERPackedData(const ZBData& data)
    : cursor(data.bytesUnsigned()), end(data.bytesUnsigned() + data.length())
{
}

bool BERPackedData::operator==(const BERPackedData& other) const
{
    return length() == other.length() && (length() == 0 || std::memcmp(cursor, other.cursor, length()) == 0);
}

bool BERPackedData::operator==(const ZBData& data) const
{
    return length() == data.length() && (length() == 0 || std::memcmp(cursor, data.bytes(), length()) == 0);
}

bool BEREqualObjectIDs(const unsigned int* a, unsigned int countA, const unsigned int* b,
                       unsigned int countB)
{
    if (countA != countB) return false;
    for (unsigned int i = 0; i < countA; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

const char* BERPackedData::readLength(unsigned int& length)
{
    if (cursor >= end) return tooShort;
    unsigned int first = *cursor++;
    if (first < 0x80) {
        length = first;
    } else {
        unsigned int n = first & 0x7F;
        if (n == 0) return indefiniteRefused;
        if (n > (unsigned int)(end - cursor)) return tooShort;
        while (n > 0 && *cursor == 0) {
            ++cursor;
            --n;
        }
        if (n > 4) return lengthTooLong;
        length = 0;
        for (; n > 0; --n) length = (length << 8) | *cursor++;
    }
    if (length > (unsigned int)(end - cursor)) return tooShort;
    return nullptr;
}

const char* BERPackedData::readPrimitive(unsigned char identifier, const char* wrongType,
                                         unsigned int& length, unsigned int minimum)
{
    if ((unsigned int)(end - cursor) < minimum) return tooShort;
    if (*cursor != identifier) return wrongType;
    ++cursor;
    return readLength(length);
}

const char* BERPackedData::readInteger(int& value, bool isEnum)
{
    unsigned int length;
    const char* error = readPrimitive(isEnum ? 0x0A : 0x02, isEnum ? notEnum : notInteger, length);
    if (error != nullptr) return error;
    if (length == 0 || length > 4) return badIntegerSize;
    uint32_t v = (*cursor & 0x80) ? 0xFFFFFFFFu : 0;
    for (unsigned int i = 0; i < length; ++i) v = (v << 8) | *cursor++;
    value = (int)v;
    return nullptr;
}

const char* BERPackedData::readBoolean(bool& value)
{
    unsigned int length;
    const char* error = readPrimitive(0x01, notBoolean, length);
    if (error != nullptr) return error;
    if (length != 1) return badBooleanSize;
    value = *cursor++ != 0;
    return nullptr;
}

const char* BERPackedData::readLongOctetString(const char*& bytes, unsigned int& length)
{
    bytes = nullptr;
    length = 0;
    unsigned int n;
    const char* error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    char* copy = static_cast<char*>(ZTAlloc(std::size_t(n) + 1));
    if (copy == nullptr) return noMemory;
    if (n > 0) std::memcpy(copy, cursor, n);
    copy[n] = 0;
    cursor += n;
    bytes = copy;
    length = n;
    return nullptr;
}

const char* BERPackedData::readOctetsInPlace(const char*& bytes, unsigned int& length)
{
    unsigned int n;
    const char* error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    bytes = reinterpret_cast<const char*>(cursor);
    length = n;
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readOctetString(char* buffer, unsigned int size)
{
    if (size > 0) buffer[0] = 0;
    unsigned int n;
    const char* error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    if (n >= size) return stringTooLong;
    std::memcpy(buffer, cursor, n);
    buffer[n] = 0;
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readStream(char* buffer, unsigned int& size)
{
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    unsigned int capacity = size;
    size = n;
    if (n > capacity) return streamTooLong;
    std::memcpy(buffer, cursor, n);
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readBitStringInPlace(const unsigned char*& bits, unsigned int& count)
{
    count = 0;
    unsigned int n;
    const char* error = readPrimitive(0x03, notBits, n);
    if (error != nullptr) return error;
    if (n == 0) return zeroBits;
    unsigned int unused = cursor[0];
    if (unused > 7) return badTrailing;
    if (n == 1 && unused != 0) return badEmptyBits;
    bits = cursor + 1;
    count = (n - 1) * 8 - unused;
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readBitString(unsigned char* buffer, unsigned int size, unsigned int& count)
{
    const unsigned char* bits;
    const char* error = readBitStringInPlace(bits, count);
    if (error != nullptr) return error;
    unsigned int bytes = (count + 7) / 8;
    if (bytes > size) return bitsTooLong;
    std::memcpy(buffer, bits, bytes);
    return nullptr;
}

const char* BERPackedData::readTimeStamp(unsigned int& time)
{
    if ((unsigned int)(end - cursor) < 2) return tooShort;
    bool generalized = *cursor == 0x18;
    if (*cursor != 0x17 && !generalized) return notTime;
    ++cursor;
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    const unsigned char* text = cursor;
    cursor += n;

    // UTCTime: YYMMDD[hh[mm[ss]]]; GeneralizedTime: YYYYMMDD[hh[mm[ss]]]; zone ignored (GMT).
    unsigned int yearDigits = generalized ? 4 : 2;
    if (n < yearDigits + 4) return timeTooShort;
    int pairs[6] = {0, 0, 0, 0, 0, 0};   // year (or century and year), month, day, h, m, s
    unsigned int position = 0;
    int year = 0;
    for (unsigned int i = 0; i < yearDigits; ++i, ++position) {
        if (text[position] < '0' || text[position] > '9') return timeNotNumeric;
        year = year * 10 + (text[position] - '0');
    }
    for (int field = 1; field < 6; ++field) {
        // A field is read only when the content goes past its first digit.
        if (field >= 3 && n <= position + 1) break;
        if (text[position] < '0' || text[position] > '9' || text[position + 1] < '0' ||
            text[position + 1] > '9')
            return timeNotNumeric;
        pairs[field] = (text[position] - '0') * 10 + (text[position + 1] - '0');
        position += 2;
    }
    if (!generalized) year += year < 50 ? 2000 : 1900;
    short record[8] = {};
    record[0] = (short)(pairs[2] - 1);
    record[1] = (short)(pairs[1] - 1);
    record[2] = (short)year;
    record[3] = (short)pairs[5];
    record[4] = (short)pairs[4];
    record[5] = (short)pairs[3];
    if (!ZTRecToDate(record, &time)) return badTime;
    return nullptr;
}

const char* BERPackedData::readObjectID(unsigned int* components, unsigned int& count)
{
    unsigned int capacity = count;
    components[0] = 0;
    count = 0;
    unsigned int n;
    const char* error = readPrimitive(0x06, notObjectID, n);
    if (error != nullptr) return error;
    const unsigned char* p = cursor;
    const unsigned char* stop = cursor + n;
    cursor = stop;
    bool firstDone = false;
    while (p < stop) {
        uint32_t value = 0;
        while (true) {
            if (value > (0xFFFFFFFFu >> 7)) return objectIDComponentTooLarge;
            value = (value << 7) | (*p & 0x7F);
            if ((*p++ & 0x80) == 0 || p >= stop) break;
        }
        if (!firstDone) {
            components[0] = value > 79 ? 2 : value / 40;
            components[1] = value > 79 ? value - 80 : value % 40;
            count = 2;
            firstDone = true;
        } else {
            if (count >= capacity) return objectIDTooLong;
            components[count++] = value;
        }
    }
    return nullptr;
}

const char* BERPackedData::readCode(char& code, BERPackedData& content, bool& constructed, char tagClass)
{
    const char* wrongType = (unsigned char)tagClass == 0x40 ? notApplication : notChoice;
    if (cursor >= end) return tooShort;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != ((unsigned char)tagClass & 0xC0)) return wrongType;
    ++cursor;
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    code = (char)(identifier & 0x1F);
    constructed = (identifier & 0x20) != 0;
    content = BERPackedData(cursor, n);
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readOptionalChoiceCode(int& code, BERPackedData& content, bool& constructed)
{
    code = -1;
    if (cursor >= end || (*cursor & 0xC0) != 0x80) return nullptr;
    char tag;
    const char* error = readChoiceCode(tag, content, constructed);
    if (error == nullptr) code = tag;
    return error;
}

bool BERPackedData::checkOptionalChoice(int code, BERPackedData& content, bool& constructed)
{
    if (cursor >= end) return false;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != 0x80 || (identifier & 0x1F) != (unsigned int)code) return false;
    BERPackedData probe(*this);
    char tag;
    if (probe.readChoiceCode(tag, content, constructed) != nullptr) return false;
    *this = probe;
    return true;
}

bool BERPackedData::checkFinalChoice(int code, bool& constructed)
{
    if ((unsigned int)(end - cursor) < 2) return false;
    const unsigned char* start = cursor;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != 0x80 || (identifier & 0x1F) != (unsigned int)code) return false;
    constructed = (identifier & 0x20) != 0;
    ++cursor;
    if (*cursor == 0x80) {
        ++cursor;
        if (end - cursor < 2 || end[-1] != 0 || end[-2] != 0) {
            cursor = start;
            return false;
        }
        end -= 2;
        return true;
    }
    unsigned int n;
    if (readLength(n) != nullptr || n != (unsigned int)(end - cursor)) {
        cursor = start;
        return false;
    }
    return true;
}

const char* BERPackedData::readConstructed(unsigned char tagNumber, const char* wrongType,
                                           BERPackedData& content)
{
    if (cursor >= end) return tooShort;
    if (*cursor != (0x20 | tagNumber)) return wrongType;
    ++cursor;
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    content = BERPackedData(cursor, n);
    cursor += n;
    return nullptr;
}

const char* BERPackedData::readSequence(BERPackedData& content)
{
    return readConstructed(16, notSequence, content);
}

const char* BERPackedData::readSet(BERPackedData& content) { return readConstructed(17, notSet, content); }

const char* BERPackedData::readElement(BERPackedData& element)
{
    const unsigned char* start = cursor;
    if (cursor >= end) return tooShort;
    ++cursor;
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    cursor += n;
    element = BERPackedData(start, (unsigned int)(cursor - start));
    return nullptr;
}

const char* BERPackedData::checkIsConstructed(BERCodes::BERCode code)
{
    if (cursor >= end) return tooShort;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != 0) return notUniversal;
    if ((identifier & 0x20) == 0) return notConstructed;
    if ((identifier & 0x1F) != (unsigned int)code) return wrongConstructed;
    ++cursor;
    if (cursor < end && *cursor == 0x80) {
        ++cursor;
        if (end - cursor < 2 || end[-1] != 0 || end[-2] != 0) return badIndefinite;
        end -= 2;
        return nullptr;
    }
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    if (n != (unsigned int)(end - cursor)) return additionalData;
    return nullptr;
}

const char* BERPackedData::readBNBNumber(BNBNumber& number)
{
    unsigned int n;
    const char* error = readPrimitive(0x02, notBNBInteger, n);
    if (error != nullptr) return error;
    if (n == 0) return zeroBNBInteger;
    number.initWithSignedBytes(cursor, n);
    cursor += n;
    return nullptr;
}

const char* BERPackedData::skip() { return skipDepth(0); }

const char* BERPackedData::skipDepth(int depth)
{
    if (depth > maxDepth) return tooDeep;
    if ((unsigned int)(end - cursor) < 2) return tooShort;
    ++cursor;
    if (*cursor == 0x80) {
        ++cursor;
        while (true) {
            if ((unsigned int)(end - cursor) < 2) return tooShort;
            if (cursor[0] == 0 && cursor[1] == 0) {
                cursor += 2;
                return nullptr;
            }
            const char* error = skipDepth(depth + 1);
            if (error != nullptr) return error;
        }
    }
    unsigned int n;
    const char* error = readLength(n);
    if (error != nullptr) return error;
    cursor += n;
    return nullptr;
}

unsigned int BERPackedData::getNextElemTotalLength() const
{
    if (cursor >= end) return 0;
    BERPackedData probe(*this);
    BERPackedData element;
    if (probe.readElement(element) != nullptr) return 0;
    return element.length();
}

char* BERPackedData::makeCString() const
{
    return ZTCopyCString(reinterpret_cast<const char*>(cursor), length());
}
