// The POP session's transaction state: one command per call, the view's entries read and
// marked under the mailbox's shared lock.

// system
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZBSharedHold.h"

// this folder
#include "access/VPOPInput.h"

// Answers the commands of a logged-in client. transactionCommand matches the command word, and the
// numbered commands turn their argument into an index through readMessageNumber, which sends the
// refusal itself. DELE sets a mark and raises markedCount, RSET takes marks back, and deleteMarked
// removes the messages when ERASE or QUIT asks. Entries keep their place in the view, so message
// numbers hold for the whole session. The code relies on mailbox and view being open, which the
// login sees to before it enters this state.
const VPOPMailboxOpener* VPOPInputOpener();

// False means the negative reply has already gone out, so a caller must send nothing more and just
// keep the session going.
bool VPOPInput::argumentsEnd()
{
    // A word after the arguments, or a number run into other text ("1,2", "1x"), is refused
    // whole: taking what could be read would mark, list or send another message than asked.
    scanSpaces();
    if (inputLine.position() >= inputLine.length()) return true;
    sendResponse(false, "syntax error");
    return false;
}

// Turns the client's number, counted from 1, into an index into view->entries: "DELE 3" gives 2.
// Zero, a number past the end and a message already marked all get "no such message".
int VPOPInput::readMessageNumber(bool lastArgument)
{
    unsigned int n = readNumberFromResponse();
    // For TOP this is the sole check on the text right after the message number, since
    // argumentsEnd is skipped there: "TOP 1x 5" stops here.
    if (inputLine.position() < inputLine.length() && inputLine.rest()[0] != ' ') {
        sendResponse(false, "syntax error");
        return -1;
    }
    if (lastArgument && !argumentsEnd()) return -1;
    bool listed = false;
    if (n >= 1 && n <= view->entries.size()) {
        // Another session storing flags rewrites this view's entries under the exclusive lock.
        ZBSharedHold<VMailbox> shared(*mailbox);
        listed = !view->entries[n - 1].flags.get(flagMarked);
    }
    if (listed) return int(n - 1);
    sendResponse(false, "no such message");
    return -1;
}

// An unmarked entry whose state is not 0 is counted but adds no size. With sizes 100, 200 and 300
// and the second marked, the reply carries 2 and 400.
void VPOPInput::stat()
{
    int count = 0;
    int64_t size = 0;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        for (const messageView& entry : view->entries) {
            if (entry.flags.get(flagMarked)) continue;
            count++;
            if (entry.state == 0) size += int64_t(mailbox->getMessageCRLFSize(entry.uid));
        }
    }
    sendPositiveResponseWithNumbers(count, size);
}

// The loop runs to the end, so the highest seen number wins: with messages 1 and 4 of 5 seen the
// answer is 4, and with none seen it is 0. Marked messages count too.
bool VPOPInput::lastSeen()
{
    status.store("calculating LAST", std::memory_order_relaxed);
    int last = 0;
    {
        ZBSharedHold<VMailbox> shared(*mailbox);
        for (size_t i = 0; i < view->entries.size(); ++i)
            if (view->entries[i].flags.get(flagSeen)) last = int(i + 1);
    }
    char number[16];
    std::snprintf(number, sizeof number, "%d", last);
    return sendResponse(true, number, "is last seen");
}

// Shared by ERASE, which goes on with the session, and quit(), which calls it only while
// markedCount is not zero.
ZTError VPOPInput::deleteMarked()
{
    const VPOPMailboxOpener* opener = VPOPInputOpener();
    int removed = 0;
    ZTError error = mailbox->deleteMarkedMessages(
        view, opener != nullptr ? opener->owner(account) : nullptr, false, removed);
    // Added before the error is looked at, so messages removed ahead of a failure still reach the
    // statistics.
    deletedMessages += unsigned(removed);
    markedCount = 0;
    if (error != nullptr) log(1, "failed to delete marked messages. %X", error);
    return error;
}

// False ends the connection. A refused command normally returns true, or the result of writing its
// reply, so a client's mistake does not cost it the session.
bool VPOPInput::transactionCommand()
{
    if (checkCommand("QUIT")) {
        log(4, "disconnecting");
        quit();
        return false;
    }
    if (checkCommand("ERASE")) {
        if (!argumentsEnd()) return true;
        ZTError error = deleteMarked();
        error != nullptr ? (void)sendNegativeReport(error) : (void)sendResponse(true, nullptr);
        return true;
    }
    // When argumentsEnd fails it has already replied, so the left side yields true and no second
    // reply is sent.
    if (checkCommand("NOOP")) return !argumentsEnd() || sendResponse(true, "cool");
    if (checkCommand("CAPA")) return sendCapabilities();
    if (checkCommand("HELP"))
        return sendResponse(true, "Valid commands:",
                            "QUIT, NOOP, STAT, LIST, UIDL, DELE, RSET, RETR, TOP, LAST, XTND XMIT, HELP");
    if (checkCommand("STAT")) {
        if (!argumentsEnd()) return true;
        status.store("calculating STAT", std::memory_order_relaxed);
        stat();
        return true;
    }
    bool uidl = false;
    // UIDL is tried only if LIST did not match, so uidl is true exactly when the client sent UIDL.
    if (checkCommand("LIST") || (uidl = checkCommand("UIDL"))) {
        status.store(uidl ? "generating UIDL" : "generating LIST", std::memory_order_relaxed);
        if (inputLine.position() >= inputLine.length()) return sendListing(uidl);
        int index = readMessageNumber();
        if (index < 0) return true;
        char text[64];
        const messageView& entry = view->entries[size_t(index)];
        if (uidl) {
            uidlText(entry, text, sizeof text);
        } else {
            ZBSharedHold<VMailbox> shared(*mailbox);
            std::snprintf(text, sizeof text, "%llu",
                          entry.state == 0 ? (unsigned long long)mailbox->getMessageCRLFSize(entry.uid)
                                           : 0ull);
        }
        char number[16];
        std::snprintf(number, sizeof number, "%d", index + 1);
        return sendResponse(true, number, text);
    }
    if (checkCommand("DELE")) {
        status.store("marking DELE", std::memory_order_relaxed);
        const VPOPMailboxOpener* opener = VPOPInputOpener();
        // The right to delete is checked before the number is read, so a client without it gets
        // that refusal even for a bad number.
        if (ZTError denied = mailbox->checkIfCanDelete(opener != nullptr ? opener->owner(account)
                                                                         : nullptr))
            return sendNegativeReport(denied);
        int index = readMessageNumber();
        if (index < 0) return true;
        messageView& entry = view->entries[size_t(index)];
        {
            ZBSharedHold<VMailbox> shared(*mailbox);
            // The shared hold is enough for this write: the view is this session's own, and it
            // keeps out sessions that rewrite entries under the exclusive lock.
            entry.flags.set(flagMarked);
        }
        // Grows once per message, because readMessageNumber refuses one already marked: a second
        // "DELE 3" never gets here.
        markedCount++;
        log(4, "%d {%d} marked deleted", index, entry.uid.numericValue());
        return sendResponse(true, "marked deleted");
    }
    if (checkCommand("RSET")) {
        if (!argumentsEnd()) return true;
        status.store("resetting markers", std::memory_order_relaxed);
        {
            ZBSharedHold<VMailbox> shared(*mailbox);
            // A marked message already removed (by ERASE, or by another session) stays gone:
            // unmarked, it would be listed again as if it were still there.
            for (messageView& entry : view->entries)
                if (entry.state == 0) entry.flags.clear(flagMarked);
        }
        markedCount = 0;
        log(4, "markers cleared");
        return sendResponse(true, "markers cleared");
    }
    bool top = false;
    if (checkCommand("RETR") || (top = checkCommand("TOP"))) {
        status.store(top ? "retrieving message headers" : "retrieving a message",
                     std::memory_order_relaxed);
        // RETR allows nothing after the number, while TOP still has its line count to come.
        int index = readMessageNumber(!top);
        if (index < 0) return true;
        messageView& entry = view->entries[size_t(index)];
        bool removed = false;
        {
            // Another session's expunge marks the entry removed under the exclusive lock.
            ZBSharedHold<VMailbox> shared(*mailbox);
            // readMessageNumber looks at the mark alone, so an entry that is gone but unmarked has
            // to be caught here.
            removed = entry.state != 0;
        }
        if (removed) return sendResponse(false, "message has been deleted");
        int lines = -1;
        if (top) {
            scanSpaces();
            // Checked before the number is read, since readNumberFromResponse yields an unsigned
            // value that cannot show a minus sign.
            bool negative = inputLine.rest()[0] == '-';
            if (negative) return sendResponse(false, "incorrect number of lines");
            // Clamped so that the line limit below (lines + 1) cannot overflow.
            lines = int(std::min(readNumberFromResponse(), unsigned(INT_MAX - 1)));
            if (!argumentsEnd()) return true;
        }
        VMailboxMessageID uid = entry.uid;
        unsigned int bytes = 0;
        // "TOP 3 10" passes 11 and "TOP 3 0" passes 1, so no TOP request can be confused with the
        // -1 that RETR passes.
        Sent sent = sendMessage(uid, bytes, top ? lines + 1 : -1);
        if (sent == Sent::broken) return false;
        // The client already has its error reply, so the session goes on and no counter changes.
        if (sent == Sent::refused) return true;
        retrievedBytes += bytes;
        if (top) {
            toppedMessages++;
            log(2, "%d {%d} retrieved (%d body lines), %d bytes", index, uid.numericValue(),
                lines, int(bytes));
            return true;
        }
        retrievedMessages++;
        log(2, "%d {%d} retrieved, %d bytes", index, uid.numericValue(), int(bytes));
        bool seen = false;
        {
            // Another session storing flags rewrites this entry under the exclusive lock.
            ZBSharedHold<VMailbox> shared(*mailbox);
            seen = entry.flags.get(flagSeen);
        }
        // Reached only after a complete RETR, so TOP leaves a message unseen. The hold above has
        // ended by now, because flags are stored under the exclusive lock.
        if (!seen) {
            const VPOPMailboxOpener* opener = VPOPInputOpener();
            ZTError error = mailbox->updateMessageFlags(
                FlagSeen, flagsAdd, &uid, 1, view, opener != nullptr ? opener->owner(account) : nullptr);
            // A failed update is not reported, as the reply has already gone out. The entry's flag
            // then stays clear, so the next RETR tries again; once set, it is what LAST reads.
            if (error == nullptr) {
                ZBSharedHold<VMailbox> shared(*mailbox);
                entry.flags.set(flagSeen);
            }
        }
        return true;
    }
    if (checkCommand("LAST")) return !argumentsEnd() || lastSeen();
    if (checkCommand("XTND")) {
        // XTND followed by any other word falls through to the "Invalid command" reply.
        if (checkCommand("XMIT")) return submitMessage();
    }
    return sendResponse(false, "Invalid command; use HELP");
}
