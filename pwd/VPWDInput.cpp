// The PWD session: connection, command loop and replies.

// system
#include <algorithm>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"

// domains
#include "domains/VDomainWebFiles.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// cluster
#include "cluster/VDomainClusterController.h"

// this folder
#include "pwd/VPWDInput.h"

constinit const ZTConstantString PWDLoginFailedError{"Login Failed"};
constinit const ZTConstantString VPWDInput::ID{"VPWDInput"};

namespace {

constexpr int commandTimeout = 300;
constexpr int writeTimeout = 120;
constexpr unsigned int inlineBufferSize = 4096;
// The longest password NEWPASS stores: the WebUser login reads 100 bytes at most.
constexpr std::size_t newPasswordLimit = 99;
// After a login a command line carries up to a whole interface file in Base64 (an
// administrator's, or a cluster member's for a shared domain), with room for the words
// around it; before it, lines keep the sessions' common limit.
constexpr unsigned int commandLineLimit =
    Base64EncodedLength(VDomainWebFiles::maxWebInterfaceFile) + VStreamLine::defaultLimit;

// The first word of a command line, for the log: the rest may carry a password.
std::string commandWord(const char* line)
{
    while (*line == ' ' || *line == '\t') line++;
    const char* end = line;
    while (((*end >= 'A' && *end <= 'Z') || (*end >= 'a' && *end <= 'z')) && end - line < 30) end++;
    return std::string(line, size_t(end - line));
}

}  // namespace

VStream* VPWDInput::generator() { return new VPWDInput(); }

int VPWDInput::readTimeout() const
{
    return clusterMember != nullptr ? VDomainClusterController::memberSessionTimeout() : commandTimeout;
}

VPWDInput::~VPWDInput() { cleanup(); }

const ZTString* VPWDInput::classID() const { return &ID; }

void VPWDInput::cleanup()
{
    // A member that goes without CTL QUIT is lost: its locks stay directed to it a while.
    if (clusterMember != nullptr) VDomainClusterController::deregisterClientMemberAndRelease(clusterMember, false);
    clusterMember = nullptr;
    if (clusterWatcher != nullptr) VDomainClusterController::deregisterClientWatcher(clusterWatcher);
    clusterWatcher = nullptr;
    clusterLogin = false;
    commander = nullptr;
    if (account != nullptr) closeAccount(account);
    account = nullptr;
}

void VPWDInput::processInput()
{
    inlineMode = false;
    clusterLogin = false;
    // Session objects serve one connection after another: a relay ends with its connection.
    loginRelayed = false;
    step = Step::name;
    failures = 0;
    userName[0] = 0;
    replyBuffer.clean(inlineBufferSize);
    // Until a login succeeds, nothing waits longer than the login time-out.
    loginPending = true;
    if (ZTError error = checkAccess()) {
        (void)sendResponse(500, error->cString());
        return;
    }
    // A member's locker requests come in bursts and each is answered by a short line of its
    // own: with Nagle's wait the next answer would sit until the member acknowledged the last.
    ZTSetSocketNoDelay(socket);
    formCRAMKey(challenge, sizeof challenge);
    char prompt[200];
    std::snprintf(prompt, sizeof prompt, "%s", ServerString("PWDPrompt"));
    std::string greeting = prompt;
    size_t marker = greeting.find("^0");
    if (marker != std::string::npos) greeting.replace(marker, 2, ServerVersion);
    if (!sendResponse(200, greeting.c_str(), challenge)) return;
    awaitCommand(readTimeout());
}

void VPWDInput::resumeInput(Resume reason)
{
    if (reason == Resume::woken) return awaitCommand(readTimeout());
    ZBAutoreleasePool pool;
    bool goOn = false;
    if (!readLine()) {
        // The over-long line was answered and consumed up to its end: read on.
        if (!inputLine.overflowed() || aborted.load()) return;
        goOn = true;
    } else if (step == Step::name) {
        goOn = loginLine();
    } else if (step == Step::password) {
        goOn = passwordLine();
    } else {
        goOn = commandLine();
    }
    if (goOn) awaitCommand(readTimeout());
}

bool VPWDInput::readLine()
{
    status = step == Step::loggedIn ? "reading a command"
             : step == Step::name   ? "reading username"
                                    : "reading password";
    // Only the verb is traced: the rest of a line may be a password.
    traceWords = 1;
    inputLine.setLimit(step == Step::loggedIn ? commandLineLimit : VStreamLine::defaultLimit);
    static const std::string commandRefusal =
        "501 " + std::string(VAdminCommander::SyntaxError.cString()) + "\r\n";
    inputLine.setOverflowReply(step == Step::loggedIn ? commandRefusal.c_str()
                                                      : "500 Invalid command; use HELP\r\n");
    return readResponse(readTimeout());
}

bool VPWDInput::commandLine()
{
    status = "processing a command";
    if (checkCommand("QUIT")) {
        (void)sendByeBye();
        return false;
    }
    bool goOn = true;
    if (clusterVerb(goOn) || testVerb(goOn)) return goOn;
    if (checkCommand("NOOP")) return sendResponse(200, "cool");
    if (checkCommand("HELP")) {
        std::string text = "Valid commands: QUIT, NOOP, NEWPASS, HELP";
        if (commander) text += ", " + VAdminCommander::commandWords();
        return sendResponse(200, text.c_str());
    }
    if (checkCommand("NEWPASS")) {
        std::string password = restOfLine();
        ZTError error = VAccount::checkPasswordString(password.c_str());
        // A longer one than the logins read would lock its user out.
        if (error == nullptr && password.size() > newPasswordLimit) error = &VAccount::IllegalPasswordError;
        if (error == nullptr) error = account->changePlainPassword(password.c_str());
        std::fill(password.begin(), password.end(), '\0');
        if (error != nullptr) return sendResponse(500, error->cString());
        log(2, "password updated");
        return sendResponse(200, "Password updated");
    }
    if (checkCommand("INLINE")) {
        inlineMode = true;
        return sendResponse(200, "switched to the inline mode");
    }
    if (checkCommand("NOPROXY")) {
        inlineMode = true;
        commander->prohibitProxing();
        return sendResponse(200, "disabled");
    }
    inputLine.setPosition(0);
    return runCommand();
}

bool VPWDInput::runCommand()
{
    const char* line = inputLine.text();
    log(5, "command %s", commandWord(line).c_str());
    // The interpreter reads up to a NUL: the words after one would go unchecked.
    if (std::memchr(line, 0, inputLine.length()) != nullptr)
        return sendResponse(501, VAdminCommander::SyntaxError.cString());
    ZBRef<ZTObject> result;
    ZTError error = commander->executeCommand(line, result);
    if (error != nullptr) {
        const std::string& detail = commander->errorDetail();
        if (detail.empty()) return sendResponse(501, error->cString());
        return sendResponse(501, (std::string(error->cString()) + ": " + detail).c_str());
    }
    if (!result) return sendResponse(200, "OK");
    status = "sending results";
    if (!inlineMode) {
        if (!sendResponse(200, "data follow")) return false;
        ZBAutoreleasePool pool;
        const ZTString* text = result->description();
        std::string out = text != nullptr ? text->cString() : "";
        out += "\r\n";
        return writeUntraced(out.data(), unsigned(out.size()));
    }
    replyBuffer.setLength(0);
    replyBuffer.appendCString("201 ");
    result->dumpAsText(replyBuffer);
    replyBuffer.appendCString("\r\n");
    bool written = writeUntraced(replyBuffer.bytes(), replyBuffer.length());
    replyBuffer.clean(inlineBufferSize);
    return written;
}

std::string VPWDInput::restOfLine()
{
    scanSpaces();
    return std::string(inputLine.rest(), inputLine.restLength());
}

bool VPWDInput::sendResponse(int code, const char* text1, const char* text2)
{
    std::string line = std::to_string(code);
    if (text1 != nullptr) line.append(" ").append(text1);
    if (text2 != nullptr) line.append(" ").append(text2);
    line += "\r\n";
    return writeData(line.data(), unsigned(line.size()), writeTimeout);
}

bool VPWDInput::sendByeBye()
{
    status = "sending bye-bye";
    return sendResponse(200, ServerString("PWDByeBye"));
}

bool VPWDInput::writeUntraced(const char* bytes, unsigned int length)
{
    if (secureStream != nullptr) return writeData(bytes, length, writeTimeout);
    if (ZTError error = ZTWriteToSocket(socket, bytes, length, writeTimeout)) {
        log(3, "write failed. %X", error);
        return false;
    }
    bytesWritten += length;
    writeCount++;
    return true;
}
