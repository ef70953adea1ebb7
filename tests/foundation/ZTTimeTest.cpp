// Calendar conversions, the text form, and the cached clock driven through the test seam.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// tests
#include "tests/TestZone.h"

namespace {

// 2000-02-29 00:00:00 and 1999-01-01 00:00:00 GMT.
constexpr unsigned int leapDay2000 = 951782400u;
constexpr unsigned int jan1999 = 915148800u;

// Day, month and yearDay count from 0, and weekday counts from Sunday as 0, while the year is
// written in full. 29 February 2000, a Tuesday, is therefore day 28, month 1, weekday 2 and
// yearDay 59 (31 + 28).
struct RecCase {
    unsigned int time;
    short day, month, year, second, minute, hour, weekday, yearDay;
    // Compared with the result of ZTDateToRec, which tells whether the year is a leap year.
    bool leap;
};

TEST(ZTTime, DateToRecTable)
{
    const RecCase cases[] = {
        {0, 0, 0, 1970, 0, 0, 0, 4, 0, false},
        {leapDay2000, 28, 1, 2000, 0, 0, 0, 2, 59, true},
        {jan1999, 0, 0, 1999, 0, 0, 0, 5, 0, false},
        {jan1999 - 1, 30, 11, 1998, 59, 59, 23, 4, 364, false},
        {4102444799u, 30, 11, 2099, 59, 59, 23, 4, 364, false},  // 2099-12-31 23:59:59
        {1700000000u, 13, 10, 2023, 20, 13, 22, 2, 317, false},  // 2023-11-14 22:13:20
    };
    for (const RecCase& c : cases) {
        short rec[8];
        SCOPED_TRACE(c.time);
        EXPECT_EQ(ZTDateToRec(c.time, rec), c.leap);
        // This is the order of the eight fields in the array, with the second before the minute
        // and the hour.
        const short want[8] = {c.day, c.month, c.year, c.second, c.minute, c.hour, c.weekday, c.yearDay};
        for (int i = 0; i < 8; i++) EXPECT_EQ(rec[i], want[i]) << "field " << i;
    }
}

TEST(ZTTime, RecToDateRoundTripsAgainstTimegm)
{
    // Every 7919th hour from 1970 to 2069 against the C library.
    for (unsigned int t = 0; t < 3155760000u; t += 7919u * 3600u + 61u) {
        // The 61 extra seconds in the step move minute and second as well as day and hour. The
        // loop ends at 36525 days, the start of 2070, so t stays well within 32 bits.
        short rec[8];
        ZTDateToRec(t, rec);
        unsigned int back = 0;
        ASSERT_TRUE(ZTRecToDate(rec, &back)) << t;
        ASSERT_EQ(back, t);
        struct tm tm {};
        time_t tt = static_cast<time_t>(t);
        gmtime_r(&tt, &tm);
        // The C library counts days of the month from 1 and years from 1900, but months from 0 as
        // here, so just these two need adjusting.
        ASSERT_EQ(rec[0], tm.tm_mday - 1);
        ASSERT_EQ(rec[1], tm.tm_mon);
        ASSERT_EQ(rec[2], tm.tm_year + 1900);
        ASSERT_EQ(rec[6], tm.tm_wday);
        ASSERT_EQ(rec[7], tm.tm_yday);
    }
}

TEST(ZTTime, RecToDateRejectsOutOfRange)
{
    struct Case {
        short rec[8];
        bool ok;
    };
    // Years below 100 are taken from 1970 to 2069: 69 means 2069 and 70 means 1970. The last two
    // fields are not checked, since 29 February 2004 passes with a yearDay of 0 instead of 59.
    const Case cases[] = {
        {{0, 0, 69, 0, 0, 0, 0, 0}, true},
        {{0, 0, 70, 0, 0, 0, 0, 0}, true},
        {{0, 0, 2070, 0, 0, 0, 0, 0}, false},
        {{0, 0, 1969, 0, 0, 0, 0, 0}, false},
        {{30, 3, 2003, 0, 0, 0, 0, 0}, false},  // 31 April
        {{28, 1, 2003, 0, 0, 0, 0, 0}, false},  // 29 February of a common year
        {{28, 1, 2004, 0, 0, 0, 0, 0}, true},
        {{0, 12, 2003, 0, 0, 0, 0, 0}, false},
        {{0, 0, 2003, 0, 0, 24, 0, 0}, false},
        {{0, 0, 2003, 0, 60, 0, 0, 0}, false},
        {{0, 0, 2003, 60, 0, 0, 0, 0}, false},
        {{-1, 0, 2003, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        unsigned int t = 0;
        EXPECT_EQ(ZTRecToDate(c.rec, &t), c.ok) << c.rec[0] << "-" << c.rec[1] << "-" << c.rec[2];
    }
    short y69[8] = {0, 0, 69, 0, 0, 0, 0, 0};
    short y70[8] = {0, 0, 70, 0, 0, 0, 0, 0};
    // t70 starts at 1 because the expected result is 0; a call that stored nothing would otherwise
    // go unnoticed.
    unsigned int t69 = 0, t70 = 1;
    ASSERT_TRUE(ZTRecToDate(y69, &t69));
    ASSERT_TRUE(ZTRecToDate(y70, &t70));
    EXPECT_EQ(t69, 3124224000u);  // 2069-01-01
    EXPECT_EQ(t70, 0u);
}

TEST(ZTTime, TextForm)
{
    // The text takes 19 characters and the closing zero byte.
    char buffer[20];
    EXPECT_FALSE(ZTTimeToString(0, buffer));
    EXPECT_STREQ(buffer, "01-01-1970 00:00:00");
    // 3723 is 3600 + 2 * 60 + 3, hence 01:02:03.
    EXPECT_TRUE(ZTTimeToString(leapDay2000 + 3723, buffer));
    EXPECT_STREQ(buffer, "29-02-2000 01:02:03");
}

TEST(ZTTime, Parsing)
{
    struct Case {
        const char* text;
        // 0 stands for refused text, so a caller cannot tell it from the start of 1970. In the
        // oversized cases the number would wrap to a valid one: 65537 to 1 in 16 bits, 4294969299
        // to 2003 in 32.
        unsigned int want;
    };
    const Case cases[] = {
        {"1-2-03", 1044057600u},
        {"01-02-2003 10:20", 1044057600u + 37200u},
        {"01-02-2003 10:20:30", 1044057600u + 37230u},
        {"01-02-2003T10:20", 0},
        {"31-02-2003", 0},
        {"01/02/2003", 0},
        {"01-02-2003 10", 0},
        {"01-02-2003 10:20-30", 0},
        {"01-02-2003 10:20:30 GMT", 1044057600u + 37230u},  // bytes after the second are not examined
        {" 1- 2- 2003", 1044057600u},
        {"", 0},
        // Numbers too large for their fields are refused, never wrapped into valid ones.
        {"65537-02-2003", 0},
        {"01-65538-2003", 0},
        {"4294967297-02-2003", 0},
        {"01-02-4294969299", 0},
        {"01-02-2003 65546:20", 0},
        {"01-02-2003 10:4294967316", 0},
        {"-2147483648-02-2003", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ZTStringToTime(c.text), c.want) << c.text;
    EXPECT_EQ(ZTStringToTime(nullptr), 0u);

    char buffer[20];
    ZTTimeToString(1700000000u, buffer);
    EXPECT_EQ(ZTStringToTime(buffer), 1700000000u);
}

TEST(ZTTime, LocalTimeDeltaIsPlausible)
{
    int delta = ZTLocalTimeDelta();
    EXPECT_GE(delta, -14 * 3600);
    EXPECT_LE(delta, 14 * 3600);
}

// Days of 23 and 25 hours begin at the midnight of their own offset.
TEST(ZTTime, LatestLocalMidnightAcrossSummerTimeChanges)
{
    // Fixes the zone, as the expected midnights hold for Berlin alone.
    LocalZone zone("Europe/Berlin");
    struct Case {
        unsigned int time, midnight;
    } cases[] = {
        {1806220800, 1806188400}, // 28 Mar 2027 10:00 +0200: midnight was 27 Mar 23:00 GMT (+0100)
        {1806188400, 1806188400}, // that midnight itself
        {1806188399, 1806102000}, // a second before: the day before
        {1824968700, 1824933600}, // 31 Oct 2027 08:45 +0100: midnight was 30 Oct 22:00 GMT (+0200)
        {1806102000 + 43200, 1806102000}, // 27 Mar 2027 12:00 +0100, an ordinary day
    };
    // Subtracting the wall-clock time would miss these midnights. In the first case 10:00 is just
    // 9 hours (32400 seconds) after midnight, and in the fourth 08:45 is 9 hours 45 minutes (35100
    // seconds) after it.
    for (const Case& c : cases) EXPECT_EQ(ZTLatestLocalMidnight(c.time), c.midnight) << c.time;
}

// Atomic because the timer thread reads it through fakeClock while the test changes it.
std::atomic<unsigned int> fakeSeconds{0};
std::string consoleText;

void captureConsole(const char* text, unsigned length) { consoleText.append(text, length); }

void fakeClock(unsigned int* seconds, unsigned int* micros)
{
    *seconds = fakeSeconds.load();
    *micros = 250000;
}

TEST(ZTTime, ClockSeamDrivesTicksAndMissedSeconds)
{
    fakeSeconds = 1000000;
    ZTSetClockSource(fakeClock);
    unsigned int s = 0, us = 0;
    ZTExactGMTTime(&s, &us);
    EXPECT_EQ(s, 1000000u);
    EXPECT_EQ(us, 250000u);
    EXPECT_EQ(ZTGMTTime(), 1000000u);
    EXPECT_EQ(ZTNonExactTimeTick(), 0);
    fakeSeconds = 1000002;  // 2 seconds: not reported
    EXPECT_EQ(ZTNonExactTimeTick(), 0);
    ZTSetConsoleSink(captureConsole);
    fakeSeconds = 1000007;  // 5 seconds: 4 missed
    // One second between ticks is the normal distance, so a jump of 5 counts as 4 missed.
    EXPECT_EQ(ZTNonExactTimeTick(), 4);
    ZTSetConsoleSink(nullptr);
    EXPECT_EQ(consoleText, "internal timer missed 4 second(s)\n");
    fakeSeconds = 999000;  // backwards: silent
    EXPECT_EQ(ZTNonExactTimeTick(), 0);
    // The cached time follows the clock backwards too; it does not hold on to the later value.
    EXPECT_EQ(ZTGMTNonExactTime(), 999000u);
    // A null source brings the real clock back, which the next line checks against a moment in
    // November 2023.
    ZTSetClockSource(nullptr);
    EXPECT_GT(ZTGMTTime(), 1700000000u);
}

TEST(ZTTime, TimerThreadServesTheCachedTime)
{
    ZTThread::init();
    fakeSeconds = 2000000;
    // Set before the timer starts, so that the first cached value already comes from the fake
    // clock.
    ZTSetClockSource(fakeClock);
    ZTInitNonExactTime();
    ZTInitNonExactTime();  // a second start changes nothing
    EXPECT_EQ(ZTGMTNonExactTime(), 2000000u);
    fakeSeconds = 2000001;
    // Without a forced read, the cached value follows after some ticks (the bound ends a hang).
    for (int i = 0; i < 12000 && ZTGMTNonExactTime() != 2000001u; i++) ZTThread::delayInMilliseconds(50);
    EXPECT_EQ(ZTGMTNonExactTime(), 2000001u);
    ZTRetireNonExactTime();
    // The timer's own flag falls before the thread's bookkeeping counts it gone.
    for (int i = 0; i < 1000 && ZTThread::liveThreads() != 0; i++) ZTThread::delayInMilliseconds(10);
    // Checked before the source is changed back and the threads are retired, so the timer thread
    // is gone by then.
    EXPECT_EQ(ZTThread::liveThreads(), 0);
    fakeSeconds = 2000005;
    EXPECT_EQ(ZTGMTNonExactTime(), 2000005u);  // no timer: reads the clock
    ZTSetClockSource(nullptr);
    ZTThread::retire();
}

} // namespace
