// The domain registry: installing, finding, opening and closing domains, renaming and removing
// them through their storage, domains by local address, the domain's names that forward here,
// and the statistics record.
// Look-ups hold the registry lock shared; a rename or removal takes the domain out of the
// tables under the exclusive lock once it alone holds it, so no other thread can open it while
// its storage moves, and puts it back when the storage refuses.

// system
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainAliases.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainKeys.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"
#include "domains/VDomainRegistry.h"
#include "domains/VDomainSettings.h"

namespace {

// Puts a domain back under its own name after a refused rename or removal.
void reinstall(VDomain* domain, ZTDictionary* table, const char* key)
{
    if (table->objectForKey(key) != nullptr) ZTLog("+++ domain %s was taken meanwhile", key);
    else table->setObjectForKey(domain, key);
}

// The key of the domain table for a name: lower case, cut as the table's keys are.
void installedKey(char (&key)[255], const char* text)
{
    CopyLowerCase(&key, text);
    key[253] = 0;
}

// A domain other than the main one under its table key; the caller holds the registry lock.
VDomain* installedUnder(const char* key)
{
    ZTDictionary* table = Registry().installedDomains;
    return table != nullptr ? static_cast<VDomain*>(table->objectForKey(key)) : nullptr;
}

// A domain other than the main one by its name, opened; null when none has it.
VDomain* openInstalledDomain(const char* text)
{
    char key[255];
    installedKey(key, text);
    ZBSLocker shared(Registry().registryLock);
    VDomain* found = installedUnder(key);
    if (found != nullptr) Registry().raiseOpenCounter(found);
    return found;
}

// The identifiers of a renamed (or, newName null, removed) domain's accounts in every access
// list follow it, in one scan for the whole domain; what the upper layers keep under their
// names ends.
void renameAccessDomain(const char* oldName, const char* newName)
{
    if (VDomainLayer::AccessDomainHook hook = Layer().accessDomains.load()) hook(oldName, newName);
    if (VDomainLayer::NameGoneHook hook = Layer().nameGone.load()) hook(oldName, nullptr);
}

// A domain rename is marked in the Settings folder from before its storage moves until its key,
// aliases and grants have followed, so that the next start finishes one a kill cut short: a
// new domain of the old name would take them over.
constexpr const char* renamingPrefix = ".renaming-domain-";
// A removal, in the same way, from before its storage goes until its key and grants have gone;
// it holds what the domain's records in the central directory need to go too (empty: none).
constexpr const char* removingPrefix = ".removing-domain-";

std::string changeMarker(const char* prefix, const char* name)
{
    ZBRef<ZTString> path = SettingsFolderPath((std::string(prefix) + name).c_str());
    return path ? std::string(path->cString()) : std::string();
}

// Only a domain whose storage went has anything left to go; one still there was not removed.
void finishInterruptedRemoval(const char* name, const std::string& marker)
{
    if (ZBOpened<VDomain> still{openInstalledDomain(name)}) {
        (void)ZTFileManager::removeFileAtPath(marker.c_str());
        return;
    }
    if (ZTError removed = VDomainKeys::moveKeyFile(name, nullptr))
        ServerLog(0, "failed to remove the private key file of domain '%s'. %X", name, removed);
    ZBMutableData note;
    if (ZTFileManager::readContentsOfFile(note, marker.c_str()) == nullptr)
        VDomainDirectoryRecords::finishInterruptedRemoval(name, std::string(note.bytes(), note.length()));
    renameAccessDomain(name, nullptr);
    ServerLog(0, "finished the interrupted removal of domain '%s'", name);
    (void)ZTFileManager::removeFileAtPath(marker.c_str());
}

}  // namespace

VDomainRegistry::State& VDomainRegistry::state()
{
    static State registry;
    return registry;
}

void VDomainRegistry::State::raiseOpenCounter(VDomain* domain)
{
    domain->openCounter.fetch_add(1, std::memory_order_relaxed);
}

bool VDomainRegistry::State::isMainDomainName(const char* text)
{
    char zone[255];
    GetClusterZoneInfo(&zone);
    return ZTEqualStringsNoCase(text, zone);
}

void VDomainRegistry::installDomain(VDomain* domain)
{
    ZBXLocker exclusive(Registry().registryLock);
    Registry().noteChange();
    if (domain->name != nullptr) {
        Registry().installedDomains->setObjectForKey(domain, domain->name);
        Registry().accountDefaultsVersion++;
        return;
    }
    if (Registry().theMainDomain != nullptr) ZTLog("+++ a second main domain is installed");
    ZTObject::release(Registry().theMainDomain);
    domain->retain();
    Registry().theMainDomain = domain;
    Registry().raiseOpenCounter(domain);
    Registry().accountDefaultsVersion++;
}

void VDomainRegistry::uninstallDomain(VDomain* domain)
{
    bool main = domain->isMainDomain();
    if (main) domain->close();
    int count = domain->getOpenCounter();
    if (count != 0) {
        char own[255];
        domain->getNameCopy(&own);
        ZTLog("%s domain uninstalled with openCounter=%d", own, count);
    }
    ZBRef<ZTObject> dropped;  // released once the registry lock is free
    ZBXLocker exclusive(Registry().registryLock);
    Registry().noteChange();
    if (Registry().takesAllUnusedIPAddresses == domain) Registry().takesAllUnusedIPAddresses = nullptr;
    if (main) {
        dropped = ZBRef<ZTObject>::adopt(std::exchange(Registry().theMainDomain, nullptr));
    } else if (domain->name != nullptr && Registry().installedDomains != nullptr) {
        int index = Registry().installedDomains->findKey(domain->name);
        if (index >= 0 && Registry().installedDomains->objectAtIndex(index) == domain)
            dropped = ZBRef<ZTObject>::adopt(Registry().installedDomains->passObjectAtIndex(index));
    }
    Registry().accountDefaultsVersion++;
}

bool VDomainRegistry::everyDomainAccountDefault(const ZTString* key, bool (*test)(const ZTString* value))
{
    auto valueIn = [key](const VDomain* domain) -> const ZTString* {
        VSettings* own = domain != nullptr ? domain->settings().accountDefaultsObject() : nullptr;
        ZTObject* value = own != nullptr ? own->objectForKey(key) : nullptr;
        if (value == nullptr && VDomainSettings::allAccountsDefaultSettings != nullptr)
            value = VDomainSettings::allAccountsDefaultSettings->objectForKey(key);
        return value != nullptr && ZTString::inClass(value) ? static_cast<const ZTString*>(value) : nullptr;
    };
    // The settings objects are replaced under the exclusive lock, never changed in place.
    ZBSLocker shared(Registry().registryLock);
    if (!test(valueIn(Registry().theMainDomain))) return false;
    unsigned int n = Registry().installedDomains != nullptr ? Registry().installedDomains->count() : 0;
    for (unsigned int i = 0; i < n; i++)
        if (!test(valueIn(static_cast<VDomain*>(Registry().installedDomains->objectAtIndex(i))))) return false;
    return true;
}

unsigned int VDomainRegistry::accountDefaultsVersion() { return Registry().accountDefaultsVersion.load(); }

unsigned int VDomainRegistry::changeCount() { return Registry().changes.load(); }

VDomain* VDomainRegistry::openDomain(const char* text, ZTError& error)
{
    error = nullptr;
    VDomain* found = nullptr;
    if (text == nullptr || text[0] == 0 || Registry().isMainDomainName(text)) {
        ZBSLocker shared(Registry().registryLock);
        found = Registry().theMainDomain;
        if (found != nullptr) Registry().raiseOpenCounter(found);
    } else {
        found = openInstalledDomain(text);
    }
    if (found == nullptr) error = &VDomain::UnknownDomainNameError;
    return found;
}

VDomain* VDomainRegistry::openOtherDomain(const char* text)
{
    if (text == nullptr || text[0] == 0 || Registry().isMainDomainName(text)) return nullptr;
    return openInstalledDomain(text);
}

VDomain* VDomainRegistry::mainDomain()
{
    ZBSLocker shared(Registry().registryLock);
    return Registry().theMainDomain;
}

bool VDomain::isMainDomain() const
{
    ZBSLocker shared(Registry().registryLock);
    return Registry().theMainDomain == this;
}

const char* VDomain::getName() const
{
    // The main domain's name may change at any time: each thread reads its own copy.
    if (name == nullptr) {
        thread_local char zone[255];
        GetClusterZoneInfo(&zone);
        return zone;
    }
    return name;
}

void VDomain::getNameCopy(char (*buffer)[255]) const
{
    ZBSLocker shared(Registry().registryLock);
    if (name == nullptr) GetClusterZoneInfo(buffer);
    else CopyLowerCase(buffer, name);
}

void VDomain::setName(const char* newName)
{
    char* copy = newName != nullptr ? ZTCopyCString(newName) : nullptr;
    if (copy != nullptr) ToLowerCase(copy);
    ZBXLocker exclusive(Registry().registryLock);
    Registry().noteChange();
    std::swap(name, copy);
    ZTFreeMem(&copy);
}

char* VDomain::putNameAndAtIfSecondary(char* buffer, char* end) const
{
    if (isMainDomain() || name == nullptr) return buffer;
    if (buffer < end) *buffer++ = '@';
    for (const char* p = name; *p != 0 && buffer < end; p++) *buffer++ = *p;
    return buffer;
}

int VDomain::getOpenCounter() const
{
    // Acquire: a remover that sees the last close also sees what the closer did before it.
    return openCounter.load(std::memory_order_acquire);
}

void VDomain::close()
{
    // Never below 0: a close too many is logged and leaves 0.
    bool below = false;
    int count = openCounter.load(std::memory_order_relaxed);
    do {
        if (count <= 0) {
            below = true;
            break;
        }
    } while (!openCounter.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                std::memory_order_relaxed));
    if (below) {
        char own[255];
        getNameCopy(&own);
        ZTLog("Domain %s open counter < 0", own);
        log(0, "open counter < 0");
    }
}

ZTArray* VDomainRegistry::listDomains(const char* filter, int limit, int* total)
{
    char zone[255];
    GetClusterZoneInfo(&zone);
    ZBSLocker shared(Registry().registryLock);
    int secondary = (int)Registry().installedDomains->count();
    bool main = Registry().theMainDomain != nullptr;
    if (total != nullptr) *total = secondary + (main ? 1 : 0);
    int room = limit < secondary ? limit : secondary;
    if (room > 1000) room = 1000;
    ZTArray* names = new ZTArray(room > 0 ? room : 1, ZTObject::plainObject);
    for (int i = 0; i < secondary; i++) {
        const char* key = Registry().installedDomains->keyAtIndex((unsigned int)i);
        if (MatchFilter(key, filter)) names->addCString(key);
    }
    if (main && MatchFilter(zone, filter)) names->addCString(zone);
    names->sortStrings();
    return names;
}

bool VDomainRegistry::domainNameHeld(const char* name)
{
    char key[255];
    installedKey(key, name);
    ZBSLocker shared(Registry().registryLock);
    const std::vector<std::string>& renaming = Registry().renaming;
    if (std::find(renaming.begin(), renaming.end(), std::string(key)) != renaming.end()) return true;
    return installedUnder(key) != nullptr;
}

ZTError VDomainRegistry::renameDomain(const char* oldName, const char* newName)
{
    char target[255];
    CopyLowerCase(&target, newName);
    ZT_TRY(VDomain::checkUniqueName(target));
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(openDomain(oldName, error));
    if (!domain) return error;
    domain->cleanDomainCache();
    char before[255];
    domain->getNameCopy(&before);
    ZBRef<ZTObject> taken;  // the table's reference while the domain is out of it
    {
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        if (Registry().theMainDomain == domain.get()) error = &VDomain::UnknownDomainNameError;
        else if (domain->getOpenCounter() >= 2) error = &VDomain::DomainInUseError;
        else if (domain->calcOpenAccounts() != 0) error = &VDomain::DomainAccountsOpenError;
        else {
            int index = Registry().installedDomains->findKey(before);
            if (index >= 0) taken = ZBRef<ZTObject>::adopt(Registry().installedDomains->passObjectAtIndex(index));
            // Both names: mail for either waits for the outcome instead of going elsewhere.
            if (taken) {
                Registry().renaming.emplace_back(before);
                Registry().renaming.emplace_back(target);
            }
            domain->retiring = true;
        }
    }
    std::string marker = taken ? changeMarker(renamingPrefix, before) : std::string();
    if (taken && !marker.empty())
        error = ZTFileManager::rewrite(marker.c_str(), target, unsigned(std::strlen(target)), writeAtomically);
    if (taken) {
        if (error == nullptr) error = domain->renameDomainData(target);
        char now[255];
        domain->getNameCopy(&now);
        if (error == nullptr)
            if (ZTError moved = VDomainKeys::moveKeyFile(before, now))
                domain->log(0, "failed to move the private key file. %X", moved);
        {
            ZBXLocker exclusive(Registry().registryLock);
            Registry().noteChange();
            reinstall(domain.get(), Registry().installedDomains, error == nullptr ? now : before);
            std::vector<std::string>& renaming = Registry().renaming;
            renaming.erase(std::find(renaming.begin(), renaming.end(), std::string(before)));
            renaming.erase(std::find(renaming.begin(), renaming.end(), std::string(target)));
            domain->retiring = false;
        }
        taken = nullptr;
        if (error == nullptr) {
            if (ZTError moved = VDomainAliases::renameDomainAliases(before, now))
                domain->log(0, "failed to rename domain aliases. %X", moved);
            domain->log(2, "renamed from %s", before);
            renameAccessDomain(before, now);
        }
        if (!marker.empty()) (void)ZTFileManager::removeFileAtPath(marker.c_str());
    }
    if (error != nullptr) domain->log(1, "failed to rename into '%s'. %X", target, error);
    return error;
}

void VDomainRegistry::finishInterruptedChanges()
{
    ZBAutoreleasePool pool;
    ZBRef<ZTString> folder = SettingsFolderPath("");
    if (!folder) return;
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder->cString(), ZTObject::autoreleasedObject);
    std::size_t prefixLength = std::strlen(renamingPrefix);
    std::size_t removingLength = std::strlen(removingPrefix);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        if (entry != nullptr && std::strncmp(entry, removingPrefix, removingLength) == 0) {
            finishInterruptedRemoval(entry + removingLength, changeMarker("", entry));
            continue;
        }
        if (entry == nullptr || std::strncmp(entry, renamingPrefix, prefixLength) != 0) continue;
        std::string marker = changeMarker("", entry);
        std::string oldName = entry + prefixLength;
        ZBMutableData text;
        std::string newName;
        if (ZTFileManager::readContentsOfFile(text, marker.c_str()) == nullptr)
            newName.assign(text.bytes(), text.length());
        // Only a domain whose storage moved has anything left to follow it; one still under
        // its old name was not renamed.
        ZBOpened<VDomain> renamed(newName.empty() ? nullptr : openInstalledDomain(newName.c_str()));
        ZBOpened<VDomain> old(openInstalledDomain(oldName.c_str()));
        if (renamed && !old) {
            char now[255];
            renamed->getNameCopy(&now);
            // The key may have moved before the kill: an absent one is no sign to drop the new.
            if (VDomainKeys::hasKeyFile(oldName.c_str()))
                if (ZTError moved = VDomainKeys::moveKeyFile(oldName.c_str(), now))
                    renamed->log(0, "failed to move the private key file. %X", moved);
            if (ZTError moved = VDomainAliases::renameDomainAliases(oldName.c_str(), now))
                renamed->log(0, "failed to rename domain aliases. %X", moved);
            renamed->directoryRecords().finishInterruptedRename(oldName.c_str());
            renameAccessDomain(oldName.c_str(), now);
            renamed->log(0, "finished the interrupted rename from %s", oldName.c_str());
        }
        (void)ZTFileManager::removeFileAtPath(marker.c_str());
    }
}

void VDomainRegistry::renameMainDomain()
{
    VDomain* main = mainDomain();
    if (main != nullptr) (void)main->renameDomainData(nullptr);
}

ZTError VDomainRegistry::removeDomain(const char* text, bool ifEmpty)
{
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(openDomain(text, error));
    if (!domain) return error;
    domain->cleanDomainCache();
    char own[255];
    domain->getNameCopy(&own);
    ZBRef<VDomain> taken;  // the table's reference while the domain is out of it
    bool emptied = false;  // every account went, even if the domain stays
    if (domain->isMainDomain()) error = &VDomain::UnknownDomainNameError;
    else if (!ifEmpty) {
        // What would refuse the removal is checked before any account is deleted. A list
        // goes with its owner account, so the domain's lists hold nothing back.
        if (domain->getOpenCounter() != 1) error = &VDomain::DomainInUseError;
        else if (domain->calcOpenAccounts() != 0) error = &VDomain::DomainAccountsOpenError;
        else emptied = (error = domain->deleteAllAccounts()) == nullptr;
    }
    if (error == nullptr) {
        if (domain->accountsInDomain() != 0) error = &VDomain::DomainHasAccountsError;
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        if (error == nullptr && domain->getOpenCounter() != 1) error = &VDomain::DomainInUseError;
        if (error == nullptr) {
            int index = Registry().installedDomains->findKey(own);
            if (index >= 0)
                taken = ZBRef<VDomain>::adopt(
                    static_cast<VDomain*>(Registry().installedDomains->passObjectAtIndex(index)));
            domain->retiring = true;
            if (Registry().takesAllUnusedIPAddresses == domain.get()) Registry().takesAllUnusedIPAddresses = nullptr;
        }
    }
    // Nobody can open it now: an account created before it left the tables still counts.
    if (taken && domain->accountsInDomain() != 0) error = &VDomain::DomainHasAccountsError;
    std::string marker = taken && error == nullptr ? changeMarker(removingPrefix, own) : std::string();
    if (!marker.empty()) {
        std::string note = domain->directoryRecords().removalNote();
        error = ZTFileManager::rewrite(marker.c_str(), note.data(), unsigned(note.size()), writeAtomically);
        if (error != nullptr) marker.clear();
    }
    if (taken && error == nullptr) {
        ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        error = VDomainAliases::setDomainAliases(*domain, none.get());
        if (error == nullptr) error = domain->removeDomainData();
    }
    if (taken && error != nullptr) {
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        reinstall(domain.get(), Registry().installedDomains, own);
        domain->retiring = false;
    }
    if (error == nullptr) domain->rpop().dropRPOPRecords();
    if (error == nullptr)
        if (ZTError removed = VDomainKeys::moveKeyFile(own, nullptr))
            domain->log(0, "failed to remove the private key file. %X", removed);
    if (error == nullptr) domain->log(2, "removed");
    else domain->log(1, "failed to remove. %X", error);
    domain = nullptr;  // closed before it is uninstalled
    if (taken && error == nullptr) taken->uninstallAndRelease();
    // After it left the tables, so the scan passes it by.
    if (error == nullptr || emptied) renameAccessDomain(own, nullptr);
    if (!marker.empty()) (void)ZTFileManager::removeFileAtPath(marker.c_str());
    return error;
}

namespace {

// The first secondary domain in name order holding each dedicated address, drawn from the
// tables as they stood at a change count: a lookup then costs the same among thousands of
// domains. Every change of the tables or of an address list counts under the exclusive lock,
// so a reader under the shared lock rebuilds from tables that match the count it saw.
struct AddressOwners {
    std::mutex lock;
    bool built = false;
    unsigned int version = 0;
    std::unordered_map<unsigned int, VDomain*> owners;
};

AddressOwners& addressOwners()
{
    static AddressOwners state;
    return state;
}

// The caller holds the registry lock shared; addressesOf reads a domain's published list.
VDomain* secondaryOwner(unsigned int address, int (*addressesOf)(VDomain*, const unsigned int*&))
{
    AddressOwners& index = addressOwners();
    std::lock_guard<std::mutex> hold(index.lock);
    unsigned int now = Registry().changes.load();
    if (!index.built || index.version != now) {
        index.owners.clear();
        ZTDictionary* table = Registry().installedDomains;
        for (unsigned int i = 0; table != nullptr && i < table->count(); i++) {
            VDomain* domain = static_cast<VDomain*>(table->objectAtIndex(i));
            const unsigned int* list = nullptr;
            int n = addressesOf(domain, list);
            // emplace keeps the first domain in name order.
            for (int k = 0; k < n; k++) index.owners.emplace(list[k], domain);
        }
        index.built = true;
        index.version = now;
    }
    auto found = index.owners.find(address);
    return found != index.owners.end() ? found->second : nullptr;
}

}  // namespace

VDomain* VDomainRegistry::openDomainByIPAddress(unsigned int address, ZTError& error)
{
    error = nullptr;
    ZBSLocker shared(Registry().registryLock);
    auto addressesOf = [](VDomain* d, const unsigned int*& list) {
        list = d->addressPart.ipAddresses;
        return d->addressPart.nIPAddresses;
    };
    VDomain* owner = nullptr;
    if (VDomain* main = Registry().theMainDomain) {
        const unsigned int* list = nullptr;
        int n = addressesOf(main, list);
        for (int i = 0; i < n && owner == nullptr; i++)
            if (list[i] == address) owner = main;
    }
    if (owner == nullptr) owner = secondaryOwner(address, addressesOf);
    if (owner == nullptr) owner = Registry().takesAllUnusedIPAddresses;
    if (owner == nullptr) error = &VDomain::UnknownIPAddressError;
    else Registry().raiseOpenCounter(owner);
    return owner;
}

bool VDomainRegistry::domainNameByIPAddress(unsigned int address, char (*buffer)[255], ZTError& error)
{
    ZBOpened<VDomain> owner(openDomainByIPAddress(address, error));
    if (!owner) return false;
    owner->getNameCopy(buffer);
    return true;
}

void VDomainRegistry::refreshAllIPAddresses()
{
    ZTError ignored = nullptr;
    if (ZBOpened<VDomain> main{openDomain(nullptr, ignored)}) (void)main->addresses().refreshIPAddresses();
    ZBRef<ZTArray> names;
    {
        ZBSLocker shared(Registry().registryLock);
        names = ZBRef<ZTArray>::adopt(Registry().installedDomains->allKeys(ZTObject::plainObject));
    }
    for (int i = 0; i < names->count(); i++) {
        ZTError error = nullptr;
        ZBOpened<VDomain> domain(openDomain(names->cStringAtIndex(i), error));
        if (domain) (void)domain->addresses().refreshIPAddresses();
    }
}

ZTDictionary* VDomain::getDomainInfo(ZTError& error)
{
    error = nullptr;
    ZTDictionary* info = new ZTDictionary(plainObject);
    char number[16];
    auto put = [&](int value, const ZTString* key) {
        snprintf(number, sizeof number, "%d", value);
        info->setCStringForKey(number, key);
    };
    const VDomainLayer::ListHooks* lists = Layer().lists.load();
    const VDomainLayer::RPOPHooks* rpop = Layer().rpop.load();
    put(lists != nullptr && lists->countLists ? lists->countLists(this) : 0, &keyInfoLists);
    put(rpop != nullptr && rpop->recordsInDomain ? rpop->recordsInDomain(this) : 0, &keyInfoRPOPs);
    put(nOpenAccounts(), &keyInfoOpenAccounts);
    put(accountsInDomain(), &keyInfoAccounts);
    unsigned int last = 0;
    {
        ZBLockHolder hold(Registry().cacheLock);
        put(hits, &keyInfoHits);
        last = lastOpen;
    }
    if (last != 0) {
        char date[20];
        *PutACAPDateInBuffer(last, date, date + sizeof date - 1) = 0;
        info->setCStringForKey(date, &keyInfoLastOpen);
    }
    return info;
}

// --- The registry's names, kept for their callers -----------------------------------------------

VDomain* VDomain::openDomain(const char* text, ZTError& error) { return VDomainRegistry::openDomain(text, error); }
VDomain* VDomain::mainDomain() { return VDomainRegistry::mainDomain(); }

ZTArray* VDomain::listDomains(const char* filter, int limit, int* total)
{
    return VDomainRegistry::listDomains(filter, limit, total);
}

ZTError VDomain::renameDomain(const char* oldName, const char* newName)
{
    return VDomainRegistry::renameDomain(oldName, newName);
}

void VDomain::renameMainDomain() { VDomainRegistry::renameMainDomain(); }
ZTError VDomain::removeDomain(const char* text, bool ifEmpty) { return VDomainRegistry::removeDomain(text, ifEmpty); }

bool VDomain::everyDomainAccountDefault(const ZTString* key, bool (*test)(const ZTString* value))
{
    return VDomainRegistry::everyDomainAccountDefault(key, test);
}

unsigned int VDomain::accountDefaultsVersion() { return VDomainRegistry::accountDefaultsVersion(); }

VDomainAccount* VDomain::openNamedAccount(const char* address, ZTError& error,
                                          const unsigned int* clientAddress,
                                          char (*accountOut)[255], char (*extraOut)[255],
                                          unsigned int* serverOut)
{
    return VDomainRegistry::openNamedAccount(address, error, clientAddress, accountOut, extraOut, serverOut);
}
