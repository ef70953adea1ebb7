// The set finder against one TextFinder per text: random texts over a small alphabet (so that
// they overlap, repeat and end one another), fed in random pieces with random restarts.

// system
#include <random>
#include <string>
#include <vector>

// gtest
#include <gtest/gtest.h>

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/TextSetFinder.h"

namespace {

// Checks the set finder by keeping a separate TextFinder for each text and demanding the same
// answers after every piece. Texts are added and the set is built before a scan starts, and the
// scan then holds the progress and the found flags. The texts and pieces come from the function
// below, which draws from five characters and may return an empty string.
std::string randomText(std::mt19937& rng, unsigned maxLength)
{
    static const char letters[] = "abAB-";
    std::string s(std::uniform_int_distribution<unsigned>(0, maxLength)(rng), ' ');
    for (char& c : s) c = letters[std::uniform_int_distribution<int>(0, 4)(rng)];
    return s;
}

TEST(TextSetFinder, AnswersAsOneFinderPerText)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        const unsigned n = std::uniform_int_distribution<unsigned>(1, 30)(rng);
        std::vector<std::string> texts;
        TextSetFinder set;
        for (unsigned i = 0; i < n; ++i) {
            texts.push_back(randomText(rng, round % 3 == 0 ? 12 : 5));
            // Indices are handed out in the order of adding, so position i means the same text in
            // the set, in the single finders and in the found flags.
            ASSERT_EQ(set.add(texts.back().data(), unsigned(texts.back().size())), i);
        }
        set.build();
        std::vector<TextFinder> single;
        for (const std::string& t : texts) single.emplace_back(t.data(), unsigned(t.size()));
        std::vector<uint8_t> expected(n, 0);
        TextSetFinder::Scan scan;
        set.start(scan);
        for (int piece = 0; piece < 40; ++piece) {
            const bool restart = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
            const std::string bytes = randomText(rng, 8);
            unsigned left = 0;
            for (unsigned i = 0; i < n; ++i) {
                // A text once found stays found, even after a restart, so its single finder is no
                // longer fed.
                if (expected[i]) continue;
                if (restart) single[i].restart();
                expected[i] = single[i].feed(bytes.data(), unsigned(bytes.size()));
                left += !expected[i];
            }
            // A restart drops partial matches only. It comes before the feed on both sides, so a
            // match cannot join bytes from before and after it.
            if (restart) TextSetFinder::restart(scan);
            // The result is true once every text has been found, not when just one has.
            EXPECT_EQ(set.feed(scan, bytes.data(), unsigned(bytes.size())), left == 0);
            ASSERT_EQ(scan.found, expected) << "round " << round << " piece " << piece;
            if (left == 0) break;
        }
    }
}

TEST(TextSetFinder, EightBitBytesAndNoTexts)
{
    TextSetFinder set;
    set.add("caf\xC3\xA9", 5);
    // The last bytes of the two texts, 0xA9 and 0x89, differ only in bit 0x20, so folding every
    // byte by that bit would wrongly find both.
    set.add("CAF\xC3\x89", 5);  // only ASCII letters fold
    set.build();
    TextSetFinder::Scan scan;
    set.start(scan);
    EXPECT_FALSE(set.feed(scan, "xx Caf\xC3\xA9!", 9));
    EXPECT_EQ(scan.found, (std::vector<uint8_t>{1, 0}));

    TextSetFinder empty;
    empty.build();
    empty.start(scan);
    // With no texts nothing is left to find, so the first feed already reports completion.
    // Starting again also resets the scan used above.
    EXPECT_TRUE(empty.feed(scan, "abc", 3));
}

}  // namespace
