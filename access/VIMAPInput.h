// VIMAPInput: one IMAP4 connection of the IMAP listener: greeting, the command loop (one
// command per resume, parked between commands without a thread, IDLE included), CAPABILITY,
// login, STARTTLS, LOGOUT, NAMESPACE, the mailbox commands through VIMAPMailStore, the selected
// state over a mailbox view, access lists and the quota. Used by one pool worker at a time; the
// view's marks are read under the mailbox's shared lock, and no reply is written while a
// mailbox lock is held. Replies carry the login path's and the mail store's error texts.
#pragma once

// system
#include <atomic>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VACAPIMAPInput.h"
#include "access/VIMAPMailStore.h"

class VMailboxMessageID;
struct fetchList;
struct imapSearchList;
struct mailboxView;
struct messageView;
struct VIMAPMessageRange;

class VIMAPMessageFacts;
class VIMAPInput : public VACAPIMAPInput {
public:
    VIMAPInput();
    static VStream* generator();

    void processInput() override;
    void resumeInput(Resume reason) override;
    void cleanup() override;
    void collectStatistics() override;
    int service() const override;
    int backendPortNumber() const override;
    bool quotedResponse() const override { return false; }
    bool stringsMayHoldNul() const override { return false; }
    bool useBase64ForSASL() const override { return true; }
    const ZTString* classID() const override;

    // The state name monitor pages show between commands.
    const char* stateName() const;

    static const ZTConstantString ID;          // "VIMAPInput"
    static const char keyIMAPPrompt[];         // "IMAPPrompt"
    static const char keyIMAPByeBye[];         // "IMAPByeBye"
    static const char capabilityText[];

    // Module totals, summed as sessions end.
    struct Totals {
        std::atomic<int> selectedMailboxes{0}, statusMailboxes{0}, fetchedMessages{0},
            storedMessages{0}, deletedMessages{0}, appendedMessages{0}, copiedMessages{0},
            parsedMessages{0};
    };
    static Totals totals;

    // The IMAP port of cluster members (the cluster sets it from its settings).
    static std::atomic<int> backendPort;

    // FETCH and SEARCH data (VIMAPInputFetch.cpp), on the current command line and the
    // selected mailbox. Null from the parsers is a syntax error (BAD); the caller checks the
    // line end after them and frees the results (disposeFetchList, disposeIMAPSearchList).
    // fetchBatch composes the responses of chosen[from...] up to a bound under one shared hold
    // of the mailbox and writes them after releasing it; it clears selected[i] (parallel to chosen) of
    // each message whose \Seen the caller need not store, sets setsSeen otherwise, and returns how
    // many messages it took. A message another session removed gets no response and sets
    // removed.
    fetchList* parseFetchList();
    int fetchBatch(fetchList* list, std::vector<std::pair<int, messageView>>& chosen, size_t from,
                   bool uidCommand, std::vector<unsigned int>& selected, bool& setsSeen, bool& removed,
                   bool& unreadable);
    imapSearchList* parseSearchList();
    // checkSearchList: the caller holds the mailbox's shared lock.
    bool checkSearchList(imapSearchList* list, int index, messageView* entry, const char* charset);
    // The same from kept facts alone (null when no key reads the message), without any lock of
    // the mailbox (a ReadHold of its memos).
    bool checkSearchFacts(imapSearchList* list, int index, messageView* entry, const char* charset,
                          const VIMAPMessageFacts* facts);

protected:
    // One command line (already read), dispatched through the command index
    // (VIMAPInputCommandIndex.cpp); false ends the connection.
    bool processCommand();
    // A command word and its body, which answers the command and says whether the session
    // goes on. The row without a word tries the access-list words there (processACL).
    struct Command {
        const char* word;
        bool (*run)(VIMAPInput& session, const char* tag);
    };
    static const Command commandIndex[];
    bool checkLogin(const char* tag);
    bool checkSelected(const char* tag);
    void sendInitialPrompt();
    void reportMailboxFailure(const char* tag, ZTError error);
    // CREATE's and RENAME's answer: a name in use carries "[ALREADYEXISTS]" before its text.
    void reportNewNameOutcome(const char* tag, ZTError error);

    // Authenticated-state commands (VIMAPInputCommands.cpp).
    void doCreate(const char* tag);
    void doDelete(const char* tag);
    // CREATE and DELETE: one mailbox name, read whole, given to the store's step.
    void runOnMailboxName(const char* tag, ZTError (VIMAPMailStore::*step)(VLoginAccount&, const char*));
    void doRename(const char* tag);
    void doList(const char* tag);
    void doLsub(const char* tag);
    void doSubscribe(const char* tag, bool subscribe);
    void doStatus(const char* tag);
    void doAppend(const char* tag);
    void doNamespace(const char* tag);
    [[nodiscard]] ZTError listMailboxes(const char* pattern, const char* reference);
    void reportFoundMailboxes(const char* command, const char* prefix,
                              const std::vector<VIMAPMailStore::Entry>& found, char delimiter);

    // Selected state (VIMAPInputSelected.cpp, VIMAPInputSelectedCommands.cpp).
    void selectMailbox(const char* tag, bool examine);
    // previousView, a view of previous, is released (and set to null) when name is previous.
    // Sets readWrite: only a SELECT with the right to set \Seen takes the Recent messages.
    [[nodiscard]] ZTError openMailboxView(const char* name, bool examine, VMailbox* previous,
                                          mailboxView*& previousView);
    // Releases the view and closes the mailbox, if any.
    void closeSelected();
    void reportUnseen(std::string& out);
    void reportMailboxUpdates(bool expungesAllowed);
    void doCheck(const char* tag);
    void doClose(const char* tag);
    void doUID(const char* tag);
    // set null: every message flagged \Deleted; else only those of the set (UID EXPUNGE).
    void processExpungeCommand(const char* tag, const std::vector<unsigned int>* set);
    void processStoreCommand(const char* tag, bool uid);
    // Marks the present messages of the ranges for the next report of flag changes.
    void markStored(const std::vector<VIMAPMessageRange>& ranges);
    void processCopyCommand(const char* tag, bool uid);
    void processFetchCommand(const char* tag, bool uid);
    void processSearchCommand(const char* tag, bool uid);
    // The view's size and the UID at a position, read in place: only this thread resizes the
    // view (once checkSelected read its messages) or writes its UIDs; others write flags and marks.
    size_t viewSize() const { return view != nullptr ? view->entries.size() : 0; }
    unsigned int viewUID(size_t i) const { return (unsigned int)view->entries[i].uid.numericValue(); }
    // A selection (per view position, the UID or 0) as the mailbox's UID list.
    static std::vector<VMailboxMessageID> idsOf(const std::vector<unsigned int>& selected);
    // Empties the slots of messages another session removed; false when there were none.
    bool dropRemoved(std::vector<VMailboxMessageID>& ids);
    const VMailboxOwner* mailboxUser() const;

    // IDLE: the session stays parked and a change to its view wakes it (viewChanged).
    void startIdle(const char* tag);
    void resumeIdle(Resume reason);
    void endIdle();
    int idleWait() const;
    static void viewChanged(void* session);
    // Parks until the next command (or, idling, the next change).
    void waitForCommand();

    // Access lists and quota (VIMAPInputACL.cpp).
    bool processACL(const char* tag);
    void processQuotaCommand(const char* tag, const char* name, bool quotaRoot);
    // GETQUOTAROOT (root) and GETQUOTA: the login, the name, then processQuotaCommand.
    void doGetQuota(const char* tag, bool root);
    void doSetACL(const char* tag, bool remove);
    void doGetACL(const char* tag);
    void doListRights(const char* tag);
    void doMyRights(const char* tag);
    // The mailbox for an ACL command, opened with "a"; null after answering NO.
    ZBOpened<VMailbox> openForACL(const char* tag, const char* name);

    bool hasSelection() const { return view != nullptr; }
    ZBOpened<VMailbox> selectedMailbox;
    // The selected mailbox's UID validity, read once per FETCH or SEARCH (it copies the
    // account's mailbox record): the memos of message facts belong to it.
    int factsValidity = 0;
    mailboxView* view = nullptr;
    bool readWrite = false;
    bool examineOnly = false;
    // A UID command runs: unsolicited FETCH lines carry the UID.
    bool reportUIDs = false;
    // IDLE: 0 not idling, 1 idling with updates, 2 past the idle limit, waiting for DONE.
    int idleState = 0;
    long long idleStarted = 0;
    char idleTag[maxTagLength + 1] = {};
    std::atomic<bool> idleWatching{false};
    std::atomic<bool> wakeSent{false};
    class SessionReader;
    // Pending alerts of the account as untagged "OK [ALERT] text" (VIMAPInputAlerts.cpp).
    void checkAlerts() override;

    unsigned int lastAlert = 0;
    int selectedMailboxes = 0, statusMailboxes = 0, fetchedMessages = 0, storedMessages = 0,
        deletedMessages = 0, appendedMessages = 0, copiedMessages = 0, parsedMessages = 0;
};
