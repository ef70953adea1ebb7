// The system log: building and stamping lines, the ring, construction, close and settings.
// The swapper and the log files are in VConcreteLogFiles.cpp.

// system
#include <sys/stat.h>

#include <cstring>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

constinit const ZTConstantString keySwapInterval{"SwapInterval"};
constinit const ZTConstantString keyDeleteInterval{"DeleteInterval"};
constinit const ZTConstantString keySizeLimit{"SizeLimit"};

namespace {

constinit const ZTConstantString logSettingsName{"Log"};

// Bytes of a line's name, escaped: half a line.
constexpr unsigned int maxShownName = VConcreteLog::maxLineLength / 2;

// The name escaped into at most room bytes; a ")" in it, which would end the name early for
// a reader of the line, is written as the escape of its code, as a control byte is.
char* putName(char* p, unsigned int room, const char* name)
{
    char* const end = p + room;
    while (p < end) {
        const char* close = std::strchr(name, ')');
        unsigned int length = unsigned(close != nullptr ? close - name : std::strlen(name));
        p = ZTFormLogLineWith(p, unsigned(end - p), "%p", length, name);
        if (close == nullptr) break;
        for (const char* escape = "\\041"; *escape != '\0' && p < end; escape++) *p++ = *escape;
        name = close + 1;
    }
    return p;
}

// "HH:MM:SS.hh " from the time elapsed since the file's day start.
void stampLine(char* line, unsigned int seconds, unsigned int microseconds, unsigned int dayStart)
{
    unsigned int elapsed = seconds >= dayStart ? seconds - dayStart : 0;
    char* p = line;
    p = ZTPutFixedNumberIntoBuffer((elapsed / 3600) % 24, p, 2);
    *p++ = ':';
    p = ZTPutFixedNumberIntoBuffer((elapsed / 60) % 60, p, 2);
    *p++ = ':';
    p = ZTPutFixedNumberIntoBuffer(elapsed % 60, p, 2);
    *p++ = '.';
    p = ZTPutFixedNumberIntoBuffer((microseconds / 10000) % 100, p, 2);
    *p = ' ';
}

}  // namespace

constinit const ZTConstantString VConcreteLog::logFileExtension{"log"};

unsigned int LatestLocalMidnight(unsigned int now, int localOffset)
{
    long long local = static_cast<long long>(now) + localOffset;
    return static_cast<unsigned int>((local / 86400) * 86400 - localOffset);
}

VConcreteLog::VConcreteLog(ZTString* folder) : ring(nullptr), folderPath(folder)
{
    (void)CheckAndCreateDirectory(*folderPath);
    restoreSettings();
    findLatestLogFile();
    ring = static_cast<char*>(ZTAlloc(ringSize));
    lock = ZBRef<ZTLock>::adopt(new ZTLock("Log-Main"));
    swapPending = true;
    swapMark = 0;
    const unsigned int now = ZTGMTTime();
    dayOffset = ZTLocalTimeDeltaAt(now);
    dayStart = LatestLocalMidnight(now, dayOffset);
    swapperRunning = true;
    if (ZTError error = ZTThread::detachThread(SwapperStarter, this, 0)) {
        swapperRunning = false;
        ZTLog("Failed to start the Log Swapper. %X", error);
    }
    (void)updateSettings(nullptr);
}

VConcreteLog::~VConcreteLog()
{
    ZTFreeMem(&ring);
}

void SwapperStarter(ZTObject* log)
{
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("Log Swapper", 0);
    static_cast<VConcreteLog*>(log)->swapper();
}

void VConcreteLog::log(const char* source, const char* name, int level, const char* format,
                       ZTLogArgs args)
{
    char line[maxLineLength + 1];
    char* end = line + maxLineLength;
    line[12] = char('0' + (level < 0 ? 0 : level > 9 ? 9 : level));
    line[13] = ' ';
    char* p = line + 14;
    const char* label = source != nullptr ? source : "SYSTEM";
    // A label that leaves no room for its blank is left out whole, never cut.
    if (std::strlen(label) < std::size_t(end - p)) {
        p = ZTPutStringIntoBuffer(label, p, end);
        if (name != nullptr && end - p >= 3) {
            // A name can carry a peer's bytes (a mailbox name, a recipient's host): escaped as
            // the text is, and cut so that a long one pushes neither the source nor the text
            // out of the line.
            unsigned int room = unsigned(end - p) - 3;
            *p++ = '(';
            p = putName(p, room < maxShownName ? room : maxShownName, name);
            *p++ = ')';
        }
        *p++ = ' ';
    }
    if (p < end) p = ZTFormLogLine(format, args, p, unsigned(end - p));
    *p++ = '\n';
    if (level <= 0 && !DumpLogToConsole && EchoStartProblems.load(std::memory_order_relaxed))
        ZTWriteToConsole(line + 14, unsigned(p - (line + 14)));
    putLine(line, unsigned(p - line));
}

void VConcreteLog::putLine(char* line, unsigned int length)
{
    if (closing.load() || length > maxLineLength + 1) return;
    // Every way out tells the swapper there may be bytes to write (condition 1).
    ZBLockHolder hold(*lock);
    unsigned int seconds = 0, microseconds = 0;
    ZTExactGMTTime(&seconds, &microseconds);
    if (seconds >= offsetCheckAt) {
        // After a summer-time change the local clock, and so the midnight that the stamps and
        // the slices count from, moves by the change. Zones change on quarter hours.
        int offset = ZTLocalTimeDeltaAt(seconds);
        dayStart += unsigned(dayOffset - offset);
        dayOffset = offset;
        offsetCheckAt = (seconds / 900 + 1) * 900;
    }
    // A clock stepped back before the file's slice: the line is stamped by its own day and
    // goes, with those after it, to the file of that time.
    const bool steppedBack = seconds < dayStart + sliceOffset;
    const unsigned int stampDay = seconds < dayStart ? LatestLocalMidnight(seconds, dayOffset) : dayStart;
    stampLine(line, seconds, microseconds, stampDay);
    if (closing.load()) {
        hold.unlockWithCondition(1);
        return;
    }
    const char* bytes = line;
    if (writeCounter + length - flushedCounter > ringSize) {
        bytes = "***\n";
        length = 4;
        if (writeCounter + length - flushedCounter > ringSize) {
            hold.unlockWithCondition(1);
            return;
        }
    }
    unsigned int offset = writeCounter % ringSize;
    unsigned int first = length < ringSize - offset ? length : ringSize - offset;
    std::memcpy(ring + offset, bytes, first);
    std::memcpy(ring, bytes + first, length - first);
    if (!swapPending) {
        int limit = sizeLimit.load(std::memory_order_relaxed);
        unsigned int size = currentSize.load(std::memory_order_relaxed);
        unsigned long long sliceEnd = static_cast<unsigned long long>(dayStart) + sliceOffset +
                                      unsigned(swapInterval.load(std::memory_order_relaxed));
        if ((limit >= 0 && size >= unsigned(limit) && size >= 4096) || size >= largestFileSize) {
            swapPending = true;
            swapMark = writeCounter;
            sizeSwapTime = seconds;
        } else if (seconds >= sliceEnd || steppedBack) {
            swapPending = true;
            swapMark = writeCounter;
        }
    }
    writeCounter += length;
    linesWritten.store(writeCounter, std::memory_order_release);
    hold.unlockWithCondition(1);
}

void VConcreteLog::close()
{
    ZBLockHolder hold(*lock);
    closing.store(true);
    if (swapperRunning) {
        hold.unlockWithCondition(1);
        (void)hold.relockWhenCondition(2);
    }
    hold.unlockWithCondition(0);
}

void VConcreteLog::restoreSettings()
{
    if (SettingsDirectoryName == nullptr) return;
    ZBAutoreleasePool pool;
    VSettings* settings = VSettings::settingsWithFile(
        SettingsFilePath(logSettingsName, &SettingsExtension), autoreleasedObject);
    int swap = swapInterval, remove = deleteInterval, size = sizeLimit;
    bool ok = settings->getTimeDelta(&swap, 900, 86400, &keySwapInterval);
    ok = settings->getTimeDelta(&remove, 21600, 2147483647, &keyDeleteInterval) && ok;
    ok = settings->getSize(&size, -1, 2147483647, &keySizeLimit) && ok;
    swapInterval = swap;
    deleteInterval = remove;
    sizeLimit = size;
    if (!ok) ZTLog("Log Settings values are incorrect, using defaults");
}

ZTError VConcreteLog::updateSettings(const char* user)
{
    if (SettingsDirectoryName == nullptr) return nullptr;
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(plainObject));
    settings->addTimeDelta(swapInterval, &keySwapInterval);
    settings->addTimeDelta(deleteInterval, &keyDeleteInterval);
    settings->addSize(sizeLimit, &keySizeLimit);
    if (ZTError error =
            settings->storeInFile(SettingsFilePath(logSettingsName, &SettingsExtension))) {
        // At start-up the log is not installed yet, so the console hears about it too.
        if (SystemLog.load() == nullptr) ZTLog("failed to update settings: %X", error);
        ServerLog(0, "failed to update settings: %X", error);
        return error;
    }
    if (user != nullptr) ServerLog(2, "User %s has updated the Log settings", user);
    return nullptr;
}

bool VConcreteLog::isActiveFile(const char* name) const
{
    ZBAutoreleasePool pool;
    ZTString* path = folderPath->stringByAppendingPathComponentAndExtension(name, &logFileExtension);
    ZBLockHolder hold(*lock);
    return currentPath != nullptr && currentPath->isEqualToString(path);
}

void VConcreteLog::restartReading(const ZTFileHandle& file, unsigned int& offset, unsigned long long& identity)
{
    struct stat opened = {};
    if (::fstat(file.fileDescriptor(), &opened) != 0) return;
    unsigned long long inode = static_cast<unsigned long long>(opened.st_ino);
    if ((identity != 0 && identity != inode) || static_cast<unsigned long long>(opened.st_size) < offset)
        offset = 0;
    identity = inode;
}

bool VConcreteLog::readActiveFile(const char* name, unsigned int& offset, unsigned long long& identity,
                                  unsigned int size, ZBMutableData& out) const
{
    out.setLength(0);
    ZBAutoreleasePool pool;
    ZTString* path = folderPath->stringByAppendingPathComponentAndExtension(name, &logFileExtension);
    ZBLockHolder hold(*lock);
    ZBRef<ZTFileHandle> file;
    if (currentPath != nullptr && currentPath->isEqualToString(path)) file = ZBRef<ZTFileHandle>(currentFile);
    unsigned int written = currentSize.load();
    hold.unlock();
    if (!file) return false;
    // The swapper may close its file meanwhile; the handle held here stays readable.
    restartReading(*file, offset, identity);
    if (offset > written) offset = 0;
    if (offset >= written) return true;
    unsigned int length = written - offset < size ? written - offset : size;
    if (file->readDataNoLengthCheck(out, offset, length) != nullptr) out.setLength(0);
    return true;
}
