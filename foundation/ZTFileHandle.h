// ZTFileHandle: one open file descriptor (close-on-exec) in a reference-counted object, with
// positioned reads and writes (any number of threads may share a handle), length, truncation,
// fsync, whole-file locks (flock) and byte-range locks (POSIX record locks). Also the
// process-ID lock file, the creation masks and the end-of-file error objects.
// Errors: the ZTUnixError object of the failing call, ZTEndOfFileError ("end of file error"),
// LockWaitingNotImplementedError, ZTPidLockRaceError ("file pid-lock race condition").
#pragma once

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class ZBData;
class ZBMutableData;
class ZTMutableData;

// Permission bits of every created file and folder (the process umask applies on top).
extern int FileCreateMask;
extern int FolderCreateMask;

// Any value other than exclusiveFileLock is shared.
enum ZTLockType { sharedFileLock = 0, exclusiveFileLock = 1 };

extern const ZTConstantString ZTEndOfFileError;               // "end of file error"
extern const ZTConstantString LockWaitingNotImplementedError;
extern const ZTConstantString ZTPidLockRaceError;             // "file pid-lock race condition"

class ZTFileHandle : public ZTObject {
public:
    // Lock time-outs: only these two are supported.
    static constexpr unsigned int noWait = 0;
    static constexpr unsigned int waitForever = 4294967295u;

    ZTFileHandle(int descriptor, autoreleaseMode mode);
    ~ZTFileHandle() override;

    // Openers: error is set to null first, then to the failure; null handle on failure.
    static ZTFileHandle* fileHandleForReadingAtPath(const char* path, ZTError& error,
                                                    autoreleaseMode mode);
    static ZTFileHandle* fileHandleForWritingAtPath(const char* path, ZTError& error,
                                                    autoreleaseMode mode);
    static ZTFileHandle* fileHandleForUpdatingAtPath(const char* path, ZTError& error,
                                                     autoreleaseMode mode);
    // A new file (O_EXCL) with FileCreateMask.
    static ZTFileHandle* fileHandleForUpdatingNewAtPath(const char* path, ZTError& error,
                                                        autoreleaseMode mode);
    static ZTFileHandle* fileHandleForReadingAtPath(const ZTString* path, ZTError& error,
                                                    autoreleaseMode mode);
    static ZTFileHandle* fileHandleForWritingAtPath(const ZTString* path, ZTError& error,
                                                    autoreleaseMode mode);
    static ZTFileHandle* fileHandleForUpdatingAtPath(const ZTString* path, ZTError& error,
                                                     autoreleaseMode mode);
    static ZTFileHandle* fileHandleForUpdatingNewAtPath(const ZTString* path, ZTError& error,
                                                        autoreleaseMode mode);
    static ZTFileHandle* openFileHandle(const char* path, int flags, ZTError& error,
                                        autoreleaseMode mode);

    // Takes the process-ID file: writes the own number and LF under an exclusive lock, then
    // keeps a shared lock for as long as the returned handle stays open. Another process
    // holding it gives "locked resource".
    static ZTFileHandle* fileHandleForProcessIDFile(const char* path, ZTError& error,
                                                    autoreleaseMode mode);
    static ZTFileHandle* fileHandleForProcessIDFile(const ZTString* path, ZTError& error,
                                                    autoreleaseMode mode);

    // Harmless when already closed.
    void closeFile();
    int fileDescriptor() const { return descriptor; }
    // Current length (does not move any position); a file past 4 GiB reads as 0xFFFFFFFF,
    // so the 32-bit length never wraps to a small one.
    unsigned int size() const;
    // The length in full, for callers that must refuse files too large for 32-bit lengths.
    unsigned long long fullSize() const;
    [[nodiscard]] ZTError truncateAt(unsigned int length);
    // fsync of data and metadata.
    [[nodiscard]] ZTError synchronize();

    // Exactly length bytes at offset, looping over short transfers and interruptions;
    // ZTEndOfFileError when the file ends first. Length 0 touches nothing.
    [[nodiscard]] ZTError readData(unsigned int offset, void* buffer, unsigned int length);
    [[nodiscard]] ZTError writeData(unsigned int offset, const void* bytes, unsigned int length);
    [[nodiscard]] ZTError writeData(unsigned int offset, const ZBData* data);
    // Clipped to the file's end; null with a null error at or past the end.
    ZTMutableData* readDataOfLength(unsigned int offset, unsigned int length, ZTError& error,
                                    autoreleaseMode mode);
    // The whole length must be there.
    ZTMutableData* readDataOfLengthNoCheck(unsigned int offset, unsigned int length,
                                           ZTError& error, autoreleaseMode mode);
    // Sets the buffer's length to length (also on failure), then reads into it.
    [[nodiscard]] ZTError readDataNoLengthCheck(ZBMutableData& buffer, unsigned int offset,
                                                unsigned int length);

    // timeout: noWait or waitForever; anything else gives LockWaitingNotImplementedError.
    [[nodiscard]] ZTError lockFile(ZTLockType type, unsigned int timeout);
    [[nodiscard]] ZTError unlockFile();
    // from..to (to <= from: from to the end of the file and beyond).
    [[nodiscard]] ZTError lockRegion(unsigned int from, unsigned int to, ZTLockType type,
                                     unsigned int timeout);
    [[nodiscard]] ZTError unlockRegion(unsigned int from, unsigned int to);

    const ZTString* classID() const override;

    static const ZTConstantString ID;
    static const ZTConstantString EOFReadError;       // "reading beyond the EOF mark"
    static const ZTConstantString FailedToReadError;  // "failed to read data"

private:
    int descriptor;
};
