// STATUS of a mailbox by full name. A file-stored account keeps the counts of its own closed
// mailboxes, so that asking again for an unchanged one opens and reads nothing: the answer is
// kept only under the mailbox file's stamp (device, inode, size, modification time, taken
// before the reading and far enough from its last change that any later change moves it), its
// info (next UID, UID validity, first Recent; not read again while the account's count of info
// changes stays as it was) and the account's count of its own mailbox file changes. The first
// STATUS of a closed mailbox (after a restart) counts from the mailbox's index where it covers
// the file (text; with the separators of what was delivered behind it) or the folder
// (directory) as it stands and the info agrees with it, without opening the mailbox; anything
// else opens it as before. A folder account keeps these counts across a restart in
// ".account.status" (hashed whole: a torn or foreign file is not read); an entry from there
// counts only where a lookup finds the same path, the file and info stand as they were kept
// and no removal is left to finish.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <tuple>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTDictionary.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxList.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxDirIndex.h"
#include "accounts/VMailboxLocal.h"

ZTError VAccount::mailboxStatus(const char* fullName, VMailboxStatusCounts& counts)
{
    ZTError error = nullptr;
    ZBOpened<VMailbox> mailbox(openMailboxByFullName(fullName, error, 'r'));
    if (!mailbox) return error != nullptr ? error : &VAccountMailboxes::MailboxNotFoundError;
    mailboxView* view = mailbox->createView(true);
    if (view == nullptr) return &VMailbox::FailedToParseMailboxError;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        view->mergeNew();
        counts.messages = (unsigned int)view->entries.size();
        counts.recent = (unsigned int)view->numberOfRecent();
        counts.unseen = (unsigned int)std::count_if(view->entries.begin(), view->entries.end(),
                                                    [](const messageView& e) { return !e.flags.get(flagSeen); });
        VMailboxMessageID next;
        mailbox->getNextUID(next);
        counts.uidNext = (unsigned int)next.numericValue();
        counts.uidValidity = (unsigned int)mailbox->getUIDValidity();
    }
    mailbox->releaseView(view);
    return nullptr;
}

void VAccount::readMailboxNumbers(const char* mailbox, const char* const* keys, int64_t* values, size_t count)
{
    ZBLockHolder hold(infoLock);
    ZTDictionary* record = info != nullptr ? info->dictionaryForKey(mailbox) : nullptr;
    for (unsigned int i = 0; record != nullptr && i < record->count(); i++) {
        const char* key = record->keyAtIndex(i);
        for (size_t k = 0; k < count; k++) {
            if (key == nullptr || strcasecmp(key, keys[k]) != 0) continue;
            ZTString* text = record->stringAtIndex(i);
            char* end = nullptr;
            long long read = text != nullptr ? std::strtoll(text->cString(), &end, 10) : 0;
            if (text != nullptr && end != text->cString()) values[k] = read;
            break;
        }
    }
}

struct VAccountLocal::KeptStatus {
    std::string path;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    int64_t nextUID = -1, validity = -1, firstRecent = -1;
    // Compared by countsFromIndex only: what a parse would correct.
    int64_t committed = -1, messages = -1, bytes = -1;
    uint64_t changes = 0;
    // The account's count of info changes seen before the numbers above were read.
    uint64_t infoSeen = ~uint64_t(0);
    // Read from the status file: its path is still to be checked against a lookup.
    bool stored = false;
    VMailboxStatusCounts counts;

    bool sameFile(const struct stat& st) const
    {
        return device == (uint64_t)st.st_dev && inode == (uint64_t)st.st_ino && size == (uint64_t)st.st_size &&
               seconds == st.st_mtim.tv_sec && nanoseconds == st.st_mtim.tv_nsec;
    }
    bool sameInfo(const KeptStatus& other) const
    {
        return nextUID == other.nextUID && validity == other.validity && firstRecent == other.firstRecent &&
               changes == other.changes;
    }
    bool sameStoredInfo(const KeptStatus& now) const
    {
        return nextUID == now.nextUID && validity == now.validity && firstRecent == now.firstRecent &&
               committed == now.committed && messages == now.messages && bytes == now.bytes;
    }
};

namespace {

struct StatusHeader {
    char magic[8];
    uint64_t byteOrder, entries, bodyHash;
};
struct StoredStatus {
    uint64_t device, inode, size;
    int64_t seconds, nanoseconds;
    int64_t nextUID, validity, firstRecent, committed, messages, bytes;
    uint32_t counted, recent, uidNext, uidValidity, unseen;
    uint32_t nameLength, pathLength, pad;
};
static_assert(sizeof(StoredStatus) == 120);
constexpr char StatusMagic[8] = {'V', 'S', 'T', 'A', 'T', 'U', 'S', '1'};

}  // namespace

void VAccountLocal::loadKeptStatus()
{
    statusLoaded = true;
    std::string data;
    if (statusPath.empty() || !VMailboxBSDIndex::readFile(statusPath, data) || data.size() < sizeof(StatusHeader)) return;
    StatusHeader h;
    memcpy(&h, data.data(), sizeof h);
    if (memcmp(h.magic, StatusMagic, sizeof h.magic) != 0 || h.byteOrder != VMailboxBSDIndex::byteOrder ||
        h.bodyHash != VMailboxBSDIndex::hash(data.data() + sizeof h, data.size() - sizeof h))
        return;
    // All entries in one block that each kept pointer shares: a few allocations for the file,
    // not several an entry (the account's first STATUS waits for this).
    auto block = std::make_shared<std::vector<KeptStatus>>();
    std::vector<std::pair<size_t, uint32_t>> names;
    const uint64_t most = (data.size() - sizeof h) / sizeof(StoredStatus);
    block->reserve((size_t)std::min<uint64_t>(h.entries, most));
    names.reserve(block->capacity());
    size_t at = sizeof h;
    for (uint64_t i = 0; i < h.entries; i++) {
        StoredStatus r;
        if (data.size() - at < sizeof r) return;
        memcpy(&r, data.data() + at, sizeof r);
        at += sizeof r;
        if (data.size() - at < (uint64_t)r.nameLength + r.pathLength) return;
        KeptStatus& k = block->emplace_back();
        names.emplace_back(at, r.nameLength);
        k.path.assign(data, at + r.nameLength, r.pathLength);
        at += (size_t)r.nameLength + r.pathLength;
        k.device = r.device;
        k.inode = r.inode;
        k.size = r.size;
        k.seconds = r.seconds;
        k.nanoseconds = r.nanoseconds;
        k.nextUID = r.nextUID;
        k.validity = r.validity;
        k.firstRecent = r.firstRecent;
        k.committed = r.committed;
        k.messages = r.messages;
        k.bytes = r.bytes;
        k.counts = {r.counted, r.recent, r.uidNext, r.uidValidity, r.unseen};
        k.changes = ~(uint64_t)0;
        k.stored = true;
    }
    if (at != data.size()) return;
    keptStatus.reserve(keptStatus.size() + block->size());
    for (size_t i = 0; i < block->size(); i++)
        keptStatus.emplace(std::piecewise_construct, std::forward_as_tuple(data, names[i].first, names[i].second),
                           std::forward_as_tuple(block, &(*block)[i]));
}

void VAccountLocal::saveKeptStatus()
{
    std::string data(sizeof(StatusHeader), '\0');
    StatusHeader h{};
    {
        ZBLockHolder hold(statusLock);
        if (statusPath.empty() || !statusChanged) return;
        statusChanged = false;
        for (const auto& [name, k] : keptStatus) {
            // Only what still stands as kept, so removed and changed mailboxes do not pile up.
            struct stat st;
            if (::stat(k->path.c_str(), &st) != 0 || !k->sameFile(st)) continue;
            StoredStatus r{k->device,    k->inode,    k->size,          k->seconds,         k->nanoseconds,
                           k->nextUID,   k->validity, k->firstRecent,   k->committed,       k->messages,
                           k->bytes,     k->counts.messages,            k->counts.recent,   k->counts.uidNext,
                           k->counts.uidValidity,     k->counts.unseen, (uint32_t)name.size(),
                           (uint32_t)k->path.size(),  0};
            data.append((const char*)&r, sizeof r);
            data += name;
            data += k->path;
            h.entries++;
        }
    }
    const std::string path = statusPath;
    if (h.entries == 0) {
        (void)::unlink(path.c_str());
        return;
    }
    memcpy(h.magic, StatusMagic, sizeof h.magic);
    h.byteOrder = VMailboxBSDIndex::byteOrder;
    h.bodyHash = VMailboxBSDIndex::hash(data.data() + sizeof h, data.size() - sizeof h);
    memcpy(data.data(), &h, sizeof h);
    if (!VMailboxBSDIndex::writeFile(path, data)) log(4, "failed to keep the mailbox counts in %s", path.c_str());
}

namespace {

// The counts of a closed mailbox's records (in UID order) where its info holds what a parse
// would leave as it is: a next UID above the last record's, the records' number and size.
template <class Record>
bool CountRecords(const std::vector<Record>& records, uint64_t bytes, int64_t nextUID, int64_t validity,
                  int64_t firstRecent, int64_t messages, int64_t size, VMailboxStatusCounts& counts)
{
    if ((int64_t)records.size() != messages || (int64_t)bytes != size ||
        (!records.empty() && records.back().uid.numericValue() >= nextUID))
        return false;
    counts.messages = (unsigned int)records.size();
    counts.unseen = (unsigned int)std::count_if(records.begin(), records.end(),
                                                [](const Record& r) { return !r.flags.get(flagSeen); });
    counts.recent = firstRecent < 0 ? 0
                                    : (unsigned int)std::count_if(records.begin(), records.end(), [&](const Record& r) {
                                          return r.uid.numericValue() >= firstRecent;
                                      });
    counts.uidNext = (unsigned int)nextUID;
    counts.uidValidity = (unsigned int)validity;
    return true;
}

bool EndsWith(const std::string& path, const char* suffix)
{
    const size_t n = path.size(), k = strlen(suffix);
    return n > k && path.compare(n - k, k, suffix) == 0;
}

// A text mailbox's removal that a stop left with its journal: the next open finishes it, so
// nothing counted before it answers.
bool RemovalLeft(const std::string& path)
{
    struct stat journal;
    return EndsWith(path, ".mbox") &&
           (::lstat(VMailboxBSD::journalPathFor(path).c_str(), &journal) == 0 || errno != ENOENT);
}

}  // namespace

bool VAccountLocal::countsFromIndex(const std::string& path, const struct stat& st,
                                    const KeptStatus& info, VMailboxStatusCounts& counts)
{
    if (info.nextUID <= 0 || info.validity < 0 || info.messages < 0 || info.bytes < 0) return false;
    if (EndsWith(path, ".mdir")) {
        // A directory mailbox whose index is stamped with the folder as it stands: the open
        // would take the same records from it.
        std::vector<dirElement> records;
        if (!S_ISDIR(st.st_mode) || !VMailboxDirIndex::read(VMailboxDirIndex::pathFor(path), st, records)) return false;
        uint64_t bytes = 0;
        for (const dirElement& r : records) bytes += r.size;
        return CountRecords(records, bytes, info.nextUID, info.validity, info.firstRecent, info.messages, info.bytes,
                            counts);
    }
    // A text mailbox whose index covers the file as it stands, or as it grew by messages of
    // ours behind the last one it covers, and whose info a parse would leave as it is (no
    // append to cut, no counter or count to correct, no removal to finish).
    if (!EndsWith(path, ".mbox") || info.committed != (int64_t)st.st_size || RemovalLeft(path)) return false;
    // Counting is no reading by the user: a delivered mailbox keeps its new-mail look (access
    // time behind the change) and its inode is not written.
    int fd = ZTOpenLeavingAccessTime(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    // The summary answers without the records (a big mailbox's index is most of its size);
    // an index without one, or a first Recent UID it did not count for, takes them.
    VMailboxBSD::IndexedCounts c;
    if (VMailboxBSD::countIndexed(path, fd, st, info.firstRecent, c)) {
        ::close(fd);
        if ((int64_t)c.messages != info.messages || (int64_t)st.st_size != info.bytes ||
            (c.messages > 0 && c.lastUID >= info.nextUID))
            return false;
        counts.messages = (unsigned int)c.messages;
        counts.unseen = (unsigned int)c.unseen;
        counts.recent = (unsigned int)c.recent;
        counts.uidNext = (unsigned int)info.nextUID;
        counts.uidValidity = (unsigned int)info.validity;
        return true;
    }
    VMailboxBSDIndex::Loaded loaded;
    std::string grown;
    bool readable = VMailboxBSDIndex::read(VMailboxBSDIndex::pathFor(path), fd, st, loaded, &grown);
    ::close(fd);
    // Deliveries since the index was written count from their separators, as the open's
    // parse would add them to the indexed records.
    std::vector<messageElement> appended;
    if (readable && loaded.size < (uint64_t)st.st_size)
        readable = !loaded.records.empty() &&
                   VMailboxBSD::readAppended(grown, loaded.records.back().uid.numericValue(), appended);
    if (!readable) return false;
    loaded.records.insert(loaded.records.end(), appended.begin(), appended.end());
    return CountRecords(loaded.records, (uint64_t)st.st_size, info.nextUID, info.validity, info.firstRecent,
                        info.messages, info.bytes, counts);
}

ZTError VAccountLocal::mailboxStatus(const char* fullName, VMailboxStatusCounts& counts)
{
    // Only an own mailbox, by the name its open object would have; the rest as before.
    std::string name = "INBOX";
    if (fullName != nullptr && strcasecmp(fullName, "INBOX") != 0) {
        ZTError error = nullptr;
        if (resolveMailboxName(fullName, name, error) || error != nullptr) return VAccount::mailboxStatus(fullName, counts);
        if (strcasecmp(name.c_str(), "INBOX") == 0) name = "INBOX";
    }
    // The numbers of the mailbox's info record (a missing one stays -1).
    auto infoNow = [&](KeptStatus& k) {
        k.changes = mailboxList.changes();
        static const char* const keys[] = {VMailboxLocal::keyNextUID,       VMailboxLocal::keyUIDValidity,
                                           VMailboxLocal::keyFirstRecent,   VMailboxLocal::keyCommittedSize,
                                           VMailboxLocal::keyMessages,      VMailboxLocal::keySize};
        int64_t values[6] = {-1, -1, -1, -1, -1, -1};
        readMailboxNumbers(name.c_str(), keys, values, 6);
        k.nextUID = values[0];
        k.validity = values[1];
        k.firstRecent = values[2];
        k.committed = values[3];
        k.messages = values[4];
        k.bytes = values[5];
    };
    std::shared_ptr<const KeptStatus> kept;
    {
        ZBLockHolder hold(statusLock);
        if (!statusLoaded) loadKeptStatus();
        auto it = keptStatus.find(name);
        if (it != keptStatus.end()) kept = it->second;
    }
    const uint64_t infoSeen = infoChangeCount();
    KeptStatus now;
    if (kept && !kept->stored && kept->infoSeen == infoSeen) {
        // No info change since the entry's numbers were read: they are the info's now.
        now.nextUID = kept->nextUID;
        now.validity = kept->validity;
        now.firstRecent = kept->firstRecent;
        now.committed = kept->committed;
        now.messages = kept->messages;
        now.bytes = kept->bytes;
        now.changes = mailboxList.changes();
    } else {
        infoNow(now);
    }
    struct stat before;
    const bool closed = findOpenMailbox(name.c_str(), false) == nullptr;
    if (kept && !kept->stored && closed && kept->sameInfo(now) && ::stat(kept->path.c_str(), &before) == 0 &&
        kept->sameFile(before)) {
        counts = kept->counts;
        if (kept->infoSeen != infoSeen) {
            // The info changed elsewhere, not this mailbox's numbers: kept under the count seen
            // now, so that the next asking reads no info.
            auto fresh = std::make_shared<KeptStatus>(*kept);
            fresh->infoSeen = infoSeen;
            fresh->committed = now.committed;
            fresh->messages = now.messages;
            fresh->bytes = now.bytes;
            ZBLockHolder hold(statusLock);
            auto it = keptStatus.find(name);
            if (it != keptStatus.end() && it->second == kept) it->second = std::move(fresh);
        }
        return nullptr;
    }

    // Counted from the index where it holds what an open would find, else read as any open
    // would; kept only when nothing moved meanwhile.
    ZTError error = nullptr;
    const char* extension = nullptr;
    bool external = false;
    std::string path;
    bool stamped = false;
    if (kept && kept->changes == now.changes) {
        path = kept->path;
    } else if (mailboxStorage().findByStatus(name.c_str(), path, before)) {
        // Found by status calls: the account's first STATUS after a restart need not list the
        // folder (thousands of entries) for one name.
        stamped = true;
    } else {
        path = mailboxStorage().pathToOpen(name.c_str(), error, &extension, &external);
    }
    bool keep = closed && !path.empty() && !external && (stamped || ::stat(path.c_str(), &before) == 0);
    // Settled when stamped: a change while it is read moves the file's stamp, so counts kept
    // under this one never answer for it and the file needs no second stat.
    const bool settled = keep && VAccountMailboxList::settled(before);
    // A stored entry that still holds answers from the stamp just taken: nothing was read
    // after it, so there is nothing to check again. A stop in the middle of a removal leaves
    // the file as it was, beside the journal that the next open applies.
    const bool storedHolds = keep && kept && kept->stored && kept->path == path && kept->sameFile(before) &&
                             kept->sameStoredInfo(now) && !RemovalLeft(path);
    if (storedHolds) counts = kept->counts;
    else if (!(keep && countsFromIndex(path, before, now, counts)))
        ZT_TRY(VAccount::mailboxStatus(fullName, counts));
    KeptStatus after;
    if (storedHolds) after = now;
    else infoNow(after);
    after.infoSeen = infoSeen;
    after.path = path;
    after.device = (uint64_t)before.st_dev;
    after.inode = (uint64_t)before.st_ino;
    after.size = (uint64_t)before.st_size;
    after.seconds = before.st_mtim.tv_sec;
    after.nanoseconds = before.st_mtim.tv_nsec;
    after.counts = counts;
    keep = settled && after.sameInfo(now) && (storedHolds || findOpenMailbox(name.c_str(), false) == nullptr);
    ZBLockHolder hold(statusLock);
    if (keep) keptStatus[name] = std::make_shared<const KeptStatus>(std::move(after));
    else keptStatus.erase(name);
    statusChanged = true;
    return nullptr;
}
