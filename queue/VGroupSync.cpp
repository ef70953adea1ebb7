// Group commit: the first waiter with no sync under way runs the next one for all.

// system
#include <cerrno>

// foundation
#include "foundation/ZTUnixError.h"

// this folder
#include "queue/VGroupSync.h"

ZTError VGroupSync::wait()
{
    std::unique_lock<std::mutex> guard(mutex);
    // A sync under way may have started before the caller's work was done: the next covers it.
    unsigned long long needed = started + 1;
    while (completed < needed) {
        if (running || started >= needed) {
            done.wait(guard);
            continue;
        }
        running = true;
        unsigned long long number = ++started;
        guard.unlock();
        ZTError error = sync();
        guard.lock();
        results[number % kept] = error;
        completed = number;
        running = false;
        done.notify_all();
    }
    // Slept through so many syncs that its result is gone: no success is claimed.
    if (completed - needed >= kept) return ZTUnixError(EIO);
    return results[needed % kept];
}

unsigned long long VGroupSync::syncCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    return completed;
}
