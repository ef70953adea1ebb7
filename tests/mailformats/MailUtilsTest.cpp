// Base64, quoted-printable, MD5 and the APOP / CRAM-MD5 digests: the edge cases, random round
// trips, interchange with Python's base64 and quopri, and the RFC examples.

// system
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// mailformats
#include "mailformats/MD5.h"
#include "mailformats/MailUtils.h"

// tests
#include "tests/TestFiles.h"

namespace {

std::string encode64(const std::string& raw)
{
    // The buffer has exactly the length the helper promises, so a helper that gave too little
    // would cut the text and fail the comparisons.
    std::vector<char> out(Base64EncodedLength(unsigned(raw.size())));
    unsigned n = EncodeBase64(raw.data(), unsigned(raw.size()), out.data(), unsigned(out.size()));
    return std::string(out.data(), n);
}

// The output is sized exactly as the length helper says, so ASan sees any overrun.
std::string decode64(const std::string& text)
{
    unsigned capacity = Base64DecodedMaxLength(unsigned(text.size()));
    // malloc may return null for a size of 0, so at least one byte is asked for. The decoder is
    // still told the true capacity.
    char* out = static_cast<char*>(std::malloc(capacity == 0 ? 1 : capacity));
    unsigned n = DecodeBase64(text.data(), unsigned(text.size()), out, capacity);
    std::string result(out, n);
    std::free(out);
    return result;
}

// Decoding does not make the text longer, since an escape of three bytes becomes one; the length
// of the input is therefore enough capacity. The spare byte in the vector only keeps data() usable
// for an empty text and is not offered to the decoder.
std::string decodeQP(const std::string& text, bool header = false)
{
    std::vector<char> out(text.size() + 1);
    unsigned n = header ? DecodeQuotedPrintableHeader(text.data(), unsigned(text.size()),
                                                      out.data(), unsigned(text.size()))
                        : DecodeQuotedPrintable(text.data(), unsigned(text.size()), out.data(),
                                                unsigned(text.size()));
    return std::string(out.data(), n);
}

// Three bytes for each raw byte is the worst case, when each one becomes an escape such as "=3D".
std::string encodeQP(const std::string& raw)
{
    std::vector<char> out(raw.size() * 3 + 1);
    unsigned remaining = unsigned(raw.size());
    // `remaining` goes in as the length of the input and comes back as the number of bytes not yet
    // encoded, so 0 afterwards means that nothing was left out.
    unsigned n = EncodeQuotedPrintable(raw.data(), &remaining, out.data(), unsigned(out.size()));
    EXPECT_EQ(remaining, 0u);
    return std::string(out.data(), n);
}

std::string hex(const unsigned char* digest)
{
    char text[33];
    // Each call writes two digits and a zero, and the next call overwrites that zero; the last one
    // lands in the 33rd byte.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

TEST(MailUtils, Base64EdgeCases)
{
    EXPECT_EQ(encode64("ABC"), "QUJD");
    EXPECT_EQ(encode64("AB"), "QUI=");
    EXPECT_EQ(encode64("A"), "QQ==");
    EXPECT_EQ(encode64(""), "");
    EXPECT_EQ(decode64("QUJD"), "ABC");
    EXPECT_EQ(decode64("QU\r\nJD"), "ABC");
    // Surplus padding is ignored, and in the next check missing padding is no obstacle.
    EXPECT_EQ(decode64("QUJD==="), "ABC");
    EXPECT_EQ(decode64("QUJ"), "AB");
    EXPECT_EQ(decode64("QUI="), "AB");
    // A lone letter still gives a byte: Q has the value 16, binary 010000, and its six bits become
    // the upper ones of 01000000, which is 0x40.
    EXPECT_EQ(decode64("Q"), std::string(1, '\x40'));
    EXPECT_EQ(decode64("QUJDQ"), std::string("ABC\x40"));
    // Characters outside the alphabet are skipped wherever they stand, also inside a group.
    EXPECT_EQ(decode64("*Q!U?J D"), "ABC");
    // The helper's maximum is exact for text without padding or line ends: 1 letter gives 1 byte,
    // 2 give 1, 3 give 2 and 4 give 3.
    for (unsigned n = 0; n < 12; ++n) EXPECT_EQ(decode64(std::string(n, 'Q')).size(), Base64DecodedMaxLength(n));
}

// What a SASL answer may be: DecodeBase64 reads it whole, or it is refused.
TEST(MailUtils, Base64TextIsOnlyTheAlphabetWithItsPadding)
{
    // This check is stricter than the decoder. Left-out padding and blanks at the end pass, but a
    // lone letter, a blank inside, text after the padding or one "=" too many do not. A single "="
    // is accepted because SASL exchanges use it for an empty answer.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"", true},          {"=", true},          {"QUJD", true},      {"QUI=", true},
        {"QQ==", true},      {"QUI", true},        {"QQ", true},        {"QUJD \t", true},
        {"QUJD+/89", true},  {"Q", false},         {"QUJDQ", false},    {"QU JD", false},
        {"QUJD\r", false},   {"QU!JD", false},     {"QUJD=", false},    {"QQ===", false},
        {"QUI=QUJD", false}, {"QQ=a", false},      {"==", false},       {"Q===", false},
        {"QUJD\x80", false}, {" QUJD", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsBase64Text(c.text, unsigned(std::strlen(c.text))), c.ok) << c.text;
    // The zero byte needs a length given by hand: strlen, as used in the loop, would stop after
    // "QU" and not reach it.
    EXPECT_FALSE(IsBase64Text("QU\0D", 4));
}

TEST(MailUtils, CodecsStopAtTheirCapacity)
{
    char out[8];
    // The filler shows whether a codec wrote past what it reported.
    std::memset(out, '#', sizeof(out));
    // Six bytes need eight characters. Only seven fit, so the second group is left out whole.
    EXPECT_EQ(EncodeBase64("ABCDEF", 6, out, 7), 4u); // whole groups only
    EXPECT_EQ(out[4], '#');
    // Decoding stops at a byte and not at a group: "REVG" stands for "DEF", and only its "D" is
    // kept.
    EXPECT_EQ(DecodeBase64("QUJDREVG", 8, out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "ABCD");
    EXPECT_EQ(DecodeBase64("QUJD", 4, out, 0), 0u);
    EXPECT_EQ(DecodeQuotedPrintable("abcdef", 6, out, 3), 3u);

    const char* raw = "a=b\x01";
    unsigned remaining = 4;
    // "a", "=3D" and "b" take five bytes, and the escape for the last byte would end at eight. An
    // escape is not split.
    EXPECT_EQ(EncodeQuotedPrintable(raw, &remaining, out, 7), 5u); // "=01" does not fit
    EXPECT_EQ(std::string(out, 5), "a=3Db");
    // One byte is left over, so a caller could go on from raw + 3 with a new buffer.
    EXPECT_EQ(remaining, 1u);
}

TEST(MailUtils, QuotedPrintableEdgeCases)
{
    EXPECT_EQ(decodeQP("a=3Db"), "a=b");
    EXPECT_EQ(decodeQP("a=\nb"), "ab");
    EXPECT_EQ(decodeQP("a=\r\nb"), "ab");
    // An escape cut off after one digit keeps its "=" and loses the digit; a bare "=" at the end
    // is kept too.
    EXPECT_EQ(decodeQP("x=A"), "x=");
    EXPECT_EQ(decodeQP("x="), "x=");
    EXPECT_EQ(decodeQP("=3d=3D"), "==");
    // A wrong digit counts as if its bits were all set, so the escape still gives one byte: "=4G"
    // becomes 0xff and "=G4" becomes 0xf0 + 4, which is 0xf4.
    EXPECT_EQ(decodeQP("=4G"), std::string(1, '\xff'));
    EXPECT_EQ(decodeQP("=G4"), std::string(1, '\xf4'));
    EXPECT_EQ(decodeQP("a_b", true), "a b");
    // In a header "_" means a blank, so a real underscore must come as "=5F". The byte an escape
    // gives is not converted a second time.
    EXPECT_EQ(decodeQP("a_b=5Fc", true), "a b_c");
    // Line ends are escaped like any other control byte, which keeps binary data intact; blank,
    // tab and 0x7f pass unchanged.
    EXPECT_EQ(encodeQP("a b\t=\r\n\x80\x7f"), "a b\t=3D=0D=0A=80\x7f");
}

// Decodes text read in pieces of `piece` bytes, each decoded up to where the whole-piece
// helper says and the rest carried in front of the next, as a large body is decoded.
std::string decodeInPieces(const std::string& text, size_t piece, bool base64)
{
    // `pending` holds what has been read but not decoded, at most the tail of the previous piece
    // plus the new one.
    std::string out, pending;
    for (size_t at = 0; at < text.size();) {
        pending += text.substr(at, piece);
        at += piece;
        // `at` may run past the end with the last piece. That piece is decoded to its end even if
        // a group or escape is incomplete, just as a decoder of the whole text would do.
        const bool last = at >= text.size();
        bool ended = false;
        unsigned usable = unsigned(pending.size());
        if (!last)
            usable = base64 ? Base64WholeGroups(pending.data(), usable, ended)
                            : QuotedPrintableWholeEscapes(pending.data(), usable);
        const std::string part = pending.substr(0, usable);
        // Each part is decoded with no memory of the one before, so it must end between groups.
        // "QU" and "JD" decoded apart would give "A" and "$" instead of "ABC".
        out += base64 ? decode64(part) : decodeQP(part);
        // Padding has ended the base64 text. What follows is ignored when the text is decoded in
        // one go, so it must not be decoded here either.
        if (ended) break;
        pending.erase(0, usable);
    }
    return out;
}

TEST(MailUtils, EncodedTextsDecodeAlikeInAnyPieces)
{
    const struct {
        const char* label;
        bool base64;
        std::string text;
    } cases[] = {
        {"base64 lines", true, encode64(std::string("\x00\xff any bytes at all, of every length 123456789", 46)) + "\r\n"},
        {"base64 broken in odd places", true, "QU\r\nJD R\tE=\r\nZ2hp"},
        {"base64 stopped early", true, "QUJDREVG=xyzQUJD"},
        {"base64 lone letter", true, "QUJDR"},
        {"quoted-printable", false, "Gr=FC=DFe =3D x=\r\nsoft=\nend=\r\n=3D=3D\r\n"},
        {"quoted-printable malformed", false, "a=G4b=\rc=4\nd=X=Y=\r=="},
    };
    for (const auto& c : cases) {
        const std::string whole = c.base64 ? decode64(c.text) : decodeQP(c.text);
        // Starting with pieces of one byte, a cut falls at each place in the text, also inside an
        // escape, between CR and LF and before the padding.
        for (size_t piece = 1; piece <= c.text.size(); piece++)
            EXPECT_EQ(decodeInPieces(c.text, piece, c.base64), whole) << c.label << ", pieces of " << piece;
    }
}

TEST(MailUtils, RandomDataRoundTripsAndMatchesPython)
{
    std::mt19937 random(1234);
    char folderTemplate[] = "/tmp/mailutils-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    std::vector<std::string> raws;
    // Lengths around the borders: the three remainders of a base64 group, 57 bytes, which fill a
    // line of 76 characters, and one byte more than 65536.
    const unsigned lengths[] = {0, 1, 2, 3, 4, 5, 57, 58, 76, 77, 255, 256, 1000, 65537};
    for (unsigned length : lengths) {
        for (int variant = 0; variant < 3; ++variant) {
            std::string raw(length, 0);
            for (char& c : raw) {
                // Variants: any byte; text with line ends and blanks; only "=" and blanks.
                unsigned v = random();
                // The divisors are the lengths of the two literals, 8 and 3; a larger one would
                // reach the literal's terminating zero.
                c = variant == 0 ? char(v) : variant == 1 ? " \t\nab=.\r"[v % 8] : " =\t"[v % 3];
            }
            EXPECT_EQ(decode64(encode64(raw)), raw);
            EXPECT_EQ(decodeQP(encodeQP(raw)), raw);
            // The file name is the index the raw text gets in push_back below, and the second loop
            // finds it by that index.
            const std::string base = folder + "/" + std::to_string(raws.size());
            // The streams are temporaries, closed at the end of each statement, so the data is out
            // before the script runs.
            std::ofstream(base + ".bin", std::ios::binary) << raw;
            std::ofstream(base + ".b64", std::ios::binary) << encode64(raw);
            std::ofstream(base + ".qp", std::ios::binary) << encodeQP(raw);
            raws.push_back(raw);
        }
    }
    const std::string command = "python3 " + std::string(PELUM_TEST_DIR) +
                                "/fixtures/codec_check.py " + folder;
    // An ASSERT, because the files read below come from this script.
    ASSERT_EQ(std::system(command.c_str()), 0);
    int pythonQP = 0;
    for (size_t i = 0; i < raws.size(); ++i) {
        const std::string base = folder + "/" + std::to_string(i);
        EXPECT_EQ(decode64(testfiles::readFile(base + ".py64")), raws[i]) << i;
        EXPECT_EQ(decode64(testfiles::readFile(base + ".py64lines")), raws[i]) << i;
        // Not each text needs to have a quoted-printable file, so a missing one is skipped here
        // and the ones found are counted.
        if (std::ifstream(base + ".pyqp").good()) {
            EXPECT_EQ(decodeQP(testfiles::readFile(base + ".pyqp")), raws[i]) << i;
            ++pythonQP;
        }
    }
    // Without this count a script that wrote no such file would pass unnoticed. There are 42
    // texts, 14 lengths in three variants, and at least 21 must have been checked.
    EXPECT_GT(pythonQP, 20);
    std::system(("rm -rf " + folder).c_str());
}

TEST(MailUtils, MD5)
{
    struct Case {
        const char *text, *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        unsigned char digest[16];
        MD5String(c.text, unsigned(std::strlen(c.text)), digest);
        EXPECT_EQ(hex(digest), c.digest) << c.text;
        // Fed in uneven pieces, the digest is the same.
        MD5_CTX context;
        MD5Init(&context);
        // The pieces grow from 1 to 7 bytes and start over; `i` moves by the old step before the
        // new one is computed. The text of 80 digits thus crosses the 64-byte block of MD5 with
        // partly filled blocks.
        for (size_t i = 0, step = 1; i < std::strlen(c.text); i += step, step = step % 7 + 1)
            MD5Update(&context, reinterpret_cast<const unsigned char*>(c.text) + i,
                      unsigned(std::min(step, std::strlen(c.text) - i)));
        MD5Final(digest, &context);
        EXPECT_EQ(hex(digest), c.digest) << c.text;
    }
}

TEST(MailUtils, APOPAndCRAMDigests)
{
    // 32 hexadecimal digits and the terminating zero.
    char out[33];
    // RFC 1939.
    ASSERT_TRUE(MakeAPOPPassword("tanstaaf", "<1896.697170952@dbc.mtview.ca.us>", out));
    EXPECT_STREQ(out, "c4c9334bac560ecc979e58001b3e22fb");
    // RFC 2195.
    ASSERT_TRUE(MakeCRAMPassword("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>", out));
    EXPECT_STREQ(out, "b913a602c7eda7a495b4e6e7334d3890");
    // RFC 2202: a key longer than the block is hashed first.
    std::string longKey(80, '\xaa');
    // The key of 80 bytes is longer than the 64-byte block of MD5, so HMAC works with the key's
    // digest in its place.
    ASSERT_TRUE(MakeCRAMPassword(longKey.c_str(), "Test Using Larger Than Block-Size Key - Hash Key First", out));
    EXPECT_STREQ(out, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");

    // No length limits (values from Python's hashlib and hmac).
    std::string challenge = "<" + std::string(200, 'c') + ">";
    ASSERT_TRUE(MakeAPOPPassword(std::string(300, 'p').c_str(), challenge.c_str(), out));
    EXPECT_STREQ(out, "04dc064fbb24cd2515431f1b3620ec93");
    std::string longChallenge = "<" + std::string(1000, 'x') + ">";
    ASSERT_TRUE(MakeCRAMPassword("secret", longChallenge.c_str(), out));
    EXPECT_STREQ(out, "1ef79c20da90a4d98e5dea6c7129d23c");
    // A null password or challenge gives false and no digest.
    EXPECT_FALSE(MakeAPOPPassword(nullptr, "c", out));
    EXPECT_FALSE(MakeCRAMPassword("s", nullptr, out));
}

} // namespace
