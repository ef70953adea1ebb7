// Calendar conversions and the cached clock. The cumulative month table serves both directions;
// years from 1999 on start from a precomputed day count to keep the year loop short.

// system
#include <sys/time.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>

// this folder
#include "foundation/ZBLock.h"
#include "foundation/ZTLockConsole.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

namespace {

const short monthStarts[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

const unsigned int daysTo1999 = 10592;

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }
int yearLength(int year) { return isLeap(year) ? 366 : 365; }

// Clock state: single words read without the lock.
std::atomic<unsigned int> cachedTime{0};
std::atomic<bool> timerRunning{false};
std::atomic<bool> timerAlive{false};
// "ZTMultiCPULock": made once and never freed, so that a thread still reading the clock while
// the timer is retired never touches a destroyed lock; retire only stops its use.
std::atomic<ZBLock*> clockLock{nullptr};
std::atomic<bool> clockLockInUse{false};
std::atomic<ZTClockSource> clockSource{nullptr};
std::atomic<bool> clockSourceSteps{false};

// One number of a date text for its record field: the foundation's saturating number reader,
// and a value too large for the field stays out of range (and is refused) instead of
// wrapping into a valid one.
short readField(const char** cursor, int offset)
{
    int value = ZTReadNumberFromString(cursor);
    if (value > SHRT_MAX + offset) return SHRT_MAX;
    if (value < SHRT_MIN + offset) return SHRT_MIN;
    return static_cast<short>(value - offset);
}

int mapYear(int year)
{
    if (year >= 0 && year <= 69) return year + 2000;
    if (year >= 70 && year <= 99) return year + 1900;
    return year;
}

void putTwo(char* out, int value)
{
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

void timerThread(ZTObject*)
{
    while (timerRunning.load()) {
        ZTNonExactTimeTick();
        if (!timerRunning.load()) break;
        ZTThread::delayInMilliseconds(250);
    }
    timerAlive.store(false);
}

} // namespace

bool ZTDateToRec(unsigned int t, short rec[8])
{
    rec[3] = static_cast<short>(t % 60);
    rec[4] = static_cast<short>(t / 60 % 60);
    rec[5] = static_cast<short>(t / 3600 % 24);
    unsigned int days = t / 86400;
    rec[6] = static_cast<short>((days + 4) % 7);
    int year = 1970;
    if (days > daysTo1999 - 1) {
        year = 1999;
        days -= daysTo1999;
    }
    while (days >= static_cast<unsigned int>(yearLength(year))) {
        days -= static_cast<unsigned int>(yearLength(year));
        year++;
    }
    bool leap = isLeap(year);
    const short* starts = monthStarts[leap ? 1 : 0];
    int month = 0;
    while (month < 11 && starts[month + 1] <= static_cast<int>(days)) month++;
    rec[7] = static_cast<short>(days);
    rec[1] = static_cast<short>(month);
    rec[0] = static_cast<short>(static_cast<int>(days) - starts[month]);
    rec[2] = static_cast<short>(year);
    return leap;
}

bool ZTRecToDate(const short rec[8], unsigned int* time)
{
    int year = mapYear(rec[2]);
    if (year < 1970 || year > 2069) return false;
    unsigned int days = 0;
    int from = 1970;
    if (year >= 1999) {
        from = 1999;
        days = daysTo1999;
    }
    for (int y = from; y < year; y++) days += static_cast<unsigned int>(yearLength(y));
    int month = rec[1];
    if (month < 0 || month > 11) return false;
    const short* starts = monthStarts[isLeap(year) ? 1 : 0];
    days += static_cast<unsigned int>(starts[month]);
    int day = rec[0];
    if (day < 0 || day > starts[month + 1] - starts[month] - 1) return false;
    days += static_cast<unsigned int>(day);
    if (rec[5] < 0 || rec[5] > 23) return false;
    unsigned int value = days * 24 + static_cast<unsigned int>(rec[5]);
    if (rec[4] < 0 || rec[4] > 59) return false;
    value = value * 60 + static_cast<unsigned int>(rec[4]);
    if (rec[3] < 0 || rec[3] > 59) return false;
    *time = value * 60 + static_cast<unsigned int>(rec[3]);
    return true;
}

bool ZTTimeToString(unsigned int time, char* buffer)
{
    short rec[8];
    bool leap = ZTDateToRec(time, rec);
    putTwo(buffer, rec[0] + 1);
    buffer[2] = '-';
    putTwo(buffer + 3, rec[1] + 1);
    buffer[5] = '-';
    putTwo(buffer + 6, rec[2] / 100);
    putTwo(buffer + 8, rec[2] % 100);
    buffer[10] = ' ';
    putTwo(buffer + 11, rec[5]);
    buffer[13] = ':';
    putTwo(buffer + 14, rec[4]);
    buffer[16] = ':';
    putTwo(buffer + 17, rec[3]);
    buffer[19] = 0;
    return leap;
}

unsigned int ZTReadTimeFromString(const char** cursor)
{
    short rec[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const char* p = *cursor;
    rec[0] = readField(&p, 1);
    if (*p != '-') return 0;
    p++;
    rec[1] = readField(&p, 1);
    if (*p != '-') return 0;
    p++;
    rec[2] = readField(&p, 0);
    if (*p != 0) {
        if (*p != ' ') return 0;
        p++;
        rec[5] = readField(&p, 0);
        if (*p != ':') return 0;
        p++;
        rec[4] = readField(&p, 0);
        if (*p != 0) {
            if (*p != ':') return 0;
            p++;
            rec[3] = readField(&p, 0);
        }
    }
    *cursor = p;
    unsigned int time = 0;
    if (!ZTRecToDate(rec, &time)) return 0;
    return time;
}

unsigned int ZTStringToTime(const char* text)
{
    if (text == nullptr) return 0;
    return ZTReadTimeFromString(&text);
}

int ZTLocalTimeDelta()
{
    unsigned int seconds = 0;
    ZTExactGMTTime(&seconds, nullptr);
    return ZTLocalTimeDeltaAt(seconds);
}

int ZTLocalTimeDeltaAt(unsigned int time)
{
    time_t when = static_cast<time_t>(time);
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff);
}

unsigned int ZTLatestLocalMidnight(unsigned int time)
{
    const int offset = ZTLocalTimeDeltaAt(time);
    long long secondOfDay = (static_cast<long long>(time) + offset) % 86400;
    if (secondOfDay < 0) secondOfDay += 86400;
    unsigned int midnight = time - static_cast<unsigned int>(secondOfDay);
    return midnight + static_cast<unsigned int>(offset - ZTLocalTimeDeltaAt(midnight));
}

void ZTSetClockSource(ZTClockSource source, bool steps)
{
    clockSourceSteps.store(steps);
    clockSource.store(source);
}

void ZTExactGMTTime(unsigned int* seconds, unsigned int* microseconds)
{
    unsigned int s = 0, us = 0;
    if (ZTClockSource source = clockSource.load()) {
        source(&s, &us);
    } else {
        timeval tv;
        gettimeofday(&tv, nullptr);
        s = static_cast<unsigned int>(tv.tv_sec);
        us = static_cast<unsigned int>(tv.tv_usec);
    }
    if (seconds != nullptr) *seconds = s;
    if (microseconds != nullptr) *microseconds = us;
}

unsigned int ZTGMTTimeUnderLock()
{
    unsigned int now = 0;
    ZTExactGMTTime(&now, nullptr);
    cachedTime.store(now, std::memory_order_relaxed);
    return now;
}

unsigned int ZTGMTTime()
{
    ZBLock* lock = clockLockInUse.load() ? clockLock.load() : nullptr;
    if (lock == nullptr || lock->locked()) return ZTGMTTimeUnderLock();
    ZBLockHolder holder(*lock);
    return ZTGMTTimeUnderLock();
}

unsigned int ZTGMTNonExactTime()
{
    if (timerRunning.load(std::memory_order_relaxed)) return cachedTime.load(std::memory_order_relaxed);
    return ZTGMTTime();
}

long long ZTWallClockOffset()
{
    long long wall;
    if (clockSource.load() == nullptr || clockSourceSteps.load()) {
        unsigned int seconds = 0, micros = 0;
        ZTExactGMTTime(&seconds, &micros);
        wall = static_cast<long long>(seconds) * 1000 + micros / 1000;
    } else {
        // A test's clock moving is time passing, not the wall clock stepped.
        timeval tv;
        gettimeofday(&tv, nullptr);
        wall = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    }
    long long mono = static_cast<long long>(ZTMonotonicNowNanos() / 1000000u);
    long long offset = wall - mono;
    return offset >= 0 ? (offset + 500) / 1000 : -((-offset + 500) / 1000);
}

long long ZTClockStepWatch::step()
{
    long long now = ZTWallClockOffset();
    long long moved = now - offset;
    if (moved >= -2 && moved <= 2) return 0;
    offset = now;
    return moved;
}

long long ZTClockStepWatch::step(unsigned int& now)
{
    long long total = step();
    for (;;) {
        now = ZTGMTTime();
        long long late = step();
        if (late == 0) return total;
        total += late;
    }
}

unsigned int ZTShiftedTime(unsigned int time, long long step)
{
    if (time == 0 || time == 0xFFFFFFFFu) return time;
    long long moved = static_cast<long long>(time) + step;
    return moved < 1 ? 1u : moved >= 0xFFFFFFFFll ? 0xFFFFFFFEu : static_cast<unsigned int>(moved);
}

int ZTNonExactTimeTick()
{
    unsigned int before = cachedTime.load(std::memory_order_relaxed);
    unsigned int now = ZTGMTTime();
    if (now > before + 2 && before != 0) {
        int missed = static_cast<int>(now - before - 1);
        ZTLockConsoleNumber("internal timer missed %d second(s)", missed);
        return missed;
    }
    return 0;
}

void ZTInitNonExactTime()
{
    if (clockLock.load() == nullptr) clockLock.store(new ZBLock("ZTMultiCPULock"));
    clockLockInUse.store(true);
    if (timerRunning.load()) return;
    ZTGMTTime();
    timerRunning.store(true);
    timerAlive.store(true);
    if (ZTThread::detachThread(timerThread, nullptr, 0) != nullptr) {
        timerAlive.store(false);
        timerRunning.store(false);
    }
}

void ZTRetireNonExactTime()
{
    if (timerRunning.load()) {
        timerRunning.store(false);
        ZTThread::delayInMilliseconds(250);
        // The thread may still be inside a tick that holds the clock lock: wait for its end
        // before the lock goes away.
        while (timerAlive.load()) ZTThread::delayInMilliseconds(10);
    }
    clockLockInUse.store(false);
}
