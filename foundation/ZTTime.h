// Calendar time and the cached clock. Time is unsigned 32-bit GMT seconds since 1970; dates run
// from 1970 to 2069. A date record is eight shorts: day (from 0), month (from 0), year, second,
// minute, hour, weekday (0 = Sunday), day of the year (from 0).
// The cached clock is refreshed every 250 ms by a timer thread; ZTGMTNonExactTime costs one
// memory read while it runs. Clock reads and cache updates are serialised by "ZTMultiCPULock"
// (a lock made once for the process; retire stops its use but never frees it).
// Tests (and the log's midnight swap tests) can replace the clock source and run timer ticks
// by hand instead of waiting.
#pragma once

// Fills all eight fields; returns true when the year is a leap year.
bool ZTDateToRec(unsigned int time, short rec[8]);
// Computes *time from fields 0-5; false for any field out of range (a year of 0-99 maps to
// 2000-2069 / 1970-1999).
bool ZTRecToDate(const short rec[8], unsigned int* time);
// DD-MM-YYYY HH:MM:SS (GMT) and a NUL into a 20-byte buffer; returns the leap-year flag.
bool ZTTimeToString(unsigned int time, char* buffer);
// Parses DD-MM-YYYY[ HH:MM[:SS]] at the cursor, moving it; 0 on any error.
unsigned int ZTReadTimeFromString(const char** cursor);
unsigned int ZTStringToTime(const char* text);

// Seconds east of GMT of the local time zone now (summer time included).
int ZTLocalTimeDelta();
// The same at the given time.
int ZTLocalTimeDeltaAt(unsigned int time);
// The GMT time of the last local midnight at or before time, on the clock of that midnight's
// own offset (on a summer-time change day the day is 23 or 25 hours long).
unsigned int ZTLatestLocalMidnight(unsigned int time);

// The system clock with microsecond resolution; either output may be null.
void ZTExactGMTTime(unsigned int* seconds, unsigned int* microseconds);
// Reads the clock, stores it as the cached time (under the clock lock while it exists).
unsigned int ZTGMTTime();
// The same for callers that already hold the clock lock.
unsigned int ZTGMTTimeUnderLock();
// The cached time while the timer runs, else ZTGMTTime(): the source of every time stamp.
unsigned int ZTGMTNonExactTime();
// The wall clock less the monotonic one, in whole seconds: it changes when the wall clock is
// stepped, and by a second as the two reads straddle a boundary.
long long ZTWallClockOffset();
// For a holder of wall-clock deadlines (kept as times for its pages and files): step() gives
// the seconds the wall clock was stepped by since the step last reported (0: none, changes of
// up to 2 s are not steps), and the holder moves its deadlines by them, so that a step neither
// stretches nor cuts the intervals they stand for. Not locked: one per holder, under its lock.
class ZTClockStepWatch {
public:
    ZTClockStepWatch() : offset(ZTWallClockOffset()) {}
    long long step();
    // The same, with the exact time (ZTGMTTime) read after every step it reports: a clock read
    // apart from step() may already show a step that step() did not, and a deadline compared
    // with it, or made from it and moved by that step later, would be off by the step.
    long long step(unsigned int& now);

private:
    long long offset;
};
// time moved by step seconds, kept within 1 .. 0xFFFFFFFE; 0 (none or due) and 0xFFFFFFFF (for
// ever) stay.
unsigned int ZTShiftedTime(unsigned int time, long long step);

// Start and stop the timer thread (the clock lock is made once and released by retire).
void ZTInitNonExactTime();
void ZTRetireNonExactTime();

// Test seam: the clock source behind ZTExactGMTTime; null restores the system clock. Its
// changes are time passing, which step watches never see, unless steps: then they are the wall
// clock stepped while the monotonic clock runs on.
using ZTClockSource = void (*)(unsigned int* seconds, unsigned int* microseconds);
void ZTSetClockSource(ZTClockSource source, bool steps = false);
// One timer-thread step without the sleep: refresh the cache and report a forward jump of more
// than 2 seconds on the console. Returns the number of missed seconds reported (0 when none).
int ZTNonExactTimeTick();
