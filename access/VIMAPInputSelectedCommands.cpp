// The IMAP commands on the selected mailbox's messages: STORE, COPY and their UID forms, and
// the UID command word itself, their arguments read through the session's command reader.

// system
#include <cstdint>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBSharedHold.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPInput.h"
#include "access/VIMAPSessionReader.h"

namespace {

// A UID set in the order given, each run of consecutive UIDs written as one range: the COPYUID
// of a copy of 100,000 messages is then a few bytes, not a line of a megabyte or more, longer
// than clients read.
class UIDSetWriter {
public:
    void add(int32_t uid)
    {
        if (!text.empty() && uid == last + 1 && last != INT32_MAX) {
            last = uid;
            return;
        }
        close();
        if (!text.empty()) text += ',';
        text += std::to_string(uid);
        first = last = uid;
    }
    std::string done()
    {
        close();
        return std::move(text);
    }

private:
    void close()
    {
        if (!text.empty() && last != first) text += ':' + std::to_string(last);
        first = last;
    }
    std::string text;
    int32_t first = 0, last = 0;
};

}  // namespace

std::vector<VMailboxMessageID> VIMAPInput::idsOf(const std::vector<unsigned int>& selected)
{
    std::vector<VMailboxMessageID> ids;
    ids.reserve(selected.size());
    for (unsigned int uid : selected) ids.emplace_back((int32_t)uid);
    return ids;
}

bool VIMAPInput::dropRemoved(std::vector<VMailboxMessageID>& ids)
{
    bool dropped = false;
    ZBSharedHold<VMailbox> shared(*selectedMailbox);
    for (size_t i = 0; i < ids.size() && i < view->entries.size(); i++) {
        if (ids[i].isEmpty() || view->entries[i].state == 0) continue;
        ids[i] = VMailboxMessageID();
        dropped = true;
    }
    return dropped;
}

void VIMAPInput::doUID(const char* tag)
{
    if (!checkSelected(tag)) return;
    reportUIDs = true;
    SessionReader reader(*this);
    if (reader.checkKey("FETCH")) {
        processFetchCommand(tag, true);
    } else if (reader.checkKey("COPY")) {
        processCopyCommand(tag, true);
    } else if (reader.checkKey("SEARCH")) {
        processSearchCommand(tag, true);
    } else if (reader.checkKey("STORE")) {
        processStoreCommand(tag, true);
    } else if (reader.checkKey("EXPUNGE")) {
        std::vector<unsigned int> selected;
        if (!reader.readMessageSet(true, selected) || reader.scanSpaces() != 0)
            return sendResponse(tBAD, tag, tSyntaxError);
        processExpungeCommand(tag, &selected);
    } else {
        sendResponse(tBAD, tag, "unknown UID command");
    }
}

void VIMAPInput::processStoreCommand(const char* tag, bool uid)
{
    status = "Updating Message Flags";
    if (!checkSelected(tag)) return;
    SessionReader reader(*this);
    std::vector<VIMAPMessageRange> ranges;
    if (!reader.readMessageRanges(uid, ranges)) return sendResponse(tBAD, tag, tSyntaxError);
    flagsOperation operation = flagsReplace;
    char sign = reader.scanSpaces();
    if (sign == '-' || sign == '+') {
        operation = sign == '-' ? flagsRemove : flagsAdd;
        (void)reader.checkSymbol(sign);
    }
    if (!reader.checkKeyNoSpace("FLAGS")) return sendResponse(tBAD, tag, tSyntaxError);
    bool silent = false;
    if (reader.peek() == '.') {
        (void)reader.checkSymbol('.');
        if (!reader.checkKeyNoSpace("SILENT")) return sendResponse(tBAD, tag, tSyntaxError);
        silent = true;
    }
    uint32_t flags = 0;
    bool listed = reader.scanSpaces() == '(';
    if (!reader.readFlagSet(flags)) return sendResponse(tBAD, tag, tSyntaxError);
    // Without parentheses STORE takes any number of flags (RFC 3501), not only the first.
    while (!listed && reader.scanSpaces() != 0) {
        uint32_t more = 0;
        if (reader.peek() == '(' || !reader.readFlagSet(more))
            return sendResponse(tBAD, tag, tSyntaxError);
        flags |= more;
    }
    // A second list is no part of the command: it must not go unstored under an OK.
    if (reader.scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    if (examineOnly) return sendResponse(tNO, tag, "mailbox is open for EXAMINE only");
    storedMessages++;
    // Only the chosen messages, in view order: the mailbox skips no empty slots for the rest.
    std::vector<VMailboxMessageID> ids;
    for (const VIMAPMessageRange& r : ranges)
        for (size_t i = r.from; i < r.to; i++) ids.emplace_back((int32_t)viewUID(i));
    // Silent: the session's own view is left unmarked, so no FETCH line echoes the change.
    ZTError error = selectedMailbox->updateMessageFlags(messageFlags(flags), operation, ids.data(),
                                                        (int)ids.size(), silent ? view : nullptr,
                                                        mailboxUser());
    // The client learns the flags of every message it named, changed or not (RFC 3501 6.4.6):
    // the mailbox marked only the changed ones.
    if (!silent && (error == nullptr || error == &VMailbox::HaveBeenDeletedError)) markStored(ranges);
    // By UID a removed message is a UID that no longer exists: the others took the change.
    if (uid && error == &VMailbox::HaveBeenDeletedError) error = nullptr;
    reportMailboxUpdates(false);
    checkAlerts();
    // A refused change is refused in silent mode too: the client must not think it was made.
    reportOutcome(tag, error);
}

void VIMAPInput::markStored(const std::vector<VIMAPMessageRange>& ranges)
{
    // The session's own view: other parties change it only under the exclusive lock.
    ZBSharedHold<VMailbox> shared(*selectedMailbox);
    for (const VIMAPMessageRange& r : ranges)
        for (size_t i = r.from; i < r.to && i < view->entries.size(); i++) {
            messageView& entry = view->entries[i];
            if (entry.state != 0) continue;
            entry.flagsChanged = 1;
            view->flagsChanged = 1;
        }
}

void VIMAPInput::processCopyCommand(const char* tag, bool uid)
{
    status = "Copying Messages";
    if (!checkSelected(tag)) return;
    SessionReader reader(*this);
    std::vector<unsigned int> selected;
    std::string name;
    if (!reader.readMessageSet(uid, selected) || !reader.readAString(name) || scanSpaces() != 0)
        return sendResponse(tBAD, tag, tSyntaxError);
    VIMAPMailStore* store = VIMAPMailStore::installed();
    ZTError error = nullptr;
    ZBOpened<VMailbox> target(
        store != nullptr ? store->openMailbox(*account, name.c_str(), 'i', error) : nullptr);
    if (!target) return reportMailboxFailure(tag, store != nullptr ? error : &NoMailStoreError);
    std::vector<VMailboxMessageID> ids = idsOf(selected);
    VMailboxMessageID* made = nullptr;
    error = selectedMailbox->copyMessages(view, ids.data(), target.get(), mailboxUser(), false, &made);
    // By UID a message another session removed is a UID that no longer exists: the others
    // are copied (RFC 9051 6.4.9). The copy undoes itself on that error, so it is made again
    // without them; each try leaves out at least one more, so the tries end.
    while (uid && error == &VMailbox::HaveBeenDeletedError && dropRemoved(ids))
        error = selectedMailbox->copyMessages(view, ids.data(), target.get(), mailboxUser(), false, &made);
    if (error != nullptr) {
        reportMailboxUpdates(true);
        return reportMailboxFailure(tag, error);
    }
    // The source UIDs in view order pair with the new ones in copy order, one to one, and
    // only as far as copies were made.
    UIDSetWriter sources, copies;
    size_t paired = 0;
    for (size_t i = 0; made != nullptr && i < ids.size(); i++) {
        if (ids[i].isEmpty()) continue;
        if (made[paired].isEmpty()) break;
        sources.add(ids[i].numericValue());
        copies.add(made[paired].numericValue());
        paired++;
    }
    copiedMessages += (int)paired;
    std::string text = "COPY completed";
    if (paired > 0) {
        unsigned int validity = 0;
        {
            ZBSharedHold<VMailbox> shared(*target);
            validity = (unsigned int)target->getUIDValidity();
        }
        text = "[COPYUID " + std::to_string(validity) + " " + sources.done() + " " + copies.done() + "] " + text;
    }
    delete[] made;
    target = nullptr;
    reportMailboxUpdates(true);
    sendResponse(tOK, tag, text.c_str());
}
