// DIRDataFile: the file set, opening with the recovery of an interrupted merge, the journal
// writer, reads, and the shared fsync that makes changes durable.

// system
#include <fcntl.h>

#include <cstring>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/DIRDataFile.h"
#include "directory/DIRDataFileFiles.h"

constinit const ZTConstantString DIRDataFile::ID{"DIRDataFile"};
constinit const ZTConstantString DIRDataFile::UpdatesFormatError{"Updates file format error"};
constinit const ZTConstantString DIRDataFile::UpdatesCorruptedError{"updates file is currupted"};
constinit const ZTConstantString DIRDataFile::FileSizeLimitError{"record file size limit exceeded"};
constinit const ZTConstantString DIRDataFile::RecordIDLimitError{"record ID limit exceeded"};
constinit const ZTConstantString DIRDataFile::RecordFormatError{"a record must be one line"};
const char* const DIRDataFile::dataExtension = "data";
const char* const DIRDataFile::updatesExtension = "updates";
void (*DIRDataFile::mergeSeam)(int point) = nullptr;
uint32_t DIRDataFile::offsetLimit = maxRecordOffset;
// The nine-digit ID field holds IDs below 10^9.
uint32_t DIRDataFile::idLimit = 1000000000u;

namespace {

constexpr uint32_t headerLength = 11;
constexpr uint32_t readChunk = 1048576;

// Calls line(start, length, endOffset) for every complete line of the file's first size bytes,
// reading a chunk at a time; complete receives the offset just past the last complete line.
template <typename Line>
[[nodiscard]] ZTError forEachLine(ZTFileHandle* file, uint32_t size, uint32_t& complete, Line line)
{
    std::vector<char> buffer;
    size_t held = 0, scanned = 0;
    uint32_t bufferOffset = 0, readOffset = 0;
    complete = 0;
    while (readOffset < size) {
        uint32_t want = size - readOffset < readChunk ? size - readOffset : readChunk;
        if (buffer.size() < held + want) buffer.resize(held + want);
        ZT_TRY(file->readData(readOffset, buffer.data() + held, want));
        held += want;
        readOffset += want;
        size_t lineStart = 0;
        while (scanned < held) {
            const char* feed = static_cast<const char*>(std::memchr(buffer.data() + scanned, '\n', held - scanned));
            if (feed == nullptr) break;
            size_t end = size_t(feed - buffer.data()) + 1;
            ZT_TRY(line(buffer.data() + lineStart, uint32_t(end - lineStart), bufferOffset + uint32_t(end)));
            lineStart = scanned = end;
        }
        scanned = held;
        std::memmove(buffer.data(), buffer.data() + lineStart, held - lineStart);
        held -= lineStart;
        scanned -= lineStart;
        bufferOffset += uint32_t(lineStart);
    }
    complete = bufferOffset;
    return nullptr;
}

bool tooLarge(const ZTFileHandle* file) { return file->fullSize() > DIRDataFile::offsetLimit; }

}  // namespace

// The file set -----------------------------------------------------------------------------------

ZTString* DIRDataFileFiles::path(const ZTString* base, const char* extension)
{
    return base->stringByAppendingCStringWithSeparator(extension, '.');
}

bool DIRDataFileFiles::exists(const ZTString* base, const char* extension)
{
    return ZTFileManager::fileExistsAtPath(*path(base, extension));
}

ZTError DIRDataFileFiles::remove(const ZTString* base, const char* extension)
{
    return ZTFileManager::removeFileAtPathIfExists(*path(base, extension));
}

ZTError DIRDataFileFiles::move(const ZTString* base, const char* from, const char* to)
{
    ZT_TRY(ZTFileManager::moveFile(*path(base, from), *path(base, to)));
    return ZTFileManager::syncParentFolder(*path(base, to));
}

ZTError DIRDataFileFiles::syncFolder(const ZTString* base)
{
    return ZTFileManager::syncParentFolder(*path(base, DIRDataFile::dataExtension));
}

// Sorts out what a merge left, deciding by which files exist, in the order the merge's last
// step renames them: updates -> oldupd, data -> olddata, newdata -> data, newupd -> updates.
// "newdata" appears only whole (renamed from an fsynced "tmp") and only while "newupd" holds
// every change since the merge began, so the two together always make the newer pair.
void DIRDataFileFiles::recover(const ZTString* base)
{
    ZBAutoreleasePool pool;
    bool changed = exists(base, tmpExtension);
    (void)remove(base, tmpExtension);
    bool newData = exists(base, newDataExtension), newUpdates = exists(base, newUpdatesExtension);
    bool data = exists(base, DIRDataFile::dataExtension);
    bool updates = exists(base, DIRDataFile::updatesExtension);
    if (newData && newUpdates) {
        if (data) {
            (void)remove(base, oldDataExtension);
            (void)move(base, DIRDataFile::dataExtension, oldDataExtension);
        }
        if (updates) {
            (void)remove(base, oldUpdatesExtension);
            (void)move(base, DIRDataFile::updatesExtension, oldUpdatesExtension);
        }
        (void)move(base, newDataExtension, DIRDataFile::dataExtension);
        (void)move(base, newUpdatesExtension, DIRDataFile::updatesExtension);
    } else if (newUpdates && !updates && data && exists(base, oldDataExtension)) {
        // Stopped between the last two renames: the new data file is in place already.
        (void)move(base, newUpdatesExtension, DIRDataFile::updatesExtension);
    } else if (newData || newUpdates) {
        // A merge that never finished its copy, or was abandoned: the old pair stands.
        (void)remove(base, newDataExtension);
        if (newData) (void)syncFolder(base);
        (void)remove(base, newUpdatesExtension);
        changed = true;
    }
    if (changed) (void)syncFolder(base);
}

ZTError DIRDataFile::createFile(const ZTString* base)
{
    ZBAutoreleasePool pool;
    ZT_TRY(ZTFileManager::createFileAtPath(*DIRDataFileFiles::path(base, dataExtension)));
    ZTError error = ZTFileManager::createFileAtPath(*DIRDataFileFiles::path(base, updatesExtension));
    if (error != nullptr) {
        (void)DIRDataFileFiles::remove(base, dataExtension);
        return error;
    }
    for (const char* extension : {DIRDataFileFiles::newUpdatesExtension, DIRDataFileFiles::newDataExtension,
                                  DIRDataFileFiles::tmpExtension})
        ZT_TRY(DIRDataFileFiles::remove(base, extension));
    return DIRDataFileFiles::syncFolder(base);
}

ZTError DIRDataFile::deleteFile(const ZTString* base)
{
    ZBAutoreleasePool pool;
    for (const char* extension : {DIRDataFileFiles::newUpdatesExtension, DIRDataFileFiles::newDataExtension,
                                  DIRDataFileFiles::tmpExtension})
        ZT_TRY(DIRDataFileFiles::remove(base, extension));
    ZT_TRY(ZTFileManager::removeFileAtPath(*DIRDataFileFiles::path(base, updatesExtension)));
    return ZTFileManager::removeFileAtPath(*DIRDataFileFiles::path(base, dataExtension));
}

ZTError DIRDataFile::renameFile(const ZTString* oldBase, const ZTString* newBase)
{
    ZBAutoreleasePool pool;
    ZTString* oldData = DIRDataFileFiles::path(oldBase, dataExtension);
    ZTString* newData = DIRDataFileFiles::path(newBase, dataExtension);
    ZT_TRY(ZTFileManager::moveFile(*oldData, *newData));
    ZTError error = ZTFileManager::moveFile(*DIRDataFileFiles::path(oldBase, updatesExtension),
                                            *DIRDataFileFiles::path(newBase, updatesExtension));
    if (error != nullptr) {
        (void)ZTFileManager::moveFile(*newData, *oldData);
        return error;
    }
    (void)DIRDataFileFiles::syncFolder(oldBase);
    return DIRDataFileFiles::syncFolder(newBase);
}

// The object -------------------------------------------------------------------------------------

DIRDataFile::DIRDataFile() : ZTObject(plainObject) {}

// A pending merge goes without touching its files: the next opening sorts them out.
DIRDataFile::~DIRDataFile()
{
    delete merge;
}

const ZTString* DIRDataFile::classID() const { return &ID; }

ZTString* DIRDataFile::pathFor(const char* extension) const
{
    return DIRDataFileFiles::path(basePath.get(), extension);
}

ZTError DIRDataFile::open(const ZTString* base, uint32_t& lineNumber, ScanCallback callback, void* context)
{
    lineNumber = 0;
    if (basePath != nullptr) throw "DIRDataFile::open: opened twice";
    basePath = ZBRef<ZTString>::adopt(new ZTString(*base, plainObject));
    ZBAutoreleasePool pool;
    DIRDataFileFiles::recover(basePath.get());
    ZTError error = nullptr;
    dataFile = ZBRef<ZTFileHandle>::adopt(ZTFileHandle::fileHandleForReadingAtPath(pathFor(dataExtension), error, plainObject));
    if (dataFile == nullptr) return error;
    ZBRef<ZTFileHandle> journal =
        ZBRef<ZTFileHandle>::adopt(ZTFileHandle::fileHandleForUpdatingAtPath(pathFor(updatesExtension), error, plainObject));
    if (journal == nullptr) return error;
    {
        std::lock_guard<std::mutex> hold(syncMutex);
        info.updatesFile = std::move(journal);
    }
    ZT_TRY(readData(lineNumber, callback, context));
    return readJournal(lineNumber, callback, context);
}

ZTError DIRDataFile::readData(uint32_t& lineNumber, ScanCallback callback, void* context)
{
    if (tooLarge(dataFile.get())) {
        lineNumber = 1;
        return &FileSizeLimitError;
    }
    uint32_t size = dataFile->size(), complete = 0;
    ZT_TRY(forEachLine(dataFile.get(), size, complete, [&](const char* line, uint32_t length, uint32_t end) -> ZTError {
        lineNumber = info.originalSize() + 1;
        if (callback != nullptr) ZT_TRY(callback(context, 0, info.originalSize(), line, line + length - 1));
        info.addOriginal(MakeOffsetElem(end, recordAdded));
        return nullptr;
    }));
    info.original.compact();
    if (complete != size) {
        lineNumber = info.originalSize() + 1;
        return &ZTFileHandle::FailedToReadError;
    }
    lineNumber = 0;
    return nullptr;
}

ZTError DIRDataFile::readJournal(uint32_t& lineNumber, ScanCallback callback, void* context)
{
    ZTFileHandle* journal = info.updatesFile.get();
    if (tooLarge(journal)) {
        lineNumber = 1;
        return &FileSizeLimitError;
    }
    uint32_t size = journal->size(), complete = 0;
    ZT_TRY(forEachLine(journal, size, complete, [&](const char* line, uint32_t length, uint32_t end) -> ZTError {
        lineNumber = info.updatesSize() + 1;
        if (length < headerLength || line[10] != ':') return &UpdatesFormatError;
        uint32_t id = 0;
        for (int i = 1; i <= 9; i++) {
            if (!ZTIsDigit(line[i])) return &UpdatesFormatError;
            id = id * 10 + uint32_t(line[i] - '0');
        }
        const char* start = line + headerLength;
        const char* stop = line + length - 1;
        recordMode mode;
        switch (line[0]) {
        case 'A':
            if (id != info.size()) return &UpdatesFormatError;
            if (callback != nullptr) ZT_TRY(callback(context, 0, id, start, stop));
            mode = recordAdded;
            break;
        case 'U':
            // A damaged journal naming a record that is not live is a format error of its line.
            if (!info.isLive(id)) return &UpdatesFormatError;
            if (callback != nullptr) ZT_TRY(callback(context, 1, id, start, stop));
            info.applyUpdate(id, info.size());
            mode = recordUpdated;
            break;
        case 'D':
            if (!info.isLive(id)) return &UpdatesFormatError;
            if (callback != nullptr) ZT_TRY(callback(context, -1, id, nullptr, nullptr));
            info.applyDelete(id);
            mode = recordDeleted;
            break;
        default: return &UpdatesFormatError;
        }
        info.updates.add(MakeOffsetElem(end, mode));
        return nullptr;
    }));
    // What follows the last line feed is a line a crash cut short: never acknowledged, dropped.
    if (complete != size) ZT_TRY(journal->truncateAt(complete));
    lineNumber = 0;
    return nullptr;
}

// Changes ------------------------------------------------------------------------------------

ZTError DIRDataFile::putUpdatesRecord(DIRDataFileInfo& pair, recordMode operation, uint32_t recordID,
                                      const ZBData* data, uint32_t& slot)
{
    static const char letters[] = {'A', 'D', '?', 'U'};
    const char* bytes = data != nullptr ? data->bytes() : ZTSystemEOLString;
    uint32_t length = data != nullptr ? data->length() : uint32_t(std::strlen(ZTSystemEOLString));
    uint32_t start = pair.updatesFileSize();
    if (uint64_t(start) + headerLength + length > offsetLimit) return &FileSizeLimitError;
    ZBMutableData line(headerLength + length);
    char header[headerLength];
    header[0] = letters[operation & 3];
    ZTPutFixedNumberIntoBuffer(recordID, header + 1, 9);
    header[10] = ':';
    line.appendBytes(header, headerLength);
    line.appendBytes(bytes, length);
    ZTError error = pair.updatesFile->writeData(start, line.bytes(), line.length());
    if (error != nullptr) {
        (void)pair.updatesFile->truncateAt(start);
        return error;
    }
    slot = pair.size();
    pair.updates.add(MakeOffsetElem(start + line.length(), operation));
    return nullptr;
}

void DIRDataFile::removeLastUpdatesRecord(DIRDataFileInfo& pair)
{
    uint32_t size = pair.updates.removeLast();
    (void)pair.updatesFile->truncateAt(size);
}

uint32_t DIRDataFile::mergedID(uint32_t recordID) const
{
    if (recordID < merge->covered) return merge->newIDs[recordID];
    return recordID - merge->covered + merge->info.originalSize();
}

void DIRDataFile::noteChange() { writtenPoint.fetch_add(1, std::memory_order_acq_rel); }

ZTError DIRDataFile::change(recordMode operation, uint32_t recordID, const ZBData* data, uint32_t* newID)
{
    if (broken != nullptr) return broken;
    if (data != nullptr) {
        uint32_t length = data->length();
        if (length == 0 || data->bytes()[length - 1] != '\n' ||
            std::memchr(data->bytes(), '\n', length - 1) != nullptr)
            return &RecordFormatError;
    }
    if (operation == recordAdded) recordID = info.size();
    if (recordID >= idLimit) return &RecordIDLimitError;
    if (operation != recordAdded && !info.isLive(recordID)) {
        // Not live: the slot-state change throws its programming error before anything is
        // written.
        if (operation == recordDeleted) info.applyDelete(recordID);
        else info.applyUpdate(recordID, info.size());
    }
    uint32_t mergeID = 0, mergeSlot = 0, slot = 0;
    if (merge != nullptr) {
        mergeID = operation == recordAdded ? merge->info.size() : mergedID(recordID);
        ZT_TRY(putUpdatesRecord(merge->info, operation, mergeID, data, mergeSlot));
    }
    ZTError error = putUpdatesRecord(info, operation, recordID, data, slot);
    if (error != nullptr) {
        if (merge != nullptr) removeLastUpdatesRecord(merge->info);
        return error;
    }
    if (merge != nullptr) {
        if (operation == recordUpdated) merge->info.applyUpdate(mergeID, mergeSlot);
        else if (operation == recordDeleted) merge->info.applyDelete(mergeID);
    }
    if (operation == recordUpdated) info.applyUpdate(recordID, slot);
    else if (operation == recordDeleted) info.applyDelete(recordID);
    noteChange();
    if (newID != nullptr) *newID = recordID;
    return nullptr;
}

ZTError DIRDataFile::insertRecord(const ZBData& data, uint32_t& recordID)
{
    return change(recordAdded, 0, &data, &recordID);
}

ZTError DIRDataFile::updateRecord(uint32_t recordID, const ZBData& data)
{
    return change(recordUpdated, recordID, &data, nullptr);
}

ZTError DIRDataFile::deleteRecord(uint32_t recordID)
{
    return change(recordDeleted, recordID, nullptr, nullptr);
}

// One waiter runs the fsync for everyone, outside the mutex; it takes in every change written
// before it began, so the others wake to find their point covered (a group commit).
ZTError DIRDataFile::waitForUpdates(uint64_t point)
{
    if (durablePoint.load(std::memory_order_acquire) >= point) return nullptr;
    std::unique_lock<std::mutex> hold(syncMutex);
    for (;;) {
        if (durablePoint.load(std::memory_order_acquire) >= point) return nullptr;
        if (!syncing) break;
        syncDone.wait(hold);
    }
    syncing = true;
    uint64_t target = writtenPoint.load(std::memory_order_acquire);
    ZBRef<ZTFileHandle> journal(info.updatesFile);
    ZBRef<ZTFileHandle> newJournal(merge != nullptr ? merge->info.updatesFile : nullptr);
    hold.unlock();
    ZTError error = journal ? journal->synchronize() : nullptr;
    if (error == nullptr && newJournal) error = newJournal->synchronize();
    hold.lock();
    syncing = false;
    if (error == nullptr && target > durablePoint.load(std::memory_order_relaxed))
        durablePoint.store(target, std::memory_order_release);
    syncDone.notify_all();
    return error;
}

// Reads ----------------------------------------------------------------------------------------

ZTError DIRDataFile::readRecord(uint32_t recordID, ZBMutableData& buffer) const
{
    if (recordID >= info.size()) throw "data record ID is invalid";
    uint32_t slot = recordID;
    recordMode mode = info.slotMode(recordID);
    if (info.isOriginal(recordID)) {
        if (mode == recordAdded) {
            uint32_t start = info.originalElemStart(recordID);
            return dataFile->readDataNoLengthCheck(buffer, start, info.originalElemEnd(recordID) - start);
        }
        if (mode == recordDeleted) throw "an attempt to read a deleted data record";
        if (mode != recordReplaced) throw "an attempt to read a data record in an unknown state";
        slot = info.mapping.findMappedID(recordID);
    } else if (mode == recordReplaced) {
        slot = info.mapping.findMappedID(recordID);
    }
    mode = info.slotMode(slot);
    if (mode == recordDeleted) throw "an attempt to read a deleted modified data record";
    if (mode == recordReplaced || info.isOriginal(slot))
        throw "an attempt to read a modified data record in an unknown state";
    uint32_t start = info.updatesElemStart(slot) + headerLength;
    return info.updatesFile->readDataNoLengthCheck(buffer, start, info.updatesElemEnd(slot) - start);
}

bool DIRDataFile::getNextRecordID(uint32_t& recordID) const
{
    for (uint32_t id = recordID; id < info.size(); id++) {
        if (info.isLive(id)) {
            recordID = id;
            return true;
        }
    }
    return false;
}

ZTError DIRDataFile::dump(ZTFileHandle* file, uint32_t& position) const
{
    ZBMutableData record, line;
    for (uint32_t id = 0; getNextRecordID(id); id++) {
        ZT_TRY(readRecord(id, record));
        line.clean();
        line.appendUnsigned(id);
        line.appendSymbol(':');
        line.appendData(record);
        ZT_TRY(file->writeData(position, line.bytes(), line.length()));
        position += line.length();
    }
    return nullptr;
}
