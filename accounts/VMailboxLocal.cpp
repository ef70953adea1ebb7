// Local mailboxes: the info record, UID counter and validity, counters and access lists.

// system
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

// foundation
#include "foundation/ZBSharedKeys.h"
#include "foundation/ZTTime.h"

// this folder
#include "accounts/VMailboxLocal.h"

constinit const ZTConstantString VMailboxLocal::ID{"VMailboxLocal"};
constinit const ZTConstantString VMailboxLocal::UIDCounterDamagedError{
    "cannot store: mailbox UID counter is damaged"};
constinit const ZTConstantString VMailboxLocal::UIDsUsedUpError{
    "cannot store: the mailbox has used up its UIDs"};
const char* const VMailboxLocal::keyNextUID = "UIDNext";
const char* const VMailboxLocal::keyUIDValidity = "UIDValidity";
const char* const VMailboxLocal::keyMessages = "Messages";
const char* const VMailboxLocal::keySize = "Size";
const char* const VMailboxLocal::keyFirstRecent = "FirstRecent";
const char* const VMailboxLocal::keyCommittedSize = "CommittedSize";
const char* const VMailboxLocal::keyAccessList = "Access";

namespace {
std::atomic<int> lastValidity{0};

// Every mailbox's info record holds these keys: one copy each for the whole process.
[[maybe_unused]] const bool recordKeysShared = [] {
    for (const char* key : {VMailboxLocal::keyNextUID, VMailboxLocal::keyUIDValidity, VMailboxLocal::keyMessages,
                            VMailboxLocal::keySize, VMailboxLocal::keyFirstRecent, VMailboxLocal::keyCommittedSize})
        ZBShareKey(key);
    return true;
}();
}  // namespace

VMailboxLocal::VMailboxLocal(VMailboxOwner* mailboxOwner, const char* mailboxName, const char* storedAt)
    : VMailbox(mailboxOwner, mailboxName), path(storedAt)
{
}

const ZTString* VMailboxLocal::classID() const { return &ID; }

// time/4 alone repeats within four seconds and after a clock step back; a value that repeats
// for one mailbox name would make clients trust UIDs cached for other messages.
int VMailboxLocal::getNewUIDValidity(int previous)
{
    int now = (int)(ZTGMTNonExactTime() >> 2);
    int last = lastValidity.load();
    int value;
    do {
        value = std::max({now, last + 1, previous + 1});
    } while (!lastValidity.compare_exchange_weak(last, value));
    return value;
}

bool VMailboxLocal::getIntInfo(int64_t* out, const char* key)
{
    return owner->readMailboxInfo(getName(), key, *out);
}

void VMailboxLocal::updateIntInfo(int64_t value, const char* key, bool immediate)
{
    owner->updateMailboxInfo(getName(), key, &value, immediate);
}

ZTError VMailboxLocal::commitIntInfoAfter(int64_t value, const char* key,
                                          const std::function<ZTError()>& makeDurable)
{
    return owner->commitMailboxInfoAfter(getName(), key, value, makeDurable);
}

void VMailboxLocal::removeInfo(const char* key, bool immediate)
{
    owner->updateMailboxInfo(getName(), key, nullptr, immediate);
}

int VMailboxLocal::getUIDValidity()
{
    int64_t v = 0;
    return getIntInfo(&v, keyUIDValidity) ? (int)v : 0;
}

void VMailboxLocal::getNextUID(VMailboxMessageID& uid)
{
    int64_t v = 0;
    uid = VMailboxMessageID(getIntInfo(&v, keyNextUID) ? (int32_t)v : 0);
}

bool VMailboxLocal::getFirstRecent(VMailboxMessageID& uid, bool clear)
{
    int64_t v;
    if (!getIntInfo(&v, keyFirstRecent)) return false;
    uid = VMailboxMessageID((int32_t)v);
    if (clear) removeInfo(keyFirstRecent, false);
    return true;
}

bool VMailboxLocal::writeBeside(const std::function<bool()>& write)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return write();
    const std::string folder = path.substr(0, slash);
    struct stat before;
    if (::stat(folder.c_str(), &before) != 0) return write();
    const bool written = write();
    owner->folderFileWritten(folder, before);
    return written;
}

void VMailboxLocal::setRecent(VMailboxMessageID uid)
{
    int64_t v;
    if (!getIntInfo(&v, keyFirstRecent)) updateIntInfo(uid.numericValue(), keyFirstRecent, false);
}

void VMailboxLocal::sizeModified(int messages, uint64_t bytes)
{
    int64_t count = 0, size = 0;
    getIntInfo(&count, keyMessages);
    getIntInfo(&size, keySize);
    updateIntInfo(count + messages, keyMessages, false);
    int64_t delta = messages >= 1 ? (int64_t)bytes : -(int64_t)bytes;
    updateIntInfo(size + delta, keySize, false);
    owner->sizeModified(storagePath(), messages, delta);
}

ZTError VMailboxLocal::generateNewUID(VMailboxMessageID* uid)
{
    if (reservedUID < reservedUIDEnd) {
        *uid = VMailboxMessageID((int32_t)reservedUID++);
        return nullptr;
    }
    int64_t messages = 0, size = 0, next = 0;
    bool hasMessages = getIntInfo(&messages, keyMessages);
    bool hasSize = getIntInfo(&size, keySize);
    bool hasNext = getIntInfo(&next, keyNextUID);
    if (!(hasMessages && hasSize && hasNext && messages >= 0 && next != 0 &&
          quickCheckMailboxInfo((int)messages, (uint64_t)size, (int)next))) {
        log(3, "mailbox info is damaged. nMessages=%d,size=%d,nextUID=%d", messages, size, next);
        (void)parse();
        if (!getIntInfo(&next, keyNextUID) || next == 0) return &UIDCounterDamagedError;
        getIntInfo(&messages, keyMessages);
        getIntInfo(&size, keySize);
        log(3, "mailbox info is restored. nMessages=%d,size=%d,nextUID=%d", messages, size, next);
    }
    // Past the range a UID wraps to a number no listing takes back: the message would be lost.
    if (next > INT32_MAX) {
        log(1, "cannot store: the UID counter (%d) is past the highest UID", next);
        return &UIDsUsedUpError;
    }
    *uid = VMailboxMessageID((int32_t)next);
    // On disk at once (or with the append's commit), before the message can be seen: no UID
    // is given twice even if the machine stops before the message's folder entry is synced.
    updateIntInfo(next + 1, keyNextUID, !uidCounterWrittenWithAppend);
    return nullptr;
}

ZTError VMailboxLocal::addMessage(const ZTReadableSource* text, const char* returnPath,
                                  const ZBData* headers, messageView* entry)
{
    ZT_TRY(generateNewUID(&entry->uid));
    return appendLocalMessage(text, returnPath, headers, entry);
}

bool VMailboxLocal::counterPastIndex(int64_t indexed, int lastUID, bool counterNow)
{
    int64_t next = 0, validity = 0;
    if (!getIntInfo(&next, keyNextUID) || indexed < next || indexed <= lastUID) return false;
    getIntInfo(&validity, keyUIDValidity);
    updateIntInfo(getNewUIDValidity((int)validity), keyUIDValidity, false);
    updateIntInfo(indexed + 1, keyNextUID, counterNow);
    log(1, "nextUID(%d) was <= the index's lastUID(%d). Corrected", next, indexed);
    return true;
}

bool VMailboxLocal::correctInfo(int lastUID, uint64_t total, int count, bool renumbered,
                                int sizeLevel, bool counterNow)
{
    int64_t next = 0, validity = 0, size = 0, messages = 0;
    bool hasNext = getIntInfo(&next, keyNextUID);
    // A file laid down with separators of its own gets its UID counter from the parse, before
    // this: without a validity too, it would report one of 0, which no client may be given.
    bool hasValidity = getIntInfo(&validity, keyUIDValidity) && validity != 0;
    const bool counterMoved = !hasNext || next <= lastUID || renumbered || !hasValidity;
    if (counterMoved) {
        // The counter's write at once carries the validity along.
        updateIntInfo(getNewUIDValidity((int)validity), keyUIDValidity, false);
        int64_t fresh = std::max<int64_t>(int64_t(lastUID) + 1, hasNext ? next : 0);
        updateIntInfo(fresh, keyNextUID, counterNow);
        if (!hasNext) log(1, "nextUID was absent. Created (%d)", fresh);
        else if (next <= lastUID) log(1, "nextUID(%d) was <= lastUID(%d). Corrected", next, lastUID);
        else if (renumbered) log(1, "message UIDs were renumbered. UIDValidity raised");
        else log(1, "UIDValidity was absent. Created");
    }
    // Not moved by the difference from the record alone: a total counted from the files since
    // (a lost info, an account laid down by hand) holds this mailbox as it is already.
    bool hasSize = getIntInfo(&size, keySize);
    if (!hasSize) log(1, "recorded mailbox size was absent. Set to %d", total);
    else if ((uint64_t)size != total) log(sizeLevel, "recorded mailbox size was %d. Corrected to %d", size, total);
    if (!hasSize || (uint64_t)size != total) {
        updateIntInfo((int64_t)total, keySize, false);
        owner->sizeCorrected(storagePath(), total);
    }
    if (!getIntInfo(&messages, keyMessages)) {
        log(1, "recorded number of messages was absent. Set to %d", count);
        sizeModified(count, 0);
    } else if (messages != count) {
        log(sizeLevel, "recorded number of messages was %d. Corrected to %d", messages, count);
        sizeModified(count - (int)messages, 0);
    }
    return counterMoved;
}
