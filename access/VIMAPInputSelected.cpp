// The IMAP selected state: SELECT and EXAMINE (answered from the mailbox's counts where its
// format keeps them, the messages read at the first command that needs them), the reports of
// what others changed in the selected mailbox, CHECK, CLOSE, EXPUNGE, and IDLE, which waits
// parked until the mailbox announces a change to the session's view (no thread is held while a
// client idles).

// system
#include <algorithm>
#include <cstdio>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBSharedHold.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPInput.h"

namespace {

// Changes reach an idling client as they happen; alerts are looked for this often.
constexpr int idleAlertSeconds = 60;
constexpr long long idleLimitMilliseconds = 1799 * 1000LL;

void appendNumberLine(std::string& out, long long number, const char* word)
{
    out += "* ";
    out += std::to_string(number);
    out += ' ';
    out += word;
    out += "\r\n";
}

}  // namespace

const VMailboxOwner* VIMAPInput::mailboxUser() const
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    return store != nullptr && account != nullptr ? store->mailboxUser(*account) : nullptr;
}


void VIMAPInput::viewChanged(void* context)
{
    // Under the mailbox's exclusive lock: one wake per report is enough.
    VIMAPInput* session = static_cast<VIMAPInput*>(context);
    if (session->idleWatching.load() && !session->wakeSent.exchange(true)) session->wake();
}

ZTError VIMAPInput::openMailboxView(const char* name, bool examine, VMailbox* previous,
                                    mailboxView*& previousView)
{
    selectedMailboxes++;
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (store == nullptr) return &NoMailStoreError;
    ZTError error = nullptr;
    ZBOpened<VMailbox> mailbox(store->openMailbox(*account, name, 'r', error));
    if (!mailbox) return error;
    const VMailboxOwner* user = mailboxUser();
    readWrite = !examine && user != nullptr && mailbox->getEffectiveAccess(user, 's', nullptr, nullptr);
    // Selecting the same mailbox again: the old view goes in the same exclusive hold. Only a
    // read-write selection takes the Recent messages over from later sessions.
    mailboxView* replacing = mailbox.get() == previous ? previousView : nullptr;
    if (replacing != nullptr) previousView = nullptr;
    // Its messages are read at the first command that needs them (checkSelected).
    mailboxView* made = mailbox->createView(!readWrite, viewChanged, this, replacing, true);
    if (made == nullptr) {
        readWrite = false;
        return &VMailbox::FailedToParseMailboxError;
    }
    selectedMailbox = std::move(mailbox);
    view = made;
    return nullptr;
}

void VIMAPInput::closeSelected()
{
    // Unlinked under the mailbox's lock: no change notice reaches this session afterwards.
    if (selectedMailbox) selectedMailbox->releaseView(view);
    selectedMailbox = nullptr;
    view = nullptr;
    readWrite = examineOnly = false;
}

void VIMAPInput::selectMailbox(const char* tag, bool examine)
{
    // The old selection ends whatever happens; it is given back only after the new mailbox
    // is open, so that selecting the same mailbox again finds it open and parsed.
    ZBOpened<VMailbox> oldMailbox = std::move(selectedMailbox);
    mailboxView* oldView = view;
    view = nullptr;
    readWrite = examineOnly = false;
    auto releaseOld = [&] {
        if (!oldMailbox) return;
        if (oldView != nullptr) oldMailbox->releaseView(oldView);
        oldMailbox = nullptr;
    };
    std::string name;
    // Words after the name are no part of it: "SELECT Sent Items" must not open "Sent".
    bool named = checkLogin(tag) && readAString(name) && scanSpaces() == 0;
    if (!named) {
        releaseOld();
        if (account != nullptr) sendResponse(tBAD, tag, tSyntaxError);
        return;
    }
    ZTError error = openMailboxView(name.c_str(), examine, oldMailbox.get(), oldView);
    releaseOld();
    if (error != nullptr) return reportFailure(tag, error);
    sendResponse("FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", nullptr, nullptr);
    // Nothing can be changed in a mailbox open for EXAMINE; in another's mailbox only the
    // flags the user's rights let him set.
    std::string permanent;
    if (!examine) {
        const messageFlags settable = selectedMailbox->settableFlags(
            messageFlags(FlagAnswered.raw() | (1u << flagFlagged) | FlagPurgable.raw() | FlagSeen.raw() | FlagDraft.raw()),
            mailboxUser());
        for (auto [flag, word] : {std::pair{flagAnswered, "\\Answered"}, std::pair{flagFlagged, "\\Flagged"},
                                  std::pair{flagDeleted, "\\Deleted"}, std::pair{flagSeen, "\\Seen"},
                                  std::pair{flagDraft, "\\Draft"}})
            if (settable.get(flag)) permanent += (permanent.empty() ? "" : " ") + std::string(word);
    }
    sendResponse(tOK, nullptr, permanent.empty() ? "[PERMANENTFLAGS ()] no permanent flags"
                                                 : ("[PERMANENTFLAGS (" + permanent + ")] limited").c_str());
    // Composed under the shared lock, written after it.
    std::string out;
    {
        ZBSharedHold<VMailbox> shared(*selectedMailbox);
        appendNumberLine(out, (long long)view->messageCount(), "EXISTS");
        appendNumberLine(out, view->numberOfRecent(), "RECENT");
        out += "* OK [UIDVALIDITY " + std::to_string((unsigned int)selectedMailbox->getUIDValidity()) +
               "] UIDs valid\r\n";
        // The next UID after what EXISTS counts: one stored since the view was made comes later.
        VMailboxMessageID next;
        if (!view->pending.empty()) next = view->pending.front().uid;
        else selectedMailbox->getNextUID(next);
        out += "* OK [UIDNEXT " + std::to_string((unsigned int)next.numericValue()) + "] predicted next UID\r\n";
        reportUnseen(out);
    }
    sendBuffered(out.data(), (unsigned int)out.size());
    examineOnly = examine;
    // Read-only only when the rights let nothing be changed: a user who may set flags or
    // expunge, and then does, must not have been told the mailbox would stay as it is.
    sendResponse(tOK, tag, examine            ? "[READ-ONLY] EXAMINE completed"
                           : !permanent.empty() ? "[READ-WRITE] SELECT completed"
                                                : "[READ-ONLY] SELECT completed");
}

void VIMAPInput::reportUnseen(std::string& out)
{
    const size_t first = view->firstUnseen();
    if (first >= view->messageCount()) return;
    std::string number = std::to_string(first + 1);
    out += "* OK [UNSEEN " + number + "] message " + number + " is first unseen\r\n";
}

void VIMAPInput::reportMailboxUpdates(bool expungesAllowed)
{
    if (view == nullptr) return;
    // Cleared before looking: a change announced from here on wakes an idling session again.
    wakeSent.store(false);
    std::string out;
    ZBSharedHold<VMailbox> shared(*selectedMailbox);
    if ((expungesAllowed && view->removedPresent != 0) || view->flagsChanged != 0) {
        // Downwards, so each EXPUNGE's number holds when the client reads it; the entries go
        // in one pass afterwards.
        bool removed = false;
        for (size_t i = view->entries.size(); i-- > 0;) {
            messageView& entry = view->entries[i];
            if (entry.state == 0 && entry.flagsChanged != 0) {
                out += "* " + std::to_string(i + 1) + " FETCH ";
                if (reportUIDs) {
                    out += "(" + VIMAPSyntax::fetchFlags(entry.flags.raw(), false, false, false) +
                           " UID " + std::to_string(entry.uid.numericValue()) + ")";
                } else {
                    out += VIMAPSyntax::fetchFlags(entry.flags.raw(), false, true, false);
                }
                out += "\r\n";
                entry.flagsChanged = 0;
            } else if (entry.state != 0 && expungesAllowed) {
                appendNumberLine(out, (long long)i + 1, "EXPUNGE");
                removed = true;
            }
        }
        if (removed) view->removeDeleted();
        if (expungesAllowed) view->removedPresent = 0;
        view->flagsChanged = 0;
    }
    const bool arrived = !view->pending.empty();
    shared.unlock();
    if (arrived) {
        // Merged in a hold of its own: a read-write view takes the Recent ones exclusively.
        // Removals announced in between are counted in EXISTS until they are reported.
        int recent = selectedMailbox->mergeNew(view);
        appendNumberLine(out, (long long)view->messageCount(), "EXISTS");
        appendNumberLine(out, recent, "RECENT");
    }
    if (!out.empty()) sendBuffered(out.data(), (unsigned int)out.size());
}

void VIMAPInput::doCheck(const char* tag)
{
    checkAlerts();
    if (!checkSelected(tag)) return;
    reportMailboxUpdates(true);
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doClose(const char* tag)
{
    if (!checkSelected(tag)) return;
    if (!examineOnly) {
        int removed = 0;
        // Silent: no EXPUNGE lines, and the outcome is not reported.
        (void)selectedMailbox->deleteMarkedMessages(view, mailboxUser(), true, removed);
        deletedMessages += removed;
    }
    closeSelected();
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::processExpungeCommand(const char* tag, const std::vector<unsigned int>* set)
{
    status = "Deleting messages";
    if (examineOnly) return sendResponse(tNO, tag, "mailbox is open for EXAMINE only");
    auto markAll = [&](bool clearOnly) {
        ZBSharedHold<VMailbox> shared(*selectedMailbox);
        for (size_t i = 0; i < view->entries.size(); i++) {
            messageView& entry = view->entries[i];
            bool chosen = set == nullptr || (i < set->size() && (*set)[i] != 0);
            if (!clearOnly && chosen && entry.flags.get(flagDeleted)) entry.flags.set(flagMarked);
            else entry.flags.clear(flagMarked);
        }
    };
    markAll(false);
    int removed = 0;
    // Only what is still \Deleted when the mailbox is locked: a STORE of another session may
    // have cleared the flag since the marks were set.
    ZTError error = selectedMailbox->deleteMarkedMessages(view, mailboxUser(), false, removed, true);
    if (error != nullptr) markAll(true);
    deletedMessages += removed;
    reportMailboxUpdates(true);
    checkAlerts();
    reportOutcome(tag, error);
}

// --- IDLE

void VIMAPInput::startIdle(const char* tag)
{
    status = "idling";
    if (!checkLogin(tag)) return;
    std::snprintf(idleTag, sizeof idleTag, "%s", tag);
    sendBuffered("+ idling\r\n");
    flushBuffer();
    idleStarted = VStreamMonotonicMilliseconds();
    idleState = 1;
    // Watching before the first report: nothing announced in between is lost.
    idleWatching.store(true);
    reportMailboxUpdates(true);
    checkAlerts();
}

int VIMAPInput::idleWait() const
{
    long long left = (idleState == 1 ? idleLimitMilliseconds : commandTimeout * 1000LL) -
                     (VStreamMonotonicMilliseconds() - idleStarted);
    int seconds = (int)std::max(1LL, (left + 999) / 1000);
    return idleState == 1 ? std::min(seconds, idleAlertSeconds) : seconds;
}

void VIMAPInput::endIdle()
{
    idleWatching.store(false);
    idleState = 0;
}

void VIMAPInput::resumeIdle(Resume reason)
{
    ZBAutoreleasePool pool;
    if (reason == Resume::woken || reason == Resume::timedOut) {
        long long idled = VStreamMonotonicMilliseconds() - idleStarted;
        if (idleState == 1 && idled < idleLimitMilliseconds) {
            reportMailboxUpdates(true);
            // Alerts on the timer: a delivery to a mailbox thousands idle on need not make each
            // of them ask the account too.
            if (reason == Resume::timedOut) checkAlerts();
            flushBuffer();
            if (writeFailed) return;
        } else if (idleState == 1) {
            // Past the idle limit the updates stop; the client has as long again for DONE.
            idleWatching.store(false);
            idleState = 2;
            idleStarted = VStreamMonotonicMilliseconds();
        } else if (reason == Resume::timedOut && idled >= commandTimeout * 1000LL) {
            sayAutologout();
            return;
        }
        awaitCommand(idleWait(), false);
        return;
    }
    if (!readClientLine()) return;
    endIdle();
    // Only DONE ends IDLE (RFC 2177): any other line is the client's error.
    if (checkKey("DONE"))
        sendResponse(tOK, idleTag, tCompleted);
    else
        sendResponse(tBAD, idleTag, "the DONE keyword missing");
    flushBuffer();
    if (writeFailed) return;
    // The line may end in a literal sent unasked: its bytes are no command.
    if (!skipUnreadLiterals()) return;
    waitForCommand();
}
