// The DER writer: element encodings, length forms, packing failures, and a certificate-like
// structure that openssl asn1parse reads back.

// system
#include <gtest/gtest.h>

#include <string>
#include <vector>

// this folder
#include "CryptoTestTools.h"
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"
#include "crypto/BNBLib.h"

using namespace cryptotest;

namespace {

// Builds elements through BERPacker and compares the resulting DER as hex. Put, open and close
// calls describe one outermost element, packData turns it into bytes, and the getters then give
// access to them. When packing is refused, packed returns a sentence that no expected hex string
// can equal, so a failure shows up as a mismatch. The last test checks the writer from outside:
// openssl and BERPackedData both read the same bytes.
std::string packed(BERPacker& packer)
{
    if (!packer.packData()) return "packData failed";
    return hex(packer.getPackedUnsigned(), packer.getPackedLength());
}

// Each call gets its own packer, so no case depends on what another one put in. The callable must
// close whatever it opens, since an open element makes packData fail.
template <typename F>
std::string packOne(F&& put)
{
    BERPacker packer;
    put(packer);
    return packed(packer);
}

} // namespace

TEST(BERPacker, ElementEncodings)
{
    EXPECT_EQ(packOne([](BERPacker& p) {
                  p.openSequence();
                  p.putInteger(5);
                  p.putBoolean(true);
                  p.closeSequence();
              }),
              "30060201050101ff");
    // The shortest two's complement form is expected. 128 needs a leading 00, or 80 would read as
    // -128; -129 needs FF 7F, because 7F alone would be 127; -128 fits in the single byte 80.
    struct Case {
        int value;
        const char* der;
    } integers[] = {
        {-129, "0202ff7f"}, {128, "02020080"}, {0x800000, "020400800000"}, {0, "020100"},
        {-1, "0201ff"},     {127, "02017f"},   {-128, "020180"},           {-32769, "0203ff7fff"},
        {0x7FFFFFFF, "02047fffffff"}, {(int)0x80000000, "020480000000"},
    };
    for (const Case& c : integers) EXPECT_EQ(packOne([&](BERPacker& p) { p.putInteger(c.value); }), c.der) << c.value;
    EXPECT_EQ(packOne([](BERPacker& p) { p.putEnum(2); }), "0a0102");
    // The value comes first and the tag number second: 41 is the application class 40 plus 1, and
    // 3 is the content.
    EXPECT_EQ(packOne([](BERPacker& p) { p.putAppInteger(3, 1); }), "410103");
    // The content is still read as signed, so a value with its top bit set gets a leading 00;
    // FFFFFFFF therefore takes five bytes.
    const std::pair<uint32_t, const char*> unsignedValues[] = {
        {0, "430100"}, {0x80, "43020080"}, {0x7FFFFFFF, "43047fffffff"}, {0xFFFFFFFF, "430500ffffffff"}};
    for (const auto& c : unsignedValues)
        EXPECT_EQ(packOne([&](BERPacker& p) { p.putAppUnsigned(c.first, 3); }), c.second) << c.first;
    EXPECT_EQ(packOne([](BERPacker& p) { p.putNull(); }), "0500");
    const unsigned int rsa[] = {1, 2, 840, 113549};
    EXPECT_EQ(packOne([&](BERPacker& p) { p.putObjectID(rsa, 4); }), "06062a864886f70d");
    // Under 2 the second component may pass 39, so the joined first number can need several bytes:
    // 2 * 40 + 999 = 1079 = 8 * 128 + 55, written 88 37. Zero still takes one byte, and the
    // largest component takes five, for a length of 2 + 1 + 5 = 8.
    const unsigned int big[] = {2, 999, 0, 0xFFFFFFFF};
    EXPECT_EQ(packOne([&](BERPacker& p) { p.putObjectID(big, 4); }), "0608883700" "8fffffff7f");
    const unsigned char four[] = {0xF0}, sixteen[] = {0xAB, 0xCD};
    // The size is in bits. Four bits fill half a byte, so the unused count is 4; sixteen leave
    // none unused.
    EXPECT_EQ(packOne([&](BERPacker& p) { p.putBitString(four, 4); }), "030204f0");
    EXPECT_EQ(packOne([&](BERPacker& p) { p.putBitString(sixteen, 16); }), "030300abcd");
    // The year picks the type: 2000 is written with two digits under tag 17, while 2051 lies past
    // 2049, the last year that form can express, and gets four digits under tag 18.
    EXPECT_EQ(packOne([](BERPacker& p) { p.putTimeStamp(946684800u); }), "170d" + hex((const unsigned char*)"000101000000Z", 13));
    EXPECT_EQ(packOne([](BERPacker& p) { p.putTimeStamp(2569233600u); }),
              "180f" + hex((const unsigned char*)"20510601120000Z", 15));
    EXPECT_EQ(packOne([](BERPacker& p) { p.putChoiceData(3, "ab", 2); }), "83026162");
    // Every constructed put needs its own closeConstructed, innermost first. 62 is 40 + 20 + 2 and
    // A0 is 80 + 20 + 0; the string goes out as 04 01 78, without its NUL, giving lengths 3 and 5
    // around it.
    EXPECT_EQ(packOne([](BERPacker& p) {
                  p.putAppCodeConstructed(2);
                  p.putChoiceConstructed(0);
                  p.putCString("x");
                  p.closeConstructed();
                  p.closeConstructed();
              }),
              "6205a003040178");
}

TEST(BERPacker, NumbersAreMinimalTwosComplement)
{
    // The sign can change the length. Magnitude 80 is one byte when negative and two when
    // positive, while 81 negative becomes FF 7F. -256 is FF 00, since 00 alone would be zero. An
    // empty magnitude is zero and still writes one content byte.
    struct Case {
        const char* bytes;   // magnitude, big-endian hex
        bool negative;
        const char* der;
    } cases[] = {
        {"", false, "020100"},       {"7f", false, "02017f"},     {"80", false, "02020080"},
        {"80", true, "020180"},      {"81", true, "0202ff7f"},    {"0100", true, "0202ff00"},
        {"8000", true, "02028000"},  {"ff", false, "020200ff"},   {"0102", true, "0202fefe"},
    };
    for (const Case& c : cases) {
        auto magnitude = unhex(c.bytes);
        BNBNumber x;
        x.initWithUnsignedBytes(magnitude.data(), (unsigned int)magnitude.size());
        // Zero is left without a sign, so no negative zero reaches the packer.
        if (!x.isZero()) x.negative = c.negative;
        EXPECT_EQ(packOne([&](BERPacker& p) { p.putBNBNumber(&x); }), c.der) << c.bytes << " " << c.negative;
    }
}

TEST(BERPacker, LengthFormsAndFailures)
{
    std::string text(200, 'z');
    std::string der = packOne([&](BERPacker& p) {
        p.openSequence();
        p.putOctetString(text.data(), 200);
        p.closeSequence();
    });
    // Above 127 the long form starts: 200 is C8, written 81 C8. The sequence holds those 200 bytes
    // plus a 3-byte header, 203 or CB.
    EXPECT_EQ(der.substr(0, 12), "3081cb0481c8");
    std::string big(70000, 'q');
    der = packOne([&](BERPacker& p) { p.putOctetString(big.data(), 70000); });
    // 70000 is 011170 in hex and needs three length bytes after 83.
    EXPECT_EQ(der.substr(0, 10), "0483011170");

    BERPacker open;
    open.openSequence();
    open.putInteger(1);
    EXPECT_FALSE(open.packData());
    // Only one outermost element is allowed. After the refusal the packed length reads 0.
    BERPacker two;
    two.putInteger(1);
    two.putInteger(2);
    EXPECT_FALSE(two.packData());
    EXPECT_EQ(two.getPackedLength(), 0u);
    // A total of 131072 bytes is refused, one less is not.
    std::string block(131072 - 5, 'b');
    BERPacker largest;
    largest.putOctetString(block.data(), (unsigned int)block.size() - 1);
    EXPECT_TRUE(largest.packData());
    EXPECT_EQ(largest.getPackedLength(), 131071u);
    BERPacker tooLarge;
    tooLarge.putOctetString(block.data(), (unsigned int)block.size());
    EXPECT_FALSE(tooLarge.packData());

    // packData twice gives the same bytes; init starts afresh.
    BERPacker again;
    again.putInteger(7);
    EXPECT_EQ(packed(again), "020107");
    // This put comes after packing and does not show in the next packData, so init has to come
    // first when a packer is used again.
    again.putInteger(8);
    EXPECT_EQ(packed(again), "020107");
    again.init();
    again.putInteger(9);
    EXPECT_EQ(packed(again), "020109");

    // Pre-encoded blocks add exactly their length.
    const char inner[] = {0x05, 0x00};
    EXPECT_EQ(packOne([&](BERPacker& p) {
                  p.openSequence();
                  p.putBER(inner, 0);
                  p.putBER(inner, 2);
                  p.closeSequence();
              }),
              "30020500");
}

TEST(BERPacker, OpenSSLReadsOurDER)
{
    // Something shaped like a certificate body: nested sequences, names, times, a key.
    BNBNumber modulus;
    // A modulus with its top bit set needs a leading 00 to stay positive, so the trip through the
    // writer and back tests the sign byte on a long number.
    modulus.setRandom(2048, true, true);
    std::vector<unsigned char> bits(32, 0x5A);
    const unsigned int commonName[] = {2, 5, 4, 3}, email[] = {1, 2, 840, 113549, 1, 9, 1};
    std::string big(3000, 'x');
    BERPacker packer;
    packer.openSequence();
    packer.putChoiceConstructed(0);
    packer.putInteger(2);
    packer.closeConstructed();
    packer.putBNBNumber(&modulus);
    packer.openSequence();
    // The identifier decides the string type: the email address is expected as IA5STRING, the
    // common name as PRINTABLESTRING.
    packer.putASNNameElement(commonName, 4, "mail.example.org");
    packer.putASNNameElement(email, 7, "postmaster@example.org");
    packer.closeSequence();
    packer.openSequence();
    // One time on each side of the end of 2049, so that both time types appear in one structure.
    packer.putTimeStamp(1766275200u);   // 2025
    packer.putTimeStamp(2556057600u);   // 2050
    packer.closeSequence();
    packer.putBitString(bits.data(), 256);
    packer.putOctetString(big.data(), (unsigned int)big.size());
    packer.putNull();
    packer.putBoolean(false);
    packer.closeSequence();
    ASSERT_TRUE(packer.packData());
    std::vector<unsigned char> der(packer.getPackedUnsigned(), packer.getPackedUnsigned() + packer.getPackedLength());
    writeFile(path("ours.der"), der);
    int status = -1;
    std::string out = run("openssl asn1parse -inform DER -in " + path("ours.der"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // openssl prints names for identifiers it knows, so commonName and emailAddress appear only if
    // their components were encoded correctly.
    for (const char* expected : {"commonName", "emailAddress", "IA5STRING", "PRINTABLESTRING", "UTCTIME",
                                 "GENERALIZEDTIME", "BIT STRING", "NULL", "BOOLEAN", "cont [ 0 ]"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    EXPECT_NE(out.find(":2050"), std::string::npos) << out;
    EXPECT_NE(out.find("postmaster@example.org"), std::string::npos);

    // And our reader walks it back.
    BERPackedData reader(der.data(), (unsigned int)der.size());
    // Narrows the reader to the content of the outer sequence; the reads below must then follow
    // the order of the puts above.
    ASSERT_EQ(reader.checkIsSequence(), nullptr);
    int code;
    bool constructed;
    BERPackedData content;
    ASSERT_EQ(reader.readOptionalChoiceCode(code, content, constructed), nullptr);
    EXPECT_EQ(code, 0);
    BNBNumber back;
    ASSERT_EQ(reader.readBNBNumber(back), nullptr);
    EXPECT_EQ(back, modulus);
    // Steps over the sequence with the two names, so that the times come next.
    ASSERT_EQ(reader.skip(), nullptr);
    BERPackedData times;
    // The content goes to a second reader, whose two reads do not touch the outer one.
    ASSERT_EQ(reader.readSequence(times), nullptr);
    unsigned int first = 0, second = 0;
    EXPECT_EQ(times.readTimeStamp(first), nullptr);
    EXPECT_EQ(times.readTimeStamp(second), nullptr);
    EXPECT_EQ(first, 1766275200u);
    EXPECT_EQ(second, 2556057600u);
}
