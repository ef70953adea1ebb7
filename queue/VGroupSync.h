// VGroupSync: one sync (an fsync of a folder, say) shared by every caller that waits at once.
// A caller returns once a sync that started after its call has ended, with that sync's
// result: everything it made before the call is covered. One thread syncs at a time; callers
// that come while it runs are served together by the next. Its own mutex guards the counts.
// Errors: whatever the sync returns.
#pragma once

// system
#include <condition_variable>
#include <functional>
#include <mutex>

// foundation
#include "foundation/ZTError.h"

class VGroupSync {
public:
    explicit VGroupSync(std::function<ZTError()> sync) : sync(std::move(sync)) {}
    [[nodiscard]] ZTError wait();
    // Syncs made so far.
    unsigned long long syncCount();

private:
    static constexpr unsigned int kept = 256;

    std::function<ZTError()> sync;
    std::mutex mutex;
    std::condition_variable done;
    // Syncs are numbered from 1; the result of each of the last `kept` is remembered.
    unsigned long long started = 0;
    unsigned long long completed = 0;
    bool running = false;
    ZTError results[kept] = {};
};
