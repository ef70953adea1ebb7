// The account-list import's reading of size columns.

// system
#include <gtest/gtest.h>
#include <string>
#include <vector>

// this folder
#include "accounts/VAccountImport.h"

namespace {

// Parses small tab-separated lists, a heading line and one account each, and checks that a Storage
// size comes through as the text typed or that the parse returns an error.
TEST(VAccountImport, StorageLimitsKeepTheirSizePastTwoGigabytes)
{
    struct Case {
        const char* typed;
        const char* stored;  // null: the file is refused
    } cases[] = {
        {"1M", "1M"},
        {"10000M", "10000M"},  // past 2 GB: was cut to 2147483647
        {"5242881K", "5242881K"},
        {"unlimited", "unlimited"},
        {"banana", nullptr},
    };
    for (const Case& c : cases) {
        const std::string text = std::string("Name\tStorage\nann\t") + c.typed + "\n";
        std::vector<VAccountImport::Line> lines;
        VAccountImport::Position at;
        const ZTError error = VAccountImport::Parse(text.data(), text.size(), "macnt", nullptr, lines, at);
        if (c.stored == nullptr) {
            EXPECT_NE(error, nullptr) << c.typed;
            // After a refusal there is no parsed line to look at.
            continue;
        }
        ASSERT_EQ(error, nullptr) << c.typed;
        // Both sizes are asserted because the elements are indexed next. The Name column does not
        // count among the settings, so Storage is the only one.
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].settings.size(), 1u);
        EXPECT_EQ(lines[0].settings[0].second, c.stored) << c.typed;
    }
}

}  // namespace
