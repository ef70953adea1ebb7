// The log monitor's time texts, filter window, line filter and file names.

// system
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"

// webadmin
#include "webadmin/VLogFilter.h"

// this folder
#include "tests/web/WebTestSupport.h"

namespace {

int readTime(const std::string& text) { return ReadLogTime(text.data(), unsigned(text.size())); }

TEST(LogTime, TextsAsATable)
{
    const std::pair<const char*, int> cases[] = {
        {"", -1},          {"*", -1},          {"*12:00", -1},        {"  ", -1},
        {"0", 0},          {"9", 9 * 3600},    {"9:30", 9 * 3600 + 1800},
        {"23:59:59", 86399}, {"24", 86400},    {"12:00:00.55 3 x", 43200},
        // Each part is taken modulo its range; digits past it keep counting.
        {"125:75:61", 25 * 3600 + 15 * 60 + 1}, {"99999999999999999999", 99 * 3600},
        {"abc", 0},        {"7:", 7 * 3600},   {"1:2:3:4", 3600 + 120 + 3},
    };
    for (const auto& [text, seconds] : cases) EXPECT_EQ(readTime(text), seconds) << text;
    char shown[12];
    for (int seconds : {0, 1, 59, 3600, 43210, 86399, 86400}) {
        FormatLogTime(seconds, &shown);
        EXPECT_EQ(readTime(shown), seconds) << shown;
    }
    FormatLogTime(-1, &shown);
    EXPECT_STREQ(shown, "*");
    FormatLogTime(9 * 3600 + 5 * 60 + 7, &shown);
    EXPECT_STREQ(shown, "09:05:07");
}

TEST(LogTime, WindowFromRequest)
{
    struct Case {
        const char* query;
        int from, till, level;
        const char* text;
    };
    const Case cases[] = {
        {"", 0, -1, 5, ""},
        {"From=10&Till=9", 36000, 36000, 5, ""},
        {"From=&Till=", 0, -1, 5, ""},
        {"From=23:59:59:99&Till=25", 86399, 86400, 5, ""},
        {"Till=0", 0, 0, 5, ""},
        {"LogLevel=2&Filter=Alpha", 0, -1, 2, "Alpha"},
        {"LogLevel=9&From=*", 0, -1, 5, ""},
    };
    for (const Case& c : cases) {
        TestRequest request;
        request.query(c.query);
        VLogViewFilter filter;
        filter.read(request);
        EXPECT_EQ(filter.from, c.from) << c.query;
        EXPECT_EQ(filter.till, c.till) << c.query;
        EXPECT_EQ(filter.level, c.level) << c.query;
        EXPECT_STREQ(filter.text, c.text) << c.query;
    }
}

std::vector<std::string> filtered(const std::string& log, const VLogViewFilter& filter, bool& done,
                                  unsigned int& walked)
{
    ZBMutableData out;
    bool lines = false;
    done = false;
    walked = FilterLogLines(log.data(), unsigned(log.size()), filter, out, done, lines);
    std::vector<std::string> kept;
    std::string all(out.bytes() != nullptr ? out.bytes() : "", out.length());
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        kept.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return kept;
}

TEST(LogLines, FilteredAsThePageShowsThem)
{
    const std::string log =
        "08:00:00.00 2 SMTP(10.0.0.1) early\n"
        "***\n"
        "09:30:00.00 5 IMAP-00001 detail about alpha\n"
        "10:00:00.00 1 SYSTEM alpha failure\n"
        "*END*\n"
        "11:00:00.00 3 POP beta\n"
        "12:00:00.00 2 SYS";  // a line still being written
    VLogViewFilter filter;
    bool done = false;
    unsigned int walked = 0;
    // Everything, but the unfinished line, which is read again later.
    EXPECT_EQ(filtered(log, filter, done, walked).size(), 6u);
    EXPECT_EQ(walked, log.rfind('\n') + 1);
    EXPECT_FALSE(done);
    // The level, and the text against source, name and message only.
    filter.level = 2;
    EXPECT_EQ(filtered(log, filter, done, walked),
              (std::vector<std::string>{"08:00:00.00 2 SMTP(10.0.0.1) early", "***",
                                        "10:00:00.00 1 SYSTEM alpha failure", "*END*"}));
    filter.level = 5;
    std::strcpy(filter.text, "09:30");
    EXPECT_EQ(filtered(log, filter, done, walked), (std::vector<std::string>{"***", "*END*"}));
    std::strcpy(filter.text, "ALPHA");
    EXPECT_EQ(filtered(log, filter, done, walked).size(), 4u);
    // The window: a line before From is skipped, the first after Till ends the walk there.
    filter.text[0] = 0;
    filter.setWindow(9 * 3600, 10 * 3600);
    EXPECT_EQ(filtered(log, filter, done, walked),
              (std::vector<std::string>{"***", "09:30:00.00 5 IMAP-00001 detail about alpha",
                                        "10:00:00.00 1 SYSTEM alpha failure", "*END*"}));
    EXPECT_TRUE(done);
    EXPECT_EQ(log.substr(walked, 11), "11:00:00.00");
}

// Bytes the log never writes (a hole of NULs, a run longer than a line) do not stop the walk:
// what follows them is shown.
TEST(LogLines, HolesAndOverlongRunsDoNotHideLaterLines)
{
    const std::string after = "09:00:00.00 2 SYSTEM after\n";
    const std::string hole(1000, '\0'), run(1000, 'x');
    struct Case {
        const char* label;
        std::string log;
        std::vector<std::string> shown;
    } cases[] = {
        {"hole at a line start", "08:00:00.00 2 SYSTEM before\n" + hole + after,
         {"08:00:00.00 2 SYSTEM before", "09:00:00.00 2 SYSTEM after"}},
        {"hole after part of a line", "08:00:00.00 2 SYSTEM cut sh" + hole + after,
         {"08:00:00.00 2 SYSTEM cut sh", "09:00:00.00 2 SYSTEM after"}},
        {"run without a line feed", "08:30:00.00 2 SYSTEM " + run, {"08:30:00.00 2 SYSTEM " + run}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VLogViewFilter filter;
        bool done = false;
        unsigned int walked = 0;
        EXPECT_EQ(filtered(c.log, filter, done, walked), c.shown);
        EXPECT_EQ(walked, c.log.size());
        EXPECT_FALSE(done);
    }
}

// A damaged file of short lines ended by NULs and no line feed at all: each line is found
// from where the last one ended, so the walk takes one pass over the text, where searching
// every line's LF to the text's end took time quadratic in its size (many minutes here).
TEST(LogLines, NulEndedLinesWithoutLineFeedTakeOnePass)
{
    std::string log, shown;
    for (int i = 0; i < (8 << 20); i++) {
        log += std::string("x\0", 2);
        shown += "x\n";
    }
    log += "08:00:00.00 2 SYSTEM last\n";
    shown += "08:00:00.00 2 SYSTEM last\n";
    VLogViewFilter filter;
    ZBMutableData out;
    bool done = false, lines = false;
    EXPECT_EQ(FilterLogLines(log.data(), unsigned(log.size()), filter, out, done, lines), log.size());
    EXPECT_TRUE(std::string(out.bytes(), out.length()) == shown);
    EXPECT_FALSE(done);
}

TEST(LogNames, OnlyNamesOfTheLogFolder)
{
    for (const char* good : {"2026-12-27", "2026-12-27_01-00", "a.b", "x"}) EXPECT_TRUE(IsLogFileName(good)) << good;
    const std::string tooLong(100, 'a');
    for (const char* bad : {"", "../Main", "a/b", "a\\b", ".hidden", "a..b", "..", "tab\there",
                            tooLong.c_str()})
        EXPECT_FALSE(IsLogFileName(bad)) << bad;
}

}  // namespace
