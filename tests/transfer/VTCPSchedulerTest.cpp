// The outgoing connection schedule: the decision on a driven clock for the shapes of window
// (day classes, windows across midnight, periods and the grace after a start), and the
// settings round trip including what the file reader refuses.

// system
#include <gtest/gtest.h>

#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"

// kernel
#include "kernel/VSettings.h"

// transfer
#include "transfer/VTCPScheduler.h"

namespace {

constexpr unsigned int day = 86400;
// Monday 2026-12-28 00:00 GMT (1970-01-05 was a Monday).
constexpr unsigned int monday = 4 * day + 2920 * 7 * day;

unsigned int at(int weekday, int hours, int minutes)
{
    return monday + unsigned(weekday) * day + unsigned(hours * 3600 + minutes * 60);
}

tcpScheduleElem line(int dayClass, int from, int till, int period)
{
    tcpScheduleElem e;
    e.dayClass = dayClass;
    e.from = from;
    e.till = till;
    e.period = period;
    return e;
}

VSettings* settingsFrom(const char* text)
{
    ZTError error = nullptr;
    ZTObject* object = ZTPropertyList::readFromCStringWhole(text, error);
    EXPECT_EQ(error, nullptr) << text;
    auto* dictionary = static_cast<ZTDictionary*>(object);
    dictionary->autorelease();
    return VSettings::Of(dictionary);
}

class TCPSchedule : public ::testing::Test {
protected:
    ZBAutoreleasePool pool;
    void TearDown() override { VTCPScheduler::setTable({tcpScheduleElem{}}); }
};

TEST_F(TCPSchedule, DefaultLineAlwaysAllows)
{
    ASSERT_TRUE(VTCPScheduler::applySettings(settingsFrom("{}")));
    ASSERT_EQ(VTCPScheduler::getTable()->size(), 1u);
    EXPECT_EQ((*VTCPScheduler::getTable())[0], tcpScheduleElem{});
    for (unsigned int t = at(0, 0, 0); t < at(7, 0, 0); t += 7777)
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(t, 0), 0) << t;
}

// Each row starts from a fresh table (no start granted yet).
struct DecisionCase {
    const char* name;
    tcpScheduleElem line;
    int weekday, hours, minutes;
    int expected;
};

TEST_F(TCPSchedule, FirstDecisionOfAWindow)
{
    const int weekDayClass = VTCPScheduler::weekDayClass;
    const tcpScheduleElem office = line(weekDayClass, 8 * 3600, 18 * 3600, 3600);
    const tcpScheduleElem night = line(VTCPScheduler::everyDayClass, 22 * 3600, 6 * 3600, 0);
    const DecisionCase cases[] = {
        {"opens in 1800 s: the cap", office, 0, 7, 30, 300},
        {"opens in 120 s", office, 0, 7, 58, 120},
        {"inside", office, 0, 9, 0, 0},
        {"over for today", office, 0, 18, 1, 300},
        {"Saturday is no week day", office, 5, 9, 0, 300},
        {"Friday is one", office, 4, 9, 0, 0},
        {"across midnight, late", night, 2, 23, 0, 0},
        {"across midnight, early", night, 2, 5, 0, 0},
        {"across midnight, noon", night, 2, 12, 0, 300},
        {"across midnight, a minute before", night, 2, 21, 59, 60},
        {"Sunday line on Sunday", line(6, 0, 0, 0), 6, 3, 0, 0},
        {"Sunday line on Monday", line(6, 0, 0, 0), 0, 3, 0, 300},
        {"week end on Sunday", line(VTCPScheduler::weekEndClass, 0, 0, 0), 6, 3, 0, 0},
    };
    for (const DecisionCase& c : cases) {
        VTCPScheduler::setTable({c.line});
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(at(c.weekday, c.hours, c.minutes), 0),
                  c.expected)
            << c.name;
    }
}

// Windows near the day's ends, each asked before, inside and after: a window that opens just
// after midnight is waited for from the evening before, not for the whole cap.
TEST_F(TCPSchedule, AroundMidnight)
{
    const int every = VTCPScheduler::everyDayClass;
    const int h = 3600;
    struct Case {
        const char* name;
        tcpScheduleElem line;
        int weekday, second;
        int expected;
    };
    const tcpScheduleElem early = line(every, 30, 930, 0);
    const tcpScheduleElem wraps = line(every, 86370, 870, 0);
    const Case cases[] = {
        {"opens at 00:00:30, asked at 23:59", early, 0, 86340, 90},
        {"opens at 00:00:30, asked at 23:50: the cap", early, 0, 85800, 300},
        {"opens at 00:00:30, asked at 00:00", early, 1, 0, 30},
        {"opens at 00:00:30, inside", early, 1, 300, 0},
        {"opens at 00:00:30, over", early, 1, 960, 300},
        {"across midnight, before", wraps, 0, 86340, 30},
        {"across midnight, inside before midnight", wraps, 0, 86385, 0},
        {"across midnight, inside after midnight", wraps, 1, 600, 0},
        {"across midnight, over", wraps, 1, 900, 300},
        {"from 0, asked at 23:58", line(every, 0, h, 0), 0, 86280, 120},
        {"from 0, at 00:00", line(every, 0, h, 0), 1, 0, 0},
        {"from 0, over", line(every, 0, h, 0), 1, h + 60, 300},
        {"till 86400, before", line(every, 23 * h, 86400, 0), 0, 23 * h - 60, 60},
        {"till 86400, at 23:59:59", line(every, 23 * h, 86400, 0), 0, 86399, 0},
        {"till 86400, after midnight", line(every, 23 * h, 86400, 0), 1, 60, 300},
        {"the last second, before", line(every, 86399, 86400, 0), 0, 86398, 1},
        {"the last second, inside", line(every, 86399, 86400, 0), 0, 86399, 0},
        {"from 86400 till 01:00, before", line(every, 86400, h, 0), 0, 86340, 60},
        {"from 86400 till 01:00, inside", line(every, 86400, h, 0), 1, 1800, 0},
        {"from 86400 till 01:00, over", line(every, 86400, h, 0), 1, 2 * h, 300},
        {"23:00 till 0, before", line(every, 23 * h, 0, 0), 0, 23 * h - 60, 60},
        {"23:00 till 0, inside", line(every, 23 * h, 0, 0), 0, 23 * h + 1800, 0},
        {"23:00 till 0, over", line(every, 23 * h, 0, 0), 1, h, 300},
        // Tomorrow's day class decides whether its window counts.
        {"Tuesday's window from Monday", line(1, 30, 930, 0), 0, 86340, 90},
        {"Monday's window from Monday", line(0, 30, 930, 0), 0, 86340, 300},
        {"Monday's window from Sunday", line(0, 30, 930, 0), 6, 86340, 90},
        {"week days from Friday", line(VTCPScheduler::weekDayClass, 30, 930, 0), 4, 86340, 300},
        {"week end from Friday", line(VTCPScheduler::weekEndClass, 30, 930, 0), 4, 86340, 90},
    };
    for (const Case& c : cases) {
        VTCPScheduler::setTable({c.line});
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(monday + unsigned(c.weekday) * day +
                                                           unsigned(c.second), 0),
                  c.expected)
            << c.name;
    }
}

TEST_F(TCPSchedule, PeriodAndGraceAfterAStart)
{
    VTCPScheduler::setTable({line(VTCPScheduler::weekDayClass, 8 * 3600, 18 * 3600, 3600)});
    unsigned int start = at(0, 9, 0);
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(start, 0), 0);
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(start + 120, 0), 0) << "grace";
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(start + 121, 0), 300) << "capped";
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(start + 3400, 0), 200);
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(start + 3600, 0), 0) << "period over";
}

// A clock stepped back behind the last start: the grace and the period run from the step, not
// for the length of the step, and the windows gate again once the grace is over.
TEST_F(TCPSchedule, AClockSteppedBackBehindTheLastStart)
{
    // Where the clock lands on the same Monday: before the window opens, and inside it.
    for (int minutes : {7 * 60 + 30, 8 * 60 + 30}) {
        VTCPScheduler::setTable({line(VTCPScheduler::weekDayClass, 8 * 3600, 18 * 3600, 3600)});
        ASSERT_EQ(VTCPScheduler::canInitiateActivityAt(at(0, 9, 0), 0), 0) << minutes;
        unsigned int stepped = at(0, 0, minutes);
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(stepped, 0), 0) << minutes << ": grace";
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(stepped + 121, 0), 300) << minutes;
        EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(stepped + 3601, 0), 0) << minutes;
    }
}

TEST_F(TCPSchedule, TheNearestOfSeveralLinesAndTheLocalOffset)
{
    // Two windows: the later one's distance is the answer while the first is closed.
    VTCPScheduler::setTable({line(VTCPScheduler::everyDayClass, 12 * 3600, 13 * 3600, 0),
                             line(VTCPScheduler::everyDayClass, 10 * 3600, 11 * 3600, 0)});
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(at(1, 9, 59), 0), 60);
    // 08:59 GMT is 09:59 one hour east.
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(at(1, 8, 59), 3600), 60);
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(at(1, 8, 59), 0), 300);
}

TEST_F(TCPSchedule, NeverLinesAreDroppedAndBlockEverything)
{
    VTCPScheduler::setTable({line(VTCPScheduler::neverClass, 0, 0, 0)});
    EXPECT_TRUE(VTCPScheduler::getTable()->empty());
    EXPECT_EQ(VTCPScheduler::canInitiateActivityAt(at(2, 12, 0), 0), 300);
    ZBRef<VSettings> saved = ZBRef<VSettings>::adopt(VTCPScheduler::copySettings());
    // An empty "Table" is written (not left out, which would mean the default line).
    ZBMutableData text;
    saved->dumpAsText(text);
    std::string written(static_cast<const char*>(text.bytes()), text.length());
    EXPECT_NE(written.find("Table=()"), std::string::npos) << written;
    VTCPScheduler::setTable({tcpScheduleElem{}});
    ASSERT_TRUE(VTCPScheduler::applySettings(saved.get()));
    EXPECT_TRUE(VTCPScheduler::getTable()->empty());
}

TEST_F(TCPSchedule, SettingsRoundTripAndRefusals)
{
    const VTCPScheduler::Table table{line(VTCPScheduler::weekDayClass, 8 * 3600, 18 * 3600, 3600),
                                     line(3, 22 * 3600, 6 * 3600, 0)};
    VTCPScheduler::setTable(table);
    ZBRef<VSettings> saved = ZBRef<VSettings>::adopt(VTCPScheduler::copySettings());
    VTCPScheduler::setTable({});
    ASSERT_TRUE(VTCPScheduler::applySettings(saved.get()));
    EXPECT_EQ(*VTCPScheduler::getTable(), table);

    // The file's forms: units, "YES" for the last name ("Never": dropped), a bad day class
    // and an out-of-range time refused (the field keeps its default), non-dictionaries skipped.
    EXPECT_FALSE(VTCPScheduler::applySettings(settingsFrom(
        "{LogLevel=2; Table=({From=8h; Till=18h; Period=1h; WeekDay=Friday;}, {WeekDay=YES;},"
        " x, {From=90000; WeekDay=Funday;});}")));
    const VTCPScheduler::Table expected{line(4, 8 * 3600, 18 * 3600, 3600), tcpScheduleElem{}};
    EXPECT_EQ(*VTCPScheduler::getTable(), expected);
    EXPECT_EQ(VTCPScheduler::getLogLevel(), 2);
    EXPECT_FALSE(VTCPScheduler::applySettings(settingsFrom("{LogLevel=9;}")));
    EXPECT_EQ(VTCPScheduler::getLogLevel(), 2);
}

}  // namespace
