// One WebUser session: its making and end, its ID and cookie, the session log, and the layer's
// names that forward to the session table (VWebSessionTable.cpp).

// system
#include <cstdio>
#include <cstring>

// foundation

// crypto
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// web
#include "web/VMutableData.h"
#include "web/VRedirectSignature.h"
#include "web/VWebFormToken.h"

// this folder
#include "webuser/VWebMailbox.h"
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

// Builds a session around an account, derives the strings that identify it and cleans up at its
// end, while creation, lookup and closing go to VWebSessionTable. The constructor copies the
// server code and the account's short name into the object, so logging and the session ID need no
// call to the account. The ID is made from number, token and server code; the cookie stays out of
// it and feeds the redirect key instead.
constinit const ZTConstantString VWebSession::ID{"VWebSession"};
constinit const ZTConstantString VWebSession::keySessionID{"SID"};
constinit const ZTConstantString VWebSession::keyOriginalIP{"OrigIP"};
constinit const ZTConstantString VWebSession::keyAlertTime{"AlertTime"};
constinit const ZTConstantString VWebSession::keyInfo{"Info"};
constinit const ZTConstantString VWebSession::TooManySessionsError{
    "Too many sessions open, please try later"};
constinit const ZTConstantString VWebSession::SessionFailedError{"Failed to create a session"};
constinit const ZTConstantString VWebSession::LoginFailedError{"incorrect user name or password"};

const ZTString* VWebSession::classID() const { return &ID; }

VWebSession::VWebSession(VAccount* owner, const char* code, unsigned int address)
    : ZTObject(plainObject), clientAddress(address), account(owner)
{
    created = lastAccess = VWebSessionTable::clock();
    if (code != nullptr) {
        // strncpy writes no terminator when the code fills the limit, so the next line sets it;
        // longer codes are cut to serverCodeLength characters.
        std::strncpy(serverCode, code, serverCodeLength);
        serverCode[serverCodeLength] = 0;
    }
    // One byte is held back for the terminator written at the returned end.
    char* end = account->putShortName(shortName, shortName + sizeof shortName - 1);
    *end = 0;
}

VWebSession::~VWebSession()
{
    if (queued || link.prev != nullptr || link.next != nullptr) ZTLog("deleting VWebUser with dirty links");
    // Views and mailboxes go before the account they belong to.
    openMailboxes.clear();
    // The session closes the account it was constructed with, after the log line.
    if (account != nullptr) {
        log(2, "session with %i closed", clientAddress);
        account->close();
    }
    CRYWipe(token, sizeof token);
    CRYWipe(cookie, sizeof cookie);
}

void VWebSession::logArgs(int level, const char* format, ZTLogArgs args) const
{
    // The pointer is loaded once, so the null test and the call use the same log; with no log the
    // message is dropped.
    VLog* systemLog = SystemLog.load(std::memory_order_acquire);
    if (systemLog == nullptr) return;
    char source[16];
    // Number 42 gives "WEB-00042" and 1234567 gives "WEB-34567", so numbers 100000 apart share a
    // source name.
    std::snprintf(source, sizeof source, "WEB-%05d", number % 100000);
    systemLog->log(source, shortName, level, format, args);
}

std::string VWebSession::sessionID() const
{
    // Number 42 gives "42-", the token, then "-" and the server code if there is one.
    std::string id = std::to_string(number) + "-" + std::string(token, tokenLength);
    if (serverCode[0] != 0) id += std::string("-") + serverCode;
    return id;
}

std::string VWebSession::cookieName() const { return cookiePrefix + std::to_string(number); }

std::string VWebSession::redirectCookieValue() const
{
    // The "redirect" prefix keeps this signature distinct from one over the bare cookie. The
    // joined text contains the cookie, hence the wipe once it is signed.
    std::string text = std::string("redirect\n") + cookie;
    ZBMutableData out(VRedirectSignature::signatureLength);
    VRedirectSignature::appendSignature(out, VWebFormToken::serverSecret(), text.data(), unsigned(text.size()));
    CRYWipe(text.data(), text.size());
    return std::string(out.bytes(), out.length());
}

bool VWebSession::checkFormToken(const VWebSettings& request) const
{
    return VWebFormToken::check(request, formTokenText);
}

bool VWebSession::isOpen() const { return VWebSessionTable::isOpen(this); }

void VWebSession::releaseAndUnlock()
{
    // Unlocking comes first because release may drop the last reference and destroy the lock with
    // the session; callers must not touch the session afterwards.
    lock.unlock();
    release();
}

void VWebSession::close() { VWebSessionTable::close(this); }

// --- The layer's names, kept for their callers --------------------------------------------------

VWebSession* VWebSession::createSession(VAccount* account, const char* password,
                                        const char* serverCode, unsigned int clientAddress,
                                        bool secured, ZTError& error)
{
    return VWebSessionTable::createSession(account, password, serverCode, clientAddress, secured, error);
}

VWebSession* VWebSession::findAndLockSession(int number, const char* token, unsigned int length,
                                             const char* cookie, unsigned int clientAddress)
{
    return VWebSessionTable::findAndLockSession(number, token, length, cookie, clientAddress);
}

std::string VWebSession::personalWebSitePrefix() { return VWebSessionTable::personalWebSitePrefix(); }
std::string VWebSession::systemCGIDirectory() { return VWebSessionTable::systemCGIDirectory(); }
