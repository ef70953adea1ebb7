// VDirectoryFile: the kind's start and stop, and the merger. The cycle task only looks at the
// clock and, when a check is due and no worker runs, hands the file units of the mount table to
// a new worker thread, which merges those that need it one after the other. The lock
// "VDirectoryFile merger" has the condition 1 while a worker runs.

// system
#include <algorithm>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"

// this folder
#include "directory/VDirectoryFile.h"

std::atomic<unsigned int> VDirectoryFile::mergeInterval{60};

namespace {

ZTLock* mergerLock = nullptr;
// Main thread only. On the monotonic clock, as the units' retry times: a step of the wall clock
// must not hold merges back for its length.
unsigned int nextMergeTime = 0;
std::atomic<bool> mergerStopping{false};

constexpr unsigned int mergeCountLimit = 100;
constexpr unsigned int mergeBytesLimit = 10240;
constexpr unsigned int retryDoublings = 6;

void mergeUnits(ZTObject* argument)
{
    if (ZTThread* thread = ZTThread::currentThread()) thread->setNameAndID("Directory merger", 0);
    {
        ZBRef<ZTArray> units = ZBRef<ZTArray>::adopt(static_cast<ZTArray*>(argument));
        for (int i = 0; i < units->count() && !mergerStopping.load(); i++) {
            ZBAutoreleasePool pool;
            (void)static_cast<VDirectoryFile*>(units->objectAtIndex(i))->checkMerge(ZTMonotonicSeconds());
        }
    }
    ZBLockHolder holder(*mergerLock);
    holder.unlockWithCondition(0);
}

}  // namespace

void VDirectoryFile::init()
{
    if (mergerLock != nullptr) return;
    moveLegacyUnit();
    mergerLock = new ZTLock("VDirectoryFile merger");
    mergerStopping = false;
    nextMergeTime = ZTMonotonicSeconds() + mergeInterval.load();
    InstallCycleTask(merger);
}

void VDirectoryFile::retire()
{
    if (mergerLock == nullptr) return;
    RemoveCycleTask(merger);
    mergerStopping = true;
    {
        ZBLockHolder idle(*mergerLock, 0);
    }
    mergerLock->release();
    mergerLock = nullptr;
}

bool VDirectoryFile::mergerIsRunning()
{
    if (mergerLock == nullptr) return false;
    ZBLockHolder holder(*mergerLock);
    return mergerLock->getCondition() != 0;
}

void VDirectoryFile::merger()
{
    if (mergerLock == nullptr) return;
    unsigned int now = ZTMonotonicSeconds();
    if (now < nextMergeTime) return;
    nextMergeTime = now + mergeInterval.load();
    ZBLockHolder holder(*mergerLock);
    if (mergerLock->getCondition() != 0) return;
    ZBAutoreleasePool pool;
    ZBRef<ZTDictionary> mounted = ZBRef<ZTDictionary>::adopt(readAllUnits());
    ZBRef<ZTArray> units = ZBRef<ZTArray>::adopt(new ZTArray(int(mounted->count()), plainObject));
    for (unsigned int i = 0; i < mounted->count(); i++)
        if (mounted->objectAtIndex(i)->classID() == &ID) units->addObject(mounted->objectAtIndex(i));
    if (units->count() == 0) return;
    ZTArray* handed = units.pass();
    if (ZTThread::detachThread(mergeUnits, handed, 0) != nullptr) {
        handed->release();
        ServerLog(1, "failed to start the directory merger");
        return;
    }
    holder.unlockWithCondition(1);
}

unsigned int VDirectoryFile::retryDelay(unsigned int failures)
{
    unsigned int doublings = std::min(failures > 0 ? failures - 1 : 0, retryDoublings);
    return std::max(mergeInterval.load(), 1u) << doublings;
}

bool VDirectoryFile::needsMerge() const
{
    if (!records) return false;
    uint32_t updates = records->nUpdatedRecords();
    return updates > records->nOriginalRecords() / 3 || updates >= mergeCountLimit ||
           records->updatesFileSize() >= mergeBytesLimit;
}

// Planned under the shared lock (no change can come between), copied without it (changes go
// to both journals meanwhile), switched under the exclusive lock, which no reader holds while
// the slots are renumbered.
VDirectoryFile::MergeOutcome VDirectoryFile::checkMerge(unsigned int now)
{
    if (now < nextMergeAttempt.load() || merging.exchange(true)) return mergeNotNeeded;
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{merging};
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    {
        ZBSLocker hold(lock);
        if (!needsMerge()) return mergeNotNeeded;
        log(2, "preparing to merge %d original and %d updated records", records->nOriginalRecords(),
            records->nUpdatedRecords());
        error = records->prepareMergeUpdates();
        if (error != nullptr) log(1, "failed to prepare merging. %X", error);
    }
    if (error == nullptr) {
        error = records->doMergeUpdates();
        if (error != nullptr) log(1, "failed to merge updates. %X", error);
    }
    ZBXLocker hold(lock);
    if (error == nullptr) {
        uint32_t* table = nullptr;
        uint32_t count = 0;
        error = records->endMergeUpdates(table, count);
        if (error == nullptr) {
            log(2, "merging complete: %d records, %d new updated", records->nOriginalRecords(),
                records->nUpdatedRecords());
            index->renumberIDs(table, count);
            for (auto& [number, slot] : slotOfNumber)
                if (slot < count) slot = table[slot];
            ZTFreeMem(&table);
        } else {
            log(1, "failed to finish data merging. %X", error);
        }
    }
    if (error != nullptr) {
        records->clearMergeData();
        unsigned int failures = mergeFailures.fetch_add(1) + 1;
        nextMergeAttempt = now + retryDelay(failures);
        return mergeFailed;
    }
    mergeFailures = 0;
    nextMergeAttempt = 0;
    return mergeDone;
}
