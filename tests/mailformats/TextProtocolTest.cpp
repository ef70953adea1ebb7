// Line-protocol string functions: keywords, caret markers, case, comparisons, buffer writers,
// prefixes and filters.

// system
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

namespace {

// Exercises the string primitives of a line protocol: keyword cursors, marker substitution, case
// folding, comparisons, prefix removal and text search. Cursor functions move the caller's pointer
// on success, so the tests look at where it ends up. Functions that write are given a size and
// watched at its edge. The searches are compared with a plain one that tries every start, on whole
// texts and on texts fed piece by piece.
TEST(TextProtocol, Keywords)
{
    const char* p = "LIST2";
    // A digit may follow the keyword directly, but a letter may not, which is why "LISTS" fails
    // below.
    EXPECT_TRUE(CheckKey(&p, "list"));
    EXPECT_STREQ(p, "2");
    p = "LIST  x";
    EXPECT_TRUE(CheckKey(&p, "LIST"));
    EXPECT_STREQ(p, "x");
    p = "  LISTS";
    EXPECT_FALSE(CheckKey(&p, "LIST"));
    EXPECT_STREQ(p, "  LISTS"); // untouched, blanks included
    p = "LIS";
    EXPECT_FALSE(CheckKey(&p, "LIST"));
    p = "XTNDmore";
    EXPECT_TRUE(CheckKeyNoSpaces(&p, "xtnd"));
    EXPECT_STREQ(p, "more");
    p = " XTND";
    EXPECT_FALSE(CheckKeyNoSpaces(&p, "XTND"));

    char word[4];
    p = "  abcdef next";
    // The copy is cut to three characters, but the cursor passes the whole word, so the next read
    // does not start in its middle.
    EXPECT_TRUE(ReadStringFromString(&p, word, sizeof(word)));
    EXPECT_STREQ(word, "abc");
    EXPECT_STREQ(p, " next");
    p = "   ";
    EXPECT_FALSE(ReadStringFromString(&p, word, sizeof(word)));

    short value;
    // Exactly four digits are read and the fifth is ignored.
    EXPECT_TRUE(ReadFixedNumber(&value, "20021", 4));
    EXPECT_EQ(value, 2002);
    EXPECT_FALSE(ReadFixedNumber(&value, "2x02", 4));
    // A failed read leaves the digits gathered before the bad character.
    EXPECT_EQ(value, 2);

    // The literal is split because 'd' is a hex digit and would be read as part of \x01.
    char dirty[] = "a\tb\"c\x01" "d";
    EXPECT_TRUE(HasBadSymbols(dirty, "\""));
    EXPECT_TRUE(RemoveBadSymbols(dirty, "\""));
    EXPECT_STREQ(dirty, "abcd");
    // Control bytes count as bad even without an extra set, and the call above already removed
    // them.
    EXPECT_FALSE(RemoveBadSymbols(dirty, nullptr));
    EXPECT_FALSE(HasBadSymbols("abc\xe9", "\""));
}

// Runs one substitution in a buffer filled with '#', so that a byte written at the given size
// shows. The text and its terminator must fit in that size, which has to stay below 64, or the
// copy here would overwrite the mark itself. The callbacks capture nothing, which lets a lambda
// convert to the plain function pointer.
std::string subst(const char* text, unsigned int size, void (*apply)(char*, unsigned int))
{
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    std::strcpy(buffer, text);
    apply(buffer, size);
    EXPECT_EQ(buffer[size], '#'); // nothing written past the size
    return buffer;
}

TEST(TextProtocol, CaretMarkers)
{
    EXPECT_EQ(subst("a^1b^1", 40, [](char* t, unsigned s) { SubstString(t, s, 1, "xy"); }), "axybxy");
    EXPECT_EQ(subst("a^1b^1", 40, [](char* t, unsigned s) { SubstString(t, s, 2, "xy"); }), "a^1b^1");
    EXPECT_EQ(subst("a^1b^1", 40, [](char* t, unsigned s) { SubstString(t, s, 1, nullptr); }), "ab");
    // Replacements are not scanned again.
    EXPECT_EQ(subst("^1", 40, [](char* t, unsigned s) { SubstString(t, s, 1, "^1^1"); }), "^1^1");
    // One byte more than the string: each marker takes at most two bytes of a longer value.
    EXPECT_EQ(subst("a^1b^1", 7, [](char* t, unsigned s) { SubstString(t, s, 1, "xyz"); }), "axybxy");
    // Seven characters fit and the text has six, so one byte is spare. The first marker uses it
    // for "lon", and each later one gets just the two bytes it stood in.
    EXPECT_EQ(subst("^0^0^0", 8, [](char* t, unsigned s) { SubstString(t, s, 0, "long"); }), "lonlolo");
    EXPECT_EQ(subst("n=^3", 40, [](char* t, unsigned s) { SubstNumber(t, s, 3, 0); }), "n=0");
    EXPECT_EQ(subst("n=^3", 40, [](char* t, unsigned s) { SubstNumber(t, s, 3, 4294967295u); }), "n=4294967295");
    EXPECT_EQ(subst("a*b*", 40, [](char* t, unsigned s) { SubstStar(t, s, "12"); }), "a12b12");
    // A star is one byte wide, and with no room to spare each one yields a single byte of the
    // value.
    EXPECT_EQ(subst("**", 3, [](char* t, unsigned s) { SubstStar(t, s, "12"); }), "11");

    // The part is held between 0 and the total, and a total of zero or less has no percentage. The
    // last row would overflow 32 bits if the part were multiplied by 100 in an int.
    struct Percent {
        int total, part;
        const char* text;
    } percents[] = {{3, 1, "33%"},  {3, 5, "100%"}, {3, -2, "0%"},
                    {0, 1, "???%"}, {-5, 1, "???%"}, {2000000000, 1000000000, "50%"}};
    for (const Percent& p : percents) {
        char buffer[32] = "^5";
        SubstPercent(buffer, sizeof(buffer), 5, p.total, p.part);
        EXPECT_STREQ(buffer, p.text) << p.total << " " << p.part;
    }
    // The value is counted and holds a zero byte. The helper returns a C string, so only what
    // comes before that zero is compared.
    EXPECT_EQ(subst("a^1", 40, [](char* t, unsigned s) { SubstText(t, s, 1, "x\0y", 3); }),
              std::string("ax"));
}

TEST(TextProtocol, CaseAndComparisons)
{
    char text[] = "MiXeD\xc9";
    ToLowerCase(text);
    EXPECT_STREQ(text, "mixed\xc9");
    // The count limits the change to the first two letters. The byte \xc9 is left alone by both
    // directions, as only ASCII letters have case here.
    ToUpperCase(text, 2);
    EXPECT_STREQ(text, "MIxed\xc9");
    EXPECT_TRUE(HasCapitalLetters(text));
    EXPECT_FALSE(HasCapitalLetters("abc\xc9"));

    // The count may exceed both strings, and the comparison then ends at their common terminator.
    EXPECT_TRUE(CmpStringsNoCase("ab", "AB", 3));
    EXPECT_FALSE(CmpStringsNoCase("a", "ab", 2));
    EXPECT_TRUE(CmpStringsWithCase("abX", "abY", 2));
    EXPECT_TRUE(ZTEqualStringsNoCase("Hello", "hELLO"));
    // These two differ only in bit 0x20, just like a letter's two cases, so folding by that bit
    // alone would make them equal.
    EXPECT_FALSE(ZTEqualStringsNoCase("[", "{"));
    EXPECT_FALSE(ZTEqualStringsNoCase("ab", "abc"));
    EXPECT_TRUE(EqualStringsWithCase("a", "a"));
    EXPECT_TRUE(EqualStringBegNoCase("Prefix-rest", "PREFIX"));
    EXPECT_TRUE(EqualStringBegNoCase("x", ""));
    EXPECT_FALSE(EqualStringBegNoCase("Pre", "Prefix"));
    EXPECT_TRUE(EqualStringAndTextNoCase("abc", "ABCD", 3));
    EXPECT_FALSE(EqualStringAndTextNoCase("abc", "ABCD", 4));
    EXPECT_LT(ZTCompareStringsNoCase("abc", "ABD"), 0);
    EXPECT_EQ(ZTCompareStringsNoCase("ab", "abc"), -1);
    EXPECT_GT(ZTCompareStringsNoCase("abc", "ab"), 0);
    EXPECT_EQ(ZTCompareStringsNoCase("AbC", "aBc"), 0);
    EXPECT_EQ(CompareStringAndText("ab", "abc", 3), -1);
    // At the first difference the result is the distance between the bytes. When one side merely
    // ends sooner it is -1 or 1.
    EXPECT_EQ(CompareStringAndText("abc", "abd", 3), 'c' - 'd');
    EXPECT_EQ(CompareStringAndText("abc", "abc", 3), 0);
    EXPECT_EQ(CompareStringAndText("abcd", "abc", 3), 1);
}

TEST(TextProtocol, PrefixesAndFilters)
{
    char path[] = "Admin/x";
    EXPECT_TRUE(DoesBeginWithPathComponent(path, "ADMIN"));
    EXPECT_STREQ(path, "x");
    char bare[] = "Admin";
    // Without the slash the name is no path component, and nothing is removed.
    EXPECT_FALSE(DoesBeginWithPathComponent(bare, "ADMIN"));
    char realm[] = "realm/user";
    // This one only tests, as the unchanged text shows, while DoesBeginWithRealm also cuts the
    // realm and its slash off in place.
    EXPECT_TRUE(StartsWithRealm(realm, "REALM"));
    EXPECT_STREQ(realm, "realm/user");
    EXPECT_TRUE(DoesBeginWithRealm(realm, "realm"));
    EXPECT_STREQ(realm, "user");
    char prefixed[] = "Re: subject";
    EXPECT_TRUE(DoesBeginWithNoCase(prefixed, "RE:"));
    EXPECT_STREQ(prefixed, " subject");
    EXPECT_FALSE(DoesBeginWithNoCase(prefixed, "re:"));

    EXPECT_TRUE(MatchFilter("hello", "LO"));
    EXPECT_TRUE(MatchFilter("hello", ""));
    EXPECT_TRUE(MatchFilter("hello", nullptr));
    EXPECT_FALSE(MatchFilter("hello", "hellos"));
    EXPECT_TRUE(MatchTextFilterText("xxaBc", 5, "ABC", 3));
    // The length bounds the text to "abc", so a match may not reach over its end to the 'd'.
    EXPECT_FALSE(MatchFilterText("abcdef", 3, "cd"));

    const char* text = "Hello";
    EXPECT_EQ(StrChar(text, 'h', true), text);
    EXPECT_EQ(StrChar(text, 'h', false), nullptr);
    // Looking for the zero byte finds the terminator, as strchr does, only when case matters.
    EXPECT_EQ(StrChar(text, 0, true), nullptr);
    EXPECT_EQ(StrChar(text, 0, false), text + 5);
    const char counted[] = {'a', 'b', 0, 'L'};
    // The range is counted, so the zero in the middle does not stop the search.
    EXPECT_EQ(MemChar(counted, 'l', 4, true), counted + 3);
    EXPECT_EQ(MemChar(counted, 'l', 4, false), nullptr);

    void* block = vrealloc(nullptr, 8);
    ASSERT_NE(block, nullptr);
    // free takes a null pointer as well as a block, so this line suits either result of a resize
    // to zero.
    std::free(vrealloc(block, 0));
}

bool foundFromEveryStart(const std::string& text, const std::string& filter)
{
    // The sum is compared instead of a difference, because text.size() - filter.size() would wrap
    // around when the filter is the longer one.
    for (size_t i = 0; i + filter.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, filter.data(), filter.size()) == 0) return true;
    return filter.empty();
}

TEST(TextProtocol, LongFiltersAndTheFinderAgreeWithAPlainSearch)
{
    // Texts and filters over a small alphabet repeat their own beginnings, where a finder
    // that goes on from a partial match goes wrong; fed whole and in pieces of 1 to 7 bytes.
    unsigned seed = 7;
    // The fixed seed makes every run use the same texts. The low bits of such a generator repeat
    // after short periods, so they are shifted away.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 400; ++round) {
        std::string text, filter;
        const unsigned textLength = next() % 300, filterLength = 1 + next() % 40;
        // Odd rounds draw only 'a' and 'A', which are one letter once case is ignored, so nearly
        // every start is a partial match. Even rounds mix in 'b'.
        for (unsigned i = 0; i < textLength; ++i) text += "aAb"[next() % (round % 2 ? 2 : 3)];
        for (unsigned i = 0; i < filterLength; ++i) filter += "aAb"[next() % (round % 2 ? 2 : 3)];
        // Now and then a filter taken from the text, so that it is there.
        if (round % 3 == 0 && textLength > filterLength)
            filter = text.substr(next() % (textLength - filterLength), filterLength);
        const bool expected = foundFromEveryStart(text, filter);
        EXPECT_EQ(MatchTextFilterText(text.data(), unsigned(text.size()), filter.data(),
                                      unsigned(filter.size())),
                  expected)
            << text << " / " << filter;
        TextFinder finder(filter.data(), unsigned(filter.size()));
        bool fed = false;
        // Feeding stops at the first match. An empty text is never fed at all, hence the extra
        // terms in the expectation below.
        for (size_t at = 0; at < text.size() && !fed;) {
            const size_t piece = std::min<size_t>(1 + next() % 7, text.size() - at);
            fed = finder.feed(text.data() + at, unsigned(piece));
            at += piece;
        }
        EXPECT_EQ(fed, expected && !filter.empty() && !text.empty()) << text << " / " << filter;
    }
    TextFinder finder("abc", 3);
    EXPECT_FALSE(finder.feed("xxA", 3));
    // The match began with the last byte of the previous piece, so the finder has to carry its
    // progress from call to call.
    EXPECT_TRUE(finder.feed("Bc", 2));
    EXPECT_FALSE(finder.feed("ab", 2));
    // Restarting forgets the "ab" already matched, and the lone "c" must not complete it.
    finder.restart();
    EXPECT_FALSE(finder.feed("c", 1));
}

TEST(TextProtocol, ALongFilterThroughALongTextOfItsFirstLetter)
{
    // Compared from every start, this is some 10^13 byte comparisons.
    const std::string text(8 << 20, 'a');
    std::string filter(1 << 20, 'A');
    EXPECT_TRUE(MatchFilterText(text.data(), unsigned(text.size()), filter.c_str()));
    // Changing only the last byte is the worst case for a plain search, which would compare almost
    // the whole filter at each start before failing.
    filter.back() = 'b';
    EXPECT_FALSE(MatchFilterText(text.data(), unsigned(text.size()), filter.c_str()));
}

} // namespace
