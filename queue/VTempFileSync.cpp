// Group commit of the queue folder: one fsync serves every rename that came before it.

// system
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <cerrno>

// foundation
#include "foundation/ZTUnixError.h"

// this folder
#include "queue/VTempFileSync.h"

namespace {

std::mutex mutex;
std::condition_variable done;
int folder = -1;
// Tickets: a sync started at ticket n covers every request numbered up to n.
unsigned long long requested = 0;
unsigned long long completed = 0;
unsigned long long syncs = 0;
bool running = false;
ZTError lastError = nullptr;

}  // namespace

void VTempFileSync::open(const char* path)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (folder >= 0) ::close(folder);
    folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void VTempFileSync::close()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (folder >= 0) ::close(folder);
    folder = -1;
}

ZTError VTempFileSync::syncFolder()
{
    std::unique_lock<std::mutex> guard(mutex);
    unsigned long long ticket = ++requested;
    for (;;) {
        if (completed >= ticket) return lastError;
        if (!running) break;
        done.wait(guard);
    }
    running = true;
    unsigned long long covered = requested;
    int descriptor = folder;
    guard.unlock();
    ZTError error = nullptr;
    if (descriptor < 0) error = ZTUnixError(EBADF);
    else if (::fsync(descriptor) != 0) error = ZTUnixError(errno);
    guard.lock();
    syncs++;
    running = false;
    completed = covered;
    lastError = error;
    done.notify_all();
    return error;
}

unsigned long long VTempFileSync::syncCount()
{
    std::lock_guard<std::mutex> guard(mutex);
    return syncs;
}
