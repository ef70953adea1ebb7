// VMailboxLocal: the mailbox of a file-stored account: its info record (UID counter, UID
// validity, message count and size, committed size, first recent UID, access list), new UIDs,
// the counters kept in step with storage, and effective rights from the access list.
// The info record lives with the owner (VMailboxOwner); changes run under the "mailbox" lock.
// Errors: UIDCounterDamagedError, UIDsUsedUpError, the owner's quota error, the format's own.
#pragma once

// system
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// this folder
#include "accounts/VMailbox.h"

class VMailboxLocal : public VMailbox {
public:
    static const ZTConstantString ID;
    static const ZTConstantString UIDCounterDamagedError;
    static const ZTConstantString UIDsUsedUpError;
    static const char* const keyNextUID;       // "UIDNext"
    static const char* const keyUIDValidity;   // "UIDValidity"
    static const char* const keyMessages;      // "Messages"
    static const char* const keySize;          // "Size"
    static const char* const keyFirstRecent;   // "FirstRecent"
    // The stored length that every acknowledged append lies within.
    static const char* const keyCommittedSize; // "CommittedSize"
    static const char* const keyAccessList;    // "Access", the access control list

    VMailboxLocal(VMailboxOwner* owner, const char* name, const char* path);
    const ZTString* classID() const override;

    [[nodiscard]] ZTError addMessage(const ZTReadableSource* text, const char* returnPath,
                                     const ZBData* headers, messageView* entry) override;
    void setRecent(VMailboxMessageID uid) override;
    int getUIDValidity() override;
    bool getFirstRecent(VMailboxMessageID& uid, bool clear) override;
    void getNextUID(VMailboxMessageID& uid) override;
    bool getEffectiveAccess(const VMailboxOwner* user, char right, bool* isOwner,
                            std::string* rights) override;

    VMailboxAccessList getAccessList();
    // Each written at once: a failed write changes nothing and gives its error.
    [[nodiscard]] ZTError setAccessList(const VMailboxAccessList& list);
    [[nodiscard]] ZTError setAccessElement(const char* identifier, const char* rights);
    [[nodiscard]] ZTError updateAccessElement(const char* identifier, const char* change);

    // Writes one message whose entry already carries its new UID.
    [[nodiscard]] virtual ZTError appendLocalMessage(const ZTReadableSource* text,
                                                     const char* returnPath,
                                                     const ZBData* headers,
                                                     messageView* entry) = 0;

    // A UID validity above every value handed out before in this process and above previous.
    static int getNewUIDValidity(int previous = 0);

protected:
    // A format whose stored messages carry their UIDs, and which drops at the next parse an
    // append that was never committed, may leave the new UID counter for the append's own
    // info write: one write per message instead of two.
    bool uidCounterWrittenWithAppend = false;
    // The file or folder the mailbox is kept in.
    const std::string path;
    // UIDs reserved on disk for a run of appends: the next to hand out and the first beyond
    // (equal: none). Under the exclusive lock.
    int64_t reservedUID = 0, reservedUIDEnd = 0;

    [[nodiscard]] ZTError canAddMessage(uint64_t size) { return owner->canAddMessage(size); }
    const std::string& storagePath() const { return path; }
    // Runs write, which makes or changes a file of this mailbox's own beside it (its index), and
    // tells the owner: a new file moves the folder's time but no mailbox, so the folder need
    // not be listed again for every mailbox counted.
    bool writeBeside(const std::function<bool()>& write);
    void sizeModified(int messages, uint64_t bytes);
    bool getIntInfo(int64_t* out, const char* key);
    void updateIntInfo(int64_t value, const char* key, bool immediate);
    // value written at once, after makeDurable succeeded (see VMailboxOwner).
    [[nodiscard]] ZTError commitIntInfoAfter(int64_t value, const char* key,
                                             const std::function<ZTError()>& makeDurable);
    void removeInfo(const char* key, bool immediate);
    [[nodiscard]] ZTError generateNewUID(VMailboxMessageID* uid);
    // After a parse: last UID found, stored total and message count. renumbered: some UIDs read
    // from storage had to be replaced, so clients must forget the old ones. True when the UID
    // counter moved; without counterNow it is left for the caller's next write at once.
    bool correctInfo(int lastUID, uint64_t total, int count, bool renumbered, int sizeLevel,
                     bool counterNow = true);
    // An index of a later state of the storage (an older copy put back with its info) holds
    // indexed, a UID the counter would give again: clients may know it for another message.
    // Gives a new UID validity and a counter past it; true when it did.
    bool counterPastIndex(int64_t indexed, int lastUID, bool counterNow);

private:
    // Sets one entry of list (no rights: removes it) and writes the list; under the exclusive lock.
    [[nodiscard]] ZTError writeAccessElement(VMailboxAccessList list, const char* identifier, const char* rights);
};

// What both file formats do with their records (each with uid, flags and date, kept in UID
// order): find one by UID, and make the view entry of one or a session's view of them all.
template <class Record>
Record* FindMailboxRecord(std::vector<Record>& records, VMailboxMessageID uid)
{
    // UIDs rise by at least one per record, so the record sits at most uid - first places
    // in; with few gaps it sits right there.
    if (records.empty()) return nullptr;
    const int64_t most = int64_t(uid.numericValue()) - records.front().uid.numericValue();
    if (most < 0) return nullptr;
    auto end = records.end();
    if (most < int64_t(records.size())) {
        if (records[size_t(most)].uid == uid) return &records[size_t(most)];
        end = records.begin() + most;
    }
    auto it = std::lower_bound(records.begin(), end, uid,
                               [](const Record& e, VMailboxMessageID u) {
                                   return e.uid.numericValue() < u.numericValue();
                               });
    return it != end && it->uid == uid ? &*it : nullptr;
}

template <class Record>
messageView MessageViewOfRecord(const Record& r)
{
    messageView e;
    e.flags = r.flags;
    e.date = r.date;
    e.uid = r.uid;
    return e;
}

template <class Record>
mailboxView* ViewOfMailboxRecords(const std::vector<Record>& records)
{
    auto* view = new mailboxView();
    view->entries.reserve(records.size());
    for (const Record& r : records) view->entries.push_back(MessageViewOfRecord(r));
    return view;
}
