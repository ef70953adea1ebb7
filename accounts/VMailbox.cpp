// Mailbox objects: views, appends announced to views, flag updates, removal and copying.

// system
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// foundation
#include "foundation/ZTFileHandle.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxClass.h"

constinit const ZTConstantString VMailbox::ID{"VMailbox"};
constinit const ZTConstantString ReadableMailboxMessage::ID{"ReadableMailboxMessage"};
constinit const ZTConstantString VMailbox::FailedToParseMailboxError{"failed to parse the mailbox"};
constinit const ZTConstantString VMailbox::FailedToReadMailboxError{
    "failed to read a mailbox message"};
constinit const ZTConstantString VMailbox::HaveBeenDeletedError{"some messages have been deleted"};
constinit const ZTConstantString VMailbox::AccessDeniedError{"mailbox access denied"};
constinit const ZTConstantString VMailbox::DeleteNotAllowedError{
    "You are not allowed to delete messages in this mailbox"};
constinit const ZTConstantString VMailbox::MarkReadNotAllowedError{
    "Messages in this mailbox cannot be marked 'read'"};
constinit const ZTConstantString VMailbox::SetFlagsNotAllowedError{
    "You are not allowed to set flags on messages in this mailbox"};
constinit const ZTConstantString VMailbox::InsertNotAllowedError{
    "You are not allowed to copy messages into this mailbox"};
constinit const ZTConstantString VMailbox::FlagsNotStoredError{
    "message flags cannot be stored in this mailbox"};
constinit const ZTConstantString VMailbox::MessageTooLargeError{"message too large for a mailbox"};
const char* const VMailbox::AllAccessFlags = "lrswipcda";
const VMailboxMessageID VMailboxMessageID::empty{};

namespace {
// What a copy keeps of its texts in memory; the rest waits in spool files.
constexpr uint64_t copyBatchLimit = 1048576;
}  // namespace

void VMailbox::init() { VMailboxClass::initAll(); }

void VMailbox::retire() { VMailboxClass::retireAll(); }

bool VMailbox::storeErrorIsPermanent(ZTError error)
{
    return error == &VMailboxBSD::LongTextLineError || error == &VAccount::AccountIsFullError ||
           error == &MessageTooLargeError;
}

VMailbox::VMailbox(VMailboxOwner* mailboxOwner, const char* mailboxName)
    : ZTObject(plainObject), owner(mailboxOwner), name(mailboxName)
{
}

VMailbox::~VMailbox()
{
    if (firstView != nullptr) ZTLog("cannot release the mailbox: not all views removed");
    if (prevOpen != nullptr || nextOpen != nullptr)
        ZTLog("cannot release the mailbox: links not cleared");
}

const ZTString* VMailbox::classID() const { return &ID; }

void VMailbox::logArgs(int level, const char* format, ZTLogArgs args) const
{
    char label[100];
    snprintf(label, sizeof label, "%.48s/%s", owner->mailboxOwnerName(), name.c_str());
    label[49] = 0;
    if (VLog* systemLog = SystemLog.load(std::memory_order_acquire))
        systemLog->log("MAILBOX", label, level, format, args);
}

mailboxView* VMailbox::createView(bool keepRecentMarker)
{
    return createView(keepRecentMarker, nullptr, nullptr, nullptr);
}

mailboxView* VMailbox::createView(bool keepRecentMarker, void (*changed)(void*), void* changedContext,
                                  mailboxView* replacing, bool readLater)
{
    ZBXLocker hold(lock);
    if (replacing != nullptr) {
        (replacing->prev != nullptr ? replacing->prev->next : firstView) = replacing->next;
        (replacing->next != nullptr ? replacing->next->prev : lastView) = replacing->prev;
        delete replacing;
    }
    // Recent are the messages no view took over, whatever the format's records say.
    VMailboxMessageID first;
    const bool untaken = getFirstRecent(first, false);
    VMailboxSummary counts;
    mailboxView* view = nullptr;
    if (readLater && summarize(untaken ? &first : nullptr, counts)) {
        view = new mailboxView();
        view->unreadCounts = counts;
        view->unreadRecentTaken = untaken;
        view->unreadRecentFrom = first;
        view->unread.store(true, std::memory_order_relaxed);
    } else {
        if (!parse()) return nullptr;
        view = createPhysicalView();
        if (view == nullptr) return nullptr;
        for (messageView& entry : view->entries)
            if (untaken && entry.uid >= first) entry.flags.set(flagRecent);
            else entry.flags.clear(flagRecent);
    }
    if (!keepRecentMarker) {
        (void)getFirstRecent(first, true);
        recentUntaken.store(false, std::memory_order_relaxed);
    }
    view->removedPresent = 0;
    view->takesRecent = !keepRecentMarker;
    view->changed = changed;
    view->changedContext = changedContext;
    view->prev = lastView;
    view->next = nullptr;
    (lastView != nullptr ? lastView->next : firstView) = view;
    lastView = view;
    return view;
}

bool VMailbox::readView(mailboxView* view)
{
    if (!view->unread.load(std::memory_order_acquire)) return true;
    ZBXLocker hold(lock);
    return readUnreadView(view);
}

bool VMailbox::readUnreadView(mailboxView* view)
{
    if (!view->unread.load(std::memory_order_relaxed)) return true;
    std::unique_ptr<mailboxView> all(parse() ? createPhysicalView() : nullptr);
    if (all == nullptr) {
        log(0, "failed to read the messages of an open view");
        return false;
    }
    // Its messages are the first ones: only appends came since it was made, and those wait in
    // its pending entries.
    std::vector<messageView>& entries = all->entries;
    const size_t wanted = view->unreadCounts.messages;
    if (entries.size() < wanted)
        log(1, "the mailbox file lost messages behind the server: %d stored, %d shown", entries.size(), wanted);
    if (entries.size() > wanted) entries.resize(wanted);
    for (messageView& entry : entries)
        if (view->unreadRecentTaken && entry.uid >= view->unreadRecentFrom) entry.flags.set(flagRecent);
        else entry.flags.clear(flagRecent);
    view->entries = std::move(entries);
    view->unread.store(false, std::memory_order_release);
    return true;
}

bool VMailbox::readUnreadViews()
{
    bool all = true;
    for (mailboxView* v = firstView; v != nullptr; v = v->next) all = readUnreadView(v) && all;
    return all;
}

void VMailbox::releaseView(mailboxView* view)
{
    if (view == nullptr) return;
    {
        ZBXLocker hold(lock);
        (view->prev != nullptr ? view->prev->next : firstView) = view->next;
        (view->next != nullptr ? view->next->prev : lastView) = view->prev;
    }
    delete view;
}

messageView VMailbox::newEntry(messageFlags flags, uint32_t date)
{
    messageView entry;
    entry.flags = flags;
    entry.flags.set(flagRecent);
    entry.flags.clear(flagMarked);
    entry.date = date;
    return entry;
}

int VMailbox::mergeNew(mailboxView* view)
{
    // The new messages go behind those the view stands for: those are read first.
    if (!readView(view)) return view->numberOfRecent();
    // Under the shared hold: appends, which add Recent messages, wait for it, and so the many
    // sessions one delivery wakes merge side by side.
    ZBSLocker hold(lock);
    VMailboxMessageID first;
    bool untaken;
    if (!view->takesRecent) {
        // A view that only looks shows Recent what no taking view took before it learnt of it.
        untaken = recentUntaken.load() && getFirstRecent(first, false);
    } else {
        // Of the taking views told of a message, the first to merge it takes it: the one whose
        // exchange finds the mark set. Every message stored since the last take is in its
        // pending entries (a view made later took it when it was made).
        untaken = !view->pending.empty() && recentUntaken.exchange(false) && getFirstRecent(first, true);
    }
    for (messageView& e : view->pending)
        if (!untaken || !(e.uid >= first)) e.flags.clear(flagRecent);
    view->mergeNew();
    return view->numberOfRecent();
}

void VMailbox::addNewMessageView(const messageView& entry)
{
    // Recent for every view told of it, until a view that takes it merges it.
    setRecent(entry.uid);
    recentUntaken.store(true, std::memory_order_relaxed);
    if (firstView == nullptr) return;
    messageView copy = entry;
    copy.flags.set(flagRecent);
    for (mailboxView* view = firstView; view != nullptr; view = view->next) {
        view->pending.push_back(copy);
        view->announceChange();
    }
}

ZTError VMailbox::checkStoredSize(const ZTReadableSource* text, const ZBData* headers)
{
    uint64_t size = uint64_t(text->size()) + (headers != nullptr ? headers->length() : 0) + 1;
    return size > UINT32_MAX ? &MessageTooLargeError : nullptr;
}

ZTError VMailbox::appendMessage(const ZTReadableSource* text, const char* returnPath,
                                const ZBData* headers, messageFlags flags, uint32_t date,
                                VMailboxMessageID* uid, uint64_t linkKey)
{
    if (ZTError error = checkStoredSize(text, headers)) {
        log(1, "cannot append a message (%d+%d bytes): too large", text->size(),
            headers != nullptr ? headers->length() : 0);
        return error;
    }
    messageView entry = newEntry(flags, date);
    // Writing and syncing the text happen outside the exclusive section where the format
    // allows: readers then wait only for the UID, the rename and the view updates.
    ZTError error = nullptr;
    std::unique_ptr<VMailboxPreparedAppend> prepared = prepareMessage(text, headers, linkKey, error);
    if (error != nullptr) return error;
    {
        ZBXLocker hold(lock);
        appendLinkKey = linkKey;
        appendPrepared = prepared.get();
        error = addMessage(text, returnPath, headers, &entry);
        appendPrepared = nullptr;
        appendLinkKey = 0;
        if (error == nullptr) addNewMessageView(entry);
    }
    if (prepared != nullptr) {
        ZTError durable = prepared->finish(error == nullptr);
        if (error == nullptr) error = durable;
    }
    if (error == nullptr && uid != nullptr) *uid = entry.uid;
    return error;
}

void VMailbox::deliveryPrefix(ZBMutableData& prefix, const VMailboxDelivery& delivery,
                              const ZBData* headers)
{
    // The queue keeps return paths with their brackets; a bare one gets them here.
    const char* path = delivery.returnPath != nullptr ? delivery.returnPath : "";
    bool bare = path[0] != '<';
    prefix.appendCString(bare ? "Return-Path: <" : "Return-Path: ");
    prefix.appendCString(path);
    prefix.appendCString(bare ? ">\n" : "\n");
    if (headers != nullptr) prefix.appendData(*headers);
}

ZTError VMailbox::storeMessage(const VMailboxDelivery& delivery, VMailboxMessageID* uid,
                               const ZBData* headers, const messageFlags* flags)
{
    VMailboxBatchItem item;
    item.delivery = delivery;
    item.headers = headers;
    item.flags = flags;
    storeMessages(&item, 1);
    if (item.error == nullptr && uid != nullptr) *uid = item.uid;
    return item.error;
}

ZTError VMailbox::checkIfCanDelete(const VMailboxOwner* user)
{
    if (isOwner(user) || getEffectiveAccess(user, 'd', nullptr, nullptr)) return nullptr;
    return &DeleteNotAllowedError;
}

ZTError VMailbox::deleteMarkedMessages(mailboxView* view, const VMailboxOwner* user,
                                       bool usePurgable, int& removed, bool onlyDeleted)
{
    removed = 0;
    ZT_TRY(checkIfCanDelete(user));
    ZBXLocker hold(lock);
    // Every view must show the removal at its own message numbers.
    if (!readUnreadViews()) return &FailedToParseMailboxError;
    if (usePurgable)
        for (messageView& entry : view->entries) {
            if (entry.flags.get(flagDeleted)) entry.flags.set(flagMarked);
            else entry.flags.clear(flagMarked);
        }
    else if (onlyDeleted)
        for (messageView& entry : view->entries)
            if (!entry.flags.get(flagDeleted)) entry.flags.clear(flagMarked);
    // Taken before the removal, which may show them removed in the views before it ends.
    std::vector<VMailboxMessageID> going;
    for (const messageView& marked : view->entries)
        if (marked.flags.get(flagMarked) && marked.state == 0) going.push_back(marked.uid);
    ZTError kept = physicallyRemoveMarkedMessages(view);
    bool allRemoved = kept == nullptr;
    // Entries whose messages are still stored keep their place in every view: a message that
    // vanished from the views and came back at the next open would confuse every client.
    for (VMailboxMessageID uid : going) {
        if (!allRemoved) {
            messageView stillThere;
            if (getPhysicalMessageView(uid, &stillThere)) continue;
        }
        removed++;
        showRemovedInViews(uid);
        for (mailboxView* v = firstView; v != nullptr; v = v->next)
            if (v != view && v->findMessageByID(uid) != nullptr) v->announceChange();
    }
    for (const messageView& gone : view->entries)
        if (gone.flags.get(flagMarked) && gone.state != 0) {
            memos.forget(gone.uid);
            listings.forget(gone.uid);
        }
    if (!allRemoved) {
        for (messageView& entry : view->entries) entry.flags.clear(flagMarked);
        // Why they stay (a full disk, say) is what the client is told.
        return kept;
    }
    return nullptr;
}

void VMailbox::showRemovedInViews(VMailboxMessageID uid)
{
    for (mailboxView* v = firstView; v != nullptr; v = v->next) {
        if (messageView* e = v->findMessageByID(uid)) {
            e->state = 1;
            v->removedPresent = 1;
        }
        std::erase_if(v->pending, [&](const messageView& p) { return p.uid == uid; });
    }
}

messageFlags VMailbox::settableFlags(messageFlags flags, const VMailboxOwner* user)
{
    if (isOwner(user)) return flags;
    std::string rights;
    getEffectiveAccess(user, 0, nullptr, &rights);
    auto has = [&](char c) { return rights.find(c) != std::string::npos; };
    uint32_t kept = flags.raw();
    constexpr uint32_t basic = FlagRecent.raw() | (1u << flagMarked) | FlagPurgable.raw() | FlagSeen.raw();
    if (!has('w')) kept &= basic;
    if (!has('s')) kept &= ~FlagSeen.raw();
    if (!has('d')) kept &= ~FlagPurgable.raw();
    return messageFlags(kept);
}

ZTError VMailbox::updateMessageFlags(messageFlags flags, flagsOperation op,
                                     const VMailboxMessageID* uids, int count, mailboxView* view,
                                     const VMailboxOwner* user)
{
    flags.clear(flagRecent);
    flags.clear(flagMarked);
    if (!isOwner(user)) {
        messageFlags other = flags;
        other.clear(flagDeleted);
        other.clear(flagSeen);
        std::string rights;
        getEffectiveAccess(user, 0, nullptr, &rights);
        auto has = [&](char c) { return rights.find(c) != std::string::npos; };
        if ((flags.get(flagDeleted) || op == flagsReplace) && !has('d'))
            return &DeleteNotAllowedError;
        if ((flags.get(flagSeen) || op == flagsReplace) && !has('s'))
            return &MarkReadNotAllowedError;
        if ((!other.isEmpty() || op == flagsReplace) && !has('w'))
            return &SetFlagsNotAllowedError;
    }
    bool missing = false, notStored = false, viewsRead = false;
    ZBXLocker hold(lock);
    for (int i = 0; i < count; i++) {
        if (uids[i].isEmpty()) continue;
        messageFlags result = flags;
        int outcome = storeMessageFlags(uids[i], &result, op);
        if (outcome == -1) missing = true;
        if (outcome == -2) notStored = true;
        if (outcome <= 0) continue;
        // Every view marks the change at its own entry.
        if (!viewsRead) {
            (void)readUnreadViews();
            viewsRead = true;
        }
        for (mailboxView* v = firstView; v != nullptr; v = v->next) {
            if (messageView* e = v->findMessageByID(uids[i])) {
                // Recent and the mark (a POP session's DELE, say) belong to the view.
                const bool recent = e->flags.get(flagRecent);
                const bool marked = e->flags.get(flagMarked);
                e->flags = result;
                if (recent) e->flags.set(flagRecent);
                else e->flags.clear(flagRecent);
                if (marked) e->flags.set(flagMarked);
                if (v != view) {
                    e->flagsChanged = 1;
                    v->flagsChanged = 1;
                    v->announceChange();
                }
            }
            for (messageView& p : v->pending)
                if (p.uid == uids[i]) {
                    const bool recent = p.flags.get(flagRecent);
                    p.flags = result;
                    if (recent) p.flags.set(flagRecent);
                }
        }
    }
    if (notStored) return &FlagsNotStoredError;
    return missing ? &HaveBeenDeletedError : nullptr;
}

messageFlags VMailbox::copyFlags(const messageView& entry, messageFlags allowed)
{
    messageFlags flags(entry.flags.raw() & allowed.raw());
    flags.clear(flagRecent);
    flags.clear(flagMarked);
    return flags;
}

namespace {

// The texts of a copy, all read before the first is appended, so that the copies go into the
// target under one hold of its lock and one commit: a stop in the middle leaves none of them.
// Small ones are kept in memory up to copyBatchLimit in all, the others spooled to unlinked
// files, each held below what a source's offsets reach.
class CopiedTexts {
public:
    CopiedTexts() = default;
    CopiedTexts(const CopiedTexts&) = delete;
    CopiedTexts& operator=(const CopiedTexts&) = delete;
    ~CopiedTexts()
    {
        for (Spool& s : spools) fclose(s.file);
    }

    // Reads the message, and its view entry into entry, under the mailbox's shared lock
    // (other sessions change flags under the exclusive one); its text is then texts.back().
    [[nodiscard]] ZTError add(VMailbox* box, VMailboxMessageID uid, const messageView& viewed, messageView& entry)
    {
        ReadableMailboxMessage message(box, uid);
        entry = viewed;
        const uint64_t size = box->getMessageNativeSize(uid);
        if (size == 0) return &VMailbox::HaveBeenDeletedError;
        if (inMemory + size <= copyBatchLimit) {
            auto data = std::make_unique<ZBMutableData>();
            if (message.read(0, *data, 0, (unsigned)size) != nullptr || data->length() != size)
                return &VMailbox::FailedToReadMailboxError;
            inMemory += size;
            texts.push_back(std::make_unique<ZTReadableMemory>(data->bytes(), data->length(), "\n"));
            memory.push_back(std::move(data));
            return nullptr;
        }
        if ((spools.empty() || spools.back().size + size > spoolLimit) && !newSpool())
            return &VMailbox::FailedToReadMailboxError;
        Spool& spool = spools.back();
        ZBMutableData chunk;
        for (uint64_t at = 0; at < size;) {
            unsigned part = (unsigned)std::min<uint64_t>(size - at, 1048576);
            if (message.read(0, chunk, (unsigned)at, part) != nullptr || chunk.length() != part ||
                fwrite(chunk.bytes(), 1, part, spool.file) != part)
                return &VMailbox::FailedToReadMailboxError;
            at += part;
        }
        if (fflush(spool.file) != 0) return &VMailbox::FailedToReadMailboxError;
        texts.push_back(std::make_unique<ZTReadablePortion>(spool.source.get(), (unsigned)spool.size,
                                                            (unsigned)(spool.size + size)));
        spool.size += size;
        return nullptr;
    }

    std::vector<std::unique_ptr<ZTReadableSource>> texts;

private:
    static constexpr uint64_t spoolLimit = uint64_t(1) << 31;
    struct Spool {
        FILE* file;
        std::unique_ptr<ZTReadableFileSource> source;
        uint64_t size;
    };
    bool newSpool()
    {
        FILE* file = tmpfile();
        if (file == nullptr) return false;
        ZBRef<ZTFileHandle> handle = ZBRef<ZTFileHandle>::adopt(new ZTFileHandle(dup(fileno(file)), ZTObject::plainObject));
        spools.push_back(Spool{file, std::make_unique<ZTReadableFileSource>(handle.get()), 0});
        return true;
    }
    std::vector<std::unique_ptr<ZBMutableData>> memory;
    uint64_t inMemory = 0;
    std::vector<Spool> spools;
};

}  // namespace

ZTError VMailbox::copyMessages(mailboxView* view, const VMailboxMessageID* selection,
                               VMailbox* target, const VMailboxOwner* user, bool markDeleted,
                               VMailboxMessageID** newUIDs)
{
    if (newUIDs != nullptr) *newUIDs = nullptr;
    if (!target->isOwner(user) && !target->getEffectiveAccess(user, 'i', nullptr, nullptr))
        return &InsertNotAllowedError;
    // A move that could not mark its sources would leave copies behind an error.
    if (markDeleted) ZT_TRY(checkIfCanDelete(user));
    // The copies carry only the flags the user may set in the target.
    const messageFlags allowed = target->settableFlags(messageFlags(0xFFFFu), user);
    const size_t n = view->entries.size();
    // Each message read under the source's shared lock alone, and none of the source's locks
    // held while the target's is taken, so two opposite copies cannot wait for each other.
    CopiedTexts copied;
    std::vector<VMailboxAppendItem> appends;
    for (size_t i = 0; i < n; i++) {
        if (selection[i].isEmpty()) continue;
        messageView entry;
        ZT_TRY(copied.add(this, selection[i], view->entries[i], entry));
        VMailboxAppendItem a;
        a.text = copied.texts.back().get();
        a.flags = copyFlags(entry, allowed);
        a.date = entry.date;
        appends.push_back(a);
    }
    std::vector<VMailboxMessageID> made;
    ZTError error = nullptr;
    if (!appends.empty()) target->appendMessages(appends);
    for (const VMailboxAppendItem& a : appends) {
        if (a.error == nullptr) made.push_back(a.entry.uid);
        else if (error == nullptr) error = a.error;
    }
    if (error != nullptr) {
        if (!made.empty()) {
            mailboxView* undo = target->createView(true);
            if (undo != nullptr) {
                for (messageView& e : undo->entries)
                    if (std::find(made.begin(), made.end(), e.uid) != made.end())
                        e.flags.set(flagMarked);
                int count;
                (void)target->deleteMarkedMessages(undo, nullptr, false, count);
                target->releaseView(undo);
            }
        }
        return error;
    }
    if (newUIDs != nullptr) {
        *newUIDs = new VMailboxMessageID[std::max<size_t>(n, 1)]();
        std::copy(made.begin(), made.end(), *newUIDs);
    }
    if (markDeleted) return updateMessageFlags(FlagPurgable, flagsAdd, selection, (int)n, nullptr, user);
    return nullptr;
}

ReadableMailboxMessage::ReadableMailboxMessage(VMailbox* box, VMailboxMessageID id)
    : mailbox(box), uid(id)
{
    mailbox->Slock();
}

ReadableMailboxMessage::ReadableMailboxMessage(VMailbox* box, VMailboxMessageID id, SharedHeld)
    : mailbox(box), uid(id), ownsHold(false)
{
}

ReadableMailboxMessage::~ReadableMailboxMessage()
{
    if (ownsHold) mailbox->Sunlock();
}

ZTError ReadableMailboxMessage::read(unsigned int bufferOffset, ZBMutableData& data,
                                     unsigned int sourceOffset, unsigned int maxLength) const
{
    return mailbox->readMessage(bufferOffset, data, uid, sourceOffset, maxLength);
}

unsigned int ReadableMailboxMessage::size() const
{
    return (unsigned)mailbox->getMessageNativeSize(uid);
}

uint64_t ReadableMailboxMessage::getCRLFSize() const
{
    return mailbox->getMessageCRLFSize(uid);
}

const ZTString* ReadableMailboxMessage::classID() const { return &ID; }
