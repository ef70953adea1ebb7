// Kept list names of the shared domains, by lower-cased domain name (a renamed or removed
// domain's entry only ages out).

// system
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTTime.h"

// domains
#include "domains/VDomain.h"

// admin
#include "admin/VCluster.h"
#include "admin/VDomainClusterSlave.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VSharedDomainLists.h"

namespace {

struct Kept {
    unsigned int fetched = 0;
    std::vector<std::string> names;
};

ZBLock& keptLock()
{
    static ZBLock lock("Shared domain lists");
    return lock;
}

std::unordered_map<std::string, Kept>& kept()
{
    static std::unordered_map<std::string, Kept> map;
    return map;
}

std::string lowered(const char* text)
{
    std::string out(text != nullptr ? text : "");
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The names, asked for again when the kept ones are maxAge seconds old.
std::vector<std::string> namesOf(VDomain* domain, unsigned int maxAge)
{
    std::string key = lowered(domain->getName());
    unsigned int now = ZTGMTNonExactTime();
    {
        ZBLockHolder hold(keptLock());
        auto found = kept().find(key);
        if (found != kept().end() && now < found->second.fetched + maxAge) return found->second.names;
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> lists = ZBRef<ZTDictionary>::adopt(domain->getAccountLists(nullptr, error));
    std::vector<std::string> names;
    if (!lists) {
        if (VLIST* module = VLIST::theListModule)
            module->log(1, "cannot read the lists of %s from the controller. %X", key.c_str(), error);
        // The names kept before serve until the controller answers again.
        ZBLockHolder hold(keptLock());
        auto found = kept().find(key);
        return found != kept().end() ? found->second.names : names;
    }
    for (unsigned int i = 0; i < lists->count(); i++)
        if (const char* name = lists->keyAtIndex(i)) names.emplace_back(name);
    ZBLockHolder hold(keptLock());
    kept()[key] = Kept{now, names};
    return names;
}

}  // namespace

bool VSharedDomainLists::isShared(const VDomain* domain)
{
    return domain != nullptr && domain->classID() == &VDomainClusterSlave::ID;
}

std::string VSharedDomainLists::listAddressed(VDomain* domain, const char* localPart)
{
    std::size_t length = std::strlen(localPart);
    for (unsigned int maxAge : {keepSeconds, missSeconds}) {
        std::string best;
        for (const std::string& name : namesOf(domain, maxAge)) {
            std::size_t n = name.size();
            if (n == 0 || n > length || strncasecmp(localPart, name.c_str(), n) != 0) continue;
            if (n == length) return name;
            if (localPart[n] == '-' && n > best.size()) best = name;
        }
        if (!best.empty()) return best;
    }
    return std::string();
}

bool VSharedDomainLists::hasList(VDomain* domain, const char* name)
{
    for (unsigned int maxAge : {keepSeconds, missSeconds})
        for (const std::string& known : namesOf(domain, maxAge))
            if (strcasecmp(known.c_str(), name) == 0) return true;
    return false;
}

void VSharedDomainLists::forget(const VDomain* domain)
{
    if (domain == nullptr) return;
    ZBLockHolder hold(keptLock());
    kept().erase(lowered(domain->getName()));
}

std::string VSharedDomainLists::controllerRoute()
{
    unsigned int address = VDomainClusterSlave::controller();
    if (address == 0) return std::string();
    char text[40];
    std::snprintf(text, sizeof text, "[%u.%u.%u.%u:%d]", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                  address & 255, VCluster::getBackendDeliveryPort());
    return text;
}
