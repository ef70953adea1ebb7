// VPOPInput: one POP3 session. Between commands it waits parked (awaitCommand), so an idle
// client holds no thread; its state between commands lives in the fields below, written only
// by the thread running the session. Mailbox entries are read and marked under the mailbox's
// shared lock; the account is read by monitor pages under "quick monitor".
// The mailbox of a logged-in account comes from the installed VPOPMailboxOpener.
// Errors: AlertSentError (a login answered with the account's alert), NoMailboxOpenerError.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZBOpened.h"

// kernel
#include "kernel/VStream.h"

// accounts
#include "accounts/VMailbox.h"

class VClientStream;
class VTempFile;

// How a session reaches the mailbox of the account it logged in to: installed by the layer
// that owns account storage (a static object), read by session threads.
struct VPOPMailboxOpener {
    // The named mailbox ("INBOX" when the login named none), opened with the right letter;
    // null with error set. The session calls VMailbox::close() when done.
    VMailbox* (*open)(VLoginAccount* account, const char* name, char right, ZTError& error);
    // The account as a mailbox user (rights, delete checks, flag updates).
    VMailboxOwner* (*owner)(VLoginAccount* account);
    // The account's alert not yet shown, copied into text; false when none. Optional.
    bool (*alert)(VLoginAccount* account, char* text, unsigned int size, unsigned int& time);
    void (*confirmAlert)(VLoginAccount* account, unsigned int time);
    // The account's full address (name@domain), for XTND XMIT's sender. Optional.
    void (*fullAddress)(VLoginAccount* account, char* buffer, unsigned int size);
    // Whether the account may relay (envelope option "L" for XTND XMIT). Optional.
    bool (*mayRelay)(VLoginAccount* account);
};

class VPOPInput : public VStream {
public:
    static const ZTConstantString ID;
    static const ZTConstantString AlertSentError;        // "Alert Sent"
    static const ZTConstantString NoMailboxOpenerError;  // "mailboxes are not available"
    static const char keyPOPPrompt[];                    // "POPPrompt"
    static const char keyPOPByeBye[];                    // "POPByeBye"

    // Null removes it.
    static void setMailboxOpener(const VPOPMailboxOpener* opener);
    static VStream* generator();
    // "SASL LOGIN PLAIN CRAM-MD5" CR LF, without CRAM-MD5 while challenge logins cannot work.
    static const char* AUTHString();

    VPOPInput();
    ~VPOPInput() override;
    const ZTString* classID() const override;

    void cleanup() override;
    void collectStatistics() override;
    void processInput() override;
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    void resumeInput(Resume reason) override;
    bool clientsMustLogIn() const override { return true; }

    // The account's short name for the monitor page, empty without one.
    void putAccountName(char* buffer, unsigned int size) const;

    // The POP port of cluster members (the cluster sets it from its settings).
    static std::atomic<int> backendPort;

    // RFC 1939: an idle client is logged out after ten minutes at the earliest (the login
    // time-out bounds the wait before a login).
    static constexpr int commandTimeout = 600;
    static constexpr int writeTimeout = 120;
    static constexpr unsigned int pieceSize = 8096;

private:
    enum class State { beforeUser, afterUser, transaction };

    // Authorization state (VPOPInputLogin.cpp). False ends the connection.
    bool authorizationCommand();
    bool loginAnswered(ZTError error);
    // Set by login when the account lives on another member and the session now relays.
    bool loginRelayed = false;
    [[nodiscard]] ZTError login(const char* method, const char* data, unsigned int length,
                                const char* password);
    [[nodiscard]] ZTError openMailboxAndView(const char* routeRemainder);
    void filterView(const char* address);
    void quit();
    // The login path's relay to a cluster member (VPOPInputProxy.cpp).
    [[nodiscard]] static ZTError proxyConnect(VStream& session, VClientStream& backend,
                                              const char* accountName, unsigned int address,
                                              const char* method, const char* password,
                                              const char* key, bool& relayAllowed);

    // Transaction state (VPOPInputCommands.cpp). False ends the connection.
    bool transactionCommand();
    // lastArgument: nothing may follow the number. -1 after the negative reply.
    int readMessageNumber(bool lastArgument = true);
    // Only blanks left on the line; else the negative reply "syntax error" is sent.
    bool argumentsEnd();
    void stat();
    bool lastSeen();
    // Removes this session's marked messages; null, or why they could not all be removed.
    [[nodiscard]] ZTError deleteMarked();

    // Output (VPOPInputOutput.cpp).
    void sendInitialPrompt();
    // The CAPA answer, the same before and after the login. False: the write failed.
    bool sendCapabilities();
    bool sendResponse(bool ok, const char* text1, const char* text2 = nullptr,
                      const char* text3 = nullptr);
    // The reply to every error the session meets: "-ERR" and the error's text.
    bool sendNegativeReport(ZTError error);
    bool sendPositiveResponseWithNumbers(int64_t a, int64_t b);
    bool sendListing(bool uids);
    // complete: the whole text and its dot line went out; refused: a read error was answered
    // before any text; broken: the connection must end (a failed write, or a read error
    // after part of the text).
    enum class Sent { complete, refused, broken };
    Sent sendMessage(VMailboxMessageID uid, unsigned int& bytesSent, int lineLimit);
    void uidlText(const messageView& entry, char* buffer, unsigned int size) const;

    // XTND XMIT (VPOPInputSubmit.cpp).
    bool submitMessage();

    State state = State::beforeUser;
    VLoginAccount* account = nullptr;
    ZBOpened<VMailbox> mailbox;
    mailboxView* view = nullptr;
    int markedCount = 0;
    char* mailboxName = nullptr;
    char userName[200] = {};
    char challenge[100] = {};
    int uidValidity = 0;

    unsigned int submittedMessages = 0;
    unsigned int retrievedMessages = 0;
    unsigned int toppedMessages = 0;
    unsigned int deletedMessages = 0;
    unsigned int retrievedBytes = 0;
};
