// Descriptor helpers of the file layer: opens are close-on-exec, and every step is retried over
// interruptions and short counts, so no read, write or fsync can stop half-way unreported.
#pragma once

// system
#include <fcntl.h>
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

// this folder
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTUnixError.h"

// step(done) transfers the bytes from done on and returns their count, 0 at the end of the
// file, or -1 with errno; the end of the file before length bytes is ZTEndOfFileError.
template <typename Step>
[[nodiscard]] ZTError ZTTransferWhole(unsigned int length, Step step)
{
    unsigned int done = 0;
    while (done < length) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZTUnixError(errno);
        }
        if (n == 0) return &ZTEndOfFileError;
        done += static_cast<unsigned int>(n);
    }
    return nullptr;
}

// A call tried again for as long as a signal interrupts it; its result, -1 with errno on failure.
template <typename Call>
auto ZTUninterrupted(Call call)
{
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

[[nodiscard]] inline ZTError ZTSyncDescriptor(int fd)
{
    return ZTUninterrupted([fd] { return fsync(fd); }) == 0 ? nullptr : ZTUnixError(errno);
}

// The data and the size a reader needs, without the times.
[[nodiscard]] inline ZTError ZTSyncDescriptorData(int fd)
{
    return ZTUninterrupted([fd] { return fdatasync(fd); }) == 0 ? nullptr : ZTUnixError(errno);
}

// pread and pwrite, tried again when a signal interrupts them.
inline ssize_t ZTReadAt(int fd, void* into, size_t n, off_t at)
{
    return ZTUninterrupted([&] { return ::pread(fd, into, n, at); });
}

inline ssize_t ZTWriteAt(int fd, const void* from, size_t n, off_t at)
{
    return ZTUninterrupted([&] { return ::pwrite(fd, from, n, at); });
}

// Every descriptor the file layer opens is close-on-exec, so external programs inherit none.
inline int ZTOpenCloseOnExec(const char* path, int flags, int mode)
{
    return ZTUninterrupted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

// Opened for a look that is no reading by the user (counting, checking): the access time stays
// as it was, which also spares the inode a write. Where only the owner may ask that, as any open.
inline int ZTOpenLeavingAccessTime(const char* path, int flags)
{
    int fd = ZTOpenCloseOnExec(path, flags | O_NOATIME, 0);
    if (fd < 0 && errno == EPERM) fd = ZTOpenCloseOnExec(path, flags, 0);
    return fd;
}

// A folder opened for listing; null when it cannot be opened.
inline DIR* ZTOpenFolder(const char* path)
{
    int fd = ZTOpenCloseOnExec(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
}
