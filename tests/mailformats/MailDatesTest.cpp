// Mail dates: writers and readers, the dates of real clients, and every RFC 822 date we write
// read back to the same instant by Python's email.utils.

// system
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"

// tests
#include "tests/TestZone.h"

namespace {

// A fixed instant whose fields all differ, so a swapped field shows. Expected values below are
// written as offsets from it: a local time with a zone of +0300 names an instant 10800 seconds
// earlier.
constexpr unsigned int march5 = 1015336989; // Tue, 05 Mar 2002 14:03:09 GMT

// The string is built from the pair of start and returned end, so the date must fit: a writer
// without room returns null, which is no valid end. With a numeric zone the date takes 31 bytes,
// well within the 64 here.
std::string rfcDate(unsigned int time, int zone)
{
    char buffer[64];
    return std::string(buffer, PutRFCDateInBuffer(time, zone, buffer, buffer + sizeof(buffer)));
}

// Runs a writer against a window of `size` bytes and turns its null result into a text, so that a
// refusal can be compared like a date. `size` must not pass 128, the real length of the buffer.
template <typename Writer>
std::string written(Writer writer, unsigned int size = 64)
{
    char buffer[128];
    char* end = writer(buffer, buffer + size);
    return end != nullptr ? std::string(buffer, end) : std::string("(does not fit)");
}

// The clock is a plain function with no state of its own, so a test hands it the time through this
// variable, set before the code under test reads the clock.
unsigned int fixedNow = 0;
void fixedClock(unsigned int* seconds, unsigned int* microseconds)
{
    // Either pointer may be null, for a caller that wants only one of the two parts.
    if (seconds != nullptr) *seconds = fixedNow;
    if (microseconds != nullptr) *microseconds = 0;
}

TEST(MailDates, Writers)
{
    // NoTimeZone and zone 0 give the same clock time but another ending: "GMT" against "+0000".
    EXPECT_EQ(rfcDate(march5, NoTimeZone), "Tue, 05 Mar 2002 14:03:09 GMT");
    EXPECT_EQ(rfcDate(march5, 0), "Tue, 05 Mar 2002 14:03:09 +0000");
    EXPECT_EQ(rfcDate(march5, 10800), "Tue, 05 Mar 2002 17:03:09 +0300");
    // The sign covers hours and minutes together: -12600 seconds is 3 hours 30 minutes west, so
    // 14:03 becomes 10:33 and the zone reads -0330.
    EXPECT_EQ(rfcDate(march5, -12600), "Tue, 05 Mar 2002 10:33:09 -0330");
    EXPECT_EQ(rfcDate(march5, -18000), "Tue, 05 Mar 2002 09:03:09 -0500");
    EXPECT_EQ(written([](char* p, char* e) { return PutUUCPDateInBuffer(march5, p, e); }),
              "Tue Mar 05 14:03:09 2002");
    EXPECT_EQ(written([](char* p, char* e) { return PutIMAPDateInBuffer(march5, 10800, p, e); }),
              "\"05-Mar-2002 17:03:09 +0300\"");
    EXPECT_EQ(written([](char* p, char* e) { return PutACAPDateInBuffer(march5, p, e); }),
              "20020305140309");
    // A date is written whole or not at all: a cut date would read as another one.
    EXPECT_EQ(written([](char* p, char* e) { return PutACAPDateInBuffer(march5, p, e); }, 13),
              "(does not fit)");
    // The 14 digits fill the window exactly; the writer needs no room for a terminating zero.
    EXPECT_EQ(written([](char* p, char* e) { return PutACAPDateInBuffer(march5, p, e); }, 14),
              "20020305140309");
    // Five bytes for "Tue, ", twelve for "05 Mar 2002 ", nine for "14:03:09 " and five for the
    // zone make 31, so 30 is one too few.
    EXPECT_EQ(written([](char* p, char* e) { return PutRFCDateInBuffer(march5, 0, p, e); }, 30),
              "(does not fit)");
    EXPECT_EQ(written([](char* p, char* e) { return PutRFCDateInBuffer(march5, 0, p, e); }, 31),
              "Tue, 05 Mar 2002 14:03:09 +0000");
    // The lambda hands the writer a null start with a real end, and this too must come back as
    // null.
    EXPECT_EQ(written([](char* p, char* e) { return PutRFCDateInBuffer(march5, 0, p != nullptr ? nullptr : p, e); }),
              "(does not fit)");
    // The day number is taken modulo 7, counted from Sunday as 0: 9 leaves 2, Tuesday.
    EXPECT_EQ(std::string(DayOfWeekName(9)), "Tue");
    // A zone west of GMT that would take a time of 1970 before the epoch writes the same instant
    // in GMT instead of a day of 2106.
    EXPECT_EQ(rfcDate(1, -18000), "Thu, 01 Jan 1970 00:00:01 +0000");
    // The edge of that rule: 18000 - 18000 is exactly 0, still a valid local time, so the zone is
    // kept.
    EXPECT_EQ(rfcDate(18000, -18000), "Thu, 01 Jan 1970 00:00:00 -0500");
    EXPECT_EQ(written([](char* p, char* e) { return PutIMAPDateInBuffer(3600, -7200, p, e); }),
              "\"01-Jan-1970 01:00:00 +0000\"");
    // The same fallback at the upper end: 4294967295 is the largest 32-bit time, and adding 3600
    // would wrap round to 1970.
    EXPECT_EQ(rfcDate(4294967295u, 3600), "Sun, 07 Feb 2106 06:28:15 +0000");

    // The unit changes at twice its size, so seconds run to 119, minutes to 119 and hours to 47.
    // The division cuts and does not round: 7199 seconds are 119.98 minutes and read "119min".
    // Zero carries no unit, and a negative interval keeps its sign.
    struct Interval {
        int seconds;
        const char* text;
    } intervals[] = {{0, "0"},         {-90, "-90sec"},     {119, "119sec"},   {120, "2min"},
                     {7199, "119min"}, {7200, "2hours"},    {172799, "47hours"}, {172800, "2days"}};
    for (const Interval& i : intervals)
        EXPECT_EQ(written([&](char* p, char* e) { return PutShortTimeIntervalInBuffer(i.seconds, p, e); }),
                  i.text);
}

TEST(MailDates, ShortDateTimeFollowsTheClock)
{
    // The time is set before the clock is installed, so no reader can see the value an earlier
    // test left behind.
    fixedNow = march5;
    ZTSetClockSource(fixedClock);
    // Exactly 86400 seconds old still shows as a time of day; one second more, in the next check,
    // turns it into a date.
    EXPECT_EQ(written([](char* p, char* e) { return PutShortDateTimeInBuffer(march5 - 86400, 0, p, e); }),
              "14:03:09");
    EXPECT_EQ(written([](char* p, char* e) { return PutShortDateTimeInBuffer(march5 - 86401, 0, p, e); }),
              "04-Mar-02");
    // A time ahead of the clock is also shown as a time of day. The hour added to the time and the
    // hour of the zone make 14:03:09 into 16:03:09.
    EXPECT_EQ(written([](char* p, char* e) { return PutShortDateTimeInBuffer(march5 + 3600, 3600, p, e); }),
              "16:03:09");
    // One second after the epoch less five hours would fall in 1969. The short form falls back to
    // GMT as the long ones do, so the day is 01-Jan-70.
    EXPECT_EQ(written([](char* p, char* e) { return PutShortDateTimeInBuffer(1, -18000, p, e); }),
              "01-Jan-70");
    // The clock source outlives the test, so it is taken out again; otherwise tests that run later
    // would go on reading fixedNow.
    ZTSetClockSource(nullptr);
}

TEST(MailDates, HeaderLines)
{
    char buffer[80];
    // The number is padded with zeros to twelve digits, and the returned pointer is the end of the
    // line, just past its line feed.
    char* end = ComposeMessageIDHeader(42, "h", buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, end), "Message-ID: <auto-000000000042@h>\n");
    // The offset written depends on the zone of the machine, so the line is not compared as text:
    // only its frame is checked, and then the instant it reads back to.
    end = ComposeDateHeader(march5, buffer, sizeof(buffer));
    std::string line(buffer, end);
    ASSERT_EQ(line.substr(0, 6), "Date: ");
    EXPECT_EQ(line.back(), '\n');
    // Reading starts after the six bytes of "Date: ". The default zone of 0 has no say, because
    // the line carries its own offset.
    EXPECT_EQ(ReadRFCDateFromBuffer(line.c_str() + 6, 0), march5);
    // A line that does not fit is not written at all.
    EXPECT_EQ(ComposeDateHeader(march5, buffer, 10), buffer);
    // The line is 34 bytes long with its line feed: 33 is refused, and 34 is enough since no
    // terminating zero is written.
    EXPECT_EQ(ComposeMessageIDHeader(42, "h", buffer, 33), buffer);
    end = ComposeMessageIDHeader(42, "h", buffer, 34);
    EXPECT_EQ(std::string(buffer, end), "Message-ID: <auto-000000000042@h>\n");
}

// The zone written is that of the time written, not of the clock: a date of summer written in
// winter (or the cached time of a second before the change read after it) keeps its own offset.
TEST(MailDates, DateHeaderTakesTheOffsetOfItsTime)
{
    LocalZone zone("Europe/Berlin");
    // `now` is what the clock says and `time` is what goes into the line. In the first four rows
    // they lie one second apart on either side of a change, so an offset taken from `now` would be
    // an hour off. The last row pairs a clock in March with a time in July.
    struct Case {
        unsigned int now, time;
        const char* line;
    } cases[] = {
        // 28 Mar 2027 00:59:59 GMT, the last second of +0100, read a second later.
        {1806195600, 1806195599, "Date: Sun, 28 Mar 2027 01:59:59 +0100\n"},
        {1806195599, 1806195600, "Date: Sun, 28 Mar 2027 03:00:00 +0200\n"},
        // 31 Oct 2027 00:59:59 GMT, the last second of +0200, read a second later.
        {1824944400, 1824944399, "Date: Sun, 31 Oct 2027 02:59:59 +0200\n"},
        {march5, 1815000000, "Date: Thu, 08 Jul 2027 00:40:00 +0200\n"},
    };
    char buffer[80];
    for (const Case& c : cases) {
        fixedNow = c.now;
        ZTSetClockSource(fixedClock);
        char* end = ComposeDateHeader(c.time, buffer, sizeof(buffer));
        ZTSetClockSource(nullptr);
        EXPECT_EQ(std::string(buffer, end), c.line) << c.time;
    }
}

TEST(MailDates, ReadsTheDatesClientsSend)
{
    // Each row gives the text and the instant it must read to, with 0 for a date that is refused.
    // Zones are taken off, so +0300 gives march5 - 10800 and EST gives march5 + 5 * 3600. A date
    // without seconds counts them as 0, hence the - 9, and one without a time means midnight.
    // Two-digit years split at 70: 69 is 2069 and 70 is 1970.
    struct Case {
        const char* text;
        unsigned int time;
    } cases[] = {
        {"Tue, 5 Mar 2002 14:03:09 +0300", march5 - 10800},
        {"5 Mar 2002 14:03:09 +0300", march5 - 10800},
        {"Tue, 05 Mar 02 14:03:09 -0500", march5 + 18000},
        {"5 Mar 02 14:03 EST", march5 - 9 + 5 * 3600},
        {"Tue, 5 Mar 2002 14:03:09 PDT", march5 + 7 * 3600},
        {"Tue, 5 Mar 2002 14:03:09 GMT", march5},
        {"Tue, 5 Mar 2002 14:03:09 UT", march5},
        {"Tue, 5 Mar 2002 14:03:09 UTC", march5},
        {"Tue, 5 Mar 2002 14:03:09 MET", march5 - 3600},
        {"Tue, 5 Mar 2002 14:03:09 MSK", march5 - 3 * 3600},
        {"Tue, 5 Mar 2002 14:03:09 -0800 (PST)", march5 + 8 * 3600},
        {"Tue, 5 Mar 2002 14:03:09 +0000 (Coordinated Universal Time)", march5},
        {"Tue,  5 Mar 2002 14:03:09 +0530", march5 - 19800},
        {"tue, 05 mar 2002 14:03:09 +0100", march5 - 3600},
        {"Tuesday, 05 March 2002 14:03:09 +0100", march5 - 3600},
        {"  Tue , 5 Mar 2002 14:03:09 +0000", march5},
        {"Tue, 5 Mar 2002 14:03:09 XYZ", march5 - 7200}, // unknown zone: the default (+0200)
        {"Tue, 5 Mar 2002 14:03:09", march5 - 7200},
        {"5 Mar 2002", march5 - (14 * 3600 + 3 * 60 + 9) - 7200},
        {"Sun, 31 Dec 2069 23:59:59 +0000", 3155759999u},
        {"Thu, 1 Jan 1970 00:00:01 +0000", 1},
        {"1 Jan 69 00:00:00 +0000", 3124224000u},
        {"1 Jan 70 00:00:10 +0000", 10},
        // A three-digit year is counted from 1900.
        {"Tue, 5 Mar 102 14:03:09 +0000", march5},
        {"1 Jan 070 00:00:10 +0000", 10},
        {"1 Jan 170 00:00:00 +0000", 0},
        {"1 Jan 2070 00:00:00 +0000", 0},
        {"31 Dec 1969 23:59:59 +0000", 0},
        {"1 Jan 1970 00:00:00 +0100", 0}, // before 1970 once the zone is taken off
        {"32 Mar 2002 10:00:00 +0000", 0},
        {"5 Foo 2002 10:00:00 +0000", 0},
        {"5 Mar 2002 24:00:00 +0000", 0},
        {"99999999999 Mar 2002", 0},
        {"", 0},
        {"Tue, 5 M", 0},
        // White space and comments wherever RFC 5322 allows them, and "+HH:MM" zones.
        {"Tue, 5 Mar 2002\t14:03:09 +0300", march5 - 10800},
        {"\tTue,\t5\tMar\t2002\t14:03:09\t+0300", march5 - 10800},
        {"Tue, 5 Mar 2002 14(comment):03:09 -0600", march5 + 21600},
        {"Tue,\r\n 5 Mar 2002 14 : 03 : 09 (a (ne\\)sted) one) +0300", march5 - 10800},
        {"(x) Tue, 5 (y) Mar (z) 2002 14:03:09 +0300", march5 - 10800},
        {"Tue, 5 Mar 2002 14:03:09 +05:30", march5 - 19800},
        {"Tue, 5 Mar 2002 14:03:09 -05:30", march5 + 19800},
        // A date that cannot be read whole is refused, not misread.
        {"Tue, 5 Mar 2002 14 +0300", 0},
        {"Tue, 5 Mar 2002 14:xx:09 +0300", 0},
        {"Tue, 5 Mar 2002 14:03:09 +", 0},
        {"Tue, 5 Mar 2002 junk", 0},
        {"Tue, x Mar 2002 14:03:09 +0000", 0},
        // The leap second that ended 2016 reads as the second before it; 61 is no second.
        {"Sat, 31 Dec 2016 23:59:60 +0000", 1483228799u},
        {"Sun, 1 Jan 2017 08:59:60 +0900", 1483228799u},
        {"Sat, 31 Dec 2016 23:59:61 +0000", 0},
        {"Sat, 31 Dec 2016 23:60:00 +0000", 0},
    };
    // The default zone is +0200 and not 0, so that rows without a usable zone differ from those in
    // GMT: "14:03:09" alone must come out 7200 seconds earlier than march5.
    for (const Case& c : cases) EXPECT_EQ(ReadRFCDateFromBuffer(c.text, 7200), c.time) << c.text;

    // The day as written, whatever the time and zone: what SENTON and its kin compare.
    const unsigned int mar25 = 1174780800;  // 25 Mar 2007 00:00:00 GMT
    // The result is midnight GMT of the written day. 23:59:59 -1100 is already 26 March in GMT and
    // still gives mar25. The time has no influence on the value but must be valid: 24:00:00
    // refuses the whole date.
    const Case days[] = {
        {"Sun, 25 Mar 2007 00:00:00 +0200", mar25},
        {"Sun, 25 Mar 2007 23:59:59 -1100", mar25},
        {"25 Mar 2007", mar25},
        {"25 Mar 07 12:00 EST", mar25},
        {"Sun, 25 Mar 2007 24:00:00 +0000", 0},
        {"Sun, 25 Mar 2007 23:59:60 +0000", mar25},
        {"someday soon", 0},
    };
    for (const Case& c : days) EXPECT_EQ(ReadRFCDayFromBuffer(c.text), c.time) << c.text;
}

TEST(MailDates, OtherReaders)
{
    EXPECT_EQ(ReadUUCPDateFromBuffer("Tue Mar 05 14:03:09 2002"), march5);
    // The name of the weekday may be missing, and the day may be padded with a blank instead of a
    // zero.
    EXPECT_EQ(ReadUUCPDateFromBuffer("Mar  5 14:03:09 2002"), march5);
    EXPECT_EQ(ReadUUCPDateFromBuffer("Tue Mar 05 14-03:09 2002"), 0u);
    // The reader takes the date without the quotes that the IMAP writer puts round it.
    EXPECT_EQ(ReadIMAPDateFromBuffer("05-Mar-2002 17:03:09 +0300"), march5);
    // Without a zone the time counts as GMT; this reader has no parameter for a default.
    EXPECT_EQ(ReadIMAPDateFromBuffer(" 5-Mar-2002 14:03:09"), march5);
    // The month may be a number, and it comes second: 05-03 is 5 March. That is why 05-13 in the
    // next check is refused and not turned round.
    EXPECT_EQ(ReadIMAPDateFromBuffer("05-03-2002 14:03:09 +0000"), march5);
    EXPECT_EQ(ReadIMAPDateFromBuffer("05-13-2002"), 0u);
    EXPECT_EQ(ReadIMAPDateFromBuffer("05 Mar 2002"), 0u);
    EXPECT_EQ(ReadIMAPDateFromBuffer("31-Dec-2016 23:59:60 +0000"), 1483228799u);
    EXPECT_EQ(ReadIMAPDateFromBuffer("31-Dec-2016 23:59:61 +0000"), 0u);
    EXPECT_EQ(ReadACAPDateFromBuffer("20020305140309"), march5);
    // Blanks in front and a "Z" behind the digits are accepted, but one digit short of fourteen is
    // refused, as is a month 13.
    EXPECT_EQ(ReadACAPDateFromBuffer(" 20020305140309Z"), march5);
    EXPECT_EQ(ReadACAPDateFromBuffer("2002030514030"), 0u);
    EXPECT_EQ(ReadACAPDateFromBuffer("20021305140309"), 0u);

    // Only a year of two digits stands for 1970-2069; one written in full is that year.
    const unsigned int jan1st2050 = 2524608000u, jan1st1999 = 915148800u;
    // One table serves the different readers, so they must agree on years: "50" is 2050 and "99"
    // is 1999, while "0050" and "0099" mean years long before 1970 and give 0.
    const struct {
        const char* year;
        unsigned int time;
    } years[] = {{"50", jan1st2050}, {"2050", jan1st2050}, {"0050", 0}, {"0000", 0},
                 {"0099", 0},        {"99", jan1st1999},   {"1999", jan1st1999}};
    for (const auto& y : years) {
        const std::string year = y.year;
        EXPECT_EQ(ReadRFCDateFromBuffer(("1 Jan " + year + " 00:00:00 +0000").c_str(), 0), y.time) << year;
        // Noon at -0500 is 17:00 GMT, yet the day reader gives midnight, so the same expected
        // value holds for it as for the full readers.
        EXPECT_EQ(ReadRFCDayFromBuffer(("1 Jan " + year + " 12:00:00 -0500").c_str()), y.time) << year;
        EXPECT_EQ(ReadIMAPDateFromBuffer(("01-Jan-" + year + " 00:00:00 +0000").c_str()), y.time) << year;
        EXPECT_EQ(ReadUUCPDateFromBuffer(("Jan 01 00:00:00 " + year).c_str()), y.time) << year;
        // The ACAP form has no separators and a year of fixed width, so the rows with two digits
        // cannot be written in it.
        if (year.size() == 4) {
            EXPECT_EQ(ReadACAPDateFromBuffer((year + "0101000000").c_str()), y.time) << year;
        }
    }

    // Each writer's form reads back.
    for (unsigned int t : {86400u, march5, 2000000000u, 3155759999u}) {
        char buffer[64];
        std::string uucp(buffer, PutUUCPDateInBuffer(t, buffer, buffer + sizeof(buffer)));
        EXPECT_EQ(ReadUUCPDateFromBuffer(uucp.c_str()), t) << uucp;
        std::string imap(buffer, PutIMAPDateInBuffer(t, -3600, buffer, buffer + sizeof(buffer)));
        // The writer's text begins and ends with a quote; both are cut off because the reader
        // expects the bare date.
        EXPECT_EQ(ReadIMAPDateFromBuffer(imap.substr(1, imap.size() - 2).c_str()), t) << imap;
        std::string acap(buffer, PutACAPDateInBuffer(t, buffer, buffer + sizeof(buffer)));
        EXPECT_EQ(ReadACAPDateFromBuffer(acap.c_str()), t) << acap;
    }
}

// Every date we write, and the client forms Python also knows, read to the same instant there.
TEST(MailDates, PythonReadsOurDatesToTheSameInstant)
{
    // mkstemp replaces the six X in place, so the name must be a writable array and not a pointer
    // to a literal.
    char pathTemplate[] = "/tmp/maildates-XXXXXX";
    int fd = mkstemp(pathTemplate);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the file is opened again as a stream.
    close(fd);
    std::ofstream out(pathTemplate);
    // The seed is fixed, so each run checks the same dates and a failure can be repeated.
    std::mt19937 random(77);
    // Besides whole hours there are offsets with minutes on both sides of GMT, up to 45900
    // (+1245), and the wide ones -43200 (-1200) and 50400 (+1400).
    const int zones[] = {NoTimeZone, 0, 3600, -3600, 19800, -12600, 45900, -43200, 50400};
    const unsigned int fixedTimes[] = {86400, march5, 951782400, 3155716800u};
    for (int i = 0; i < 400; ++i) {
        // The first four rounds take the fixed times, among them 951782400, the leap day of 2000.
        // Random times stay between 86400 and 3155630399, so even with -12 or +14 hours applied
        // the written date lies within 1970 to 2069.
        unsigned int t = i < 4 ? fixedTimes[i] : 86400 + random() % (3155716800u - 2 * 86400);
        // 9 is the number of entries in `zones` and must change with it.
        int zone = zones[i % 9];
        std::string text = rfcDate(t, zone);
        EXPECT_EQ(ReadRFCDateFromBuffer(text.c_str(), 0), t) << text;
        // One line per date: the expected seconds, a tab and the text.
        out << t << '\t' << text << '\n';
    }
    const char* clientForms[] = {
        "Tue, 5 Mar 2002 14:03:09 +0300",     "5 Mar 2002 14:03:09 +0300",
        "Tue, 05 Mar 02 14:03:09 -0500",      "5 Mar 02 14:03 EST",
        "Tue, 5 Mar 2002 14:03:09 PDT",       "Tue, 5 Mar 2002 14:03:09 UT",
        "Tue, 5 Mar 2002 14:03:09 -0800 (PST)", "Tue,  5 Mar 2002 14:03:09 +0530",
        "tue, 05 mar 2002 14:03:09 +0100",    "Tue, 5 Mar 99 14:03:09 CDT",
    };
    // The number written here is what our own reader makes of the form, so Python checks the
    // reader and not the writer. These forms all name a zone, so the default of 0 plays no part.
    for (const char* text : clientForms) out << ReadRFCDateFromBuffer(text, 0) << '\t' << text << '\n';
    // Closed before the script starts, or the last lines might still sit in the stream's buffer.
    out.close();
    const std::string command =
        "python3 " + std::string(PELUM_TEST_DIR) + "/fixtures/date_check.py " + pathTemplate;
    // An EXPECT, not an ASSERT: the file is removed below also when the comparison fails.
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::remove(pathTemplate);
}

} // namespace
