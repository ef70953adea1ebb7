// STATUS of a mailbox by full name. A file-stored account keeps the counts of its own closed
// mailboxes, so that asking again for an unchanged one opens and reads nothing: the answer is
// kept only under the mailbox file's stamp (device, inode, size, modification time, taken
// before and after the reading and far enough from its last change that a later change moves
// it), its info (next UID, UID validity, first Recent) and the account's count of its own
// mailbox file changes.

// system
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxList.h"
#include "accounts/VMailbox.h"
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

struct VAccountLocal::KeptStatus {
    std::string path;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    int64_t nextUID = -1, validity = -1, firstRecent = -1;
    uint64_t changes = 0;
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
};

ZTError VAccountLocal::mailboxStatus(const char* fullName, VMailboxStatusCounts& counts)
{
    // Only an own mailbox, by the name its open object would have; the rest as before.
    std::string name = "INBOX";
    if (fullName != nullptr && strcasecmp(fullName, "INBOX") != 0) {
        ZTError error = nullptr;
        if (resolveMailboxName(fullName, name, error) || error != nullptr) return VAccount::mailboxStatus(fullName, counts);
        if (strcasecmp(name.c_str(), "INBOX") == 0) name = "INBOX";
    }
    auto infoNow = [&](KeptStatus& k) {
        k.changes = mailboxList.changes();
        (void)readMailboxInfo(name.c_str(), VMailboxLocal::keyNextUID, k.nextUID);
        (void)readMailboxInfo(name.c_str(), VMailboxLocal::keyUIDValidity, k.validity);
        if (!readMailboxInfo(name.c_str(), VMailboxLocal::keyFirstRecent, k.firstRecent)) k.firstRecent = -1;
    };
    KeptStatus now;
    infoNow(now);
    std::shared_ptr<const KeptStatus> kept;
    {
        ZBLockHolder hold(statusLock);
        auto it = keptStatus.find(name);
        if (it != keptStatus.end()) kept = it->second;
    }
    struct stat before;
    const bool closed = findOpenMailbox(name.c_str(), false) == nullptr;
    if (kept && closed && kept->sameInfo(now) && ::stat(kept->path.c_str(), &before) == 0 && kept->sameFile(before)) {
        counts = kept->counts;
        return nullptr;
    }

    // Read as any open would; kept only when nothing moved meanwhile. The file is looked up
    // again only where that is cheap: a lookup in an account folder changed just now reads it.
    ZTError error = nullptr;
    const char* extension = nullptr;
    bool external = false;
    std::string path;
    struct stat folder;
    if (kept && kept->changes == now.changes) path = kept->path;
    else if (::stat(accountPath->cString(), &folder) == 0 && VAccountMailboxList::settled(folder))
        path = mailboxStorage().pathToOpen(name.c_str(), error, &extension, &external);
    bool keep = closed && !path.empty() && !external && ::stat(path.c_str(), &before) == 0;
    ZT_TRY(VAccount::mailboxStatus(fullName, counts));
    KeptStatus after;
    infoNow(after);
    struct stat st;
    after.path = path;
    after.device = (uint64_t)before.st_dev;
    after.inode = (uint64_t)before.st_ino;
    after.size = (uint64_t)before.st_size;
    after.seconds = before.st_mtim.tv_sec;
    after.nanoseconds = before.st_mtim.tv_nsec;
    after.counts = counts;
    keep = keep && after.sameInfo(now) && findOpenMailbox(name.c_str(), false) == nullptr &&
           ::stat(path.c_str(), &st) == 0 && after.sameFile(st) && VAccountMailboxList::settled(st);
    ZBLockHolder hold(statusLock);
    if (keep) keptStatus[name] = std::make_shared<const KeptStatus>(std::move(after));
    else keptStatus.erase(name);
    return nullptr;
}
