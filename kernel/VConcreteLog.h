// The system log. VLog is the abstract log every entry point writes to; VConcreteLog keeps the
// lines in a 32 KB ring and its "Log Swapper" thread appends them to date-named files in
// "SystemLogs", starts a new file at fixed times of day or past a size limit, flushes to disk
// about a minute after the first unflushed write and deletes files older than a set age; a
// current file deleted or renamed away is made again at its path, one cut short written on
// from its end.
// The lock "Log-Main" guards the ring counters, the swap state and the closing flag; its
// condition is 0 (idle), 1 (work for the swapper) or 2 (swapper ended). Disk writes and fsync
// run outside the lock, so loggers never wait for the disk. Problems with the log's own files
// and settings go to the console log. No operation returns an error object.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"

class ZBMutableData;
class ZTFileHandle;
class ZTString;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyDeleteInterval;  // "DeleteInterval"
extern const ZTConstantString keySizeLimit;       // "SizeLimit"
extern const ZTConstantString keySwapInterval;    // "SwapInterval"

class VLog : public ZTObject {
public:
    VLog() : ZTObject(plainObject) {}
    // One line: source (null: "SYSTEM"), optional name, level 0-5 and the formatted text.
    virtual void log(const char* source, const char* name, int level, const char* format,
                     ZTLogArgs args) = 0;
};

class VConcreteLog : public VLog {
public:
    static constexpr unsigned int ringSize = 32768;
    // Bytes of a line before its line feed.
    static constexpr unsigned int maxLineLength = 200;
    // File offsets are 32-bit: a file that reaches this size is ended as at the size limit,
    // and one this large already is not written on, so that what the ring holds and "*END*"
    // still fit below 4 GB and a write never wraps onto the file's first lines.
    static constexpr unsigned int largestFileSize = 0xFFFFFFFFu - 2 * ringSize;

    // Starts the swapper; the folder is made when missing.
    explicit VConcreteLog(ZTString* folder);
    ~VConcreteLog() override;

    void log(const char* source, const char* name, int level, const char* format,
             ZTLogArgs args) override;
    // Stamps bytes 0-11 and stores the line (at most maxLineLength + 1 bytes) in the ring.
    void putLine(char* line, unsigned int length);
    // Writes what is left, ends the swapper and waits for it. Later lines are dropped.
    void close();

    void restoreSettings();
    // Writes the settings file; its error is returned after it is logged.
    [[nodiscard]] ZTError updateSettings(const char* user);
    bool isActiveFile(const char* name) const;
    void removeLogFile(const char* name);
    // The log pages: the folder, and a positioned read of the current file through the log's
    // own handle while the swapper appends to it. False when name is not the current file;
    // else out gets at most size bytes from offset (fewer at the end of what is written),
    // after restartReading.
    const ZTString* getFolder() const { return folderPath.get(); }
    bool readActiveFile(const char* name, unsigned int& offset, unsigned long long& identity, unsigned int size,
                        ZBMutableData& out) const;
    // A reader's offset goes back to the start of a file cut short under it or of another
    // file at its name (made again, or swapped in by a rotating tool); identity is the file
    // last read (0: none yet).
    static void restartReading(const ZTFileHandle& file, unsigned int& offset, unsigned long long& identity);

    // Settings, changed by the log pages while the swapper reads them.
    std::atomic<int> swapInterval{86400};
    std::atomic<int> deleteInterval{604800};
    std::atomic<int> sizeLimit{-1};

    static const ZTConstantString logFileExtension;  // "log"

private:
    friend void SwapperStarter(ZTObject* log);

    void findLatestLogFile();
    bool openLogFile();
    // Opens the current path again, made anew when it was taken away.
    bool reopenLogFile();
    // Opens the file for appending, making it (and the log folder) when missing.
    ZBRef<ZTFileHandle> openAtPath(ZTString* path);
    void closeLogFile();
    void cleanDirectory();
    void swapper();
    // Before a write: a current file taken away is opened again at its path (looked for at
    // most once a second, lookAt), one cut short is written on from its end.
    void checkCurrentFile(unsigned int& lookAt);
    // Writes ring bytes to the current file; false (reported once) when the write failed.
    bool writeRingBytes(const char* bytes, unsigned int length);

    // Owned by the swapper; swapped under the lock so that page readers see whole values.
    ZBRef<ZTString> currentPath;
    ZBRef<ZTFileHandle> currentFile;
    std::atomic<unsigned int> currentSize{0};
    ZBRef<ZTLock> lock;
    unsigned int writeCounter = 0;
    // writeCounter as the writer may read it without the lock, while it looks for more lines.
    std::atomic<unsigned int> linesWritten{0};
    unsigned int flushedCounter = 0;
    bool swapperRunning = false;
    // A pending swap: the file ends at swapMark (a separate flag, since every counter value
    // is a valid mark once the counters wrap).
    bool swapPending = true;
    unsigned int swapMark = 0;
    unsigned int dayStart = 0;
    // The local offset dayStart was taken with, and when putLine next looks whether it changed.
    int dayOffset = 0;
    unsigned int offsetCheckAt = 0;
    unsigned int sliceOffset = 0;
    unsigned int unsyncedSince = 0;  // monotonic seconds
    unsigned int sizeSwapTime = 0;
    bool writeFailing = false;
    char latestFileName[100] = "";
    std::atomic<bool> closing{false};
    char* ring;
    ZBRef<ZTString> folderPath;
};

void SwapperStarter(ZTObject* log);
