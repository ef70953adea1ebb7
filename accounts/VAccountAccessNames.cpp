// The identifier of a renamed or removed account in the access lists of every account: it
// follows the rename and goes with the removal, so that a later account given the old name
// inherits none of the grants.

// system
#include <cctype>
#include <climits>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "accounts/VAccount.h"

namespace {

std::string lowered(const char* text)
{
    std::string result = text;
    for (char& c : result) c = (char)std::tolower((unsigned char)c);
    return result;
}

void renameInDomain(VDomain* domain, const std::string& identifier, const std::string* replacement)
{
    ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(domain->listAccounts(nullptr, INT_MAX, nullptr));
    for (unsigned i = 0; accounts != nullptr && i < accounts->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> opened(domain->openAccount(accounts->keyAtIndex(i), error, nullptr));
        auto* account = dynamic_cast<VAccount*>(opened.get());
        // An account another server holds is left to that server's copy of its lists.
        if (account == nullptr) continue;
        if (account->renameAccessIdentifier(identifier, replacement))
            domain->log(2, "access lists of '%s' updated for '%s'", accounts->keyAtIndex(i),
                        identifier.c_str());
    }
}

}  // namespace

void VAccount::renameAccessNames(VDomain* home, const char* oldName, const char* newName)
{
    char homeName[255];
    home->getNameCopy(&homeName);
    std::string oldLower = lowered(oldName);
    std::string newLower = newName != nullptr ? lowered(newName) : std::string();
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomainRegistry::listDomains(nullptr, INT_MAX, nullptr));
    for (int i = 0; names != nullptr && i < names->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(names->cStringAtIndex(i), error));
        if (!domain) continue;
        // Accounts of the same domain are named bare, all others with their domain.
        bool same = domain.get() == home;
        std::string identifier = same ? oldLower : oldLower + "@" + homeName;
        std::string replacement = same ? newLower : newLower + "@" + homeName;
        renameInDomain(domain.get(), identifier, newName != nullptr ? &replacement : nullptr);
    }
}
