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

// Each message has static storage and its ZTError is a constant pointer to it, so a failing read
// returns an error with nothing to allocate or free, and the same failure gives the same pointer
// each time.
constinit const ZTConstantString tooShortText{"the supplied record is too short"};
constexpr ZTError tooShort = &tooShortText;
constinit const ZTConstantString indefiniteRefusedText{"indefinite length form is not supported"};
constexpr ZTError indefiniteRefused = &indefiniteRefusedText;
constinit const ZTConstantString lengthTooLongText{"the length tag is too long"};
constexpr ZTError lengthTooLong = &lengthTooLongText;
constinit const ZTConstantString notEnumText{"wrong data type where enum is expected"};
constexpr ZTError notEnum = &notEnumText;
constinit const ZTConstantString notIntegerText{"wrong data type where integer is expected"};
constexpr ZTError notInteger = &notIntegerText;
constinit const ZTConstantString badIntegerSizeText{"illegal size for integer data"};
constexpr ZTError badIntegerSize = &badIntegerSizeText;
constinit const ZTConstantString notBooleanText{"wrong data type where boolean is expected"};
constexpr ZTError notBoolean = &notBooleanText;
constinit const ZTConstantString badBooleanSizeText{"illegal size for boolean data"};
constexpr ZTError badBooleanSize = &badBooleanSizeText;
constinit const ZTConstantString notOctetsText{"wrong data type where octet-string is expected"};
constexpr ZTError notOctets = &notOctetsText;
constinit const ZTConstantString noMemoryText{"failed to allocate memory"};
constexpr ZTError noMemory = &noMemoryText;
constinit const ZTConstantString stringTooLongText{"string does not fit in the fixed-size buffer"};
constexpr ZTError stringTooLong = &stringTooLongText;
constinit const ZTConstantString stringHoldsNulText{"string holds a NUL byte"};
constexpr ZTError stringHoldsNul = &stringHoldsNulText;
constinit const ZTConstantString streamTooLongText{"data does not fit in the fixed-size buffer"};
constexpr ZTError streamTooLong = &streamTooLongText;
constinit const ZTConstantString notBitsText{"bit-stream is expected"};
constexpr ZTError notBits = &notBitsText;
constinit const ZTConstantString zeroBitsText{"zero data in bit-stream"};
constexpr ZTError zeroBits = &zeroBitsText;
constinit const ZTConstantString badTrailingText{"wrong trailing number in bit-stream"};
constexpr ZTError badTrailing = &badTrailingText;
constinit const ZTConstantString badEmptyBitsText{"wrong empty bit-stream encoding"};
constexpr ZTError badEmptyBits = &badEmptyBitsText;
constinit const ZTConstantString bitsTooLongText{"bit-stream does not fit in the fixed-size buffer"};
constexpr ZTError bitsTooLong = &bitsTooLongText;
constinit const ZTConstantString notTimeText{"wrong data type where time-stamp is expected"};
constexpr ZTError notTime = &notTimeText;
constinit const ZTConstantString timeTooShortText{"too short time-stamp"};
constexpr ZTError timeTooShort = &timeTooShortText;
constinit const ZTConstantString timeNotNumericText{"non-numeric data in the timestamp"};
constexpr ZTError timeNotNumeric = &timeNotNumericText;
constinit const ZTConstantString badTimeText{"wrong time-stamp numbers"};
constexpr ZTError badTime = &badTimeText;
// 1970 through 2069 is 100 years with 25 leap days, so 36525 days * 86400 - 1 = 3155759999. It
// fits an unsigned 32-bit value but not a signed one.
constexpr unsigned int lastTime = 3155759999u;  // 31-12-2069 23:59:59
constinit const ZTConstantString notObjectIDText{"wrong data type where ObjectID is expected"};
constexpr ZTError notObjectID = &notObjectIDText;
constinit const ZTConstantString objectIDTooLongText{"objectID does not fit in the buffer"};
constexpr ZTError objectIDTooLong = &objectIDTooLongText;
constinit const ZTConstantString objectIDComponentTooLargeText{"objectID component does not fit in 32 bits"};
constexpr ZTError objectIDComponentTooLarge = &objectIDComponentTooLargeText;
constinit const ZTConstantString notApplicationText{"wrong data type where APPLICATION is expected"};
constexpr ZTError notApplication = &notApplicationText;
constinit const ZTConstantString notChoiceText{"wrong data type where CHOICE is expected"};
constexpr ZTError notChoice = &notChoiceText;
constinit const ZTConstantString notSequenceText{"a constructed SEQUENCE is expected"};
constexpr ZTError notSequence = &notSequenceText;
constinit const ZTConstantString notSetText{"a constructed SET is expected"};
constexpr ZTError notSet = &notSetText;
constinit const ZTConstantString notUniversalText{"a UNIVERSAL type is unexpected"};
constexpr ZTError notUniversal = &notUniversalText;
constinit const ZTConstantString notConstructedText{"a constructed element is expected"};
constexpr ZTError notConstructed = &notConstructedText;
constinit const ZTConstantString wrongConstructedText{"wrong constructed type"};
constexpr ZTError wrongConstructed = &wrongConstructedText;
constinit const ZTConstantString badIndefiniteText{"indefinite length format error"};
constexpr ZTError badIndefinite = &badIndefiniteText;
constinit const ZTConstantString additionalDataText{"additional data after a constructed type"};
constexpr ZTError additionalData = &additionalDataText;
constinit const ZTConstantString notBNBIntegerText{"BERPackedData::readBNBNumber: INT type is expected"};
constexpr ZTError notBNBInteger = &notBNBIntegerText;
constinit const ZTConstantString zeroBNBIntegerText{"BERPackedData::readBNBNumber: zero data size"};
constexpr ZTError zeroBNBInteger = &zeroBNBIntegerText;
constinit const ZTConstantString tooDeepText{"the elements are nested too deeply"};
constexpr ZTError tooDeep = &tooDeepText;

} // namespace

// This is the very pointer the reads return when bytes run out, so a caller can recognise that
// case by comparing pointers instead of texts.
const ZTError BERPackedData::BufferTooShortError = tooShort;

BERPackedData::BERPackedData(const ZBData& data)
    : cursor(data.bytesUnsigned()), end(data.bytesUnsigned() + data.length())
{
}

bool BERPackedData::operator==(const BERPackedData& other) const
{
    // The length test comes first, so memcmp never reads past the shorter range. Two empty readers
    // are equal without calling memcmp, which must not be given the null pointers of a
    // default-built reader.
    return length() == other.length() && (length() == 0 || std::memcmp(cursor, other.cursor, length()) == 0);
}

bool BERPackedData::operator==(const ZBData& data) const
{
    return length() == data.length() && (length() == 0 || std::memcmp(cursor, data.bytes(), length()) == 0);
}

bool BEREqualObjectIDs(const unsigned int* a, unsigned int countA, const unsigned int* b,
                       unsigned int countB)
{
    // Arrays of different counts are unequal even when one is a prefix of the other, and this test
    // also keeps the loop inside both arrays.
    if (countA != countB) return false;
    for (unsigned int i = 0; i < countA; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Decodes the length at the cursor and leaves the cursor on the first content byte. Success
// promises that the whole content lies in the range, and the other reads rely on this to use the
// content without checking bounds again. After a failure the cursor may have moved and length may
// already be written.
ZTError BERPackedData::readLength(unsigned int& length)
{
    if (cursor >= end) return tooShort;
    unsigned int first = *cursor++;
    // Short form: the byte is the length itself, 0 to 127. Otherwise its low seven bits count the
    // length bytes that follow, so 82 01 00 takes two bytes and gives 256.
    if (first < 0x80) {
        length = first;
    } else {
        unsigned int n = first & 0x7F;
        // A count of zero is the indefinite form. Only checkFinalChoice, checkIsConstructed and
        // skipDepth accept it, and they test for 0x80 before calling here.
        if (n == 0) return indefiniteRefused;
        if (n > (unsigned int)(end - cursor)) return tooShort;
        // Leading zero bytes add nothing to the value, so they are dropped before the four-byte
        // limit is applied: 85 00 00 00 01 00 is accepted as 256. If all of them are zero, the
        // length is 0.
        while (n > 0 && *cursor == 0) {
            ++cursor;
            --n;
        }
        if (n > 4) return lengthTooLong;
        length = 0;
        for (; n > 0; --n) length = (length << 8) | *cursor++;
    }
    // Compared against the bytes left instead of computing cursor + length, which could go past
    // the end of the range.
    if (length > (unsigned int)(end - cursor)) return tooShort;
    return nullptr;
}

ZTError BERPackedData::readPrimitive(unsigned char identifier, ZTError wrongType,
                                         unsigned int& length, unsigned int minimum)
{
    // The default minimum of 2 covers an identifier and one length byte, so reading the identifier
    // below is within the range. On a wrong type the cursor has not moved, and the caller may try
    // another read at the same element.
    if ((unsigned int)(end - cursor) < minimum) return tooShort;
    if (*cursor != identifier) return wrongType;
    ++cursor;
    return readLength(length);
}

ZTError BERPackedData::readInteger(int& value, bool isEnum)
{
    unsigned int length;
    ZTError error = readPrimitive(isEnum ? 0x0A : 0x02, isEnum ? notEnum : notInteger, length);
    if (error != nullptr) return error;
    // Rejecting zero length also protects the next step, which looks at the first content byte for
    // the sign.
    if (length == 0 || length > 4) return badIntegerSize;
    // Integers are two's complement, so a set top bit starts the value with all ones to extend the
    // sign. FF 7F goes FFFFFFFF, FFFFFFFF, FFFFFF7F, which is -129. Shifting is done unsigned
    // because bits leave at the top.
    uint32_t v = (*cursor & 0x80) ? 0xFFFFFFFFu : 0;
    for (unsigned int i = 0; i < length; ++i) v = (v << 8) | *cursor++;
    value = (int)v;
    return nullptr;
}

ZTError BERPackedData::readBoolean(bool& value)
{
    unsigned int length;
    ZTError error = readPrimitive(0x01, notBoolean, length);
    if (error != nullptr) return error;
    if (length != 1) return badBooleanSize;
    // Any nonzero byte counts as true, not just the FF that DER demands.
    value = *cursor++ != 0;
    return nullptr;
}

ZTError BERPackedData::readLongOctetString(const char*& bytes, unsigned int& length)
{
    // The outputs are cleared first, so after an error the caller holds a null pointer and has
    // nothing to free.
    bytes = nullptr;
    length = 0;
    unsigned int n;
    ZTError error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    // The size is widened before adding 1, so where std::size_t is wider than unsigned int the
    // largest length cannot wrap to a zero-byte block.
    char* copy = static_cast<char*>(ZTAlloc(std::size_t(n) + 1));
    if (copy == nullptr) return noMemory;
    if (n > 0) std::memcpy(copy, cursor, n);
    copy[n] = 0;
    cursor += n;
    bytes = copy;
    length = n;
    return nullptr;
}

// Hands out a pointer into the reader's own bytes: nothing is copied, no NUL is added, and the
// pointer is good only while those bytes live. Both outputs stay untouched on failure.
ZTError BERPackedData::readOctetsInPlace(const char*& bytes, unsigned int& length)
{
    unsigned int n;
    ZTError error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    bytes = reinterpret_cast<const char*>(cursor);
    length = n;
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readOctetString(char* buffer, unsigned int size)
{
    // The buffer holds an empty string whatever error follows, provided it has any room at all.
    if (size > 0) buffer[0] = 0;
    unsigned int n;
    ZTError error = readPrimitive(0x04, notOctets, n);
    if (error != nullptr) return error;
    // Equality is refused too, since the NUL needs one byte: a buffer of 8 takes at most 7
    // characters. With size 0 every length is refused, so nothing is written.
    if (n >= size) return stringTooLong;
    // The text would end at the NUL, and a DN or a name read short names something else.
    if (std::memchr(cursor, 0, n) != nullptr) return stringHoldsNul;
    std::memcpy(buffer, cursor, n);
    buffer[n] = 0;
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readStream(char* buffer, unsigned int& size)
{
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    unsigned int capacity = size;
    // The real length is stored before the capacity test, so on streamTooLong the caller learns
    // how much room is needed. The cursor is then already past the length bytes, so a retry must
    // start from a saved copy of the reader.
    size = n;
    if (n > capacity) return streamTooLong;
    std::memcpy(buffer, cursor, n);
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readBitStringInPlace(const unsigned char*& bits, unsigned int& count)
{
    count = 0;
    unsigned int n;
    ZTError error = readPrimitive(0x03, notBits, n);
    if (error != nullptr) return error;
    if (n == 0) return zeroBits;
    // The first content byte tells how many low bits of the last byte are padding, 0 to 7. An
    // empty bit string is that byte alone and must be zero, or the count below would go under
    // zero.
    unsigned int unused = cursor[0];
    if (unused > 7) return badTrailing;
    if (n == 1 && unused != 0) return badEmptyBits;
    bits = cursor + 1;
    // For 03 02 05 A0, n is 2 and unused is 5, so count is 8 - 5 = 3 bits, held in the top of A0.
    count = (n - 1) * 8 - unused;
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readBitString(unsigned char* buffer, unsigned int size, unsigned int& count)
{
    const unsigned char* bits;
    ZTError error = readBitStringInPlace(bits, count);
    if (error != nullptr) return error;
    // Rounding up gives back the number of content bytes after the padding count. The padding bits
    // of the last byte are copied as they are, and on bitsTooLong the cursor is already past the
    // element.
    unsigned int bytes = (count + 7) / 8;
    if (bytes > size) return bitsTooLong;
    std::memcpy(buffer, bits, bytes);
    return nullptr;
}

// Accepts either time type, turns the digits into a date record and lets ZTRecToDate check and
// convert it. The cursor is past the element before the text is examined, so an error in the
// digits leaves the reader at the next element.
ZTError BERPackedData::readTimeStamp(unsigned int& time)
{
    if ((unsigned int)(end - cursor) < 2) return tooShort;
    bool generalized = *cursor == 0x18;
    if (*cursor != 0x17 && !generalized) return notTime;
    ++cursor;
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    const unsigned char* text = cursor;
    cursor += n;

    // UTCTime: YYMMDD[hh[mm[ss]]]; GeneralizedTime: YYYYMMDD[hh[mm[ss]]]; zone ignored (GMT).
    unsigned int yearDigits = generalized ? 4 : 2;
    // Month and day are mandatory, giving at least 6 characters for UTCTime and 8 for
    // GeneralizedTime. This is what lets the year, month and day be read below without testing the
    // length again.
    if (n < yearDigits + 4) return timeTooShort;
    int pairs[6] = {0, 0, 0, 0, 0, 0};   // year (or century and year), month, day, h, m, s
    unsigned int position = 0;
    int year = 0;
    for (unsigned int i = 0; i < yearDigits; ++i, ++position) {
        if (text[position] < '0' || text[position] > '9') return timeNotNumeric;
        year = year * 10 + (text[position] - '0');
    }
    // Hours, minutes and seconds stay 0 when absent. In 240131120000Z, n is 13 and the seconds
    // start at position 10, so they are read; the loop then ends at position 12 and never looks at
    // the Z.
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
    // Four digits of a year before 100 are that year, not a two-digit one.
    if (year < 100) return badTime;
    // A real date past the last second we can hold (a certificate valid for a century) is read
    // as that second, so the certificate stays valid instead of unreadable.
    const bool late = year > 2069;
    // The order is day, month, year, second, minute, hour, with day and month counted from 0.
    short record[8] = {};
    record[0] = (short)(pairs[2] - 1);
    record[1] = (short)(pairs[1] - 1);
    // A late year is checked in a year of the same length.
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    // 2068 is a leap year and 2069 is not, so 29 February passes or fails as it would in the real
    // year. For example, 2072 is checked as 2068 and 2100 as 2069.
    record[2] = (short)(late ? (leap ? 2068 : 2069) : year);
    record[3] = (short)pairs[5];
    record[4] = (short)pairs[4];
    record[5] = (short)pairs[3];
    if (!ZTRecToDate(record, &time)) return badTime;
    if (late) time = lastTime;
    return nullptr;
}

// Decodes base-128 components into the caller's array. Empty content succeeds with a count of 0,
// so callers must look at count before using the components. The cursor is already past the
// element when a component is refused.
ZTError BERPackedData::readObjectID(unsigned int* components, unsigned int& count)
{
    unsigned int capacity = count;
    components[0] = 0;
    count = 0;
    unsigned int n;
    ZTError error = readPrimitive(0x06, notObjectID, n);
    if (error != nullptr) return error;
    const unsigned char* p = cursor;
    const unsigned char* stop = cursor + n;
    cursor = stop;
    bool firstDone = false;
    while (p < stop) {
        uint32_t value = 0;
        while (true) {
            // Tested before the shift: a value above 0x1FFFFFF would lose its top bits when moved
            // left by seven.
            if (value > (0xFFFFFFFFu >> 7)) return objectIDComponentTooLarge;
            // Seven bits per byte, high part first, with the top bit set on all but the last byte.
            // 86 F7 0D gives 6, then 6 * 128 + 119 = 887, then 887 * 128 + 13 = 113549.
            value = (value << 7) | (*p & 0x7F);
            if ((*p++ & 0x80) == 0 || p >= stop) break;
        }
        if (!firstDone) {
            // The first encoded value packs two components as 40 * first + second. 2A is 42,
            // giving 1 and 2. From 80 upwards the first is 2, whose second component may exceed
            // 39. These two writes are not tested against capacity, hence the required minimum of
            // 2.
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

// Reads one element whose class bits match tagClass, and splits its identifier into the low five
// bits (code) and the constructed flag. On a class mismatch the cursor has not moved; code,
// constructed and content are written only on success.
ZTError BERPackedData::readCode(char& code, BERPackedData& content, bool& constructed, char tagClass)
{
    ZTError wrongType = (unsigned char)tagClass == 0x40 ? notApplication : notChoice;
    if (cursor >= end) return tooShort;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != ((unsigned char)tagClass & 0xC0)) return wrongType;
    ++cursor;
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    code = (char)(identifier & 0x1F);
    constructed = (identifier & 0x20) != 0;
    content = BERPackedData(cursor, n);
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readOptionalChoiceCode(int& code, BERPackedData& content, bool& constructed)
{
    // -1 with a null error means that no context-class element is next, which includes the end of
    // the data. A malformed element also leaves -1 but returns its error, so callers must test the
    // error first.
    code = -1;
    if (cursor >= end || (*cursor & 0xC0) != 0x80) return nullptr;
    char tag;
    ZTError error = readChoiceCode(tag, content, constructed);
    if (error == nullptr) code = tag;
    return error;
}

bool BERPackedData::checkOptionalChoice(int code, BERPackedData& content, bool& constructed)
{
    if (cursor >= end) return false;
    unsigned char identifier = *cursor;
    if ((identifier & 0xC0) != 0x80 || (identifier & 0x1F) != (unsigned int)code) return false;
    // The read runs on a copy that is taken over only when it succeeds, so on false the cursor,
    // content and constructed are unchanged. A malformed element therefore looks the same as an
    // absent one.
    BERPackedData probe(*this);
    char tag;
    if (probe.readChoiceCode(tag, content, constructed) != nullptr) return false;
    *this = probe;
    return true;
}

// Enters the element by narrowing this reader to its content, instead of handing out a sub-reader.
// The element must fill the rest of the range. On false the cursor is back at the start and end is
// unchanged, though constructed may have been written.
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
        // As the element is the last one, its two zero end bytes must be the last of the range, so
        // no search is needed. With A0 80 05 00 00 00 the reader is left with 05 00.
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

ZTError BERPackedData::readConstructed(unsigned char tagNumber, ZTError wrongType,
                                           BERPackedData& content)
{
    if (cursor >= end) return tooShort;
    // The identifier must be exactly universal class, constructed, with this tag number: 0x30 for
    // a SEQUENCE and 0x31 for a SET. On another type the cursor stays put.
    if (*cursor != (0x20 | tagNumber)) return wrongType;
    ++cursor;
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    content = BERPackedData(cursor, n);
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::readSequence(BERPackedData& content)
{
    return readConstructed(16, notSequence, content);
}

ZTError BERPackedData::readSet(BERPackedData& content) { return readConstructed(17, notSet, content); }

ZTError BERPackedData::readElement(BERPackedData& element)
{
    const unsigned char* start = cursor;
    if (cursor >= end) return tooShort;
    ++cursor;
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    cursor += n;
    // Built from the saved start, so the identifier and length bytes are included: 02 01 05 gives
    // a reader of 3 bytes, not 1.
    element = BERPackedData(start, (unsigned int)(cursor - start));
    return nullptr;
}

// Checks that the range is a single constructed element of this type and leaves the reader on its
// content. The cursor is not put back on failure, so a caller that wants to try something else
// must keep a copy.
ZTError BERPackedData::checkIsConstructed(BERCodes::BERCode code)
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
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    // readLength has already refused a length beyond the range, so a difference here means bytes
    // are left after the element.
    if (n != (unsigned int)(end - cursor)) return additionalData;
    return nullptr;
}

ZTError BERPackedData::readBNBNumber(BNBNumber& number)
{
    unsigned int n;
    ZTError error = readPrimitive(0x02, notBNBInteger, n);
    if (error != nullptr) return error;
    // An integer needs at least one content byte, and initWithSignedBytes is not called without
    // one.
    if (n == 0) return zeroBNBInteger;
    number.initWithSignedBytes(cursor, n);
    cursor += n;
    return nullptr;
}

ZTError BERPackedData::skip() { return skipDepth(0); }

// Steps over one element. A definite length is jumped in one move without looking inside; only the
// indefinite form recurses, because its end can be found only by walking its children. On failure
// the cursor stays where the trouble was met.
ZTError BERPackedData::skipDepth(int depth)
{
    // Bounds the recursion, so the input cannot choose how much stack is used. Depths 0 to 64 are
    // accepted.
    if (depth > maxDepth) return tooDeep;
    if ((unsigned int)(end - cursor) < 2) return tooShort;
    ++cursor;
    if (*cursor == 0x80) {
        ++cursor;
        while (true) {
            if ((unsigned int)(end - cursor) < 2) return tooShort;
            // Two zero bytes where a child would start end the element. In 30 80 02 01 05 00 00
            // the child 02 01 05 is skipped first, then the zeros close the outer element. Zeros
            // inside a child's content are never taken for the end.
            if (cursor[0] == 0 && cursor[1] == 0) {
                cursor += 2;
                return nullptr;
            }
            ZTError error = skipDepth(depth + 1);
            if (error != nullptr) return error;
        }
    }
    unsigned int n;
    ZTError error = readLength(n);
    if (error != nullptr) return error;
    cursor += n;
    return nullptr;
}

unsigned int BERPackedData::getNextElemTotalLength() const
{
    if (cursor >= end) return 0;
    // Works on a copy, which keeps the method const. An indefinite-length element also gives 0,
    // because readElement refuses that form.
    BERPackedData probe(*this);
    BERPackedData element;
    if (probe.readElement(element) != nullptr) return 0;
    return element.length();
}

char* BERPackedData::makeCString() const
{
    return ZTCopyCString(reinterpret_cast<const char*>(cursor), length());
}
