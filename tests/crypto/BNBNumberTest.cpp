// BNBNumber against Python integers (fixtures/bnb_cases.txt, made by make_bnb_cases.py), and
// the sign, storage and error rules that a table of values does not show.

// system
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

// this folder
#include "CryptoTestTools.h"
#include "crypto/BNBLib.h"
#include "crypto/BNBMontgomery.h"

using namespace cryptotest;

namespace {

// Compares BNBNumber results as signed hex text. number builds a value from such text, padding an
// odd digit count to whole bytes, and text turns a result back without leading zeros, so equal
// values give equal strings. One test replays a file of expected results, and the others cover
// signs, storage limits, thrown texts and random sizes. The Montgomery tests set up a context with
// setNumber before using it and check two exponentiation methods against each other.
BNBNumber number(const std::string& text)
{
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    if (digits.size() % 2) digits = "0" + digits;
    auto bytes = unhex(digits);
    BNBNumber x;
    x.initWithUnsignedBytes(bytes.data(), (unsigned int)bytes.size());
    if (!x.isZero()) x.negative = negative;
    return x;
}

std::string text(const BNBNumber& x)
{
    // A zero that carries the negative flag gets a text of its own, so an operation that leaves
    // one behind fails instead of passing as "0".
    if (x.isZero()) return x.negative ? "-0 (negative zero)" : "0";
    std::vector<unsigned char> bytes(x.numBytes());
    x.convertToUnsignedBytes(bytes.data(), (unsigned int)bytes.size());
    std::string digits = hex(bytes.data(), bytes.size());
    // Whole bytes can start with one zero digit. A nonzero value has some other digit, so the
    // search finds one and substr stays in range.
    size_t first = digits.find_first_not_of('0');
    return (x.negative ? "-" : "") + digits.substr(first);
}

} // namespace

TEST(BNBNumber, PythonFixture)
{
    std::ifstream in(std::string(PELUM_TEST_DIR) + "/fixtures/bnb_cases.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        // Columns depend on the operation: a and b with the result in c for add, sub, mul and inv;
        // quotient in c and remainder in d for divrem; base, exponent, modulus and result for
        // modexp; value, unsigned bytes and signed bytes for bytes. Columns a line lacks stay
        // empty.
        std::string op, a, b, c, d;
        fields >> op >> a >> b >> c >> d;
        SCOPED_TRACE(line.substr(0, 200));
        ++cases;
        if (op == "add" || op == "sub" || op == "mul") {
            BNBNumber x = number(a), y = number(b), r;
            if (op == "add") x.add(y, r);
            if (op == "sub") x.sub(y, r);
            if (op == "mul") x.mul(y, r);
            EXPECT_EQ(text(r), c);
            // In place, the result being the first operand.
            if (op != "mul") {
                BNBNumber z = number(a);
                if (op == "add") z += y; else z -= y;
                EXPECT_EQ(text(z), c);
            }
        } else if (op == "divrem") {
            BNBNumber x = number(a), y = number(b), q, r;
            x.divRem(y, q, r);
            EXPECT_EQ(text(q), c);
            EXPECT_EQ(text(r), d);
        } else if (op == "inv") {
            BNBNumber x = number(a), n = number(b), r;
            x.modInverse(n, r);
            EXPECT_EQ(text(r), c);
        } else if (op == "modexp") {
            BNBNumber x = number(a), e = number(b), m = number(c), r;
            BNBMontgomery context;
            // The context has to be prepared for this modulus first; the same m is then passed to
            // both exponentiations.
            context.setNumber(m);
            context.modExp(x, e, m, r);
            EXPECT_EQ(text(r), d);
            // The fixed-window form for private exponents gives the same numbers.
            BNBNumber secret;
            context.modExpSecret(x, e, m, secret);
            EXPECT_EQ(text(secret), d);
        } else if (op == "bytes") {
            BNBNumber x = number(a);
            unsigned char buffer[64];
            unsigned int n = x.convertToUnsignedBytes(buffer, sizeof buffer);
            // Zero gives no unsigned bytes, and the file writes "-" for that, because an empty
            // column would be lost when fields are split at spaces.
            EXPECT_EQ(n ? hex(buffer, n) : "-", b);
            n = x.convertToSignedBytes(buffer, sizeof buffer);
            EXPECT_EQ(hex(buffer, n), c);
            BNBNumber back;
            back.initWithSignedBytes(buffer, n);
            EXPECT_EQ(text(back), text(x));
        } else {
            ADD_FAILURE() << "unknown operation " << op;
        }
    }
    // An empty or cut-off file would otherwise pass without testing much.
    EXPECT_GT(cases, 1000);
}

TEST(BNBNumber, ZeroAndSigns)
{
    BNBNumber zero;
    EXPECT_EQ(zero.numBits(), 0u);
    EXPECT_EQ(zero.numBytes(), 0u);
    // The signed form of zero still takes one byte, although the unsigned form takes none.
    EXPECT_EQ(zero.numSignedBytes(), 1u);
    EXPECT_FALSE(zero.isOdd());
    BNBNumber five = number("5"), r;
    five.sub(five, r);
    EXPECT_TRUE(r.isZero());
    EXPECT_FALSE(r.isNegative());
    // Zero minus a word is negative; a negative number grows and shrinks by words.
    BNBNumber x;
    x.subWord(7);
    EXPECT_EQ(text(x), "-7");
    x.addWord(10);
    EXPECT_EQ(text(x), "3");
    // 3 - 5 is -2, and taking FFFFFFFF from that gives -100000001 in hex, which carries into a
    // second word.
    x.subWord(5);
    x.subWord(0xFFFFFFFFu);
    EXPECT_EQ(text(x), "-100000001");
    const unsigned char leadingZeros[] = {0, 0, 1};
    x.initWithUnsignedBytes(leadingZeros, 3);
    // length counts 32-bit words without leading zeros: 0, 0, 1 needs one, while five bytes
    // starting with 1 need two.
    EXPECT_EQ(x.length, 1u);
    const unsigned char five_bytes[] = {1, 0, 0, 0, 0};
    x.initWithUnsignedBytes(five_bytes, 5);
    EXPECT_EQ(x.length, 2u);
    EXPECT_LT(number("-5"), number("3"));
    EXPECT_LT(number("-5"), number("-3"));
    // compareMod looks at magnitudes alone, so -5 and 5 compare equal.
    EXPECT_EQ(number("-5").compareMod(number("5")), 0);
}

TEST(BNBNumber, ShiftIntoAnotherNumberTakesTheSourceSign)
{
    // Each destination starts with the opposite sign, so one left over from before would show.
    // Digits are hex: -5 << 3 is -40, or -28, and -50 >> 3 is -80 / 8 = -10, or -a.
    struct Case {
        const char* source;
        const char* destination;
        bool left;
        const char* expected;
    } cases[] = {
        {"-5", "9", true, "-28"},
        {"5", "-9", true, "28"},
        {"-50", "9", false, "-a"},
        {"50", "-9", false, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.left ? " << 3" : " >> 3"));
        BNBNumber x = number(c.source), r = number(c.destination);
        if (c.left)
            x.lShift(3, r);
        else
            x.rShift(3, r);
        EXPECT_EQ(text(r), c.expected);
    }
}

TEST(BNBNumber, ShiftsBitsAndSmallOperations)
{
    BNBNumber x = number("123456789abcdef0123"), r;
    // 77 is two 32-bit words and 13 bits, so both whole-word and partial moves are used; the way
    // back also runs with source and result being the same number.
    x.lShift(77, r);
    r.rShift(77, r);
    EXPECT_EQ(text(r), "123456789abcdef0123");
    x = number("1");
    x.setBit(100);
    EXPECT_EQ(x.numBits(), 101u);
    EXPECT_TRUE(x.isBitSet(100));
    // Bits far above the top read as clear, and clearing one there, as below with 900, is allowed.
    EXPECT_FALSE(x.isBitSet(500));
    x.clearBit(100);
    EXPECT_TRUE(x.isWord(1));
    x.clearBit(900);
    EXPECT_EQ(number("fffffffffffffffffff").modWord(1000003), 409643u);
    EXPECT_EQ(BNBNumber::numBits(0u), 0u);
    EXPECT_EQ(BNBNumber::numBits(0x80000000u), 32u);
    // The first two arguments are the high and low words of the dividend: 2^32 / 2 = 80000000 hex.
    EXPECT_EQ(BNBNumber::divWords(1, 0, 2), 0x80000000u);
    BNBNumber g;
    number("2a").gcd(number("38"), g);   // gcd(42, 56)
    EXPECT_EQ(text(g), "e");
    number("10001").gcd(number("c0000000000000000000000000000"), g);
    EXPECT_TRUE(g.isWord(1));
}

TEST(BNBNumber, ProgrammingErrorsThrowTheirTexts)
{
    // Errors are thrown as plain C strings, so only that type is caught and any other exception
    // fails the test. An empty result means nothing was thrown. Texts are compared letter for
    // letter, so a change of wording has to be made here too.
    auto thrown = [](auto&& f) -> std::string {
        try {
            f();
        } catch (const char* text) {
            return text;
        }
        return "";
    };
    BNBNumber q, r;
    EXPECT_EQ(thrown([&] { number("5").divRem(BNBNumber(), q, r); }), "BNBNumber::divRem: zero divisor");
    // 2 and 4 share the factor 2, so no inverse exists.
    EXPECT_EQ(thrown([&] { number("2").modInverse(number("4"), r); }), "BNBNumber::modInverse: canot inverse");
    EXPECT_EQ(thrown([&] { BNBNumber::divWords(1, 1, 0); }), "BNBNumber::divWords: divisor = 0");
    BNBNumber window;
    // A number marked this way may neither grow nor be assigned to; both attempts must throw.
    window.setFictive();
    EXPECT_EQ(thrown([&] { window.reserve(4); }), "BNBNumber::reserve: expaning a ficticious buffer");
    EXPECT_EQ(thrown([&] { window = number("5"); }), "BNBNumber::=:  assigning to a ficticious buffer");
    unsigned char small[1];
    EXPECT_EQ(thrown([&] { number("1234").convertToUnsignedBytes(small, 1); }),
              "BNBNumber::convertToBytes: buffer too small");
}

TEST(BNBNumber, RandomHasExactSize)
{
    for (int i = 0; i < 200; ++i) {
        BNBNumber x;
        // The first flag also sets the bit below the top one, and the second makes the number odd.
        // The top bit is set either way, which gives the exact size. With 33 bits the two top bits
        // fall into different 32-bit words.
        x.setRandom(9, true, true);
        ASSERT_EQ(x.numBits(), 9u);
        ASSERT_TRUE(x.isBitSet(8) && x.isBitSet(7) && x.isOdd());
        x.setRandom(64, false, false);
        ASSERT_EQ(x.numBits(), 64u);
        x.setRandom(33, true, false);
        ASSERT_TRUE(x.numBits() == 33 && x.isBitSet(31));
    }
}

// Sizes past the Python table (the fixed kernels of 24 and 32 limbs and the generic one): the
// fixed window agrees with the sliding one, whose code shares nothing with it but the product.
TEST(BNBMontgomery, FixedAndSlidingWindowsAgreeOnLargeModuli)
{
    for (unsigned int bits : {1536u, 2048u, 2112u}) {
        BNBNumber m, x, e, slow, fixed;
        m.setRandom(bits, true, true);
        // One bit shorter than m, whose top bit is set, so x is below the modulus. m itself is
        // made odd because modExp refuses an even one.
        x.setRandom(bits - 1, false, false);
        e.setRandom(bits, false, false);
        BNBMontgomery context;
        context.setNumber(m);
        context.modExp(x, e, m, slow);
        context.modExpSecret(x, e, m, fixed);
        EXPECT_EQ(text(fixed), text(slow)) << bits;
    }
}

TEST(BNBMontgomery, FormRoundTripAndEvenModulus)
{
    BNBNumber m = number("f123456789abcdef0123456789abcdef1"), x = number("123456789"), mont, back;
    BNBMontgomery context;
    context.setNumber(m);
    // The modulus has 33 hex digits, 132 bits, which rounds up to five 32-bit words, or 160 bits.
    EXPECT_EQ(context.ri, 160u);
    // Multiplying by RR brings x into Montgomery form, and getFrom takes it out again, so the
    // original value must return.
    context.mulNumbers(x, context.RR, mont);
    context.getFrom(mont, back);
    EXPECT_EQ(text(back), "123456789");
    BNBMontgomery evenContext;
    try {
        // The modulus is 16. modExp checks this itself, so the error comes even though setNumber
        // was not called on this context.
        evenContext.modExp(x, x, number("10"), back);
        ADD_FAILURE();
    } catch (const char* text) {
        EXPECT_STREQ(text, "BNBMontgomery::modExp: modulus is even");
    }
}
