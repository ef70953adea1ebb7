// The IMAP session: its class-wide items, the greeting, and the command loop. Between commands
// the session waits parked (awaitCommand); each resume reads and answers one command.

// system
#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"

// accounts
#include "accounts/VAccessMode.h"

// this folder
#include "access/VIMAPInput.h"

constinit const ZTConstantString VIMAPInput::ID{"VIMAPInput"};
const char VIMAPInput::keyIMAPPrompt[] = "IMAPPrompt";
const char VIMAPInput::keyIMAPByeBye[] = "IMAPByeBye";
const char VIMAPInput::capabilityText[] =
    "IMAP4 IMAP4REV1 ACL NAMESPACE UIDPLUS IDLE LITERAL+ QUOTA";
VIMAPInput::Totals VIMAPInput::totals;
std::atomic<int> VIMAPInput::backendPort{143};

VIMAPInput::VIMAPInput() { kindLetter = 'I'; }

VStream* VIMAPInput::generator() { return new VIMAPInput(); }

const ZTString* VIMAPInput::classID() const { return &ID; }

int VIMAPInput::service() const { return VAccessMode::IMAP; }

int VIMAPInput::backendPortNumber() const { return backendPort.load(std::memory_order_relaxed); }

const char* VIMAPInput::stateName() const
{
    if (account == nullptr) return "Unauthenticated";
    return hasSelection() ? "Connected to Mailbox" : "Authenticated";
}

void VIMAPInput::cleanup()
{
    endIdle();
    closeSelected();
    reportUIDs = false;
    VACAPIMAPInput::cleanup();
}

void VIMAPInput::collectStatistics()
{
    totals.selectedMailboxes += selectedMailboxes;
    totals.statusMailboxes += statusMailboxes;
    totals.fetchedMessages += fetchedMessages;
    totals.storedMessages += storedMessages;
    totals.deletedMessages += deletedMessages;
    totals.appendedMessages += appendedMessages;
    totals.copiedMessages += copiedMessages;
    totals.parsedMessages += parsedMessages;
    VACAPIMAPInput::collectStatistics();
}

void VIMAPInput::sendInitialPrompt()
{
    char text[200];
    std::snprintf(text, sizeof text, "%s", ServerString(keyIMAPPrompt));
    char host[255];
    GetClusterZoneInfo(&host);
    SubstString(text, sizeof text, 0, ServerVersion);
    SubstString(text, sizeof text, 1, host);
    sendResponse(tOK, nullptr, text);
    flushBuffer();
}

void VIMAPInput::processInput()
{
    resetBase();
    lastAlert = 0;
    closeSelected();
    endIdle();
    selectedMailboxes = statusMailboxes = fetchedMessages = storedMessages = 0;
    deletedMessages = appendedMessages = copiedMessages = parsedMessages = 0;
    if (!admitConnection()) return;
    sendInitialPrompt();
    if (writeFailed) return;
    status = stateName();
    commandTime = 0;
    // Only the tag and the command word of a line are traced: LOGIN and AUTHENTICATE carry
    // secrets further on.
    traceWords = 2;
    awaitCommand(commandTimeout);
}

void VIMAPInput::waitForCommand()
{
    status = idleState != 0 ? "idling" : stateName();
    commandTime = 0;
    traceWords = 2;
    awaitCommand(idleState != 0 ? idleWait() : commandTimeout);
}

void VIMAPInput::resumeInput(Resume reason)
{
    if (idleState != 0) return resumeIdle(reason);
    // A late change notice after IDLE ended: the next command reports it.
    if (reason == Resume::woken) {
        traceWords = 2;
        awaitCommand(commandTimeout);
        return;
    }
    if (!readClientLine()) return;
    commandTime = ZTGMTNonExactTime();
    startCommand();
    ZBAutoreleasePool pool;
    const bool secured = isSecured();
    bool goOn = processCommand();
    reportUIDs = false;
    flushBuffer();
    if (!goOn || writeFailed) return;
    // Not after IDLE, whose DONE is still to come, nor across STARTTLS: bytes sent in the
    // clear are no part of what follows.
    if (idleState == 0 && isSecured() == secured && !skipUnreadLiterals()) return;
    waitForCommand();
}

bool VIMAPInput::checkLogin(const char* tag)
{
    if (account != nullptr) return true;
    sendResponse(tBAD, tag, tNotLoggedIn);
    return false;
}

bool VIMAPInput::checkSelected(const char* tag)
{
    if (!hasSelection()) {
        sendResponse(tBAD, tag, "no mailbox selected");
        return false;
    }
    // The selection's messages are read at the first command that works on them.
    if (selectedMailbox->readView(view)) return true;
    reportFailure(tag, &VMailbox::FailedToParseMailboxError);
    return false;
}

void VIMAPInput::reportMailboxFailure(const char* tag, ZTError error)
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (store != nullptr && error == store->missingButCanBeCreated())
        sendResponse(tNO, tag, "[TRYCREATE] mailbox does not exist");
    else if (store != nullptr && error == store->folderButCanBeCreated())
        sendResponse(tNO, tag, "[TRYCREATE] mailbox is not selectable");
    else
        reportFailure(tag, error);
}
