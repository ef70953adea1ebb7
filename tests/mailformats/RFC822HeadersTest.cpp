// Header field lookup.

// system
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"

// mailformats
#include "mailformats/RFC822Headers.h"

namespace {

// Drives field-name validation, key matching and field search with literal examples. The wrapper
// below turns the pointer and length from FindRFCField into a string, so expectations can compare
// plain text. Its length starts at 99, so a failed search must really write 0 to pass, and
// "(none)" keeps a missing field apart from one that is present but empty.
std::string field(const std::string& header, const char* name, int index)
{
    unsigned int length = 99;
    const char* value = FindRFCField(header.data(), unsigned(header.size()), name, index, &length);
    if (value == nullptr) {
        EXPECT_EQ(length, 0u);
        return "(none)";
    }
    return std::string(value, length);
}

TEST(RFC822Headers, IsRFCFieldName)
{
    for (const char* name : {"X-Real-To", "X", "!#$%&'*+-.^_`|~", "Received", "X;y[z]"})
        EXPECT_TRUE(IsRFCFieldName(name)) << name;
    // The last literal is split before "el" because 'e' is a hex digit and would otherwise be read
    // as part of \xA9.
    for (const char* name : {"", "X Real", " X", "X:Real", "X-To:", "X\tTo", "X\x01", "X\x7F", "X-R\xC3\xA9" "el"})
        EXPECT_FALSE(IsRFCFieldName(name)) << name;
    EXPECT_FALSE(IsRFCFieldName(nullptr));
}

TEST(RFC822Headers, CheckRFCKey)
{
    const char* p = "Date: x";
    EXPECT_TRUE(CheckRFCKey(&p, tRFCDate));
    EXPECT_STREQ(p, "x");
    p = "date \t:  x";
    EXPECT_TRUE(CheckRFCKey(&p, "Date"));
    EXPECT_STREQ(p, "x");
    for (const char* text : {"Date-Warning: x", " Date: x", "Dat", "Date x"}) {
        p = text;
        EXPECT_FALSE(CheckRFCKey(&p, "Date")) << text;
        // EXPECT_EQ on two char pointers compares addresses, so a failed check must leave the
        // cursor exactly where it was.
        EXPECT_EQ(p, text);
    }
}

TEST(RFC822Headers, FindRFCField)
{
    const std::string header = "To: a\nCc: b\nTO:  c\nSubject:x\n  continued\n\nTo: body\n";
    EXPECT_EQ(field(header, tRFCTo, 0), "a");
    // The index counts from 0 among fields of the same name in any case, so 1 passes over Cc and
    // lands on "TO:".
    EXPECT_EQ(field(header, tRFCTo, 1), "c");
    EXPECT_EQ(field(header, tRFCTo, 2), "(none)"); // the body is not searched
    EXPECT_EQ(field(header, tRFCSubject, 0), "x"); // continuation lines not included
    EXPECT_EQ(field(header, "continued", 0), "(none)");
    EXPECT_EQ(field("To: a\nCc: unterminated", tRFCCc, 0), "(none)");
    EXPECT_EQ(field("To:\n", tRFCTo, 0), "");
    EXPECT_EQ(FindRFCField(nullptr, 5, tRFCTo, 0, nullptr), nullptr);

    ZBData data(header.data(), header.size());
    unsigned int length = 0;
    const char* value = FindRFCField(&data, tRFCCc, 0, &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, length), "b");
    EXPECT_EQ(FindRFCField(static_cast<const ZBData*>(nullptr), tRFCCc, 0, &length), nullptr);
    EXPECT_STREQ(tEmptyReturnPath, "<>");
    EXPECT_STREQ(tRFCContentTransferEncoding, "Content-Transfer-Encoding");
}

} // namespace
