// The BER reader: the typed reads, lengths, times, object identifiers, constructed elements and
// their error texts, as tables of encodings.

// system
#include <gtest/gtest.h>

#include <string>
#include <vector>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// this folder
#include "CryptoTestTools.h"
#include "crypto/BERPackedData.h"
#include "crypto/BNBLib.h"

using namespace cryptotest;
using Bytes = std::vector<unsigned char>;

namespace {

// Runs BERPackedData over small hand-written encodings and checks the value read, the exact error
// text and often the bytes left behind. The reader works as a cursor: a successful read moves it
// past what was read, while the check calls for a sequence, a set or a final choice narrow it to
// the content. Reads report success as a null error, which err turns into an empty string, so a
// table row with "" expects success. Each case points a new reader at its bytes with over, because
// an earlier read may have moved the old one.
std::string err(ZTError error) { return error == nullptr ? "" : error->cString(); }

// The tests keep the vector in a named variable or table row for as long as the reader and
// anything read in place from it are used, so they hold whether or not the reader copies the
// bytes.
BERPackedData over(const Bytes& bytes) { return BERPackedData(bytes.data(), (unsigned int)bytes.size()); }

} // namespace

TEST(BERPackedData, Integers)
{
    // Content is big-endian two's complement of one to four bytes. FE FE is 65278 - 65536 = -258,
    // and 128 needs a leading 00 because 80 alone is -128. The tag must match exactly: 22 is the
    // integer tag 02 with the constructed bit 20 added, and is refused. The last two rows stop
    // before the length byte and inside the content.
    struct Case {
        Bytes der;
        int value;
        const char* error;
    } cases[] = {
        {{0x02, 0x01, 0x80}, -128, ""},
        {{0x02, 0x02, 0x00, 0x80}, 128, ""},
        {{0x02, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, 0x7FFFFFFF, ""},
        {{0x02, 0x02, 0xFE, 0xFE}, -258, ""},
        {{0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00}, 0, "illegal size for integer data"},
        {{0x02, 0x00}, 0, "illegal size for integer data"},
        {{0x0A, 0x01, 0x01}, 0, "wrong data type where integer is expected"},
        {{0x22, 0x01, 0x01}, 0, "wrong data type where integer is expected"},
        {{0x02}, 0, "the supplied record is too short"},
        {{0x02, 0x02, 0x01}, 0, "the supplied record is too short"},
    };
    for (const Case& c : cases) {
        BERPackedData reader = over(c.der);
        int value = 0;
        EXPECT_EQ(err(reader.readInteger(value)), c.error) << hex(c.der.data(), c.der.size());
        // The value in a failing row is only a filler, so it is compared on success alone.
        if (*c.error == 0) {
            EXPECT_EQ(value, c.value);
        }
    }
    // Integer and enum share the same content form and differ by tag alone, 02 against 0A, so each
    // read must refuse the other's tag.
    Bytes enumerated = {0x0A, 0x01, 0x01};
    int value = 0;
    BERPackedData reader = over(enumerated);
    EXPECT_EQ(reader.readEnum(value), nullptr);
    EXPECT_EQ(value, 1);
    Bytes integer = {0x02, 0x01, 0x01};
    reader = over(integer);
    EXPECT_EQ(err(reader.readEnum(value)), "wrong data type where enum is expected");
}

TEST(BERPackedData, Lengths)
{
    // Rows start at the length byte, without a tag, because readLength is called directly. With
    // the high bit set, the low seven bits give the number of length bytes: 82 00 05 is two bytes
    // holding 5. Leading zeros are accepted even when there are five length bytes, but 85 01 00 00
    // 00 00 is 2^32 and exceeds 32 bits. 84 FF FF FF FF does fit in 32 bits and fails only because
    // a single byte follows.
    struct Case {
        Bytes bytes;
        unsigned int length;
        const char* error;
    } cases[] = {
        {{0x05, 1, 2, 3, 4, 5}, 5, ""},
        {{0x82, 0x00, 0x05, 1, 2, 3, 4, 5}, 5, ""},
        {{0x85, 0x00, 0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5}, 5, ""},
        {{0x85, 0x01, 0x00, 0x00, 0x00, 0x00}, 0, "the length tag is too long"},
        {{0x80}, 0, "indefinite length form is not supported"},
        {{0x84, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 0, "the supplied record is too short"},
        {{0x83, 0x01}, 0, "the supplied record is too short"},
        {{}, 0, "the supplied record is too short"},
    };
    for (const Case& c : cases) {
        BERPackedData reader = over(c.bytes);
        unsigned int length = 0;
        EXPECT_EQ(err(reader.readLength(length)), c.error) << hex(c.bytes.data(), c.bytes.size());
        if (*c.error == 0) {
            EXPECT_EQ(length, c.length);
            // The reader now stands at the content, and each good row holds exactly that many
            // bytes after its length.
            EXPECT_EQ(reader.length(), c.length);
        }
    }
    // Content that runs past the end, in both forms.
    for (Bytes bytes : {Bytes{0x04, 0x05, 0x41, 0x42}, Bytes{0x04, 0x81, 0x05, 0x41, 0x42}}) {
        BERPackedData reader = over(bytes);
        const char* text;
        unsigned int length;
        EXPECT_EQ(err(reader.readOctetsInPlace(text, length)), "the supplied record is too short");
    }
}

TEST(BERPackedData, OctetBitAndBooleanStrings)
{
    Bytes four = {0x04, 0x04, 'a', 'b', 'c', 'd'};
    char small[4], big[5];
    BERPackedData reader = over(four);
    // Four characters need a buffer of five, since the terminating NUL takes a place too.
    EXPECT_EQ(err(reader.readOctetString(small, 4)), "string does not fit in the fixed-size buffer");
    reader = over(four);
    EXPECT_EQ(reader.readOctetString(big, 5), nullptr);
    EXPECT_STREQ(big, "abcd");
    // A NUL inside would cut the text short: "o=a\0,o=b" must not read as "o=a".
    Bytes nul = {0x04, 0x04, 'a', 0, 'c', 'd'};
    reader = over(nul);
    EXPECT_EQ(err(reader.readOctetString(big, 5)), "string holds a NUL byte");
    reader = over(four);
    const char* copy;
    unsigned int length;
    EXPECT_EQ(reader.readLongOctetString(copy, length), nullptr);
    EXPECT_EQ(std::string(copy), "abcd");
    // The text from readLongOctetString belongs to the caller, who must free it; ZTFreeMem takes
    // the address of the pointer.
    ZTFreeMem(&copy);

    // The first content byte gives the number of unused bits at the end of the last byte. In 03 02
    // 04 F0 one data byte with 4 unused bits leaves 8 - 4 = 4 bits. The number may not exceed 7,
    // must be 0 when no data follows, and may not itself be absent, as it is in 03 00.
    struct BitCase {
        Bytes der;
        unsigned int count;
        const char* error;
    } bits[] = {
        {{0x03, 0x01, 0x00}, 0, ""},
        {{0x03, 0x01, 0x01}, 0, "wrong empty bit-stream encoding"},
        {{0x03, 0x00}, 0, "zero data in bit-stream"},
        {{0x03, 0x02, 0x08, 0xFF}, 0, "wrong trailing number in bit-stream"},
        {{0x03, 0x02, 0x04, 0xF0}, 4, ""},
        {{0x04, 0x02, 0x04, 0xF0}, 0, "bit-stream is expected"},
    };
    for (const BitCase& c : bits) {
        BERPackedData r = over(c.der);
        const unsigned char* data;
        // Starting from 99 shows that count is written in every case: the failing rows expect 0,
        // even the one with the wrong tag.
        unsigned int count = 99;
        EXPECT_EQ(err(r.readBitStringInPlace(data, count)), c.error);
        EXPECT_EQ(count, c.count);
    }
    Bytes sixteen = {0x03, 0x03, 0x00, 0xAB, 0xCD};
    unsigned char out[2];
    unsigned int count;
    reader = over(sixteen);
    // The buffer size is given in bytes while count comes back in bits, so two bytes receive 16
    // bits and a size of one is refused.
    EXPECT_EQ(reader.readBitString(out, 2, count), nullptr);
    EXPECT_EQ(count, 16u);
    reader = over(sixteen);
    EXPECT_EQ(err(reader.readBitString(out, 1, count)), "bit-stream does not fit in the fixed-size buffer");

    bool flag = false;
    // A nonzero byte such as 05 reads as true, not just FF. Two bytes of content are refused
    // whatever they hold.
    Bytes yes = {0x01, 0x01, 0x05}, wide = {0x01, 0x02, 0, 0};
    reader = over(yes);
    EXPECT_EQ(reader.readBoolean(flag), nullptr);
    EXPECT_TRUE(flag);
    reader = over(wide);
    EXPECT_EQ(err(reader.readBoolean(flag)), "illegal size for boolean data");
}

TEST(BERPackedData, TimeStamps)
{
    // Writes the length as a single byte, which is the short form and holds for texts under 128
    // characters; the longest here has 15.
    auto der = [](unsigned char tag, const std::string& text) {
        Bytes out;
        out.push_back(tag);
        out.push_back((unsigned char)text.size());
        for (char c : text) out.push_back((unsigned char)c);
        return out;
    };
    // Tag 17 carries a two-digit year, where 00 to 49 mean 2000 to 2049 and 50 to 99 mean 1950 to
    // 1999; 1950 is refused because the result is unsigned seconds since 1970. Tag 18 carries all
    // four digits, so 0069 is not taken for 2069. Missing time parts count as zero: 990101 is
    // midnight. 3155759999 is the last second of 2069, and the date is checked in its real year
    // before that limit applies: 29 February passes in 2096, a leap year, and fails in 2100, which
    // is not one.
    struct Case {
        Bytes der;
        unsigned int time;
        const char* error;
    } cases[] = {
        {der(0x17, "991231235959Z"), 946684799u, ""},
        {der(0x17, "0001010000Z"), 946684800u, ""},
        {der(0x17, "990101"), 915148800u, ""},
        {der(0x17, "491231235959Z"), 2524607999u, ""},   // pivot: 2049
        {der(0x17, "500101000000Z"), 0, "wrong time-stamp numbers"},   // 1950
        {der(0x17, "99010"), 0, "too short time-stamp"},
        {der(0x17, "99AB01"), 0, "non-numeric data in the timestamp"},
        {der(0x17, "991301000000Z"), 0, "wrong time-stamp numbers"},
        {der(0x18, "20380119031408Z"), 2147483648u, ""},
        {der(0x18, "19700101000000Z"), 0u, ""},
        {der(0x18, "2051060112Z"), 2569233600u, ""},
        {der(0x18, "2051"), 0, "too short time-stamp"},
        // Years past 2069 are read as its last second, once the date itself is sound.
        {der(0x18, "99991231235959Z"), 3155759999u, ""},
        {der(0x18, "21260101000000Z"), 3155759999u, ""},
        {der(0x18, "20960229000000Z"), 3155759999u, ""},
        {der(0x18, "21000229000000Z"), 0, "wrong time-stamp numbers"},
        {der(0x18, "21001301000000Z"), 0, "wrong time-stamp numbers"},
        {der(0x18, "00000101000000Z"), 0, "wrong time-stamp numbers"},
        {der(0x18, "00691231235959Z"), 0, "wrong time-stamp numbers"},
        {der(0x04, "991231235959Z"), 0, "wrong data type where time-stamp is expected"},
    };
    for (const Case& c : cases) {
        BERPackedData reader = over(c.der);
        unsigned int time = 0;
        // On failure the message shows the text without its tag and length; der writes both bytes
        // in every row, so skipping two is within the vector.
        EXPECT_EQ(err(reader.readTimeStamp(time)), c.error) << std::string(c.der.begin() + 2, c.der.end());
        if (*c.error == 0) {
            EXPECT_EQ(time, c.time) << std::string(c.der.begin() + 2, c.der.end());
        }
    }
}

TEST(BERPackedData, ObjectIDs)
{
    unsigned int components[8];
    // count goes in as the capacity of components and comes out as the number filled in, so it is
    // set again before each read.
    unsigned int count = 8;
    // The first byte joins two components as 40 * first + second: 2A is 42, giving 1 and 2. The
    // rest are base-128 groups with the high bit set on all but the last: 86 48 is 6 * 128 + 72 =
    // 840, and 86 F7 0D is 6 * 16384 + 119 * 128 + 13 = 113549.
    Bytes rsa = {0x06, 0x06, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D};
    BERPackedData reader = over(rsa);
    EXPECT_EQ(reader.readObjectID(components, count), nullptr);
    unsigned int expected[] = {1, 2, 840, 113549};
    EXPECT_TRUE(BEREqualObjectIDs(components, count, expected, 4));
    // 51 is 81 = 2 * 40 + 1, so the first component is 2.
    Bytes twoOne = {0x06, 0x01, 0x51};
    count = 8;
    reader = over(twoOne);
    EXPECT_EQ(reader.readObjectID(components, count), nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(components[0], 2u);
    EXPECT_EQ(components[1], 1u);
    Bytes three = {0x06, 0x03, 0x2A, 0x03, 0x04};
    count = 3;
    reader = over(three);
    EXPECT_EQ(err(reader.readObjectID(components, count)), "objectID does not fit in the buffer");
    // A sub-identifier of 33 bits does not fit a component.
    Bytes huge = {0x06, 0x06, 0x2A, 0x90, 0x80, 0x80, 0x80, 0x00};
    count = 8;
    reader = over(huge);
    EXPECT_EQ(err(reader.readObjectID(components, count)), "objectID component does not fit in 32 bits");
    // The top group 0F supplies 4 bits and the other four groups 28, which makes exactly 32 one
    // bits. It lands in components[2] because 2A fills the first two places.
    Bytes largest = {0x06, 0x06, 0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F};
    count = 8;
    reader = over(largest);
    EXPECT_EQ(reader.readObjectID(components, count), nullptr);
    EXPECT_EQ(components[2], 0xFFFFFFFFu);
}

TEST(BERPackedData, ConstructedElements)
{
    // checkIsSequence wants the element to fill the whole reader. Length 3 covers 02 01 05, so the
    // last 00 is left over and refused.
    Bytes trailing = {0x30, 0x03, 0x02, 0x01, 0x05, 0x00};
    BERPackedData reader = over(trailing);
    EXPECT_EQ(err(reader.checkIsSequence()), "additional data after a constructed type");
    // Length 80 gives no size; the content runs to a pair of zero bytes, which are dropped from
    // the reader along with the header. readLength on its own refuses this form, so the
    // constructed checks have to handle it themselves.
    Bytes indefinite = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00};
    reader = over(indefinite);
    EXPECT_EQ(reader.checkIsSequence(), nullptr);
    Bytes inner = {0x02, 0x01, 0x05};
    EXPECT_TRUE(reader == over(inner));
    Bytes set = {0x31, 0x03, 0x02, 0x01, 0x05};
    reader = over(set);
    EXPECT_EQ(err(reader.checkIsSequence()), "wrong constructed type");
    reader = over(set);
    EXPECT_EQ(reader.checkIsSet(), nullptr);
    // The top two bits of a tag are its class. A0 is context-specific, so it is refused for its
    // class before its number matters.
    Bytes tagged = {0xA0, 0x00};
    reader = over(tagged);
    EXPECT_EQ(err(reader.checkIsSequence()), "a UNIVERSAL type is unexpected");
    // 10 is the number of SEQUENCE without the constructed bit; the accepted tag is 30.
    Bytes primitive = {0x10, 0x00};
    reader = over(primitive);
    EXPECT_EQ(err(reader.checkIsSequence()), "a constructed element is expected");
    Bytes badEnd = {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x01};
    reader = over(badEnd);
    EXPECT_EQ(err(reader.checkIsSequence()), "indefinite length format error");

    // Without a stated length, skip has to find the closing zero pair. It passes over 04 01 41,
    // meets 00 00, and leaves the 05 00 that follows.
    Bytes skipped = {0x30, 0x80, 0x04, 0x01, 0x41, 0x00, 0x00, 0x05, 0x00};
    reader = over(skipped);
    EXPECT_EQ(reader.skip(), nullptr);
    Bytes rest = {0x05, 0x00};
    EXPECT_TRUE(reader == over(rest));
    // Nested indefinite forms deeper than the limit are refused, not followed.
    Bytes deep;
    for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x30, 0x80});
    reader = over(deep);
    EXPECT_NE(reader.skip(), nullptr);

    // Values that the call could not leave by chance: 7 must turn into -1 when the next element is
    // no choice. That outcome is a success, not an error, and the reader keeps all three bytes.
    int code = 7;
    bool constructed = false;
    BERPackedData content;
    Bytes plain = {0x02, 0x01, 0x00};
    reader = over(plain);
    EXPECT_EQ(reader.readOptionalChoiceCode(code, content, constructed), nullptr);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(reader.length(), 3u);
    Bytes choice = {0xA0, 0x03, 0x02, 0x01, 0x02};
    reader = over(choice);
    EXPECT_EQ(reader.readOptionalChoiceCode(code, content, constructed), nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(constructed);
    Bytes two = {0x02, 0x01, 0x02};
    EXPECT_TRUE(content == over(two));
    reader = over(choice);
    // Asking for the wrong number returns false and leaves the reader where it was, which is why
    // the next line can try 0 on the same reader.
    EXPECT_FALSE(reader.checkOptionalChoice(1, content, constructed));
    EXPECT_TRUE(reader.checkOptionalChoice(0, content, constructed));
    EXPECT_TRUE(reader.isEmpty());
    reader = over(choice);
    // checkFinalChoice puts the content into the reader itself, and only when nothing follows the
    // element. With a trailing byte it returns false and all six bytes stay in place.
    EXPECT_TRUE(reader.checkFinalChoice(0, constructed));
    EXPECT_TRUE(reader == over(two));
    Bytes choiceTrailing = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x00};
    reader = over(choiceTrailing);
    EXPECT_FALSE(reader.checkFinalChoice(0, constructed));
    EXPECT_EQ(reader.length(), 6u);

    // 61 is 40 for the application class, 20 for constructed and number 1. The refused
    // readChoiceCode does not move the reader, so readAppCode still sees the element.
    Bytes app = {0x61, 0x00};
    char tag;
    reader = over(app);
    EXPECT_EQ(err(reader.readChoiceCode(tag, content, constructed)), "wrong data type where CHOICE is expected");
    EXPECT_EQ(reader.readAppCode(tag, content, constructed), nullptr);
    EXPECT_EQ(tag, 1);
    reader = over(app);
    EXPECT_EQ(err(reader.readSequence(content)), "a constructed SEQUENCE is expected");
    // The total counts tag and length bytes as well, so an element without content is 2 long.
    // readElement likewise hands over the element with its header, where readSequence gives the
    // content alone.
    EXPECT_EQ(reader.getNextElemTotalLength(), 2u);
    BERPackedData element;
    EXPECT_EQ(reader.readElement(element), nullptr);
    EXPECT_TRUE(element == over(app));
}

TEST(BERPackedData, BigIntegersAndStreams)
{
    // The leading 00 keeps the number positive and adds no bits: the magnitude 8000000000000001
    // has 64.
    Bytes number = {0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 1};
    BERPackedData reader = over(number);
    BNBNumber x;
    EXPECT_EQ(reader.readBNBNumber(x), nullptr);
    EXPECT_EQ(x.numBits(), 64u);
    Bytes negative = {0x02, 0x01, 0xFF};
    reader = over(negative);
    EXPECT_EQ(reader.readBNBNumber(x), nullptr);
    EXPECT_TRUE(x.equalsSmall(1, true));
    Bytes empty = {0x02, 0x00};
    reader = over(empty);
    EXPECT_EQ(err(reader.readBNBNumber(x)), "BERPackedData::readBNBNumber: zero data size");
    Bytes octets = {0x04, 0x01, 0x00};
    reader = over(octets);
    EXPECT_EQ(err(reader.readBNBNumber(x)), "BERPackedData::readBNBNumber: INT type is expected");

    // A stream is a length followed by bytes, without a tag.
    Bytes stream = {0x03, 'x', 'y', 'z'};
    char buffer[3];
    unsigned int size = 2;
    reader = over(stream);
    EXPECT_EQ(err(reader.readStream(buffer, size)), "data does not fit in the fixed-size buffer");
    // size goes in as the capacity and comes back as the size needed even on failure, so the
    // second call passes 3 and succeeds.
    EXPECT_EQ(size, 3u);
    reader = over(stream);
    EXPECT_EQ(reader.readStream(buffer, size), nullptr);
    // makeCString copies everything in the reader, the length byte 03 included, so the text proper
    // starts one character later. The caller frees the result.
    char* rest = over(stream).makeCString();
    EXPECT_EQ(std::string(rest + 1), "xyz");
    ZTFreeMem(&rest);
}

TEST(BERPackedData, DebugListing)
{
    // Length 13 hex covers 19 bytes, up to and including A1 00. The octet string after it lies
    // outside the sequence and shows up as "... more data bytes".
    Bytes der = {0x30, 0x13, 0x02, 0x01, 0x05, 0x01, 0x01, 0xFF, 0x05, 0x00, 0x06, 0x03, 0x2A, 0x03, 0x04,
                 0x03, 0x02, 0x04, 0xF0, 0xA1, 0x00, 0x04, 0x01, 'x'};
    BERPackedData reader = over(der);
    ZTMutableString* text = reader.print();
    EXPECT_EQ(std::string(text->cString()),
              "SEQ {\n  int(5);\n  bool(T);\n  NULL;\n  OBJECTID 1.2.3.4;\n  bits<4>1111;\n  CHOICE 1{\n  }}"
              "... more data bytes");
    text->release();
    // Printing leaves the reader where it was.
    EXPECT_EQ(reader.length(), der.size());
    // An error is printed in the place of the value. Listing goes on after 02 00, whose end is
    // known, and stops at 02 09, whose content runs out.
    Bytes broken = {0x30, 0x04, 0x02, 0x00, 0x02, 0x09};
    reader = over(broken);
    text = reader.printElem();
    EXPECT_EQ(std::string(text->cString()),
              "SEQ {\n  int(illegal size for integer data);\n  int(the supplied record is too short)}");
    text->release();
    reader = BERPackedData();
    text = reader.printElem();
    EXPECT_EQ(std::string(text->cString()), "<EMPTY>");
    text->release();

    // Line ends inside raw content take the indentation of their level; a NUL ends the bytes
    // shown of its element; nesting past the limit is named where it starts.
    Bytes deep = {0x05, 0x00};
    // Wraps the NULL from the inside out in maxDepth + 2 sequences, which is enough to pass the
    // limit.
    for (int level = 0; level <= BERPackedData::maxDepth + 1; ++level) {
        size_t n = deep.size();
        // n is the size before this header goes in front, so it is the content length. Up to 127
        // it fits the short form; above that, 82 and two bytes hold up to 65535.
        Bytes head = n < 128 ? Bytes{0x30, (unsigned char)n} : Bytes{0x30, 0x82, (unsigned char)(n >> 8), (unsigned char)n};
        deep.insert(deep.begin(), head.begin(), head.end());
    }
    std::string deepText = "SEQ ";
    // Together with the first "SEQ " this makes maxDepth + 1 names but only maxDepth open braces:
    // the innermost one shows the error instead of opening, so maxDepth braces close the text.
    for (int level = 1; level <= BERPackedData::maxDepth; ++level)
        deepText += "{\n" + std::string(size_t(2 * level), ' ') + "SEQ ";
    deepText += "the elements are nested too deeply" + std::string(size_t(BERPackedData::maxDepth), '}');
    struct { Bytes bytes; std::string text; } cases[] = {
        {{0x30, 0x08, 0x04, 0x01, 'x', 0x30, 0x03, 0x04, 0x01, '\n'}, "SEQ {\n  octet(x);\n  SEQ {\n    octet(\n    )}}"},
        {{0x30, 0x07, 0x04, 0x03, 'a', 0x00, 'b', 0x05, 0x00}, "SEQ {\n  octet(a);\n  NULL}"},
        {deep, deepText},
    };
    for (auto& c : cases) {
        text = over(c.bytes).printElem();
        EXPECT_EQ(std::string(text->cString()), c.text);
        text->release();
    }
}
