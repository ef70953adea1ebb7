// Group commit of the queue folder: one fsync serves every rename that came before it.

// system
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "queue/VGroupSync.h"
#include "queue/VTempFileSync.h"

namespace {

std::atomic<int> folder{-1};

ZTError SyncQueueFolder()
{
    int descriptor = folder.load();
    if (descriptor < 0) return ZTUnixError(EBADF);
    return ZTSyncDescriptor(descriptor);
}

VGroupSync& QueueFolderSync()
{
    static VGroupSync shared(SyncQueueFolder);
    return shared;
}

}  // namespace

void VTempFileSync::open(const char* path)
{
    int old = folder.exchange(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (old >= 0) ::close(old);
}

void VTempFileSync::close()
{
    int old = folder.exchange(-1);
    if (old >= 0) ::close(old);
}

ZTError VTempFileSync::syncFolder() { return QueueFolderSync().wait(); }

unsigned long long VTempFileSync::syncCount() { return QueueFolderSync().syncCount(); }
