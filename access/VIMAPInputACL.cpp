// The IMAP access-list commands (SETACL, DELETEACL, GETACL, LISTRIGHTS, MYRIGHTS) and the quota
// commands (GETQUOTAROOT, GETQUOTA) over the installed mail store.

// system
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

// accounts
#include "accounts/VMailbox.h"

// this folder
#include "access/VIMAPInput.h"

namespace {

constexpr const char* quotaRootName = "#Account";

std::string lowerCase(std::string text)
{
    for (char& c : text) c = (char)std::tolower((unsigned char)c);
    return text;
}

}  // namespace

bool VIMAPMailStore::knownRights(const char* rights)
{
    if (*rights == '+' || *rights == '-') rights++;
    for (; *rights != 0; rights++)
        if (std::strchr(VMailbox::AllAccessFlags, *rights) == nullptr) return false;
    return true;
}

bool VIMAPInput::processACL(const char* tag)
{
    if (checkCommand("SETACL")) {
        doSetACL(tag, false);
    } else if (checkCommand("DELETEACL")) {
        doSetACL(tag, true);
    } else if (checkCommand("GETACL")) {
        doGetACL(tag);
    } else if (checkCommand("LISTRIGHTS")) {
        doListRights(tag);
    } else if (checkCommand("MYRIGHTS")) {
        doMyRights(tag);
    } else {
        return false;
    }
    return true;
}

ZBOpened<VMailbox> VIMAPInput::openForACL(const char* tag, const char* name)
{
    VIMAPMailStore* store = VIMAPMailStore::installed();
    ZTError error = &NoMailStoreError;
    ZBOpened<VMailbox> mailbox(store != nullptr ? store->openMailbox(*account, name, 'a', error) : nullptr);
    if (!mailbox) reportMailboxFailure(tag, error);
    return mailbox;
}

void VIMAPInput::doSetACL(const char* tag, bool remove)
{
    status = remove ? "delete access right" : "set access right";
    if (!checkLogin(tag)) return;
    std::string name, identifier, rights;
    bool complete = readAString(name) && readAString(identifier) && (remove || readAString(rights)) &&
                    scanSpaces() == 0;
    if (!complete) return sendResponse(tBAD, tag, tSyntaxError);
    ZBOpened<VMailbox> mailbox = openForACL(tag, name.c_str());
    if (!mailbox) return;
    // Checked once the right to change the list is known, so the answer tells nothing more
    // of a mailbox the user may not administer.
    if (!remove && !VIMAPMailStore::knownRights(rights.c_str()))
        return sendResponse(tBAD, tag, "unknown access right");
    identifier = lowerCase(identifier);
    ZTError error = VIMAPMailStore::installed()->changeAccess(*mailbox, identifier.c_str(),
                                                              remove ? nullptr : rights.c_str());
    // A refused change is not reported as made.
    reportOutcome(tag, error);
}

void VIMAPInput::doGetACL(const char* tag)
{
    status = "retrieving access right";
    if (!checkLogin(tag)) return;
    std::string name;
    if (!readAString(name) || scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    ZBOpened<VMailbox> mailbox = openForACL(tag, name.c_str());
    if (!mailbox) return;
    std::vector<std::pair<std::string, std::string>> list;
    ZTError error = VIMAPMailStore::installed()->accessList(*mailbox, list);
    if (error != nullptr) return reportFailure(tag, error);
    sendBuffered("* ACL");
    sendAString(name.c_str(), ' ');
    for (const auto& [identifier, rights] : list) {
        sendAString(identifier.c_str(), ' ');
        sendAString(rights.c_str(), ' ');
    }
    sendBuffered("\r\n");
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doListRights(const char* tag)
{
    status = "listing rights";
    if (!checkLogin(tag)) return;
    std::string name, identifier;
    if (!readAString(name) || !readAString(identifier) || scanSpaces() != 0)
        return sendResponse(tBAD, tag, tSyntaxError);
    ZBOpened<VMailbox> mailbox = openForACL(tag, name.c_str());
    if (!mailbox) return;
    bool isOwner = false;
    std::string rights = VIMAPMailStore::installed()->possibleRights(*mailbox, identifier.c_str(), isOwner);
    sendBuffered("* LISTRIGHTS");
    sendAString(name.c_str(), ' ');
    sendAString(identifier.c_str(), ' ');
    if (isOwner) {
        sendAString(rights.c_str(), ' ');
    } else {
        sendBuffered(" \"\"");
        for (char right : rights) {
            char word[3] = {' ', right, 0};
            sendBuffered(word);
        }
    }
    sendBuffered("\r\n");
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doMyRights(const char* tag)
{
    status = "listing client rights";
    if (!checkLogin(tag)) return;
    std::string name;
    if (!readAString(name) || scanSpaces() != 0) return sendResponse(tBAD, tag, tSyntaxError);
    VIMAPMailStore* store = VIMAPMailStore::installed();
    std::string rights;
    // Only a user holding some right on the mailbox may learn what it holds there.
    if (store == nullptr || !store->myRights(*account, name.c_str(), rights) || rights.empty())
        return reportFailure(tag, &VMailbox::AccessDeniedError);
    sendBuffered("* MYRIGHTS");
    sendAString(name.c_str(), ' ');
    sendAString(rights.c_str(), ' ');
    sendBuffered("\r\n");
    sendResponse(tOK, tag, tCompleted);
}

void VIMAPInput::doGetQuota(const char* tag, bool root)
{
    status = root ? "get quota root" : "get quota";
    if (!checkLogin(tag)) return;
    std::string name;
    bool named = readAString(name) && scanSpaces() == 0;
    processQuotaCommand(tag, named ? name.c_str() : nullptr, root);
}

void VIMAPInput::processQuotaCommand(const char* tag, const char* name, bool quotaRoot)
{
    if (name == nullptr) return sendResponse(tBAD, tag, tSyntaxError);
    VIMAPMailStore* store = VIMAPMailStore::installed();
    if (store == nullptr) return reportFailure(tag, &NoMailStoreError);
    if (quotaRoot) {
        // Without a right on it, another account's mailbox reads as missing whether it
        // exists or not.
        std::string rights;
        if (!store->myRights(*account, name, rights) || rights.empty())
            return sendResponse(tNO, tag, "mailbox not found");
        sendBuffered("* QUOTAROOT");
        sendAString(name, ' ');
        // Another account's mailbox is charged to that account: it lies under no root of ours.
        if (!store->inOwnQuota(*account, name)) {
            sendBuffered("\r\n");
            return sendResponse(tOK, tag, tCompleted);
        }
        sendBuffered(" ");
        sendBuffered(quotaRootName);
        sendBuffered("\r\n");
    } else if (strcasecmp(name, quotaRootName) != 0) {
        return sendResponse(tNO, tag, "Unknown Quota Root");
    }
    long long limit = -1;
    unsigned long long used = 0;
    if (ZTError error = store->quota(*account, limit, used); error != nullptr)
        return reportFailure(tag, error);
    // Counted in units of 1024 octets; an account without a limit has no resource limit. The
    // figures are 32-bit numbers on the wire (RFC 2087), so past 4 TB they stop at the largest.
    const auto number = [](unsigned long long units) {
        return std::to_string(std::min<unsigned long long>(units, 4294967295ull));
    };
    std::string line = "* QUOTA ";
    line += quotaRoot ? quotaRootName : name;
    if (limit < 0)
        line += " ()";
    else
        line += " (STORAGE " + number((used + 1023) / 1024) + " " + number((unsigned long long)limit / 1024) + ")";
    line += "\r\n";
    sendBuffered(line.c_str());
    sendResponse(tOK, tag, tCompleted);
}
