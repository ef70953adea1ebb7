// Envelope lines: the fixed columns, the rewrite of a recipient's state, the parser's checks,
// and the refusal of line breaks in any field.

// system
#include <gtest/gtest.h>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTTime.h"

// queue
#include "queue/Envelope.h"

namespace {

// 3 March 2025 06:05:09 UTC.
constexpr uint32_t march3 = 1740981909;

TEST(EnvelopeTest, FormsFixedColumnsAndReadsThemBack)
{
    char line[300];
    addressOptions options{true, true, true, false};
    unsigned int length = FormTextEnvelope(line, sizeof line, 'R', 0, "user@example.com", nullptr, nullptr);
    ASSERT_EQ(length, 58u);
    std::string text(line, length);
    EXPECT_EQ(text.substr(0, 4), "R W ");
    EXPECT_EQ(text.substr(23, 16), " 0000 ____ _FY_ ");
    EXPECT_EQ(text.substr(39), "<user@example.com>\n");
    length = FormTextEnvelope(line, sizeof line, 'R', 0, "user@example.com", &options, "orig@x.yzw");
    ASSERT_EQ(length, 69u);
    EXPECT_EQ(std::string(line + 34, 4), "DFY_");
    EXPECT_EQ(std::string(line + 57, 12), " orig@x.yzw\n");
    char other[300];
    EXPECT_EQ(FormTextEnvelope(other, sizeof other, 'P', 3, "", nullptr, nullptr), 42u);
    EXPECT_EQ(std::string(other + 39, 3), "<>\n");
    EXPECT_EQ(FormTextEnvelope(other, 57, 'R', 0, "user@example.com", nullptr, nullptr), 0u);

    // The rewrite replaces columns 0-32 only.
    line[68] = 0;
    char prefix[40];
    ASSERT_EQ(FormUpdatedEnvelope(prefix, sizeof prefix, 1, march3), 33u);
    EXPECT_EQ(std::string(prefix, 33), "R D 03-03-2025 06:05:09 0000 ____");
    EXPECT_EQ(FormUpdatedEnvelope(prefix, 33, 1, march3), 0u);
    std::memcpy(line, prefix, 33);

    char kind;
    uint32_t time;
    int state, number;
    char address[255], original[255];
    addressOptions read;
    ASSERT_TRUE(ReadTextEnvelope(line, &kind, &time, &state, &number, &address, &read, &original));
    EXPECT_EQ(kind, 'R');
    EXPECT_EQ(state, 1);
    EXPECT_EQ(time, march3);
    EXPECT_STREQ(address, "<user@example.com>");
    EXPECT_STREQ(original, "orig@x.yzw");
    EXPECT_TRUE(read.success && read.failure && read.delay && !read.relay);
}

TEST(EnvelopeTest, RefusesMalformedLines)
{
    const std::string good = "R W 03-03-2025 06:05:09 0000 ____ _FY_ <a@b>";
    const struct {
        size_t at;
        char with;
    } damages[] = {{2, 'X'}, {5, 'x'}, {8, 'x'}, {24, 'a'}, {1, '_'}};
    char kind;
    uint32_t time;
    int state, number;
    char address[255], original[255];
    addressOptions options;
    ASSERT_TRUE(ReadTextEnvelope(good.c_str(), &kind, &time, &state, &number, &address, &options, &original));
    for (const auto& d : damages) {
        std::string bad = good;
        bad[d.at] = d.with;
        EXPECT_FALSE(ReadTextEnvelope(bad.c_str(), &kind, &time, &state, &number, &address, &options, &original))
            << bad;
    }
    EXPECT_FALSE(ReadTextEnvelope(good.substr(0, 39).c_str(), &kind, &time, &state, &number, &address, &options, nullptr));
    EXPECT_FALSE(ReadTextEnvelope((good + "\x01x").c_str(), &kind, &time, &state, &number, &address, &options, &original));
    EXPECT_TRUE(ReadTextEnvelope((good + "\x01x").c_str(), &kind, &time, &state, &number, &address, &options, nullptr));
    // An escaped CR inside a quoted address still ends it: the line is refused, never read
    // with a CR in a field the writer would refuse to write.
    const std::string escapedCR = "P I 29-02-2024 23:59:59 0000 ____ ____ \"a\\b\\\r";
    EXPECT_FALSE(ReadTextEnvelope(escapedCR.c_str(), &kind, &time, &state, &number, &address, &options, &original));
    ASSERT_TRUE(ReadTextEnvelope(escapedCR.c_str(), &kind, &time, &state, &number, &address, &options, nullptr));
    EXPECT_STREQ(address, "\"a\\b\\");
    std::string month13 = good;
    month13.replace(7, 2, "13");
    EXPECT_FALSE(ReadTextEnvelope(month13.c_str(), &kind, &time, &state, &number, &address, &options, nullptr));
    std::string flags = good;
    flags.replace(34, 4, "xFY_");
    ASSERT_TRUE(ReadTextEnvelope(flags.c_str(), &kind, &time, &state, &number, &address, &options, nullptr));
    EXPECT_TRUE(options.success);
}

// A field the scan could not take back whole is never written: a message with it would go to
// the bad files after it was accepted.
TEST(EnvelopeTest, FieldsAreWrittenOnlyWhenTheyReadBackWhole)
{
    char line[700], other[700];
    char kind;
    uint32_t time;
    int state, number;
    char address[255], original[255];
    addressOptions options;
    for (size_t length : {size_t(250), size_t(251), size_t(252), size_t(254)}) {
        std::string bare = std::string(length - 12, 'a') + "@example.com";
        std::string orcpt = "rfc822;" + std::string(length - 7, 'o');
        unsigned int m = FormTextEnvelope(other, sizeof other, 'R', 0, "a@b", nullptr, orcpt.c_str());
        EXPECT_EQ(m != 0, length <= EnvelopeFieldChars) << length;
        // The address alone and followed by its original: the limit is the address's own.
        for (const char* after : {static_cast<const char*>(nullptr), "rfc822;o@example.com"}) {
            unsigned int n = FormTextEnvelope(line, sizeof line, 'R', 0, bare.c_str(), nullptr, after);
            EXPECT_EQ(n != 0, length + 2 <= EnvelopeFieldChars)
                << length << (after != nullptr ? " with its original" : "");
            if (n == 0) continue;
            line[n - 1] = 0;
            ASSERT_TRUE(ReadTextEnvelope(line, &kind, &time, &state, &number, &address, &options, &original));
            EXPECT_EQ(std::string(address), "<" + bare + ">");
            EXPECT_STREQ(original, after != nullptr ? after : "");
        }
    }
    // The reader stops at a control byte even inside quotes, and at a blank outside them.
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'P', 3, "\"a\x04" "b\"@example.com", nullptr, nullptr), 0u);
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'R', 0, "a@b", nullptr, "\x01x@z"), 0u);
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'R', 0, "a@[10.0 .0.1]", nullptr, nullptr), 0u);
    EXPECT_NE(FormTextEnvelope(line, sizeof line, 'R', 0, "\"a b\"@example.com", nullptr, nullptr), 0u);
}

TEST(EnvelopeTest, LineBreaksInAFieldCannotAddEnvelopeLines)
{
    char line[300];
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'R', 0, "a@b>\nR W 03-03-2025", nullptr, nullptr), 0u);
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'R', 0, "a@b\r", nullptr, nullptr), 0u);
    EXPECT_EQ(FormTextEnvelope(line, sizeof line, 'R', 0, "a@b", nullptr, "x\nO T"), 0u);
}

}  // namespace
