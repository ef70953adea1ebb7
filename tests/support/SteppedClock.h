// SteppedClock: the system clock as the server reads it, stepped by a set number of seconds once
// the first reads have passed, as an NTP correction or a resumed machine steps it. Installed as
// the clock source for the life of the holder; the counters are atomics, read by any thread.
#pragma once

// system
#include <atomic>
#include <sys/time.h>

// foundation
#include "foundation/ZTTime.h"

namespace testsupport {

class SteppedClock {
public:
    // Reads after the first `untouchedReads` are `step` seconds off the system clock.
    SteppedClock(long step, int untouchedReads)
    {
        offset().store(step);
        readsLeft().store(untouchedReads);
        ZTSetClockSource(read);
    }
    ~SteppedClock() { ZTSetClockSource(nullptr); }
    SteppedClock(const SteppedClock&) = delete;
    SteppedClock& operator=(const SteppedClock&) = delete;

private:
    static std::atomic<long>& offset()
    {
        static std::atomic<long> value{0};
        return value;
    }
    static std::atomic<int>& readsLeft()
    {
        static std::atomic<int> value{0};
        return value;
    }
    static void read(unsigned int* seconds, unsigned int* microseconds)
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        long shift = readsLeft().fetch_sub(1) > 0 ? 0 : offset().load();
        *seconds = static_cast<unsigned int>(tv.tv_sec + shift);
        *microseconds = static_cast<unsigned int>(tv.tv_usec);
    }
};

} // namespace testsupport
