// Tabbed fields, blank trimming, keyword tables, suffixes and path components.

// system
#include <cstring>

// gtest
#include <gtest/gtest.h>

// mailformats
#include "mailformats/FileSuffixes.h"
#include "mailformats/TabbedFields.h"

namespace {

// Checks the small helpers that take C strings apart: tabbed fields, blank trimming, keyword
// tables, file suffixes, path components and rounded sizes. Several of them edit their argument in
// place, so those tests work on char arrays instead of literals. Missing fields and null input are
// told apart from empty ones, and output buffers are kept tiny to show where a result is cut.
TEST(TabbedFields, FindAndCount)
{
    char line[] = "a\tb\tc";
    ASSERT_NE(FindTabbedField(line, 2), nullptr);
    EXPECT_STREQ(FindTabbedField(line, 2), "c");
    EXPECT_EQ(FindTabbedField(line, 3), nullptr);
    EXPECT_EQ(FindTabbedField(nullptr, 0), nullptr);
    // A CR or LF ends the record, so the tab behind it starts no field.
    EXPECT_EQ(FindConstTabbedField("a\r\tb", 1), nullptr);
    EXPECT_EQ(FindConstTabbedField("a\n\tb", 1), nullptr);
    EXPECT_EQ(CountTabbedFields("a\tb\tc"), 3);
    // Counting stops at LF but passes a CR, unlike the search above: the two tabs before the LF
    // give 3 fields.
    EXPECT_EQ(CountTabbedFields("a\tb\r\tc\nd\te"), 3);
    // Empty text is one empty field, while null has none.
    EXPECT_EQ(CountTabbedFields(""), 1);
    EXPECT_EQ(CountTabbedFields(nullptr), 0);
}

TEST(TabbedFields, ReadField)
{
    char buffer[4];
    // Four bytes hold three characters and the terminator. A field cut to fit still counts as
    // read.
    EXPECT_TRUE(ReadTabbedField("a\tbcdef", 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "bcd");
    EXPECT_TRUE(ReadTabbedField("a\tb\r\n", 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "b");
    // Old content is put in first, so that the emptying on failure can be seen.
    std::strcpy(buffer, "xyz");
    EXPECT_FALSE(ReadTabbedField("a", 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    char untouched = 'q';
    // With size 0 not even a terminator may be written, yet the result still tells that the field
    // exists.
    EXPECT_TRUE(ReadTabbedField("a", 0, &untouched, 0));
    EXPECT_EQ(untouched, 'q');
}

TEST(TabbedFields, TrimAndKeys)
{
    char text[] = " \t a b\t ";
    EXPECT_TRUE(RemoveSurroundingSpacesAndTabs(text));
    EXPECT_STREQ(text, "a b");
    char blank[] = " \t ";
    EXPECT_FALSE(RemoveSurroundingSpacesAndTabs(blank));
    EXPECT_STREQ(blank, "");
    // The table ends at the null entry. Keys match whole, in any case, so "alph" does not find
    // "Alpha".
    const char* const keys[] = {"Alpha", "beta", nullptr};
    EXPECT_EQ(FindKeyInArray("BETA", keys), 1);
    EXPECT_EQ(FindKeyInArray("alph", keys), -1);
    EXPECT_EQ(FindKeyInArray("gamma", keys), -1);
}

TEST(FileSuffixes, SuffixesAndPaths)
{
    char file[] = "file.HTML";
    EXPECT_TRUE(HasSuffix(file, "html"));
    // Something must stand before the dot for the rest to count as a suffix.
    char dotOnly[] = ".html";
    EXPECT_FALSE(HasSuffix(dotOnly, "html"));
    char noDot[] = "xhtml";
    EXPECT_FALSE(HasSuffix(noDot, "html"));
    EXPECT_TRUE(RemoveSuffix(file, "html"));
    EXPECT_STREQ(file, "file");
    // The dot belongs to a directory name, and the search does not reach back over either kind of
    // path separator.
    EXPECT_EQ(GetSuffix("dir.x/file"), nullptr);
    EXPECT_EQ(GetSuffix("dir.x\\file"), nullptr);
    EXPECT_STREQ(GetSuffix("a.b.c"), "c");
    EXPECT_EQ(GetSuffix("abc"), nullptr);
    char low[4];
    GetSuffixInLowCase("PIC.JPEG", low, sizeof low);
    EXPECT_STREQ(low, "jpe");
    GetSuffixInLowCase("none", low, sizeof low);
    EXPECT_STREQ(low, "");
    EXPECT_STREQ(SkipPathComponents("C:\\dir\\file.txt"), "file.txt");
    EXPECT_STREQ(SkipPathComponents("a\\b/c"), "c");
    // A separator at the very end starts no new component, so the last one is returned with its
    // slash.
    EXPECT_STREQ(SkipPathComponents("a/b/"), "b/");
    EXPECT_STREQ(SkipPathComponents("plain"), "plain");
}

TEST(FileSuffixes, RoundedSizes)
{
    // Sizes are cut down, not rounded to the nearest: 5000 / 1024 is 4.88 and gives "4K". A unit
    // comes into use from two of it on, so 1500 stays in bytes and 1049600, just over one M, reads
    // "1025K". The two largest values need more than 32 bits.
    struct {
        uint64_t size;
        const char* text;
    } cases[] = {{3000000, "2M"}, {5000, "4K"}, {2048, "2K"}, {2049, "2K"}, {1500, "1500"}, {100, "100"},
                 {0, "0"}, {2097152, "2M"}, {2100000, "2M"}, {1049600, "1025K"}, {2097153, "2M"},
                 {4294967296ull, "4096M"}, {4521468796ull, "4312M"}};
    for (const auto& c : cases) {
        char buffer[24];
        SizeToStringRounded(c.size, &buffer);
        EXPECT_STREQ(buffer, c.text) << c.size;
    }
}

} // namespace
