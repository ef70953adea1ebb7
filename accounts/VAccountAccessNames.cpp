// The identifier of a renamed or removed account, or of every account of a renamed or
// removed domain, in the access lists of every account: it follows the rename and goes with
// the removal, so that a later account given the old name inherits none of the grants.
// The first change of a run looks at every account (a local one by its stored info); after
// it only the accounts known to hold an access list are, since every info load and every
// access-list change names them.

// system
#include <cctype>
#include <climits>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"

namespace {

std::string lowered(const char* text)
{
    std::string result = text;
    for (char& c : result) c = (char)std::tolower((unsigned char)c);
    return result;
}

// Accounts whose info holds an access list, by (domain, account), "" for the main domain;
// complete once a change has looked at every account of the base.
struct Holders {
    std::mutex lock;
    bool complete = false;
    std::set<std::pair<std::string, std::string>> names;
};

Holders& holders()
{
    static Holders state;
    return state;
}

std::string domainKey(const VDomain* domain)
{
    if (domain->isMainDomain()) return std::string();
    char own[255];
    domain->getNameCopy(&own);
    return own;
}

// False when the account could not be opened.
bool renameIn(VDomain* domain, const char* name, const VAccount::AccessRenaming& renaming, const char* what)
{
    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(domain->openAccount(name, error, nullptr));
    if (!opened) return false;
    auto* account = dynamic_cast<VAccount*>(opened.get());
    // An account another server holds is left to that server's copy of its lists.
    if (account == nullptr) return true;
    if (account->renameAccessIdentifiers(renaming))
        domain->log(2, "access lists of '%s' updated for '%s'", name, what);
    return true;
}

// Whether an account of a local domain, not open, may hold an access list by its stored
// info alone: true too when the file cannot be read, so that the open decides. An account
// read since the start was noted then, whatever its file says now.
bool storedInfoMayHold(VDomainLocal& domain, const char* name)
{
    std::string data = domain.accountDataPath(name);
    if (data.empty()) return true;
    ZBAutoreleasePool pool;
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(data.c_str(), ZTObject::plainObject));
    const char* info = VAccountLocal::serviceFileNameByAccountPath(path.get(), &VAccountLocal::InfoExtension)->cString();
    // No info file: the open starts an empty one.
    if (!ZTFileManager::fileExistsAtPath(info)) return false;
    ZTError error = nullptr;
    ZBRef<ZTDictionary> read =
        ZBRef<ZTDictionary>::adopt(ZTDictionary::readContentsOfFile(info, error, ZTObject::plainObject));
    return read == nullptr || VAccount::infoHoldsAccessList(read.get());
}

// Visits every account that may hold an access list: each of the base until one pass looked
// at them all, the noted holders after that. That pass reads a local domain's info files in
// place of opening its accounts, since opening tens of thousands took seconds.
void forEachHolder(const std::function<bool(VDomain*, const char*)>& visit)
{
    std::set<std::pair<std::string, std::string>> noted;
    bool complete;
    {
        std::lock_guard<std::mutex> hold(holders().lock);
        complete = holders().complete;
        noted = holders().names;
    }
    if (complete) {
        for (const auto& [domainName, account] : noted) {
            ZTError error = nullptr;
            ZBOpened<VDomain> domain(
                VDomain::openDomain(domainName.empty() ? nullptr : domainName.c_str(), error));
            if (domain) (void)visit(domain.get(), account.c_str());
        }
        return;
    }
    bool all = true;
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomainRegistry::listDomains(nullptr, INT_MAX, nullptr));
    for (int i = 0; names != nullptr && i < names->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(VDomain::openDomain(names->cStringAtIndex(i), error));
        if (!domain) continue;
        // A shared domain's files may be another server's to change: its accounts are opened.
        auto* local = domain->isShared() ? nullptr : dynamic_cast<VDomainLocal*>(domain.get());
        std::string key = domainKey(domain.get());
        ZBRef<ZTDictionary> accounts =
            ZBRef<ZTDictionary>::adopt(domain->listAccounts(nullptr, INT_MAX, nullptr));
        all = all && accounts != nullptr;
        for (unsigned j = 0; accounts != nullptr && j < accounts->count(); j++) {
            const char* account = accounts->keyAtIndex(j);
            if (local != nullptr && noted.count({key, lowered(account)}) == 0 && !storedInfoMayHold(*local, account))
                continue;
            all = visit(domain.get(), account) && all;
        }
    }
    // Each account opened or read was noted when it holds a list.
    std::lock_guard<std::mutex> hold(holders().lock);
    if (all) holders().complete = true;
}

// The holders noted under a renamed (or removed) account's name follow it before the scan,
// so that its own lists are looked at under the name it now has.
void moveHolder(const std::string& domain, const std::string& oldName, const std::string& newName)
{
    std::lock_guard<std::mutex> hold(holders().lock);
    if (holders().names.erase({domain, oldName}) != 0 && !newName.empty())
        holders().names.insert({domain, newName});
}

void moveHolderDomain(const std::string& oldDomain, const std::string& newDomain)
{
    std::lock_guard<std::mutex> hold(holders().lock);
    auto& names = holders().names;
    std::vector<std::string> moved;
    for (auto it = names.lower_bound({oldDomain, std::string()}); it != names.end() && it->first == oldDomain;) {
        moved.push_back(it->second);
        it = names.erase(it);
    }
    if (!newDomain.empty())
        for (const std::string& name : moved) names.insert({newDomain, name});
}

}  // namespace

void VAccount::noteAccessListHolder()
{
    VDomain* domain = getDomain();
    if (domain == nullptr) return;
    std::pair<std::string, std::string> key{domainKey(domain), lowered(getName())};
    std::lock_guard<std::mutex> hold(holders().lock);
    holders().names.insert(std::move(key));
}

void VAccount::forgetAccessListHolders()
{
    std::lock_guard<std::mutex> hold(holders().lock);
    holders().complete = false;
    holders().names.clear();
}

void VAccount::renameAccessNames(VDomain* home, const char* oldName, const char* newName)
{
    char homeName[255];
    home->getNameCopy(&homeName);
    std::string oldLower = lowered(oldName);
    std::string newLower = newName != nullptr ? lowered(newName) : std::string();
    moveHolder(domainKey(home), oldLower, newLower);
    forEachHolder([&](VDomain* domain, const char* account) {
        // Accounts of the same domain are named bare, all others with their domain.
        bool same = domain == home;
        std::string identifier = same ? oldLower : oldLower + "@" + homeName;
        std::string replacement = newName == nullptr ? "" : same ? newLower : newLower + "@" + homeName;
        return renameIn(
            domain, account,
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
    moveHolderDomain(lowered(oldDomain), newDomain != nullptr ? lowered(newDomain) : std::string());
    forEachHolder([&](VDomain* domain, const char* account) {
        return renameIn(
            domain, account,
            [&](const std::string& key, std::string& moved) {
                if (key.size() <= suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
                    return false;
                moved = target.empty() ? "" : key.substr(0, key.size() - suffix.size()) + target;
                return true;
            },
            what.c_str());
    });
}
