// The POP session: its life between connect and close, parked between commands.

// system
#include <atomic>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailUtils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"

// this folder
#include "access/VPOP.h"
#include "access/VPOPInput.h"
#include "access/VSessionAccountName.h"

namespace {
std::atomic<const VPOPMailboxOpener*> mailboxOpener{nullptr};
char authLines[2][100];
}

constinit const ZTConstantString VPOPInput::ID("VPOPInput");
constinit const ZTConstantString VPOPInput::AlertSentError("Alert Sent");
constinit const ZTConstantString VPOPInput::NoMailboxOpenerError("mailboxes are not available");
const char VPOPInput::keyPOPPrompt[] = "POPPrompt";
const char VPOPInput::keyPOPByeBye[] = "POPByeBye";

void VPOPInput::setMailboxOpener(const VPOPMailboxOpener* opener)
{
    mailboxOpener.store(opener, std::memory_order_release);
}

const VPOPMailboxOpener* VPOPInputOpener() { return mailboxOpener.load(std::memory_order_acquire); }

const char* VPOPInput::AUTHString()
{
    // Built on first use from the kernel's two lists; the same texts every time.
    static const bool built = [] {
        const char* const* lists[] = {VStreamLogin::supportedSASLMethods, VStreamLogin::clearTextSASLMethods};
        for (int i = 0; i < 2; ++i) {
            std::strcpy(authLines[i], "SASL");
            for (const char* const* m = lists[i]; *m != nullptr; ++m) {
                std::strcat(authLines[i], " ");
                std::strcat(authLines[i], *m);
            }
            std::strcat(authLines[i], "\r\n");
        }
        return true;
    }();
    (void)built;
    return authLines[VStreamLogin::challengeLoginsWork() ? 0 : 1];
}

VStream* VPOPInput::generator() { return new VPOPInput(); }

VPOPInput::VPOPInput() { kindLetter = 'I'; }

VPOPInput::~VPOPInput() { cleanup(); }

const ZTString* VPOPInput::classID() const { return &ID; }

void VPOPInput::processInput()
{
    state = State::beforeUser;
    markedCount = 0;
    unaskedAnswerLines = 0;
    submittedMessages = retrievedMessages = toppedMessages = deletedMessages = retrievedBytes = 0;
    // Until a login succeeds, nothing waits longer than the login time-out.
    loginPending = true;
    if (ZTError refused = checkAccess()) {
        sendNegativeReport(refused);
        return;
    }
    // Every reply is composed whole and written at once: nothing is gained by holding back
    // its last segment until the previous one is acknowledged.
    ZTSetSocketNoDelay(socket);
    sendInitialPrompt();
    awaitCommand(commandTimeout);
}

void VPOPInput::resumeInput(Resume reason)
{
    ZBAutoreleasePool pool;
    if (reason == Resume::woken) {
        awaitCommand(commandTimeout);
        return;
    }
    commandTime.store(0, std::memory_order_relaxed);
    // Before login a line may carry a password or a SASL response: its trace shows the
    // command word only. A PASS comes out of turn too (first, again after a refusal, behind
    // another command), where a second word would be the password.
    if (state != State::transaction) traceWords = 1;
    stepUnaskedAnswers();
    if (aborted.load()) return;
    bool goOn = true;
    // An over-long line is refused like any bad command; once read to its end, the session
    // reads on.
    inputLine.setOverflowReply("-ERR line too long\r\n");
    if (!readResponse(commandTimeout)) {
        if (!inputLine.overflowed() || aborted.load()) return;
    } else {
        commandTime.store(ZTGMTNonExactTime(), std::memory_order_relaxed);
        const State before = state;
        // Until a challenge goes out or the login succeeds.
        if (inputLine.length() >= 4 && strncasecmp(inputLine.text(), "AUTH", 4) == 0 &&
            (inputLine.length() == 4 || inputLine.text()[4] == ' '))
            unaskedAnswerLines = unaskedAnswersAtMost;
        goOn = state == State::transaction ? transactionCommand() : authorizationCommand();
        if (before != State::transaction && state == State::transaction) unaskedAnswerLines = 0;
    }
    if (!goOn || aborted.load()) return;
    status.store(state == State::transaction ? "waiting for a command"
                 : state == State::afterUser ? "reading password"
                                             : "Unauthenticated",
                 std::memory_order_relaxed);
    commandTime.store(0, std::memory_order_relaxed);
    awaitCommand(commandTimeout);
}

void VPOPInput::quit()
{
    if (aborted.load()) return;
    status.store("quitting", std::memory_order_relaxed);
    // Removed before the farewell, which tells the client they are gone (RFC 1939).
    ZTError error = nullptr;
    if (markedCount != 0) {
        log(2, "deleting %d messages", markedCount);
        status.store("deleting", std::memory_order_relaxed);
        error = deleteMarked();
    }
    if (error != nullptr) (void)sendNegativeReport(error);
    else sendResponse(true, ServerString(keyPOPByeBye));
}

bool VPOPInput::sendChallengeAndGetResponse(const char* text, unsigned int length)
{
    if ((length + 2) / 3 * 4 + 4 >= 4096) {
        log(1, "challenge length (%d) is too long: %p", int(length), text);
        return false;
    }
    char line[4096] = "+ ";
    unsigned int n = 2 + EncodeBase64(text, length, line + 2, sizeof line - 4);
    line[n++] = '\r';
    line[n++] = '\n';
    if (!writeData(line, n, writeTimeout)) return false;
    traceWords = 0;
    unaskedAnswerLines = 0;
    if (!readResponse(commandTimeout)) return false;
    if (inputLine.length() > 0 && inputLine.text()[0] == '*') return false;
    return decodeBase64Answer();
}

void VPOPInput::putAccountName(char* buffer, unsigned int size) const
{
    if (size == 0) return;
    buffer[0] = '\0';
    if (quickMonitorLock == nullptr) return;
    ZBLockHolder hold(*quickMonitorLock);
    if (account == nullptr || cleaning) return;
    PutSessionAccountName(account, buffer, size);
}

void VPOPInput::collectStatistics()
{
    VPOP::Counters& c = VPOP::counters;
    c.retrievedMessages.fetch_add(int(retrievedMessages), std::memory_order_relaxed);
    c.toppedMessages.fetch_add(int(toppedMessages), std::memory_order_relaxed);
    c.submittedMessages.fetch_add(int(submittedMessages), std::memory_order_relaxed);
    c.deletedMessages.fetch_add(int(deletedMessages), std::memory_order_relaxed);
    c.retrievedBytes.fetch_add(int(retrievedBytes), std::memory_order_relaxed);
    submittedMessages = retrievedMessages = toppedMessages = deletedMessages = retrievedBytes = 0;
}

void VPOPInput::cleanup()
{
    if (mailbox) mailbox->releaseView(view);
    view = nullptr;
    mailbox = nullptr;
    if (account != nullptr) {
        VLoginAccount* gone = account;
        if (quickMonitorLock != nullptr) {
            ZBLockHolder hold(*quickMonitorLock);
            account = nullptr;
        } else {
            account = nullptr;
        }
        closeAccount(gone);
    }
    delete[] mailboxName;
    mailboxName = nullptr;
    markedCount = 0;
    state = State::beforeUser;
    VStream::cleanup();
}
