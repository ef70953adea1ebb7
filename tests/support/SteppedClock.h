// SteppedClock: the system clock as the server reads it, stepped by a set number of seconds once
// the first reads have passed, as an NTP correction or a resumed machine steps it. Installed as
// the clock source for the life of the holder; the counters are atomics, read by any thread.
// Counted on the installing thread only, the step meets that thread's read exactly while timer
// threads read on; once taken it holds for every thread.
#pragma once

// system
#include <atomic>
#include <sys/time.h>

// foundation
#include "foundation/ZTTime.h"

namespace testsupport {

class SteppedClock {
public:
    enum class Counted { anyThread, ownThread };

    // Reads after the first `untouchedReads` are `step` seconds off the system clock. steps: the
    // server sees a wall clock step, not time passing (ZTSetClockSource).
    SteppedClock(long step, int untouchedReads, Counted counted = Counted::anyThread, bool steps = false)
    {
        offset().store(step);
        readsLeft().store(untouchedReads);
        ownThreadOnly().store(counted == Counted::ownThread);
        stepped().store(false);
        installer() = true;
        ZTSetClockSource(read, steps);
    }
    ~SteppedClock()
    {
        ZTSetClockSource(nullptr);
        installer() = false;
    }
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
    static std::atomic<bool>& ownThreadOnly()
    {
        static std::atomic<bool> value{false};
        return value;
    }
    static std::atomic<bool>& stepped()
    {
        static std::atomic<bool> value{false};
        return value;
    }
    static bool& installer()
    {
        thread_local bool value = false;
        return value;
    }
    static long shift()
    {
        if (!ownThreadOnly().load()) return readsLeft().fetch_sub(1) > 0 ? 0 : offset().load();
        if (installer() && !stepped().load() && readsLeft().fetch_sub(1) <= 0) stepped().store(true);
        return stepped().load() ? offset().load() : 0;
    }
    static void read(unsigned int* seconds, unsigned int* microseconds)
    {
        timeval tv;
        gettimeofday(&tv, nullptr);
        long by = shift();
        *seconds = static_cast<unsigned int>(tv.tv_sec + by);
        if (microseconds != nullptr) *microseconds = static_cast<unsigned int>(tv.tv_usec);
    }
};

} // namespace testsupport
