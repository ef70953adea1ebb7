// File handles. Transfers use pread/pwrite, so the position of the shared descriptor is never
// moved and threads sharing a handle need no lock between seek and transfer.

// system
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// this folder
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"
#include "foundation/ZTDescriptorIO.h"

// Wraps a descriptor in an object that owns it, and reports failures as error objects taken from
// errno or from the constants below. The path openers all end in openFileHandle, and reads and
// writes end in the two positioned transfers, which need no shared state but the descriptor.
// Whole-file locks and region locks are two separate mechanisms on that same descriptor.
// fileHandleForProcessIDFile puts the pieces together: it writes under an exclusive lock, then
// reopens the file and checks it under a shared one.
int FileCreateMask = 0660;
// With a umask of 022, a folder made with this mask gets 0750 and a file made with the one above
// gets 0640.
int FolderCreateMask = 0770;

constinit const ZTConstantString ZTEndOfFileError{"end of file error"};
constinit const ZTConstantString LockWaitingNotImplementedError{
    "timed-out file locking is not supported on this platform"};
constinit const ZTConstantString ZTPidLockRaceError{"file pid-lock race condition"};
constinit const ZTConstantString ZTFileHandle::ID{"ZTFileHandle"};
constinit const ZTConstantString ZTFileHandle::EOFReadError{"reading beyond the EOF mark"};
constinit const ZTConstantString ZTFileHandle::FailedToReadError{"failed to read data"};

namespace {

// Reads errno, so it must be called directly after the failing call, before another library call
// can overwrite the value.
[[nodiscard]] ZTError lastError() { return ZTUnixError(errno); }

} // namespace

// Takes ownership of fd: the destructor closes it, so the caller must not close it as well.
ZTFileHandle::ZTFileHandle(int fd, autoreleaseMode mode) : ZTObject(mode), descriptor(fd) {}

ZTFileHandle::~ZTFileHandle() { closeFile(); }

const ZTString* ZTFileHandle::classID() const { return &ID; }

ZTFileHandle* ZTFileHandle::openFileHandle(const char* path, int flags, ZTError& error,
                                           autoreleaseMode mode)
{
    error = nullptr;
    // The creation mask is passed on every open but matters only when flags contain O_CREAT.
    int fd = ZTOpenCloseOnExec(path, flags, FileCreateMask);
    if (fd < 0) {
        error = lastError();
        return nullptr;
    }
    return new ZTFileHandle(fd, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForReadingAtPath(const char* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    return openFileHandle(path, O_RDONLY, error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForWritingAtPath(const char* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    return openFileHandle(path, O_WRONLY, error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForUpdatingAtPath(const char* path, ZTError& error,
                                                        autoreleaseMode mode)
{
    return openFileHandle(path, O_RDWR, error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForUpdatingNewAtPath(const char* path, ZTError& error,
                                                           autoreleaseMode mode)
{
    // O_EXCL makes the open fail with EEXIST when the path is already there, so an existing file
    // is never opened or changed through this call.
    return openFileHandle(path, O_RDWR | O_CREAT | O_EXCL, error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForReadingAtPath(const ZTString* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    return fileHandleForReadingAtPath(path->cString(), error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForWritingAtPath(const ZTString* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    return fileHandleForWritingAtPath(path->cString(), error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForUpdatingAtPath(const ZTString* path, ZTError& error,
                                                        autoreleaseMode mode)
{
    return fileHandleForUpdatingAtPath(path->cString(), error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForUpdatingNewAtPath(const ZTString* path, ZTError& error,
                                                           autoreleaseMode mode)
{
    return fileHandleForUpdatingNewAtPath(path->cString(), error, mode);
}

void ZTFileHandle::closeFile()
{
    if (descriptor >= 0) ::close(descriptor);
    // Forgetting the number matters because the system reuses it: a second close could otherwise
    // hit a file opened elsewhere in the meantime.
    descriptor = -1;
}

unsigned int ZTFileHandle::size() const
{
    unsigned long long length = fullSize();
    return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(length);
}

unsigned long long ZTFileHandle::fullSize() const
{
    struct stat status;
    // A closed handle or a failing fstat reads as length 0, which readDataOfLength treats as the
    // end of the file.
    if (fstat(descriptor, &status) != 0) return 0;
    return static_cast<unsigned long long>(status.st_size);
}

ZTError ZTFileHandle::truncateAt(unsigned int length)
{
    int rc;
    do {
        // A length beyond the current end extends the file with zero bytes. A call interrupted by
        // a signal is repeated.
        rc = ftruncate(descriptor, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? nullptr : lastError();
}

ZTError ZTFileHandle::synchronize()
{
    return ZTSyncDescriptor(descriptor);
}

ZTError ZTFileHandle::readData(unsigned int offset, void* buffer, unsigned int length)
{
    char* into = static_cast<char*>(buffer);
    return ZTTransferWhole(length, [&](unsigned int done) {
        // Each round asks for what is still missing: if the first pread of 100 bytes gives 60, the
        // next asks for 40 at offset + 60. The offset is widened before done is added, so the sum
        // is not formed in 32 bits.
        return pread(descriptor, into + done, length - done, static_cast<off_t>(offset) + done);
    });
}

ZTError ZTFileHandle::writeData(unsigned int offset, const void* bytes, unsigned int length)
{
    const char* from = static_cast<const char*>(bytes);
    return ZTTransferWhole(length, [&](unsigned int done) {
        return pwrite(descriptor, from + done, length - done, static_cast<off_t>(offset) + done);
    });
}

ZTError ZTFileHandle::writeData(unsigned int offset, const ZBData* data)
{
    return writeData(offset, data->bytes(), data->length());
}

ZTMutableData* ZTFileHandle::readDataOfLengthNoCheck(unsigned int offset, unsigned int length,
                                                     ZTError& error, autoreleaseMode mode)
{
    error = nullptr;
    char* block = static_cast<char*>(ZTAlloc(length));
    error = readData(offset, block, length);
    if (error != nullptr) {
        // Until the data object below adopts the block, it belongs to this function and has to be
        // freed here on failure.
        ZTFreeMem(&block);
        return nullptr;
    }
    return new ZTMutableData(block, length, mode, adoptBytes);
}

ZTMutableData* ZTFileHandle::readDataOfLength(unsigned int offset, unsigned int length,
                                              ZTError& error, autoreleaseMode mode)
{
    error = nullptr;
    unsigned int fileSize = size();
    if (offset >= fileSize) return nullptr;
    // Compared by subtraction because offset + length could wrap: 90 + 4294967295 gives 89 in 32
    // bits. With a file of 100 bytes, offset 90 and length 20, the read is cut to 10. The check
    // above keeps the subtraction from going below zero.
    if (length > fileSize - offset) length = fileSize - offset;
    return readDataOfLengthNoCheck(offset, length, error, mode);
}

ZTError ZTFileHandle::readDataNoLengthCheck(ZBMutableData& buffer, unsigned int offset,
                                            unsigned int length)
{
    buffer.setLength(length);
    if (length == 0) return nullptr;
    return readData(offset, buffer.mutableBytes(), length);
}

ZTError ZTFileHandle::lockFile(ZTLockType type, unsigned int timeout)
{
    if (timeout != noWait && timeout != waitForever) return &LockWaitingNotImplementedError;
    // Without LOCK_NB the call blocks until the lock is free; with it, a lock held elsewhere comes
    // back as an error at once.
    int operation = (type == exclusiveFileLock ? LOCK_EX : LOCK_SH) | (timeout == waitForever ? 0 : LOCK_NB);
    int rc;
    do {
        // A signal during a long wait ends flock with EINTR, so the wait is taken up again instead
        // of being reported as a failure.
        rc = flock(descriptor, operation);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? nullptr : lastError();
}

ZTError ZTFileHandle::unlockFile()
{
    return flock(descriptor, LOCK_UN) == 0 ? nullptr : lastError();
}

ZTError ZTFileHandle::lockRegion(unsigned int from, unsigned int to, ZTLockType type,
                                 unsigned int timeout)
{
    if (timeout != noWait && timeout != waitForever) return &LockWaitingNotImplementedError;
    // These are POSIX record locks, which belong to the process: they do not keep its own threads
    // apart, and closing any descriptor of the same file in this process drops them.
    struct flock region {};
    // The system grants a write lock only on a descriptor open for writing, and a read lock only
    // on one open for reading.
    region.l_type = type == exclusiveFileLock ? F_WRLCK : F_RDLCK;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(from);
    // The end is exclusive: from 10 to 20 covers the 10 bytes 10 to 19. Length 0 is the POSIX form
    // for everything from the start onwards, including bytes appended later.
    region.l_len = to > from ? static_cast<off_t>(to - from) : 0;
    int rc;
    do {
        rc = fcntl(descriptor, timeout == waitForever ? F_SETLKW : F_SETLK, &region);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? nullptr : lastError();
}

ZTError ZTFileHandle::unlockRegion(unsigned int from, unsigned int to)
{
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(from);
    // Computed as in lockRegion, so the same pair of arguments releases exactly what was locked
    // with it.
    region.l_len = to > from ? static_cast<off_t>(to - from) : 0;
    return fcntl(descriptor, F_SETLK, &region) == 0 ? nullptr : lastError();
}

ZTFileHandle* ZTFileHandle::fileHandleForProcessIDFile(const ZTString* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    return fileHandleForProcessIDFile(path->cString(), error, mode);
}

ZTFileHandle* ZTFileHandle::fileHandleForProcessIDFile(const char* path, ZTError& error,
                                                       autoreleaseMode mode)
{
    int ownID = static_cast<int>(getpid());
    error = nullptr;
    // Set only when this call made the file, so that the clean-up after a failed write does not
    // remove a file that was there before.
    bool created = false;
    if (!ZTFileManager::fileExistsAtPath(path)) {
        error = ZTFileManager::createFileAtPath(path);
        created = error == nullptr;
        // Another process may have made it in the meantime; its lock decides below.
        if (error == ZTUnixError(EEXIST)) error = nullptr;
        if (error != nullptr) return nullptr;
    }
    ZBRef<ZTFileHandle> writer =
        ZBRef<ZTFileHandle>::adopt(fileHandleForUpdatingAtPath(path, error, plainObject));
    if (writer == nullptr) return nullptr;
    // Has to come before the truncation: while another process holds its shared lock, this fails
    // at once and the number in the file stays intact.
    error = writer->lockFile(exclusiveFileLock, noWait);
    if (error == nullptr) {
        char line[40];
        int n = std::snprintf(line, sizeof line, "%d\n", ownID);
        // Emptied first because a shorter number would leave old digits behind: "99" and LF
        // written over "12345" and LF would still be followed by "45".
        error = writer->truncateAt(0);
        if (error == nullptr) error = writer->writeData(0, line, static_cast<unsigned int>(n));
        if (error == nullptr) error = writer->synchronize();
        // An empty file of our own making (a full disk, say) would outlive the failed start
        // and read as a server's lock; removed while the lock keeps others off it.
        if (error != nullptr && created) (void)ZTFileManager::removeFileAtPath(path);
        (void)writer->unlockFile();
    }
    // The exclusive lock has to be given up before the reader asks for its shared one. flock ties
    // a lock to the open file and not to the process, so the two handles would block each other
    // even here.
    writer.reset();
    if (error != nullptr) return nullptr;

    ZBRef<ZTFileHandle> reader =
        ZBRef<ZTFileHandle>::adopt(fileHandleForReadingAtPath(path, error, plainObject));
    if (reader == nullptr) return nullptr;
    // Between the writer's unlock and this lock another process may have taken the file. If it
    // still holds its exclusive lock, this fails at once; if it has already finished writing, the
    // comparison below notices.
    error = reader->lockFile(sharedFileLock, noWait);
    if (error == nullptr) {
        ZTError readError = nullptr;
        ZBRef<ZTMutableData> contents =
            ZBRef<ZTMutableData>::adopt(reader->readDataOfLength(0, 100, readError, plainObject));
        if (readError != nullptr) error = readError;
        if (contents != nullptr) {
            int found = 0;
            // Takes the leading digits only, so the LF ends the number: "4711" and LF builds up 4,
            // 47, 471, 4711.
            for (unsigned int i = 0; i < contents->length(); i++) {
                char c = contents->bytes()[i];
                if (c < '0' || c > '9') break;
                found = found * 10 + (c - '0');
            }
            // A different number means that another process wrote the file in the gap, so this one
            // gives up its claim.
            if (found != ownID) error = &ZTPidLockRaceError;
        }
        if (error != nullptr) (void)reader->unlockFile();
    }
    if (error != nullptr) return nullptr;
    // Hands the open handle to the caller in the requested ownership mode. The shared lock lasts
    // as long as its descriptor, so dropping the handle gives up the process-ID file.
    return mode == autoreleasedObject ? reader.autorelease() : reader.pass();
}
