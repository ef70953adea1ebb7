// The owner account and the archive: opened on demand and closed when idle, the archive
// trimmed to its limits or swapped into a dated mailbox, the periodic list cleanup, the owner
// test of a queued message and the import of a subscriber list.

// system
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/AddressListSyntax.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccountLocal.h"

// queue
#include "queue/VMessage.h"

// cluster
#include "cluster/VDomainClusterController.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

// Makes sure that owner holds the account and notes the time of use, even when the opening fails.
// On success owner is not null, which the methods here that go on to use it rely on.
ZTError VMailList::openAccount()
{
    lastAccountUse = ZTMonotonicSeconds();
    if (owner) return nullptr;
    log(4, "opening the owner account");
    ZTError error = nullptr;
    VDomainAccount* account = nullptr;
    // A shared domain's lists live on the controller, so it takes their owners' accounts from
    // the members that keep them.
    if (domain != nullptr && domain->classID() == &VDomainClusterController::ID)
        account = static_cast<VDomainClusterController*>(domain)->openAccountTakingOver(ownerName, error);
    else if (domain != nullptr)
        account = domain->openAccount(ownerName, error, nullptr);
    if (account == nullptr) {
        noteRetry();
        return error != nullptr ? error : &VAccount::AccountNotFoundError;
    }
    owner.reset(static_cast<VAccount*>(account));
    return nullptr;
}

// Opens what is missing, in order: the account, the archive mailbox inside it and, on request, a
// view of the archive. Whatever is open already is reused, so repeated calls are cheap. After a
// failure the earlier steps stay open for the next attempt.
ZTError VMailList::openMainMailbox(bool withView)
{
    ZT_TRY(openAccount());
    if (!archive) {
        log(4, "opening the list mailbox");
        VAccountLocal* local = owner->localAccount();
        ZTError error = nullptr;
        VMailbox* box = local != nullptr ? local->openAccountMailbox(name.c_str(), error) : nullptr;
        if (box == nullptr) {
            noteRetry();
            return error != nullptr ? error : &VMailbox::FailedToReadMailboxError;
        }
        archive.reset(box);
    }
    if (!withView) return nullptr;
    // Stamped on each use, so that closeAccountAndMailboxes without force leaves the view alone
    // for another viewIdleRelease seconds.
    lastViewUse = ZTMonotonicSeconds();
    if (view == nullptr) {
        log(4, "parsing the list mailbox");
        view = archive->createView(false);
        if (view == nullptr) {
            noteRetry();
            return &VMailbox::FailedToParseMailboxError;
        }
        log(4, "list mailbox parsed");
    }
    // The view is brought up to date under the shared hold: entries of removed messages go first,
    // then new messages are merged in. This also runs for a view that has just been created.
    ZBSharedHold<VMailbox> shared(*archive);
    if (view->removedPresent || view->flagsChanged) {
        view->removedPresent = 0;
        view->flagsChanged = 0;
        view->removeDeleted();
    }
    view->mergeNew();
    return nullptr;
}

bool VMailList::keepsOwnerAccount() const { return isClusterController && domain != nullptr && domain->isShared(); }

// Lets go of what an idle list need not hold. An ordinary list closes everything, while a cluster
// controller's list in a shared domain closes the view and the archive but keeps the account.
void VMailList::closeIdle()
{
    if (!keepsOwnerAccount()) {
        closeAccountAndMailboxes(true);
        return;
    }
    // The owner's account stays locked here, so its sessions come here too and never hold it
    // where this list could not reach its archive.
    if (view != nullptr) {
        log(4, "closing mailbox view");
        archive->releaseView(view);
        view = nullptr;
    }
    archive.reset();
}

// Closes from the inside out: the view, then the archive it belongs to, then the account. A view
// used too recently therefore keeps all three open. With force the age of the view and
// keepsOwnerAccount are both ignored.
void VMailList::closeAccountAndMailboxes(bool force)
{
    if (!force && keepsOwnerAccount()) return;
    if (view != nullptr && (force || ZTMonotonicSeconds() >= lastViewUse + viewIdleRelease)) {
        log(4, "closing mailbox view");
        // The view is given back through the archive, so this has to happen before the archive is
        // closed.
        archive->releaseView(view);
        view = nullptr;
    }
    if (view == nullptr) archive.reset();
    if (!archive && owner) {
        log(4, "closing the owner account");
        owner.reset();
    }
}

namespace {

// Splits a time by the local calendar. If the shift leaves the 32-bit range the unshifted time is
// used: 3600 with a delta of -18000 would be -14400, so 3600 itself is split.
void LocalDateToRec(unsigned int time, short rec[8])
{
    long long local = static_cast<long long>(time) + ZTLocalTimeDeltaAt(time);
    ZTDateToRec(local < 0 || local > 0xFFFFFFFFll ? time : static_cast<unsigned int>(local), rec);
}

}  // namespace

// Keeps the archive within its size and message limits, or starts a new one when the swap period
// turns over. With swapping on, passing a limit moves the whole archive aside instead of deleting
// its first messages.
void VMailList::cleanupArchive()
{
    if (openMainMailbox(true) != nullptr) return;
    VAccountLocal* local = owner->localAccount();
    std::vector<messageView>& entries = view->entries;
    int count = int(entries.size());
    int drop = 0;
    if (options.archiveSizeLimit >= 0) {
        uint64_t sum = 0;
        for (int i = count - 1; i >= 0; i--) {
            // Adds sizes from the last entry backwards until the limit is reached; that entry and
            // those before it are to go. For sizes 50, 40, 30 and a limit of 100 the sums are 30,
            // 70, 120, so drop becomes 1. A limit of 0 drops everything, and a negative one is not
            // applied.
            sum += archive->getMessageNativeSize(entries[std::size_t(i)].uid);
            if (sum >= uint64_t(options.archiveSizeLimit)) {
                drop = i + 1;
                break;
            }
        }
    }
    // The message limit can raise drop but not lower it: 10 messages with drop 1 and a limit of 6
    // give drop 4, and 6 stay.
    if (count - drop > options.archiveMessageLimit) drop = count - options.archiveMessageLimit;
    if (options.archiveSwapPeriod < 1 || count == 0) {
        if (drop <= 0) return;
        log(2, "deleting %d messages from the archive", drop);
        for (int i = 0; i < count; i++) {
            // Marks that were set before, perhaps by a mail client, are cleared on the messages
            // that stay; otherwise deleteMarkedMessages would take those too.
            if (i < drop) entries[std::size_t(i)].flags.set(flagMarked);
            else entries[std::size_t(i)].flags.clear(flagMarked);
        }
        int removed = 0;
        ZTError error = archive->deleteMarkedMessages(view, local, false, removed);
        if (error != nullptr) log(2, "failed to clean the archive. %X", error);
        ZBSharedHold<VMailbox> shared(*archive);
        view->removedPresent = 0;
        view->removeDeleted();
        return;
    }
    // Months and the dated name on the server's own calendar: a New York archive must not swap
    // at seven in the evening of the month's last day, nor name a posting by its GMT day.
    short nowRec[8], oldRec[8];
    LocalDateToRec(ZTGMTNonExactTime(), nowRec);
    LocalDateToRec(entries[0].date, oldRec);
    // Months are counted from year 0 with January as 0, as the + 1 in the dated name shows, so the
    // difference between two dates works across a year's end.
    int monthNow = nowRec[2] * 12 + nowRec[1];
    int monthOld = oldRec[2] * 12 + oldRec[1];
    if (monthNow < monthOld) {
        log(1, "last backup time is in future: %d/%d", oldRec[1] + 1, oldRec[2]);
        return;
    }
    // Dividing by the period gives its running number. For a period of 3, March 2024 is month
    // 24290 and gives 8096, April is 24291 and gives 8097, so the swap falls on the quarter's
    // start and not three months after the first message.
    if (drop == 0 && monthOld / options.archiveSwapPeriod >= monthNow / options.archiveSwapPeriod) return;
    char dated[40];
    std::snprintf(dated, sizeof dated, "/%04d-%02d-%02d", oldRec[2], oldRec[1] + 1, oldRec[0] + 1);
    std::string target = name + dated;
    // A swap whose name is taken (two swaps of archives that began on one day) takes the next
    // free one, so the archive never stays over its limits.
    for (int n = 1; local->mailboxExists(target.c_str()) && n < 1000; n++)
        target = name + dated + "-" + std::to_string(n);
    // The list lets go of the mailbox before it is renamed, the view first; otherwise view and
    // archive would still refer to a mailbox that now has another name.
    archive->releaseView(view);
    view = nullptr;
    archive.reset();
    ZTError error = local->renameAccountMailbox(name.c_str(), target.c_str(), false);
    if (error != nullptr) {
        log(1, "failed to rename the archive into %s. %X", target.c_str(), error);
        return;
    }
    error = local->createAccountMailbox(name.c_str());
    if (error != nullptr) {
        log(1, "failed to create a fresh archive mailbox. %X", error);
        return;
    }
    // The list goes on with a new, empty archive, so both values start again from zero and are
    // saved.
    info.lastDigestMessage = 0;
    info.validityID = 0;
    updateInfo();
    log(2, "archive swapped into %s", target.c_str());
}

// Goes through the subscriber lines once and collects what is to be done, then changes the file,
// and sends the warnings last. Nothing is altered during the walk, because text refers to the very
// data that the changes rewrite.
void VMailList::cleanupList()
{
    log(4, "cleaning up");
    if (loadSubscription() != nullptr) return;
    unsigned int now = ZTGMTNonExactTime();
    std::vector<std::size_t> removals;
    std::vector<std::size_t> unsubscribe;
    // Holds copies and not pointers into the line, since the lines may have been rewritten by the
    // time the warnings go out.
    struct Warning {
        std::string address, displayName, id;
    };
    std::vector<Warning> warnings;
    const std::string& text = subscribers.text();
    int number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) break;
        number++;
        const char* line = text.data() + start;
        char address[255];
        (void)ReadSubscriberField(line, subscriberAddress, address, sizeof address);
        const char* mode = SubscriberModeWord(FindConstTabbedField(line, subscriberMode));
        unsigned int lastBounce = GetSubscriberTime(line, subscriberLastBounce);
        if (mode == nullptr) {
            log(3, "bad line #%d", number);
        } else if (mode == subscribeOperation) {
            if (now > GetSubscriberTime(line, subscriberSince) + unconfirmedLifetime) {
                log(3, "removing unconfirmed subscription request from %s", address);
                removals.push_back(start);
            }
        } else if (mode == unsubscribeOperation) {
            if (now > lastBounce + unsubscribedLifetime) {
                log(3, "removing unsubscribed address %s", address);
                removals.push_back(start);
            }
        } else if (lastBounce != 0 && GetSubscriberNumber(line, subscriberBounces) > 0) {
            // Without tillConfirmed a bouncing subscriber gets a warning at each cleanup and is
            // not unsubscribed here. With it, a last bounce at 1000 and a period of 100 mean
            // warnings up to 1099 and an unsubscription from 1100 on.
            if (!options.tillConfirmed || now < lastBounce + unsigned(options.unsubBouncedPeriod)) {
                Warning w;
                w.address = address;
                char field[50];
                if (ReadSubscriberField(line, subscriberDisplayName, field, sizeof field)) w.displayName = field;
                char id[11];
                if (ReadSubscriberField(line, subscriberConfirmationID, id, sizeof id)) w.id = id;
                warnings.push_back(w);
            } else {
                log(1, "unsubscribing address %s. Confirmation time-out", address);
                unsubscribe.push_back(start);
            }
        }
        start = lf + 1;
    }
    // Field writes first (offsets stay valid), then one rewrite for every removed line.
    std::string code = SubscriberModeCode(unsubscribeOperation);
    for (std::size_t offset : unsubscribe) {
        char* line = subscribers.lineAt(offset);
        if (ZTError error = updateField(line, subscriberMode, code)) log(1, "failed to unsubscribe. %X", error);
    }
    if (!removals.empty()) {
        if (ZTError error = subscribers.removeLines(removals)) {
            log(1, "failed to remove subscribers. %X", error);
        } else if (subscriberCount >= 0) {
            // A count of -1 means that it is not known, as importFile leaves it after a failed
            // store; in that case it is not filled in here.
            subscriberCount = subscribers.lineCount();
        }
    }
    for (const Warning& w : warnings) {
        log(4, "sending a warning to %s", w.address.c_str());
        (void)sendMessageToAddress(w.address.c_str(), w.displayName.c_str(), &keyWarningText, "WARNING!",
                                   subscribeOperation, w.id.c_str());
    }
    // This is the time at which the cleanup began, not when the last warning was sent. It is also
    // noted when a single write or warning failed.
    info.lastCleanup = now;
    updateInfo();
}

// The return path must name the owner in the list's domain, whatever ownerCheck says. tReturnPath
// is content with that, tIPAddresses also wants one of the two source flags set, and the remaining
// setting accepts an authenticated sender alone.
bool VMailList::checkIfFromOwner(VMessage* message) const
{
    if (message == nullptr || domain == nullptr) return false;
    AddressBuffer local, host;
    if (ParseEmailAddress(message->getReturnPath(), &local, &host, nullptr, nullptr, false) == nullptr) return false;
    if (strcasecmp(local, ownerName) != 0 || strcasecmp(host, domain->getName()) != 0) return false;
    if (options.ownerCheck == tReturnPath) return true;
    if (options.ownerCheck == tIPAddresses) return message->fromTrustedSource || message->fromAuthenticatedSender;
    return message->fromAuthenticatedSender;
}

// Works in two passes: all lines are parsed first, so a format error leaves the list untouched,
// and then the entries are subscribed. badLine receives the zero-based number of the line at fault
// and is -1 when there is none.
ZTError VMailList::importFile(const char* text, unsigned int length, const char* action, int* badLine)
{
    if (badLine != nullptr) *badLine = -1;
    std::string all(text != nullptr ? text : "", text != nullptr ? length : 0);
    // Text without a single line feed is refused as empty, even if it holds an address. A last
    // line without a line feed is accepted when others come before it.
    if (all.find('\n') == std::string::npos) return &SubscribersEmptyError;
    struct Entry {
        std::string address, displayName;
        const char* mode;
    };
    std::vector<Entry> entries;
    int fields = 0;
    int number = 0;
    for (std::size_t start = 0; start < all.size(); number++) {
        std::size_t lf = all.find('\n', start);
        std::string line = all.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        start = lf == std::string::npos ? all.size() : lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first line fixes the layout for the whole text: one field is the address, a second
        // is the mode, and with three or more the last is the name. With four fields the name is
        // field 3 and field 2 is not read.
        if (number == 0) fields = CountTabbedFields(line.c_str());
        auto bad = [&]() {
            if (badLine != nullptr) *badLine = number;
            return &SubscribersFormatError;
        };
        char field[256];
        if (!ReadTabbedField(line.c_str(), 0, field, sizeof field) || std::strlen(field) > 254) return bad();
        AddressBuffer address, comment;
        if (!ReadWholeSubscriberAddress(field, &address, &comment)) return bad();
        Entry entry{address, "", options.distribution};
        if (fields >= 3) {
            char shown[100] = "";
            (void)ReadTabbedField(line.c_str(), fields - 1, shown, sizeof shown);
            std::string cleaned;
            for (char c : std::string(shown))
                if (static_cast<unsigned char>(c) >= ' ' && c != 0x7F && c != '(' && c != ')' && c != '"' && c != '\\')
                    cleaned += c;
            entry.displayName = cleaned.empty() ? std::string(comment) : cleaned;
        } else {
            entry.displayName = comment;
        }
        if (fields >= 2) {
            char word[32];
            if (!ReadTabbedField(line.c_str(), 1, word, sizeof word)) return bad();
            entry.mode = nullptr;
            // Stores the constant itself and not the word read, because modes are compared as
            // pointers elsewhere in the list code.
            for (int i = 0; allOperations[i] != nullptr; i++)
                if (strcasecmp(word, allOperations[i]) == 0) entry.mode = allOperations[i];
            if (entry.mode == nullptr) return bad();
        }
        entries.push_back(entry);
    }
    // "silently" alone turns notices off. Asking for confirmation leaves notify on and passes no
    // ready-made confirmation to subscribe; other actions pass PreConfirmedString.
    bool ask = strcasecmp(action, "ask confirmation") == 0;
    bool notify = strcasecmp(action, "silently") != 0;
    // One rewrite of the subscribers file for the whole import, and only then the messages
    // that name its lines (a confirmation request's ID must be in the file first).
    std::vector<HeldNotice> notices;
    // Loading comes before the writes are held, so a failure here returns with nothing to undo.
    ZT_TRY(loadSubscription());
    subscribers.holdWrites();
    heldNotices = &notices;
    // Ends the collecting of notices and writes the file. heldNotices is cleared first, so that
    // the sending below really sends and Release finds nothing left to do. If the write fails, the
    // subscribers in memory no longer match the file, so they are dropped and the count becomes
    // unknown.
    auto commit = [this]() -> ZTError {
        heldNotices = nullptr;
        ZTError stored = subscribers.commitHeld();
        if (stored != nullptr) {
            log(1, "failed to store the imported subscribers. %X", stored);
            dropSubscription();
            subscriberCount = -1;
        }
        return stored;
    };
    // A throw in between leaves neither the writes held nor the notices pointing here.
    struct Release {
        VMailList& list;
        const decltype(commit)& store;
        ~Release()
        {
            if (list.heldNotices != nullptr) (void)store();
        }
    } release{*this, commit};
    ZTError error = nullptr;
    // Stops at the first entry that is refused. Each line gave exactly one entry, so the index is
    // also the line number.
    for (std::size_t i = 0; i < entries.size() && error == nullptr; i++) {
        const Entry& e = entries[i];
        error = subscribe(e.address.c_str(), e.displayName.c_str(), notify, true, e.mode,
                          ask ? nullptr : PreConfirmedString, nullptr);
        if (error != nullptr && badLine != nullptr) *badLine = int(i);
    }
    // The commit also runs after a refused entry, so the lines before it stay subscribed and their
    // notices still go out.
    ZT_TRY(commit());
    // A message that cannot go fails the import, as it did when sent at its line; when every
    // line was taken, badLine says so (one past the last), so that none is offered again.
    for (const HeldNotice& n : notices) {
        ZTError sent = sendMessageToAddress(n.address.c_str(), n.realName.c_str(), n.textKey, n.subject.c_str(),
                                            n.operation.c_str(), n.hasID ? n.confirmationID.c_str() : nullptr);
        // A failed notice does not stop the others. The first failure is the one returned, unless
        // a refused line has already set the error and badLine.
        if (error == nullptr && sent != nullptr) {
            error = sent;
            if (badLine != nullptr) *badLine = int(entries.size());
        }
    }
    return error;
}
