// The identifier of a renamed or removed account, or of every account of a renamed or
// removed domain, in the access lists of every account: it follows the rename and goes with
// the removal, so that a later account given the old name inherits none of the grants.

// system
#include <cctype>
#include <climits>
#include <functional>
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

void renameInDomain(VDomain* domain, const VAccount::AccessRenaming& renaming, const char* what)
{
    ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(domain->listAccounts(nullptr, INT_MAX, nullptr));
    for (unsigned i = 0; accounts != nullptr && i < accounts->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> opened(domain->openAccount(accounts->keyAtIndex(i), error, nullptr));
        auto* account = dynamic_cast<VAccount*>(opened.get());
        // An account another server holds is left to that server's copy of its lists.
        if (account == nullptr) continue;
        if (account->renameAccessIdentifiers(renaming))
            domain->log(2, "access lists of '%s' updated for '%s'", accounts->keyAtIndex(i), what);
    }
}

// Every installed domain, opened in turn.
void forEachDomain(const std::function<void(VDomain*)>& visit)
{
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomainRegistry::listDomains(nullptr, INT_MAX, nullptr));
    for (int i = 0; names != nullptr && i < names->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(names->cStringAtIndex(i), error));
        if (domain) visit(domain.get());
    }
}

}  // namespace

void VAccount::renameAccessNames(VDomain* home, const char* oldName, const char* newName)
{
    char homeName[255];
    home->getNameCopy(&homeName);
    std::string oldLower = lowered(oldName);
    std::string newLower = newName != nullptr ? lowered(newName) : std::string();
    forEachDomain([&](VDomain* domain) {
        // Accounts of the same domain are named bare, all others with their domain.
        bool same = domain == home;
        std::string identifier = same ? oldLower : oldLower + "@" + homeName;
        std::string replacement = newName == nullptr ? "" : same ? newLower : newLower + "@" + homeName;
        renameInDomain(
            domain,
            [&](const std::string& key, std::string& moved) {
                if (key != identifier) return false;
                moved = replacement;
                return true;
            },
            identifier.c_str());
    });
}

void VAccount::renameAccessDomain(const char* oldDomain, const char* newDomain)
{
    std::string suffix = "@" + lowered(oldDomain);
    std::string target = newDomain != nullptr ? "@" + lowered(newDomain) : std::string();
    std::string what = "*" + suffix;
    forEachDomain([&](VDomain* domain) {
        renameInDomain(
            domain,
            [&](const std::string& key, std::string& moved) {
                if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
                    return false;
                moved = target.empty() ? "" : key.substr(0, key.size() - suffix.size()) + target;
                return true;
            },
            what.c_str());
    });
}
