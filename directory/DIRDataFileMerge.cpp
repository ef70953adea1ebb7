// DIRDataFile: the three steps of a merge. The new data file becomes the newer pair's as soon
// as it is in place ("newdata" beside a "newupd" that has had every change since the merge
// began); the last step only renames, in the order the recovery at opening knows, and undoes
// its renames when one fails.

// system
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/DIRDataFile.h"
#include "directory/DIRDataFileFiles.h"

namespace {

// The bytes in front of the record in every journal line. Planning subtracts them from each length
// and the copy strips them, so both must use the same value, or the planned offsets stop matching
// the file written.
constexpr uint32_t headerLength = 11;
constexpr uint32_t copyChunk = 1048576;

ZTFileHandle* openFresh(const ZTString* path, int mode, ZTError& error)
{
    return ZTFileHandle::openFileHandle(*path, mode | O_CREAT | O_TRUNC, error, ZTObject::plainObject);
}

}  // namespace

// Builds the new numbering without copying a record: live data lines come first, then live journal
// lines in journal order, so an updated record moves behind the untouched ones. With data records
// 0 to 2, an update of 1 in slot 3 and an insert in slot 4, the table becomes 0->0, 1->2, 2->1,
// 3->dropped, 4->3.
ZTError DIRDataFile::prepareMergeUpdates()
{
    if (merge != nullptr) throw "DIRDataFile::prepareMergeUpdates: recursive call";
    if (broken != nullptr) return broken;
    ZBAutoreleasePool pool;
    auto plan = std::make_unique<mergeStruct>();
    ZTError error = nullptr;
    plan->info.updatesFile = ZBRef<ZTFileHandle>::adopt(openFresh(pathFor(DIRDataFileFiles::newUpdatesExtension), O_RDWR, error));
    if (plan->info.updatesFile == nullptr) return error;

    uint32_t slots = info.size(), originals = info.originalSize();
    // Slots that hold no record of their own ("U" and "D" lines) keep the dropped mark.
    plan->newIDs = static_cast<uint32_t*>(ZTAlloc(sizeof(uint32_t) * (slots != 0 ? slots : 1)));
    std::memset(plan->newIDs, 0xFF, sizeof(uint32_t) * slots);
    plan->covered = slots;
    // A running end offset: lines of 5 and 7 bytes give 5 and 12. It has 64 bits so that the sum
    // can pass the limit and be compared before it is narrowed to 32.
    uint64_t offset = 0;
    for (uint32_t i = 0; i < originals;) {
        if (info.slotMode(i) != recordAdded) {
            plan->newIDs[i++] = droppedRecordID;
            continue;
        }
        uint32_t first = i;
        for (; i < originals && info.slotMode(i) == recordAdded; i++) {
            offset += info.originalElemLength(i);
            if (offset > offsetLimit) break;
            plan->newIDs[i] = plan->info.original.add(MakeOffsetElem(uint32_t(offset), recordAdded));
        }
        if (offset > offsetLimit) break;
        plan->putSlice(info.originalElemStart(first), info.originalElemEnd(i - 1));
    }
    plan->endOrigSlices();
    info.mapping.openReverseMap();
    for (uint32_t i = originals; i < slots && offset <= offsetLimit;) {
        recordMode mode = info.slotMode(i);
        // A replaced insert is marked dropped only for now: its latest line sits in a higher slot,
        // and reaching that one overwrites the owner's entry. A superseded update line is in state
        // deleted and stays dropped.
        if (mode == recordDeleted || mode == recordReplaced) {
            plan->newIDs[i++] = droppedRecordID;
            continue;
        }
        uint32_t first = i;
        for (; i < slots && (info.slotMode(i) == recordAdded || info.slotMode(i) == recordUpdated); i++) {
            // The new file holds the bare record: a journal line of 30 bytes adds 19.
            offset += info.updatesElemLength(i) - headerLength;
            if (offset > offsetLimit) break;
            uint32_t owner = info.slotMode(i) == recordAdded ? i : info.mapping.findOrigIDForMapped(i);
            plan->newIDs[owner] = plan->info.original.add(MakeOffsetElem(uint32_t(offset), recordAdded));
        }
        if (offset > offsetLimit) break;
        plan->putSlice(info.updatesElemStart(first), info.updatesElemEnd(i - 1));
    }
    info.mapping.closeReverseMap();
    if (offset > offsetLimit) {
        plan->info.closeUpdatesFile();
        (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::newUpdatesExtension);
        return &FileSizeLimitError;
    }
    {
        // The fsync runs without the owner's lock and has its handles guarded by this mutex, so
        // the new journal has to appear under it.
        std::lock_guard<std::mutex> hold(syncMutex);
        merge = plan.release();
    }
    reach(mergePrepared);
    return nullptr;
}

// Needs no lock because it reads only the byte ranges planned earlier, and later changes are
// appended behind them. On failure the temporary file is removed but merge stays set, so the
// caller still has to call clearMergeData.
ZTError DIRDataFile::doMergeUpdates()
{
    if (merge == nullptr) throw "DIRDataFile::doMergeUpdates: not prepared";
    ZBAutoreleasePool pool;
    ZTString* tmpPath = pathFor(DIRDataFileFiles::tmpExtension);
    ZTError error = nullptr;
    ZBRef<ZTFileHandle> tmp = ZBRef<ZTFileHandle>::adopt(openFresh(tmpPath, O_WRONLY, error));
    if (!tmp) return error;
    uint32_t position = 0;
    std::vector<char> buffer(copyChunk), out;
    auto copy = [&]() -> ZTError {
        for (uint32_t s = 0; s < merge->originalSlices; s++) {
            for (uint32_t at = merge->slices[s].start; at < merge->slices[s].end;) {
                uint32_t n = merge->slices[s].end - at < copyChunk ? merge->slices[s].end - at : copyChunk;
                ZT_TRY(dataFile->readData(at, buffer.data(), n));
                ZT_TRY(tmp->writeData(position, buffer.data(), n));
                at += n;
                position += n;
            }
        }
        reach(mergeCopying);
        // Journal slices are cut into lines chunk by chunk and lose their headers; a line longer
        // than a chunk gets a larger read, so no record is too long to merge.
        for (uint32_t s = merge->originalSlices; s < merge->sliceCount; s++) {
            uint32_t end = merge->slices[s].end, chunk = copyChunk;
            for (uint32_t at = merge->slices[s].start; at < end;) {
                uint32_t n = end - at < chunk ? end - at : chunk;
                if (buffer.size() < n) buffer.resize(n);
                ZT_TRY(info.updatesFile->readData(at, buffer.data(), n));
                out.clear();
                uint32_t lineStart = 0;
                while (lineStart < n) {
                    const char* feed =
                        static_cast<const char*>(std::memchr(buffer.data() + lineStart, '\n', n - lineStart));
                    if (feed == nullptr) break;
                    uint32_t lineEnd = uint32_t(feed - buffer.data()) + 1;
                    if (lineEnd - lineStart < headerLength + 1) return &UpdatesCorruptedError;
                    out.insert(out.end(), buffer.data() + lineStart + headerLength, buffer.data() + lineEnd);
                    lineStart = lineEnd;
                }
                // No whole line fitted. If the read already reached the end of the slice, the line
                // feed is missing; otherwise the same place is read again at twice the size, so a
                // line of 3,000,000 bytes succeeds at the third try.
                if (lineStart == 0) {
                    if (n == end - at) return &UpdatesCorruptedError;
                    chunk *= 2;
                    continue;
                }
                ZT_TRY(tmp->writeData(position, out.data(), uint32_t(out.size())));
                position += uint32_t(out.size());
                // Advances by whole lines only; the cut-off tail is read again. If the last line
                // feed of a full chunk is at index 1,048,000, the next read starts 1,048,001 bytes
                // on and repeats 575 bytes.
                at += lineStart;
                chunk = copyChunk;
            }
        }
        ZT_TRY(tmp->truncateAt(position));
        // The contents must be on disk before the rename, because newdata beside newupd counts as
        // a complete pair at the next opening.
        return tmp->synchronize();
    };
    error = copy();
    tmp = nullptr;
    if (error == nullptr) {
        reach(mergeCopied);
        error = DIRDataFileFiles::move(basePath.get(), DIRDataFileFiles::tmpExtension, DIRDataFileFiles::newDataExtension);
    }
    if (error != nullptr) {
        (void)ZTFileManager::removeFileAtPathIfExists(*tmpPath);
        return error;
    }
    reach(mergeNewData);
    return nullptr;
}

// Each rename is followed by a sync of the folder before the next one starts, so they reach the
// disk in this order. The old files are set aside, not overwritten, which is what makes going back
// possible.
ZTError DIRDataFile::switchFiles()
{
    ZT_TRY(DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::oldDataExtension));
    ZT_TRY(DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::oldUpdatesExtension));
    struct Rename {
        const char* from;
        const char* to;
        mergePoint reached;
    } renames[] = {
        {updatesExtension, DIRDataFileFiles::oldUpdatesExtension, mergeSwitchedUpdates},
        {dataExtension, DIRDataFileFiles::oldDataExtension, mergeSwitchedData},
        {DIRDataFileFiles::newDataExtension, dataExtension, mergePlacedData},
        {DIRDataFileFiles::newUpdatesExtension, updatesExtension, mergePlacedUpdates},
    };
    auto rename = [this](const char* from, const char* to) {
        return ZTFileManager::moveFile(*pathFor(from), *pathFor(to));
    };
    for (size_t done = 0; done < sizeof renames / sizeof renames[0]; done++) {
        // How many renames to undo: after a failed rename only the earlier ones, after a failed
        // sync the current one too. If placing newdata fails, moved is 2, and olddata, then
        // oldupd, go back. Undoing runs backwards because a name must be free before its former
        // file returns.
        size_t moved = done;
        ZTError error = rename(renames[done].from, renames[done].to);
        if (error == nullptr) {
            moved = done + 1;
            error = DIRDataFileFiles::syncFolder(basePath.get());
        }
        if (error == nullptr) {
            reach(renames[done].reached);
            continue;
        }
        while (moved-- > 0) {
            if (rename(renames[moved].to, renames[moved].from) != nullptr) {
                broken = error;
                break;
            }
        }
        (void)DIRDataFileFiles::syncFolder(basePath.get());
        return error;
    }
    (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::oldDataExtension);
    (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::oldUpdatesExtension);
    (void)DIRDataFileFiles::syncFolder(basePath.get());
    reach(mergeDone);
    return nullptr;
}

ZTError DIRDataFile::endMergeUpdates(uint32_t*& newIDs, uint32_t& count)
{
    if (merge == nullptr) throw "DIRDataFile::doMergeUpdates: not prepared";
    if (broken != nullptr) return broken;
    ZBAutoreleasePool pool;
    // The new journal is cut to its recorded length and synced before any name changes, so the
    // pair is complete on disk when it takes over.
    ZT_TRY(merge->info.truncateUpdatesFile());
    ZT_TRY(merge->info.updatesFile->synchronize());
    ZTError error = nullptr;
    // Opened before the renames, so a failure here leaves the current pair untouched; the handle
    // stays with the file when its name changes.
    ZBRef<ZTFileHandle> newData = ZBRef<ZTFileHandle>::adopt(
        ZTFileHandle::fileHandleForReadingAtPath(pathFor(DIRDataFileFiles::newDataExtension), error, plainObject));
    if (!newData) return error;
    ZT_TRY(switchFiles());

    uint32_t slots = info.size();
    uint32_t* table = merge->newIDs;
    // Taken out so that deleting merge does not free the table handed to the caller.
    merge->newIDs = nullptr;
    ZTRealloc(&table, sizeof(uint32_t) * (slots != 0 ? slots : 1));
    // Changes made during the merge sit in the same order in both journals, so the distance from
    // covered carries over. With covered 5 and 4 records in the new data file, slot 5 becomes 4
    // and slot 6 becomes 5.
    for (uint32_t id = merge->covered; id < slots; id++) table[id] = id - merge->covered + merge->info.originalSize();
    {
        std::lock_guard<std::mutex> hold(syncMutex);
        info.original = merge->info.original;
        info.updates = merge->info.updates;
        info.mapping = merge->info.mapping;
        std::swap(info.updatesFile, merge->info.updatesFile);
        // The old data file's handle takes the new one's place, and is released after the lock.
        dataFile.swap(newData);
        delete merge;
        merge = nullptr;
    }
    newData = nullptr;
    newIDs = table;
    count = slots;
    return nullptr;
}

void DIRDataFile::clearMergeData()
{
    if (merge == nullptr) return;
    mergeStruct* abandoned;
    {
        // Only the pointer is cleared under the mutex; after that no fsync can pick up the new
        // journal's handle through merge, and the delete can run outside.
        std::lock_guard<std::mutex> hold(syncMutex);
        abandoned = merge;
        merge = nullptr;
    }
    delete abandoned;
    // After a switch that could not be undone the names say nothing certain: leave the files
    // for the recovery at the next opening.
    if (broken != nullptr) return;
    ZBAutoreleasePool pool;
    // "newdata" goes first: beside "newupd" it would make the newer pair at the next opening,
    // while the changes from now on go to the current journal only.
    if (DIRDataFileFiles::exists(basePath.get(), DIRDataFileFiles::newDataExtension)) {
        (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::newDataExtension);
        (void)DIRDataFileFiles::syncFolder(basePath.get());
    }
    (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::newUpdatesExtension);
    (void)DIRDataFileFiles::remove(basePath.get(), DIRDataFileFiles::tmpExtension);
}
