// Wildcard samples: IMAP LIST semantics, counted text, inferiors and the single-wildcard form.

// system
#include <random>
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// mailformats
#include "mailformats/WildcardMatch.h"

namespace {

// Runs the wildcard matchers over fixed tables, over inputs built to be slow, and against simple
// models that work the answer out another way. The NUL-terminated and the counted matcher take
// flags for "%" and for case, while CheckAgainstWildSample takes its one wildcard byte as an
// argument. The test of CanMatchInferiors against its model uses CheckAgainstSample as the judge,
// so an error in that matcher can show up there too.
struct SampleCase {
    const char* text;
    const char* sample;
    // When set, "%" matches any run without a "/"; when clear it is a plain byte, so "a%b" then
    // accepts "a%b" but not "axb". "*" is a wildcard either way.
    bool percent;
    bool noCase;
    bool expected;
};

TEST(WildcardMatch, CheckAgainstSampleTable)
{
    // The pairs around "a/b" pin down the slash rule: "%%" fails because neither "%" may take the
    // "/", while "%*" passes because the star takes what the "%" cannot.
    const SampleCase cases[] = {
        {"INBOX/a", "INBOX/%", true, false, true},
        {"INBOX/a/b", "INBOX/%", true, false, false},
        {"INBOX/a", "INBOX/*", true, false, true},
        {"INBOX/a/b", "INBOX/*", true, false, true},
        {"a", "%", true, false, true},
        {"a/b", "%", true, false, false},
        {"a/b", "%/b", true, false, true},
        {"a/b/c", "%/%/c", true, false, true},
        {"a/b/c", "%/c", true, false, false},
        {"a/b", "%*", true, false, true},
        {"a/b", "*%", true, false, true},
        {"a/b", "%%", true, false, false},
        {"ab/cd", "a%d", true, false, false},
        {"abcd", "a%d", true, false, true},
        {"a%b", "a%b", false, false, true},
        {"axb", "a%b", false, false, false},
        {"a", "a", true, false, true},
        {"ab", "a", true, false, false},
        {"A", "a", true, true, true},
        {"A", "a", true, false, false},
        {"", "", true, false, true},
        {"a", "", true, false, false},
        {"", "*", true, false, true},
        {"", "%", true, false, true},
        {"Hello World", "*WORLD", false, true, true},
        {"mississippi", "*sip*", false, false, true},
        {"mississippi", "m*iss*ppi", false, false, true},
        {"mississippi", "m*iss*ppx", false, false, false},
        {"abc", "a*b*c*", false, false, true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9*", false, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckAgainstSample(c.text, c.sample, c.percent, c.noCase), c.expected)
            << c.text << " against " << c.sample;
    // A null sample sets no condition, unlike the empty sample in the table, which accepts only
    // empty text.
    EXPECT_TRUE(CheckAgainstSample("anything", nullptr, true, false));
}

TEST(WildcardMatch, CountedText)
{
    EXPECT_TRUE(CheckTextAndSample("abcdef", 3, "ab*", true, false));
    // The count ends the text after "abc", so the "d" that follows in the buffer must not be used
    // to complete the sample.
    EXPECT_FALSE(CheckTextAndSample("abcdef", 3, "abcd", true, false));
    EXPECT_TRUE(CheckTextAndSample("abcdef", 3, "abc", true, false));
    EXPECT_FALSE(CheckTextAndSample("abcdef", 3, "ab", true, false));
    // The count of 3 takes in the NUL, which the star has to match like any other byte; stopping
    // at the NUL would leave no "b" to find.
    EXPECT_TRUE(CheckTextAndSample("a\0b", 3, "a*b", true, false));
    EXPECT_TRUE(CheckTextAndSample(nullptr, 0, "*", true, false));
}

TEST(WildcardMatch, ManyStarsStayPolynomial)
{
    // Backtracking matchers take exponential time here and never finish (see the benchmark).
    std::string text(3000, 'a');
    std::string sample;
    // The text has no "b", so the sample fails only at its last byte, after 200 stars that could
    // each have stopped at a great many places.
    for (int i = 0; i < 200; ++i)
        sample += "*a";
    sample += "*b";
    EXPECT_FALSE(CheckAgainstSample(text.c_str(), sample.c_str(), true, true));
    EXPECT_FALSE(CheckAgainstWildSample(text.c_str(), sample.c_str(), '*'));
    std::string percents;
    for (int i = 0; i < 200; ++i)
        percents += "%a";
    // The same trap for "%": the closing "/" does not occur in the text.
    percents += "%/";
    EXPECT_FALSE(CheckAgainstSample(text.c_str(), percents.c_str(), true, false));
}

// A long literal run after a star is searched for once: going back to the star for every
// text position and comparing the run again from there took hours on these.
TEST(WildcardMatch, LongRunsAfterAStarStayLinear)
{
    std::string text, run;
    for (int i = 0; i < (1 << 20); ++i)
        text += "=?";
    for (int i = 0; i < (1 << 19); ++i)
        run += "?=";
    // With the first "=" gone, 2^21 - 1 bytes of text remain: 2^20 - 1 whole "?=" pairs and a last
    // "?". The run holds 2^19 pairs and run.substr(2) one fewer, so together they fit exactly,
    // while two full runs need one pair too many.
    const struct {
        std::string sample;
        bool matches;
    } cases[] = {
        {"*" + run, false},         // the text ends in "?", the run in "="
        {"*" + run + "?", true},
        {"*" + run + "!*", false},  // a run between stars that never completes
        {"=*" + run + "*", true},
        {"*" + run + "*" + run.substr(2) + "*", true},
        {"*" + run + "*" + run + "*", false},  // two runs need one byte more than follows "="
    };
    for (const auto& c : cases) {
        // The samples are about a megabyte or more, so a failure prints just their two ends.
        EXPECT_EQ(CheckAgainstSample(text.c_str(), c.sample.c_str(), false, true), c.matches)
            << c.sample.substr(0, 8) << " ... " << c.sample.substr(c.sample.size() - 4);
        EXPECT_EQ(CheckAgainstWildSample(text.c_str(), c.sample.c_str(), '*'), c.matches);
    }
}

// Every sample and text of up to four bytes over an alphabet with both wildcards, a slash and
// both cases, against a dynamic-programming model, in each mode and with each wildcard byte.
TEST(WildcardMatch, SmallSamplesAgainstModel)
{
    // match[i][j] tells whether the text from i on matches the sample from j on. A wildcard either
    // ends here (j + 1) or takes one text byte and stays (i + 1).
    auto model = [](const std::string& text, const std::string& sample, char star, bool percent, bool noCase) {
        auto fold = [noCase](char c) { return noCase && c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
        const size_t n = text.size(), m = sample.size();
        std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
        // Only the empty rest of both matches at the start; the other cells of this column stay 0,
        // so text left over after the sample is a mismatch.
        match[n][m] = 1;
        // Both loops run downwards because a cell needs those at j + 1 and i + 1. The test comes
        // before the decrement, so index 0 is still handled and the unsigned counter does not wrap
        // inside the loop.
        for (size_t j = m; j-- > 0;)
            for (size_t i = n + 1; i-- > 0;) {
                const char s = sample[j];
                // The star is tested before "%", so passing '%' as the star gives a "%" that
                // crosses slashes.
                if (s == star)
                    match[i][j] = match[i][j + 1] || (i < n && match[i + 1][j]);
                else if (percent && s == '%')
                    match[i][j] = match[i][j + 1] || (i < n && text[i] != '/' && match[i + 1][j]);
                else
                    match[i][j] = i < n && fold(text[i]) == fold(s) && match[i + 1][j + 1];
            }
        return match[0][0] != 0;
    };
    auto allUpTo4 = [](const std::string& alphabet) {
        std::vector<std::string> all{""};
        for (size_t from = 0, length = 0; length < 4; ++length) {
            // The end is fixed before the round appends, so each round extends only the strings of
            // the previous length. Five symbols give 1 + 5 + 25 + 125 + 625 = 781 samples, four
            // give 341 texts.
            const size_t to = all.size();
            for (; from < to; ++from)
                for (char c : alphabet)
                    all.push_back(all[from] + c);
        }
        return all;
    };
    const std::vector<std::string> samples = allUpTo4("aA/*%");
    // "b" is in no sample, so only a wildcard can match it.
    const std::vector<std::string> texts = allUpTo4("aA/b");
    for (const std::string& sample : samples)
        for (const std::string& text : texts) {
            for (int mode = 0; mode < 4; ++mode) {
                // Bit 0 of the mode turns "%" on and bit 1 ignores case, which covers all four
                // combinations.
                const bool percent = mode & 1, noCase = mode & 2;
                ASSERT_EQ(CheckTextAndSample(text.data(), unsigned(text.size()), sample.c_str(), percent, noCase),
                          model(text, sample, '*', percent, noCase))
                    << text << " against " << sample << " mode " << mode;
            }
            ASSERT_EQ(CheckAgainstWildSample(text.c_str(), sample.c_str(), '%'), model(text, sample, '%', false, false))
                << text << " against " << sample;
        }
}

TEST(WildcardMatch, CanMatchInferiors)
{
    EXPECT_TRUE(CanMatchInferiors("a/", "a/%"));
    EXPECT_FALSE(CanMatchInferiors("a/b/", "a/%"));
    // The name lacks its closing "/", and the next byte of an inferior may not be a "/", which is
    // what this sample asks for.
    EXPECT_FALSE(CanMatchInferiors("a", "a/%"));
    EXPECT_TRUE(CanMatchInferiors("", "x"));
    EXPECT_TRUE(CanMatchInferiors("abc/", "*"));
    EXPECT_TRUE(CanMatchInferiors("a/b/", "a/%/%"));
    EXPECT_FALSE(CanMatchInferiors("b/", "a/%"));
    // The sample matches the name itself, but an inferior has at least one byte more.
    EXPECT_FALSE(CanMatchInferiors("a/", "a/"));
    // Literal and wildcard rests after the name's end.
    EXPECT_TRUE(CanMatchInferiors("INBOX/", "INBOX/Sent"));
    EXPECT_TRUE(CanMatchInferiors("INBOX/", "INBOX/S*"));
    EXPECT_TRUE(CanMatchInferiors("INBOX/", "INBOX/S%"));
    EXPECT_TRUE(CanMatchInferiors("INBOX/", "INBOX/a/b"));
    EXPECT_FALSE(CanMatchInferiors("INBOX/", "INBOX"));
    EXPECT_FALSE(CanMatchInferiors("INBOX/", "INBOX//x"));
}

// Against a model: some inferior name (the name, a byte other than "/", then anything) that
// the sample matches, found by trying every tail of up to 5 bytes over the sample's own
// alphabet (enough: the sample holds at most 5 literal bytes past the name).
TEST(WildcardMatch, CanMatchInferiorsAgainstModel)
{
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // names and samples in every run, so a failure can be repeated.
    std::mt19937 random(32);
    auto randomText = [&](int maxLength, const char* alphabet, unsigned symbols) {
        std::string s;
        int n = int(random() % unsigned(maxLength + 1));
        for (int i = 0; i < n; ++i)
            s += alphabet[random() % symbols];
        return s;
    };
    std::vector<std::string> tails;
    std::vector<std::string> level{""};
    for (int length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& t : level)
            for (char c : std::string("ab/"))
                longer.push_back(t + c);
        level.swap(longer);
        // Strings starting with "/" are left out as tails but stay in the level. That leaves 2 + 6
        // + 18 + 54 + 162 = 242 tails.
        for (const std::string& t : level)
            if (t[0] != '/')
                tails.push_back(t);
    }
    for (int round = 0; round < 4000; ++round) {
        // The name always ends in "/", as the model needs; it may be "/" alone or hold empty
        // levels such as "a//".
        std::string name = randomText(3, "ab/", 3) + "/";
        std::string sample = randomText(6, "ab/*%", 5);
        bool model = false;
        for (const std::string& t : tails)
            if (CheckAgainstSample((name + t).c_str(), sample.c_str(), true, false)) {
                model = true;
                break;
            }
        ASSERT_EQ(CanMatchInferiors(name.c_str(), sample.c_str()), model) << name << " " << sample;
    }
}

TEST(WildcardMatch, SingleWildcardByte)
{
    EXPECT_TRUE(CheckAgainstWildSample("owner-list", "owner-?", '?'));
    // The wildcard byte may match nothing at all, unlike the "?" of shell patterns, which stands
    // for exactly one character.
    EXPECT_TRUE(CheckAgainstWildSample("owner-", "owner-?", '?'));
    EXPECT_FALSE(CheckAgainstWildSample("Owner-list", "owner-?", '?'));
    EXPECT_TRUE(CheckAgainstWildSample("a*b", "a*b", '?'));
    EXPECT_FALSE(CheckAgainstWildSample("axb", "a*b", '?'));
    EXPECT_TRUE(CheckAgainstWildSample("list-request", "?-request", '?'));
    // What follows the wildcard must reach the end of the text, and here an "s" is left over.
    EXPECT_FALSE(CheckAgainstWildSample("list-requests", "?-request", '?'));
}

} // namespace
