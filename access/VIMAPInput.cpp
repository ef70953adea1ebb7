// The IMAP session: its class-wide items, the greeting, and the command loop. Between commands
// the session waits parked (awaitCommand); each resume reads and answers one command.

// system
#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTSockets.h"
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
    "IMAP4 IMAP4REV1 ACL NAMESPACE UIDPLUS IDLE LITERAL+ QUOTA STARTTLS";
std::string VIMAPInput::AUTHString;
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
    if (ZTError refused = checkAccess(); refused != nullptr) {
        sendResponse(tNO, nullptr, refused->cString());
        flushBuffer();
        return;
    }
    // Each command's reply leaves in one write: holding back the next one until the last is
    // acknowledged only stalls pipelined commands on the peer's delayed acknowledgement.
    ZTSetSocketNoDelay(socket);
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
    if (!readResponse(commandTimeout)) return;
    commandTime = ZTGMTNonExactTime();
    ZBAutoreleasePool pool;
    bool goOn = processCommand();
    reportUIDs = false;
    flushBuffer();
    if (!goOn || writeFailed) return;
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
    if (hasSelection()) return true;
    sendResponse(tBAD, tag, "no mailbox selected");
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
        sendResponse(tNO, tag, error->cString());
}

bool VIMAPInput::processCommand()
{
    char tag[maxTagLength + 1];
    if (!readTag(tag)) {
        sendResponse(tBAD, tag, "bad command tag");
        return true;
    }
    if (checkKey(tCAPABILITY)) {
        std::string line = std::string("CAPABILITY ") + capabilityText + AUTHString;
        sendResponse(line.c_str(), nullptr, nullptr);
        sendResponse(tOK, tag, tCompleted);
    } else if (checkKey(tNOOP)) {
        reportMailboxUpdates(true);
        checkAlerts();
        sendResponse(tOK, tag, tCompleted);
    } else if (checkKey(tLOGIN)) {
        return saslLogin(tag, saslClearTextMethod);
    } else if (checkKey(tAUTHENTICATE)) {
        if (account != nullptr) return saslLogin(tag, tAUTHENTICATE);
        std::string mechanism;
        return saslLogin(tag, readAString(mechanism) ? mechanism.c_str() : nullptr);
    } else if (checkKey(tSTARTTLS)) {
        return startTLS(tag);
    } else if (checkKey("LOGOUT")) {
        sendResponse("BYE", nullptr, ServerString(keyIMAPByeBye));
        sendResponse(tOK, tag, tCompleted);
        return false;
    } else if (checkKey("CREATE")) {
        doCreate(tag);
    } else if (checkKey("DELETE")) {
        doDelete(tag);
    } else if (checkKey("RENAME")) {
        doRename(tag);
    } else if (checkKey("LIST")) {
        doList(tag);
    } else if (checkKey("SUBSCRIBE")) {
        doSubscribe(tag, true);
    } else if (checkKey("UNSUBSCRIBE")) {
        doSubscribe(tag, false);
    } else if (checkKey("LSUB")) {
        doLsub(tag);
    } else if (checkKey("STATUS")) {
        doStatus(tag);
    } else if (checkKey("APPEND")) {
        doAppend(tag);
    } else if (checkKey("SELECT")) {
        status = "selecting a mailbox";
        selectMailbox(tag, false);
    } else if (checkKey("EXAMINE")) {
        status = "examining a mailbox";
        selectMailbox(tag, true);
    } else if (checkKey("IDLE")) {
        startIdle(tag);
    } else if (checkKey("CHECK")) {
        doCheck(tag);
    } else if (checkKey("CLOSE")) {
        doClose(tag);
    } else if (checkKey("EXPUNGE")) {
        if (checkSelected(tag)) processExpungeCommand(tag, nullptr);
    } else if (checkKey("SEARCH")) {
        processSearchCommand(tag, false);
    } else if (checkKey("STORE")) {
        processStoreCommand(tag, false);
    } else if (checkKey("FETCH")) {
        processFetchCommand(tag, false);
    } else if (checkKey("COPY")) {
        processCopyCommand(tag, false);
    } else if (checkKey("UID")) {
        doUID(tag);
    } else if (bool root = checkKey("GETQUOTAROOT"); root || checkKey("GETQUOTA")) {
        status = root ? "get quota root" : "get quota";
        if (!checkLogin(tag)) return true;
        std::string name;
        bool named = readAString(name);
        processQuotaCommand(tag, named ? name.c_str() : nullptr, root);
    } else if (checkKey("SETQUOTA")) {
        sendResponse(tNO, tag, "permission denied");
    } else if (processACL(tag)) {
    } else if (checkKey("NAMESPACE")) {
        doNamespace(tag);
    } else {
        sendResponse(tBAD, tag, "unknown command");
    }
    return true;
}
