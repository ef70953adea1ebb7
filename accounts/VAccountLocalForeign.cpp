// Rights on mailboxes named by their full names, and mailboxes of accounts opened for a user
// known only by name (a list, a rule): both read the owning account's access lists, whose
// identifiers are bare names in the owner's domain and name@domain from elsewhere.

// system
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountMailboxes.h"
#include "accounts/VMailbox.h"

constinit const ZTConstantString VAccount::NotQualifiedMailboxError{
    "mailbox name is not qualified (username required)"};

namespace {

void addLetters(std::string& rights, const std::string& letters)
{
    for (char c : letters)
        if (rights.find(c) == std::string::npos) rights += c;
}

}  // namespace

bool VAccountLocal::mailboxAccessForIdentifier(const char* name, const std::string& identifier,
                                               char right, std::string* rights)
{
    VMailboxAccessList list = readAccessList(name);
    std::string granted, negative;
    if (identifier.size() < 254) {
        if (auto it = list.find(identifier); it != list.end()) addLetters(granted, it->second);
        if (auto it = list.find("-" + identifier); it != list.end()) negative = it->second;
    }
    if (auto it = list.find("anyone"); it != list.end()) addLetters(granted, it->second);
    // A negative entry for anyone takes its letters from every user but the owner.
    if (auto it = list.find("-anyone"); it != list.end()) negative += it->second;
    std::string effective;
    for (char c : granted)
        if (negative.find(c) == std::string::npos) effective += c;
    if (rights != nullptr) *rights = effective;
    return right != 0 && effective.find(right) != std::string::npos;
}

bool VAccountLocal::getEffectiveMailboxAccessByFullName(const char* fullName, char right,
                                                        bool* isOwner, std::string* rights)
{
    if (isOwner != nullptr) *isOwner = false;
    if (rights != nullptr) rights->clear();
    std::string name;
    ZTError error = nullptr;
    ZBOpened<VAccountLocal> other = resolveMailboxName(fullName, name, error);
    if (error != nullptr) return false;
    if (!other) {
        if (isOwner != nullptr) *isOwner = true;
        if (rights != nullptr) *rights = VMailbox::AllAccessFlags;
        return right == 0 || std::strchr(VMailbox::AllAccessFlags, right) != nullptr;
    }
    if (other->actsAsMailboxOwner(this)) {
        if (rights != nullptr) *rights = VMailbox::AllAccessFlags;
        return right == 0 || std::strchr(VMailbox::AllAccessFlags, right) != nullptr;
    }
    return other->mailboxAccessForIdentifier(name.c_str(), other->composeEffectiveMailboxAccessName(this), right,
                                             rights);
}

VMailbox* VAccount::openForeignMailboxOnBehalf(const char* fullName, const char* user,
                                               ZTError& error, char right)
{
    error = nullptr;
    if (fullName == nullptr || strnlen(fullName, 255) >= 255) {
        error = &BadMailboxNameError;
        return nullptr;
    }
    if (fullName[0] != '~') {
        error = &NotQualifiedMailboxError;
        return nullptr;
    }
    // The main domain completes a bare user name.
    std::string owner, name;
    error = VAccountMailboxes::splitFullName(fullName, nullptr, owner, name);
    if (error != nullptr) return nullptr;
    if (owner.empty()) {
        error = &NotQualifiedMailboxError;
        return nullptr;
    }
    char inner[255];
    std::snprintf(inner, sizeof inner, "%s", name.c_str());
    VAccountMailboxes::cannonizeInboxName(inner);
    ZBOpened<VDomainAccount> found(
        VDomain::openNamedAccount(owner.c_str(), error, nullptr, nullptr, nullptr, nullptr));
    if (!found) return nullptr;
    VAccountLocal* other = static_cast<VAccount*>(found.get())->localAccount();
    if (other == nullptr) {
        error = &VAccountMailboxes::NoMailboxOperationsError;
        return nullptr;
    }
    // The user's identifier as the owner's access lists write it.
    std::string identifier = user != nullptr ? user : "";
    std::size_t at = identifier.find('@');
    if (at != std::string::npos && strcasecmp(identifier.c_str() + at + 1, other->inDomainName()) == 0)
        identifier.resize(at);
    bool ownerItself = strcasecmp(identifier.c_str(), other->getName()) == 0;
    if (!ownerItself && !other->mailboxAccessForIdentifier(inner, identifier, right != 0 ? right : 'r', nullptr)) {
        error = &VMailbox::AccessDeniedError;
        return nullptr;
    }
    return other->openAccountMailbox(inner, error);
}

bool VAccount::getEffectiveMailboxAccessByFullName(const char*, char, bool* isOwner,
                                                   std::string* rights)
{
    // An account without storage has no mailboxes to hold rights on.
    if (isOwner != nullptr) *isOwner = false;
    if (rights != nullptr) rights->clear();
    return false;
}
