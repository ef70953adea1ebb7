// A deadline for poll() waits, on the monotonic clock so that setting the system time does not
// stretch or cut a wait. Used by the socket and external-process waits; one per wait, no lock.
#pragma once

// system
#include <time.h>

class ZTPollDeadline {
public:
    // timeoutSeconds < 0: no deadline.
    explicit ZTPollDeadline(int timeoutSeconds)
        : forever(timeoutSeconds < 0), end(now() + (forever ? 0 : timeoutSeconds * 1000LL))
    {
    }

    // Milliseconds left for poll(): -1 without a deadline, 0 once it has passed.
    int remainingMilliseconds() const
    {
        if (forever) return -1;
        long long left = end - now();
        if (left <= 0) return 0;
        return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }

    bool hasPassed() const { return !forever && end - now() <= 0; }

private:
    static long long now()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }

    bool forever;
    long long end;
};
