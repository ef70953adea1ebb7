// The system log's files: the "Log Swapper" thread, opening date-named files, finding the
// newest one at start-up and deleting old ones.

// system
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

unsigned int LatestLocalMidnight(unsigned int now, int localOffset);

namespace {

// year-month-day or year-month-day_hour-minute, not later than localNow.
bool isValidLogName(const char* name, unsigned int localNow)
{
    const char* cursor = name;
    int numbers[5] = {0, 0, 0, 0, 0};
    int count = 0;
    static const char separators[] = "--_-";
    for (;;) {
        if (!ZTIsDigit(*cursor)) return false;
        numbers[count++] = ZTReadNumberFromString(&cursor);
        if (*cursor == 0) break;
        if (count == 5 || *cursor != separators[count - 1]) return false;
        cursor++;
    }
    if (count != 3 && count != 5) return false;
    short rec[8] = {short(numbers[2] - 1), short(numbers[1] - 1), short(numbers[0]), 0,
                    short(numbers[4]),     short(numbers[3]),     0,                 0};
    unsigned int time = 0;
    if (!ZTRecToDate(rec, &time)) return false;
    if (time > localNow) {
        ZTLog("Log file with a future date is detected!");
        return false;
    }
    return true;
}

bool hasLogExtension(const ZTString* name)
{
    return std::strcmp(name->pathExtension(), VConcreteLog::logFileExtension.cString()) == 0;
}

// False once the file was deleted or renamed away, or another file took its name.
bool pathNamesFile(const ZTString* path, const ZTFileHandle* file)
{
    struct stat named = {}, opened = {};
    return ::stat(path->cString(), &named) == 0 && ::fstat(file->fileDescriptor(), &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// The open file's size; false when it cannot be read.
bool openFileSize(const ZTFileHandle* file, unsigned long long& size)
{
    struct stat opened = {};
    if (::fstat(file->fileDescriptor(), &opened) != 0) return false;
    size = static_cast<unsigned long long>(opened.st_size);
    return true;
}

// year-month-day of the local time, and with withTime "_" hour-minute.
void formFileName(unsigned int local, bool withTime, char (&name)[100])
{
    short rec[8];
    ZTDateToRec(local, rec);
    char* p = ZTPutFixedNumberIntoBuffer(unsigned(rec[2]), name, 4);
    *p++ = '-';
    p = ZTPutFixedNumberIntoBuffer(unsigned(rec[1] + 1), p, 2);
    *p++ = '-';
    p = ZTPutFixedNumberIntoBuffer(unsigned(rec[0] + 1), p, 2);
    if (withTime) {
        *p++ = '_';
        p = ZTPutFixedNumberIntoBuffer(unsigned(rec[5]), p, 2);
        *p++ = '-';
        p = ZTPutFixedNumberIntoBuffer(unsigned(rec[4]), p, 2);
    }
    *p = 0;
}

}  // namespace

void VConcreteLog::swapper()
{
    unsigned int cleanAt = 0;
    unsigned int lookAt = 0;
    bool openFailed = false;
    // The last spin found a line waiting.
    bool spinFound = false;
    ZBLockHolder hold(*lock, 1);
    for (;;) {
        unsigned int end = swapPending ? swapMark : writeCounter;
        unsigned int offset = flushedCounter % ringSize;
        unsigned int n = end - flushedCounter;
        if (n > ringSize - offset) n = ringSize - offset;
        if (n > 0 && currentFile != nullptr) {
            hold.unlock();
            checkCurrentFile(lookAt);
            bool written = writeRingBytes(ring + offset, n);
            hold.relock();
            if (!written && !closing.load()) {
                // Keep the bytes and retry a little later; lines arriving meanwhile turn
                // into "***" once the ring is full.
                hold.unlockWithCondition(1);
                ZTThread::delayInMilliseconds(1000);
                (void)hold.relockWhenCondition(1);
                continue;
            }
            flushedCounter += n;
        }
        unsigned int now = ZTGMTNonExactTime();
        // On the monotonic clock: a step of the wall clock back must not hold the sync back.
        bool syncNow = unsyncedSince != 0 && ZTMonotonicSeconds() >= unsyncedSince + 60;
        // Closing: leave once everything is written, or when no file can be opened; a file
        // not opened yet is opened first, so lines logged just before close are kept.
        if (closing.load() && (flushedCounter == writeCounter || (currentFile == nullptr &&
                                                                  openFailed)))
            break;
        bool swapDue = swapPending && flushedCounter == swapMark;
        unsigned int flushed = flushedCounter;
        // Lines came in while the last ones were written: the sessions are busy.
        const bool busy = flushedCounter != writeCounter || spinFound;
        hold.unlockWithCondition(flushedCounter != writeCounter ? 1 : 0);
        // Busy sessions log line after line: a few turns find the next one without going to
        // sleep, so the loggers have nobody to wake. Nothing is held back meanwhile. A quiet
        // log goes to sleep at once, and costs nothing between its lines.
        spinFound = false;
        if (busy && !swapDue) {
            for (int turn = 0; turn < 64; turn++) {
                spinFound = linesWritten.load(std::memory_order_acquire) != flushed;
                if (spinFound) break;
                sched_yield();
            }
        }
        if (syncNow && currentFile != nullptr) {
            (void)currentFile->synchronize();
            unsyncedSince = 0;
        }
        if (swapDue) {
            if (currentFile != nullptr) {
                (void)writeRingBytes("*END*\n", 6);
                closeLogFile();
            }
            openFailed = !openLogFile();
            if (!openFailed) {
                cleanAt = now + 30;
            } else {
                for (int i = 0; i < 30 && !closing.load(); i++) ZTThread::delayInMilliseconds(1000);
            }
        } else if (cleanAt != 0 && now >= cleanAt) {
            cleanDirectory();
            cleanAt = 0;
        }
        (void)hold.relockWhenCondition(1);
    }
    // The log may be gone once the lock is given up: only these locals are touched then.
    ZBRef<ZTFileHandle> file = std::move(currentFile);
    ZBRef<ZTString> path = std::move(currentPath);
    swapperRunning = false;
    hold.unlockWithCondition(2);
}

void VConcreteLog::checkCurrentFile(unsigned int& lookAt)
{
    // A file deleted or renamed away (by hand, by a rotating tool) would take the lines with
    // it until the next swap: its path is looked at once a second.
    if (unsigned int now = ZTGMTNonExactTime(); now >= lookAt) {
        lookAt = now + 1;
        if (!pathNamesFile(currentPath.get(), currentFile.get()) && !reopenLogFile()) lookAt = now + 30;
    }
    // One copied and truncated in place goes on at its new end, where writing at the old one
    // would leave a hole of NULs before the lines.
    unsigned long long size = 0;
    if (openFileSize(currentFile.get(), size) && size < currentSize.load()) currentSize.store(unsigned(size));
}

bool VConcreteLog::writeRingBytes(const char* bytes, unsigned int length)
{
    unsigned int size = currentSize.load(std::memory_order_relaxed);
    if (ZTError error = currentFile->writeData(size, bytes, length)) {
        if (!writeFailing) ZTLog("Failed to write Log File %s. %X", currentPath->cString(), error);
        writeFailing = true;
        return false;
    }
    writeFailing = false;
    currentSize.store(size + length, std::memory_order_relaxed);
    if (DumpLogToConsole) ZTWriteToStdOut(bytes, length);
    if (unsyncedSince == 0) unsyncedSince = ZTMonotonicSeconds();
    return true;
}

bool VConcreteLog::openLogFile()
{
    ZBAutoreleasePool pool;
    unsigned int now = ZTGMTTime();
    int localOffset = ZTLocalTimeDeltaAt(now);
    unsigned int day = LatestLocalMidnight(now, localOffset);
    int interval = swapInterval.load(std::memory_order_relaxed);
    if (interval < 1) interval = 86400;
    unsigned int slice = (((now - day) % 86400) / unsigned(interval)) * unsigned(interval);
    unsigned int sizeSwap = 0;
    {
        ZBLockHolder hold(*lock);
        sizeSwap = sizeSwapTime;
    }
    unsigned int start = sizeSwap != 0 ? sizeSwap : day + slice;

    char name[100];
    formFileName(start + unsigned(localOffset), sizeSwap != 0 || slice != 0, name);
    if (latestFileName[0] != 0 && std::strcmp(latestFileName, name) > 0)
        std::strcpy(name, latestFileName);
    latestFileName[0] = 0;

    ZTString* path = folderPath->stringByAppendingPathComponentAndExtension(name, &logFileExtension);
    ZBRef<ZTFileHandle> handle = openAtPath(path);
    if (handle && handle->fullSize() >= largestFileSize) {
        // Written on, its offsets would wrap onto its first lines: the lines go to a file named
        // by this minute, as after a size swap.
        formFileName(now + unsigned(localOffset), true, name);
        path = folderPath->stringByAppendingPathComponentAndExtension(name, &logFileExtension);
        handle = openAtPath(path);
        if (handle && handle->fullSize() >= largestFileSize) {
            ZTLog("Failed to open Log File %s. %X", path->cString(), ZTUnixError(EFBIG));
            handle = nullptr;
        }
    }
    if (!handle) return false;
    ZBLockHolder hold(*lock);
    currentSize.store(handle->size());
    currentFile = std::move(handle);
    currentPath.set(path);
    sizeSwapTime = 0;
    dayStart = day;
    dayOffset = localOffset;
    offsetCheckAt = 0;
    sliceOffset = slice;
    swapPending = false;
    return true;
}

ZBRef<ZTFileHandle> VConcreteLog::openAtPath(ZTString* path)
{
    if (!ZTFileManager::fileExistsAtPath(*path)) {
        // The folder may have been removed while the server ran.
        (void)CheckAndCreateDirectory(*folderPath);
        (void)ZTFileManager::createFileAtPath(*path);
    }
    ZTError error = nullptr;
    auto handle = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForUpdatingAtPath(path, error, plainObject));
    if (!handle) ZTLog("Failed to open Log File %s. %X", path->cString(), error);
    return handle;
}

bool VConcreteLog::reopenLogFile()
{
    ZBRef<ZTFileHandle> handle = openAtPath(currentPath.get());
    if (!handle) return false;
    // The file given up is closed outside the lock.
    ZBRef<ZTFileHandle> old;
    ZBLockHolder hold(*lock);
    currentSize.store(handle->size());
    old = std::move(currentFile);
    currentFile = std::move(handle);
    return true;
}

void VConcreteLog::closeLogFile()
{
    // Released outside the lock: closing the file may take a while.
    ZBRef<ZTFileHandle> file;
    ZBRef<ZTString> path;
    ZBLockHolder hold(*lock);
    file = std::move(currentFile);
    path = std::move(currentPath);
}

void VConcreteLog::findLatestLogFile()
{
    ZBAutoreleasePool pool;
    ZTArray* names = ZTFileManager::readContentsOfDirectory(*folderPath, autoreleasedObject);
    if (names == nullptr) return;
    names->sortStrings();
    const unsigned int now = ZTGMTTime();
    unsigned int localNow = now + unsigned(ZTLocalTimeDeltaAt(now));
    for (int i = names->count() - 1; i >= 0; i--) {
        ZTString* name = names->stringAtIndex(i);
        if (name == nullptr || !hasLogExtension(name)) continue;
        unsigned int length = name->pathLengthWithoutExtension();
        if (length > sizeof latestFileName - 1) length = sizeof latestFileName - 1;
        std::memcpy(latestFileName, name->cString(), length);
        latestFileName[length] = 0;
        if (isValidLogName(latestFileName, localNow)) return;
        latestFileName[0] = 0;
    }
}

void VConcreteLog::cleanDirectory()
{
    ZBAutoreleasePool pool;
    ZTArray* names = ZTFileManager::readContentsOfDirectory(*folderPath, autoreleasedObject);
    if (names == nullptr) return;
    unsigned long long now = ZTGMTNonExactTime();
    unsigned long long age = unsigned(deleteInterval.load(std::memory_order_relaxed));
    for (int i = 0; i < names->count(); i++) {
        ZTString* name = names->stringAtIndex(i);
        if (name == nullptr || !hasLogExtension(name)) continue;
        ZTString* path = folderPath->stringByAppendingPathComponent(name);
        ZTFileAttributes* attributes = ZTFileManager::fileAttributesAtPath(*path, true);
        if (attributes == nullptr) continue;
        if (attributes->fileModificationDate() + age > now) continue;
        if (ZTError error = ZTFileManager::removeFileAtPath(*path))
            ZTLog("Failed to delete Log File. %X", error);
    }
}

void VConcreteLog::removeLogFile(const char* name)
{
    if (isActiveFile(name)) return;
    ZBAutoreleasePool pool;
    ZTString* path = folderPath->stringByAppendingPathComponentAndExtension(name, &logFileExtension);
    (void)ZTFileManager::removeFileAtPath(*path);
}
