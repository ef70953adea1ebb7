// The DER writer: element records with running lengths, and the one-pass encoding.

// system
#include <cstring>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTTime.h"

// this folder
#include "crypto/BERPacker.h"
#include "crypto/CRYWipe.h"
#include "crypto/BNBLib.h"

namespace {

// Builds one DER block in two phases. A put call appends a record whose content length is already
// worked out and adds its encoded size to the innermost open constructed record; closing a
// constructed record adds its total to its parent in turn. Once the outermost record is closed,
// record 0 holds the size of the whole block, so packData can walk the records in order and write
// headers without going back. The kinds below choose how packData writes the content and are
// separate from the tag byte. The order of calls is puts with matching closes, then packData, then
// init before the next value.
enum : char {
    kindOctets = 0,
    kindBoolean = 1,
    kindInteger = 2,
    kindBits = 3,
    kindObjectID = 6,
    kindTime = 23,
    kindConstructed = 0x40,
    kindPreEncoded = 0x41,
    kindNumber = 0x42,
};

// Counts the base-128 digits of the value. Zero still takes one byte; 127 has 7 bits and takes
// one, 128 has 8 bits and takes (8 + 6) / 7 = 2.
unsigned int subidentifierSize(uint32_t value)
{
    unsigned int bits = value == 0 ? 1 : BNBNumber::numBits(value);
    return (bits + 6) / 7;
}

// Writes 7-bit groups from the highest down, with the top bit set on all but the last, and returns
// the position after them: 840 becomes 86 48 in hex.
unsigned char* putSubidentifier(unsigned char* out, uint32_t value)
{
    unsigned int n = subidentifierSize(value);
    for (unsigned int i = n; i-- > 0;) {
        unsigned char b = (unsigned char)((value >> (7 * i)) & 0x7F);
        *out++ = i > 0 ? (unsigned char)(b | 0x80) : b;
    }
    return out;
}

// Keeps the last two decimal digits and pads with a zero, so 7 gives "07".
void putTwoDigits(unsigned char* out, int value)
{
    out[0] = (unsigned char)('0' + value / 10 % 10);
    out[1] = (unsigned char)('0' + value % 10);
}

} // namespace

// An encoding may be a private key's: its bytes are cleared before the buffer goes back.
BERPacker::~BERPacker()
{
    CRYWipe(output.mutableBytes(), output.capacity());
    ZTFreeMem(&elements);
}

// Keeps the record array and its capacity for the next value. The output must be emptied here,
// because packData takes a non-empty output as an encoding already made.
void BERPacker::init()
{
    output.setLength(0);
    count = 0;
    open = -1;
}

// Below 128 the length is its own single byte. Above that a count byte comes first, then the
// length in as few bytes as hold it: 200 is 81 C8 in hex, so 2.
unsigned int BERPacker::lengthSize(uint32_t length)
{
    if (length < 128) return 1;
    if (length < 256) return 2;
    if (length < 65536) return 3;
    if (length <= 0xFFFFFF) return 4;
    return 5;
}

// A pre-encoded block already carries its own tag and length, so only its bytes count. The sum is
// 64-bit because a saturated length plus its header would wrap in 32.
uint64_t BERPacker::encodedSize(const BERstackElem& elem)
{
    if (elem.kind == kindPreEncoded) return elem.length;
    return 1 + lengthSize(elem.length) + uint64_t(elem.length);
}

// Growing may move the array, so a returned pointer holds only until the next call. The record is
// zeroed, which starts a constructed element at length 0.
BERstackElem* BERPacker::newRecord()
{
    if (count == capacity) {
        capacity += 20;
        ZTRealloc(&elements, capacity * sizeof(BERstackElem));
    }
    BERstackElem* elem = &elements[count++];
    std::memset(elem, 0, sizeof *elem);
    return elem;
}

void BERPacker::putElem(BERstackElem* elem)
{
    // The copy is taken first because elem could point into the array that newRecord may move.
    BERstackElem copy = *elem;
    BERstackElem* record = newRecord();
    *record = copy;
    if (open >= 0) {
        // Saturate rather than wrap: an oversized total is refused by packData.
        uint64_t grown = uint64_t(elements[open].length) + encodedSize(copy);
        elements[open].length = grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)grown;
    }
}

// Nothing is added to the parent yet, since the length is unknown until closeConstructed. Bit 0x20
// marks the tag as constructed: 16 for a SEQUENCE becomes 0x30.
void BERPacker::putConstructedElem(char number)
{
    BERstackElem* elem = newRecord();
    elem->kind = kindConstructed;
    elem->tag = (unsigned char)(number | 0x20);
    // Links to the enclosing open record, or holds -1 at the outermost level; closeConstructed
    // follows this link back.
    elem->value = open;
    open = (int)(count - 1);
}

// Adds the application class bit: n = 3 gives the tag 0x63 once putConstructedElem has set 0x20.
void BERPacker::putAppCodeConstructed(char n)
{
    putConstructedElem((char)(n | 0x40));
}

void BERPacker::putChoiceConstructed(char n) { putConstructedElem((char)(n | 0x80)); }

// Closes the innermost open element. Its length is final only now, so this is where header and
// content are added to the parent. With nothing open the call does nothing.
void BERPacker::closeConstructed()
{
    if (open < 0) return;
    int closed = open;
    open = elements[closed].value;
    if (open >= 0) {
        uint64_t grown = uint64_t(elements[open].length) + encodedSize(elements[closed]);
        elements[open].length = grown > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)grown;
    }
}

// Picks the shortest two's-complement form: 127 and -128 take one byte, 128 takes two (00 80) and
// -129 takes two (FF 7F).
void BERPacker::putInteger(int value, char tag)
{
    BERstackElem elem = {};
    elem.kind = kindInteger;
    elem.tag = (unsigned char)tag;
    elem.value = value;
    elem.length = (value >= -128 && value <= 127) ? 1
                  : (value >= -32768 && value <= 32767) ? 2
                  : (value >= -8388608 && value <= 8388607) ? 3 : 4;
    putElem(&elem);
}

void BERPacker::putAppUnsigned(uint32_t value, int n)
{
    BERstackElem elem = {};
    elem.kind = kindInteger;
    elem.tag = (unsigned char)(n | 0x40);
    elem.value = (int32_t)value;
    // The limits are those of signed forms, so a value whose top bit would be set moves up a size:
    // 200 takes two bytes (00 C8) and 0x80000000 takes five.
    elem.length = value <= 0x7F ? 1 : value <= 0x7FFF ? 2 : value <= 0x7FFFFF ? 3 : value <= 0x7FFFFFFF ? 4 : 5;
    putElem(&elem);
}

void BERPacker::putBoolean(bool value)
{
    BERstackElem elem = {};
    elem.kind = kindBoolean;
    elem.tag = 0x01;
    elem.value = value ? 1 : 0;
    elem.length = 1;
    putElem(&elem);
}

// The kind stays kindOctets whatever the tag, so strings, NULL and tagged primitive data share one
// plain copy in packData.
void BERPacker::putOctetString(const char* bytes, unsigned int length, char tag)
{
    BERstackElem elem = {};
    elem.kind = kindOctets;
    elem.tag = (unsigned char)tag;
    elem.length = length;
    elem.pointer = bytes;
    putElem(&elem);
}

// The terminating NUL is not encoded.
void BERPacker::putCString(const char* text, char tag)
{
    putOctetString(text, (unsigned int)std::strlen(text), tag);
}

void BERPacker::putAppCodeSimple(char n, const char* bytes, unsigned int length)
{
    putOctetString(bytes, length, (char)(n | 0x40));
}

void BERPacker::putChoiceData(char n, const char* bytes, unsigned int length)
{
    putOctetString(bytes, length, (char)(n | 0x80));
}

void BERPacker::putBitString(const unsigned char* bits, unsigned int bitCount)
{
    BERstackElem elem = {};
    elem.kind = kindBits;
    elem.tag = 0x03;
    // One extra byte holds the count of unused bits. For 12 bits the length is 2 + 1 = 3 and
    // unusedBits is 4; for 0 bits they are 1 and 0.
    elem.length = (bitCount + 7) / 8 + 1;
    elem.unusedBits = (unsigned char)((8 - bitCount % 8) % 8);
    elem.pointer = bits;
    putElem(&elem);
}

void BERPacker::putTimeStamp(unsigned int time)
{
    short record[8] = {};
    ZTDateToRec(time, record);
    BERstackElem elem = {};
    elem.kind = kindTime;
    elem.value = (int32_t)time;
    // Years from 2050 on cannot be told apart in two digits.
    bool generalized = record[2] >= 2050;
    elem.tag = generalized ? 0x18 : 0x17;
    // Fourteen digits and a Z, or twelve digits and a Z. packData later tells the two forms apart
    // by this length alone.
    elem.length = generalized ? 15 : 13;
    putElem(&elem);
}

void BERPacker::putObjectID(const unsigned int* components, unsigned int n)
{
    if (n < 2) throw "BERPacker::putObjectID: an objectID has at least two components";
    BERstackElem elem = {};
    elem.kind = kindObjectID;
    elem.tag = 0x06;
    // The first two components share one subidentifier: 1.2 becomes 1 * 40 + 2 = 42. The component
    // count is not stored, so packData finds the end from this length.
    unsigned int length = subidentifierSize(components[0] * 40 + components[1]);
    for (unsigned int i = 2; i < n; ++i) length += subidentifierSize(components[i]);
    elem.length = length;
    elem.pointer = components;
    putElem(&elem);
}

void BERPacker::putBNBNumber(const BNBNumber* number)
{
    BERstackElem elem = {};
    elem.kind = kindNumber;
    elem.tag = 0x02;
    // The length is fixed now but the bytes are produced in packData, so the number must keep its
    // value in between.
    elem.length = number->minimalSignedBytes();
    elem.pointer = number;
    putElem(&elem);
}

void BERPacker::putBER(const char* bytes, unsigned int length)
{
    // An empty block adds no record, so it cannot stand as record 0 with a total of zero.
    if (length == 0) return;
    BERstackElem elem = {};
    elem.kind = kindPreEncoded;
    elem.length = length;
    elem.pointer = bytes;
    putElem(&elem);
}

namespace {

bool isPrintableStringCharacter(unsigned char c)
{
    // The test for zero is needed because strchr also finds the string's terminator.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr(" '()+,-./:=?", c) != nullptr);
}

// PrintableString when every character fits, IA5String for an ASCII address, else UTF8String:
// "R&D" or a name beyond ASCII in either of the first two would make a malformed Name.
char nameStringTag(const char* value)
{
    bool printable = true, ascii = true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p != 0; ++p) {
        printable = printable && isPrintableStringCharacter(*p);
        ascii = ascii && *p < 0x80;
    }
    // An empty value also ends here, as no character has ruled it out.
    if (printable) return 0x13;
    if (ascii && std::strchr(value, '@') != nullptr) return 0x16;
    return 0x0C;
}

}  // namespace

// The closes must mirror the opens: the SEQUENCE has to be complete before its size can go into
// the SET.
void BERPacker::putASNNameElement(const unsigned int* oid, unsigned int n, const char* value)
{
    openSet();
    openSequence();
    putObjectID(oid, n);
    putCString(value, nameStringTag(value));
    closeSequence();
    closeSet();
}

bool BERPacker::packData()
{
    if (open >= 0) return false;
    // A finished encoding is returned again as it is; elements added after it are not written
    // until init has been called.
    if (output.length() > 0) return true;
    if (count == 0) return false;
    // Record 0 must enclose all the others. A second element at the top level is not in this total
    // and makes the call fail.
    uint64_t total = encodedSize(elements[0]);
    if (total > maxTotal) return false;
    output.setLength((unsigned int)total);
    unsigned char* out = reinterpret_cast<unsigned char*>(output.mutableBytes());
    unsigned char* stop = out + total;
    unsigned char* at = out;
    bool ok = true;
    for (unsigned int i = 0; i < count && ok; ++i) {
        const BERstackElem& elem = elements[i];
        if (elem.kind == kindPreEncoded) {
            if (elem.length > (uint64_t)(stop - at)) {
                ok = false;
                break;
            }
            std::memcpy(at, elem.pointer, elem.length);
            at += elem.length;
            continue;
        }
        // For a constructed element this size includes its children, so the room for the whole
        // subtree is checked before its header is written.
        if (encodedSize(elem) > (uint64_t)(stop - at)) {
            ok = false;
            break;
        }
        *at++ = elem.tag;
        unsigned int size = lengthSize(elem.length);
        if (size == 1) {
            *at++ = (unsigned char)elem.length;
        } else {
            *at++ = (unsigned char)(0x80 | (size - 1));
            // Long form, high byte first: a length of 300 is written as 82 01 2C in hex.
            for (unsigned int k = size - 1; k-- > 0;) *at++ = (unsigned char)(elem.length >> (8 * k));
        }
        switch (elem.kind) {
        // Only the header is written; the children are the records that follow.
        case kindConstructed:
            break;
        case kindOctets:
            if (elem.length > 0) std::memcpy(at, elem.pointer, elem.length);
            at += elem.length;
            break;
        case kindBoolean:
            *at++ = elem.value ? 0xFF : 0x00;
            break;
        case kindInteger:
            // The fifth byte of an unsigned value is its leading zero.
            for (unsigned int k = elem.length; k-- > 0;)
                *at++ = k >= 4 ? 0 : (unsigned char)((uint32_t)elem.value >> (8 * k));
            break;
        case kindBits:
            *at++ = elem.unusedBits;
            if (elem.length > 1) std::memcpy(at, elem.pointer, elem.length - 1);
            at += elem.length - 1;
            break;
        case kindObjectID: {
            const unsigned int* components = static_cast<const unsigned int*>(elem.pointer);
            unsigned char* elemEnd = at + elem.length;
            at = putSubidentifier(at, components[0] * 40 + components[1]);
            // Runs until the recorded length is used up. Components altered since putObjectID stop
            // the loop or fail the check after it, instead of writing past the element.
            for (unsigned int c = 2; at < elemEnd; ++c) {
                if (subidentifierSize(components[c]) > (unsigned int)(elemEnd - at)) break;
                at = putSubidentifier(at, components[c]);
            }
            if (at != elemEnd) throw "BERPacker::packData: bad legth for objectID";
            break;
        }
        case kindTime: {
            short record[8] = {};
            ZTDateToRec((unsigned int)elem.value, record);
            if (elem.length == 15) {
                putTwoDigits(at, record[2] / 100);
                at += 2;
            }
            putTwoDigits(at, record[2] % 100);
            // Month and day are counted from zero in the record, hence the added one.
            putTwoDigits(at + 2, record[1] + 1);
            putTwoDigits(at + 4, record[0] + 1);
            putTwoDigits(at + 6, record[5]);
            putTwoDigits(at + 8, record[4]);
            putTwoDigits(at + 10, record[3]);
            at[12] = 'Z';
            at += 13;
            break;
        }
        case kindNumber:
            static_cast<const BNBNumber*>(elem.pointer)->convertToSignedBytes(at, elem.length);
            at += elem.length;
            break;
        default:
            ok = false;
            break;
        }
    }
    // Filling the buffer exactly proves that the running lengths and the bytes written agree.
    if (!ok || at != stop) {
        output.setLength(0);
        return false;
    }
    return true;
}
