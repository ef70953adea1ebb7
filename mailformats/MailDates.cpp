// Mail date writers and readers on top of the calendar functions of the foundation.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// this folder
#include "mailformats/MailDates.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

namespace {

const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ZoneName {
    const char* name;
    int hours;
};
// "UT" (RFC 822) also covers the common "UTC".
const ZoneName zoneNames[] = {{"GMT", 0},  {"MET", 1},  {"MSK", 3},  {"MDK", 4},  {"EST", -5},
                              {"CST", -6}, {"MST", -7}, {"PST", -8}, {"EDT", -4}, {"CDT", -5},
                              {"MDT", -6}, {"PDT", -7}, {"UT", 0}};

enum { recDay, recMonth, recYear, recSecond, recMinute, recHour, recWeekday, recYearDay };

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True when text begins with the name (no case); never reads past the text's NUL.
bool beginsWith(const char* text, const char* name)
{
    for (; *name != 0; ++text, ++name)
        if (lower(*text) != lower(*name)) return false;
    return true;
}

int lookup(const char* text, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (beginsWith(text, names[i])) return i;
    return -1;
}

void skipSpaces(const char*& p)
{
    while (*p == ' ') ++p;
}

// A number read into a 16-bit record field; values out of any calendar range become -1 so that
// the conversion fails instead of wrapping.
short readField(const char*& p)
{
    int value = ZTReadNumberFromString(&p);
    return (value < 0 || value > 9999) ? short(-1) : short(value);
}

// A year written with more than two digits is the year itself: "0050" is not 2050, and a year
// before 1970 in full is refused instead of being read as a two-digit one.
short fullYear(int value, int digits)
{
    return (digits > 2 && value < 100) ? short(-1) : short(value);
}

// A year read as a number of any width, its digits counted for fullYear.
short readYear(const char*& p)
{
    const char* start = p;
    short year = readField(p);
    int digits = 0;
    for (const char* q = start; q < p; ++q)
        if (*q >= '0' && *q <= '9') ++digits;
    return year < 0 ? year : fullYear(year, digits);
}

// A leap second (23:59:60, which RFC 5322 allows) is read as the second before it: the date
// stays on its day instead of being refused.
short leapSecond(short second) { return second == 60 ? short(59) : second; }

// Exactly width digits, or null when they do not fit (or p is null already).
char* putFixed(unsigned int n, unsigned int width, char* p, char* end)
{
    if (p == nullptr || end - p < long(width)) return nullptr;
    return ZTPutFixedNumberIntoBuffer(n, p, width);
}

char* putZone(int zone, char* p, char* end)
{
    if (zone == NoTimeZone) return ZTPutStringIntoBuffer("GMT", p, end);
    p = ZTPutSymbolIntoBuffer(zone < 0 ? '-' : '+', p, end);
    unsigned int offset = unsigned(zone < 0 ? -zone : zone);
    p = putFixed(offset / 3600, 2, p, end);
    return putFixed(offset / 60 % 60, 2, p, end);
}

char* putClock(const short* rec, char* p, char* end)
{
    p = putFixed(unsigned(rec[recHour]), 2, p, end);
    p = ZTPutSymbolIntoBuffer(':', p, end);
    p = putFixed(unsigned(rec[recMinute]), 2, p, end);
    p = ZTPutSymbolIntoBuffer(':', p, end);
    return putFixed(unsigned(rec[recSecond]), 2, p, end);
}

// Splits the time in the zone and returns the zone used: a local time that would fall before
// 1970 (or past the end of the time value) is split in GMT instead of wrapping 136 years.
int splitZoned(unsigned int time, int zone, short* rec)
{
    long long local = (long long)time + (zone == NoTimeZone ? 0 : zone);
    if (local < 0 || local > (long long)UINT_MAX) {
        local = time;
        zone = 0;
    }
    ZTDateToRec(unsigned(local), rec);
    return zone;
}

// Up to `most` decimal digits at p: their count (0 when none) and value.
int readDigits(const char*& p, int most, int& value)
{
    int n = 0;
    value = 0;
    while (n < most && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p++ - '0');
        ++n;
    }
    return n;
}

// White space, line ends and comments (nested, with quoted pairs), which may stand between
// the parts of a date.
void skipCFWS(const char*& p)
{
    for (;;) {
        if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
            ++p;
        } else if (*p == '(') {
            int depth = 0;
            while (*p != 0) {
                char c = *p++;
                if (c == '\\' && *p != 0)
                    ++p;
                else if (c == '(')
                    ++depth;
                else if (c == ')' && --depth == 0)
                    break;
            }
        } else {
            return;
        }
    }
}

// Reads "+HHMM", "-HHMM" or "+HH:MM" at p; false when there is no sign or no digit. Minutes
// count modulo 60, as the writers of odd zones mean them.
bool readNumericZone(const char*& p, int& zone)
{
    if (*p != '+' && *p != '-') return false;
    const int sign = *p == '-' ? -1 : 1;
    ++p;
    int n;
    int digits = readDigits(p, 4, n);
    if (digits == 0) return false;
    if (digits <= 2 && *p == ':') {
        ++p;
        int minutes;
        if (readDigits(p, 2, minutes) != 2) return false;
        n = n * 100 + minutes;
    }
    zone = sign * ((n / 100) * 60 + (n % 100) % 60) * 60;
    return true;
}

// Calendar time of the record minus the zone, or 0.
unsigned int finish(short* rec, int zone)
{
    unsigned int time;
    if (!ZTRecToDate(rec, &time)) return 0;
    long long result = (long long)time - zone;
    if (result <= 0 || result > (long long)UINT_MAX) return 0;
    return unsigned(result);
}

} // namespace

const char* DayOfWeekName(unsigned int day) { return dayNames[day % 7]; }

char* PutRFCDateInBuffer(unsigned int time, int zone, char* p, char* end)
{
    short rec[8];
    zone = splitZoned(time, zone, rec);
    p = ZTPutStringIntoBuffer(dayNames[rec[recWeekday] % 7], p, end);
    p = ZTPutStringIntoBuffer(", ", p, end);
    p = putFixed(unsigned(rec[recDay] + 1), 2, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = ZTPutStringIntoBuffer(monthNames[rec[recMonth] % 12], p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putFixed(unsigned(rec[recYear]), 4, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putClock(rec, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    return putZone(zone, p, end);
}

char* PutUUCPDateInBuffer(unsigned int time, char* p, char* end)
{
    short rec[8];
    ZTDateToRec(time, rec);
    p = ZTPutStringIntoBuffer(dayNames[rec[recWeekday] % 7], p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = ZTPutStringIntoBuffer(monthNames[rec[recMonth] % 12], p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putFixed(unsigned(rec[recDay] + 1), 2, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putClock(rec, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    return putFixed(unsigned(rec[recYear]), 4, p, end);
}

char* PutIMAPDateInBuffer(unsigned int time, int zone, char* p, char* end)
{
    short rec[8];
    zone = splitZoned(time, zone, rec);
    p = ZTPutSymbolIntoBuffer('"', p, end);
    p = putFixed(unsigned(rec[recDay] + 1), 2, p, end);
    p = ZTPutSymbolIntoBuffer('-', p, end);
    p = ZTPutStringIntoBuffer(monthNames[rec[recMonth] % 12], p, end);
    p = ZTPutSymbolIntoBuffer('-', p, end);
    p = putFixed(unsigned(rec[recYear]), 4, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putClock(rec, p, end);
    p = ZTPutSymbolIntoBuffer(' ', p, end);
    p = putZone(zone, p, end);
    return ZTPutSymbolIntoBuffer('"', p, end);
}

char* PutACAPDateInBuffer(unsigned int time, char* p, char* end)
{
    short rec[8];
    ZTDateToRec(time, rec);
    const unsigned int parts[6] = {unsigned(rec[recYear]),   unsigned(rec[recMonth] + 1),
                                   unsigned(rec[recDay] + 1), unsigned(rec[recHour]),
                                   unsigned(rec[recMinute]),  unsigned(rec[recSecond])};
    for (int i = 0; i < 6; ++i) p = putFixed(parts[i], i == 0 ? 4 : 2, p, end);
    return p;
}

char* PutShortDateTimeInBuffer(unsigned int time, int zone, char* p, char* end)
{
    const unsigned int now = ZTGMTNonExactTime();
    const unsigned int distance = time > now ? time - now : now - time;
    short rec[8];
    splitZoned(time, zone, rec);
    if (distance <= 86400) return putClock(rec, p, end);
    p = putFixed(unsigned(rec[recDay] + 1), 2, p, end);
    p = ZTPutSymbolIntoBuffer('-', p, end);
    p = ZTPutStringIntoBuffer(monthNames[rec[recMonth] % 12], p, end);
    p = ZTPutSymbolIntoBuffer('-', p, end);
    return putFixed(unsigned(rec[recYear]) % 100, 2, p, end);
}

char* PutShortTimeIntervalInBuffer(int seconds, char* p, char* end)
{
    if (seconds < 0) p = ZTPutSymbolIntoBuffer('-', p, end);
    unsigned int s = seconds < 0 ? 0u - unsigned(seconds) : unsigned(seconds);
    const char* unit;
    unsigned int value;
    if (s == 0) {
        value = 0;
        unit = "";
    } else if (s <= 119) {
        value = s;
        unit = "sec";
    } else if (s / 60 <= 119) {
        value = s / 60;
        unit = "min";
    } else if (s / 3600 <= 47) {
        value = s / 3600;
        unit = "hours";
    } else {
        value = s / 3600 / 24;
        unit = "days";
    }
    p = ZTPutNumberIntoBuffer(value, p, end);
    return ZTPutStringIntoBuffer(unit, p, end);
}

char* ComposeDateHeader(unsigned int time, char* buffer, unsigned int size)
{
    if (size == 0) return buffer;
    char* end = buffer + size - 1; // the last byte is kept for the LF
    char* p = ZTPutStringIntoBuffer("Date: ", buffer, end);
    p = PutRFCDateInBuffer(time, ZTLocalTimeDeltaAt(time), p, end);
    if (p == nullptr) return buffer; // no partial line
    *p++ = '\n';
    return p;
}

char* ComposeMessageIDHeader(unsigned int number, const char* hostName, char* buffer,
                             unsigned int size)
{
    if (size == 0) return buffer;
    char* end = buffer + size - 1;
    char* p = ZTPutStringIntoBuffer("Message-ID: <auto-", buffer, end);
    p = putFixed(number, 12, p, end);
    p = ZTPutSymbolIntoBuffer('@', p, end);
    p = ZTPutStringIntoBuffer(hostName != nullptr ? hostName : "", p, end);
    p = ZTPutSymbolIntoBuffer('>', p, end);
    if (p == nullptr) return buffer; // no partial line
    *p++ = '\n';
    return p;
}

namespace {

// The fields of an RFC 822 date and its zone (defaultZone when it names none); false when the
// date cannot be read whole.
bool readRFCDate(const char* text, int defaultZone, short (&rec)[8], int& zone)
{
    const char* p = text;
    skipCFWS(p);
    if (lookup(p, dayNames, 7) >= 0) {
        p += 3;
        while (isLetter(*p)) ++p; // "Tuesday"
        skipCFWS(p);
        if (*p == ',') {
            ++p;
            skipCFWS(p);
        }
    }
    // Each part must be there whole: a date read in part would be a wrong date.
    int value;
    if (readDigits(p, 2, value) == 0) return false;
    rec[recDay] = short(value - 1);
    skipCFWS(p);
    int month = lookup(p, monthNames, 12);
    if (month < 0) return false;
    rec[recMonth] = short(month);
    p += 3;
    while (isLetter(*p)) ++p; // "March"
    skipCFWS(p);
    int digits = readDigits(p, 4, value);
    if (digits == 0) return false;
    // A three-digit year counts from 1900 (RFC 5322 4.3): mailers that wrote "102" for 2002.
    rec[recYear] = digits == 3 ? short(value + 1900) : fullYear(value, digits);
    skipCFWS(p);

    zone = defaultZone;
    if (*p != 0) {
        if (readDigits(p, 2, value) == 0) return false;
        rec[recHour] = short(value);
        skipCFWS(p);
        if (*p++ != ':') return false;
        skipCFWS(p);
        if (readDigits(p, 2, value) == 0) return false;
        rec[recMinute] = short(value);
        skipCFWS(p);
        if (*p == ':') {
            ++p;
            skipCFWS(p);
            if (readDigits(p, 2, value) == 0) return false;
            rec[recSecond] = leapSecond(short(value));
            skipCFWS(p);
        }
        if (*p == '+' || *p == '-') {
            if (!readNumericZone(p, zone)) return false;
        } else {
            for (const ZoneName& z : zoneNames)
                if (beginsWith(p, z.name)) {
                    zone = z.hours * 3600;
                    break;
                }
        }
    }
    if (zone == NoTimeZone) zone = 0;
    return true;
}

} // namespace

unsigned int ReadRFCDateFromBuffer(const char* text, int defaultZone)
{
    short rec[8] = {};
    int zone = 0;
    return readRFCDate(text, defaultZone, rec, zone) ? finish(rec, zone) : 0;
}

unsigned int ReadRFCDayFromBuffer(const char* text)
{
    short rec[8] = {};
    int zone = 0;
    unsigned int time;
    if (!readRFCDate(text, 0, rec, zone) || !ZTRecToDate(rec, &time)) return 0;
    rec[recHour] = rec[recMinute] = rec[recSecond] = 0;
    return finish(rec, 0);
}

unsigned int ReadUUCPDateFromBuffer(const char* text)
{
    const char* p = text;
    skipSpaces(p);
    if (lookup(p, dayNames, 7) >= 0) {
        p += 3;
        skipSpaces(p);
    }
    int month = lookup(p, monthNames, 12);
    if (month < 0) return 0;
    short rec[8] = {};
    rec[recMonth] = short(month);
    p += 3;
    skipSpaces(p);
    rec[recDay] = short(readField(p) - 1);
    rec[recHour] = readField(p);
    if (*p++ != ':') return 0;
    rec[recMinute] = readField(p);
    if (*p++ != ':') return 0;
    rec[recSecond] = readField(p);
    rec[recYear] = readYear(p);
    return finish(rec, 0);
}

unsigned int ReadIMAPDateFromBuffer(const char* text)
{
    const char* p = text;
    skipSpaces(p);
    short rec[8] = {};
    rec[recDay] = short(readField(p) - 1);
    if (*p != '-') return 0;
    ++p;
    int month = lookup(p, monthNames, 12);
    if (month >= 0) {
        p += 3;
    } else {
        const int number = ZTReadNumberFromString(&p);
        if (number < 1 || number > 12) return 0;
        month = number - 1;
    }
    rec[recMonth] = short(month);
    if (*p != '-') return 0;
    ++p;
    rec[recYear] = readYear(p);
    skipSpaces(p);
    int zone = 0;
    if (*p != 0) {
        rec[recHour] = readField(p);
        if (*p != ':') return 0;
        ++p;
        rec[recMinute] = readField(p);
        if (*p != ':') return 0;
        ++p;
        rec[recSecond] = leapSecond(readField(p));
        skipSpaces(p);
        readNumericZone(p, zone);
    }
    return finish(rec, zone);
}

unsigned int ReadACAPDateFromBuffer(const char* text)
{
    const char* p = text;
    skipSpaces(p);
    short year, month, day, hour, minute, second;
    if (!ReadFixedNumber(&year, p, 4) || !ReadFixedNumber(&month, p + 4, 2) ||
        !ReadFixedNumber(&day, p + 6, 2) || !ReadFixedNumber(&hour, p + 8, 2) ||
        !ReadFixedNumber(&minute, p + 10, 2) || !ReadFixedNumber(&second, p + 12, 2))
        return 0;
    short rec[8] = {};
    rec[recDay] = short(day - 1);
    rec[recMonth] = short(month - 1);
    rec[recYear] = fullYear(year, 4);
    rec[recHour] = hour;
    rec[recMinute] = minute;
    rec[recSecond] = second;
    return finish(rec, 0);
}
