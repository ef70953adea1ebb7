// VIMAPInput: one IMAP4 connection of the IMAP listener: greeting, the command loop (one
// command per resume, parked between commands without a thread), CAPABILITY, login, STARTTLS,
// LOGOUT, NAMESPACE and the authenticated-state mailbox commands through VIMAPMailStore.
// Used by one pool worker at a time; the module totals are atomics any session adds to.
// Replies carry the login path's and the mail store's error texts.
#pragma once

// system
#include <atomic>
#include <string>
#include <vector>

// this folder
#include "access/VACAPIMAPInput.h"
#include "access/VIMAPMailStore.h"

class VMailbox;
struct fetchList;
struct imapSearchList;
struct mailboxView;
struct messageView;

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
    bool useBase64ForSASL() const override { return true; }
    const ZTString* classID() const override;

    // The state name monitor pages show between commands.
    const char* stateName() const;

    static const ZTConstantString ID;          // "VIMAPInput"
    static const char keyIMAPPrompt[];         // "IMAPPrompt"
    static const char keyIMAPByeBye[];         // "IMAPByeBye"
    static std::string AUTHString;             // " AUTH=LOGIN AUTH=PLAIN ..."
    static const char capabilityText[];

    // Module totals, summed as sessions end.
    struct Totals {
        std::atomic<int> selectedMailboxes{0}, statusMailboxes{0}, fetchedMessages{0},
            storedMessages{0}, deletedMessages{0}, appendedMessages{0}, copiedMessages{0},
            parsedMessages{0};
    };
    static Totals totals;

    // FETCH and SEARCH data (VIMAPInputFetch.cpp), on the current command line and the
    // selected mailbox. Null from the parsers is a syntax error (BAD); the caller checks the
    // line end after them and frees the results (disposeFetchList, disposeIMAPSearchList).
    // fetchData writes one message's response after releasing the message (and its mailbox
    // lock); true when the caller must store \Seen for it.
    fetchList* parseFetchList();
    bool fetchData(fetchList* list, int index, messageView* entry, bool uidCommand);
    imapSearchList* parseSearchList();
    bool checkSearchList(imapSearchList* list, int index, messageView* entry, const char* charset);

protected:
    // One command line (already read); false ends the connection.
    bool processCommand();
    bool checkLogin(const char* tag);
    bool checkSelected(const char* tag);
    void sendInitialPrompt();
    void reportMailboxFailure(const char* tag, ZTError error);

    // Authenticated-state commands (VIMAPInputCommands.cpp).
    void doCreate(const char* tag);
    void doDelete(const char* tag);
    void doRename(const char* tag);
    void doList(const char* tag);
    void doLsub(const char* tag);
    void doSubscribe(const char* tag, bool subscribe);
    void doStatus(const char* tag);
    void doAppend(const char* tag);
    void doNamespace(const char* tag);
    ZTError listMailboxes(const char* pattern, const char* reference);
    void reportFoundMailboxes(const char* command, const char* prefix,
                              const std::vector<VIMAPMailStore::Entry>& found, char delimiter);

    bool hasSelection() const { return false; }
    // The selected state: the mailbox, this session's view of it, and whether it was opened
    // read-write (SELECT) or read-only (EXAMINE).
    VMailbox* selectedMailbox = nullptr;
    mailboxView* view = nullptr;
    bool readWrite = false;
    class SessionReader;
    unsigned int lastAlert = 0;
    int selectedMailboxes = 0, statusMailboxes = 0, fetchedMessages = 0, storedMessages = 0,
        deletedMessages = 0, appendedMessages = 0, copiedMessages = 0, parsedMessages = 0;
};
