// VDomain aliases: the server-wide Domain Alias Database (text data base "DomainAliases" with
// the fields "sample" and "mapto", or kept on an LDAP server) maps other names to domains; the
// router maps every domain part through it. Readers hold the base's shared lock for one scan;
// changes run in its update and go through the base's own record operations, named by "sample",
// which every kind of base offers (an LDAP base has no changes through a scanner).

// system
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// directory
#include "directory/VDataBase.h"
#include "directory/VDataBaseText.h"
#include "directory/VDataSearch.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "domains/VDomainAliases.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainSettings.h"

constinit const ZTConstantString VDomain::AliasDatabaseClosedError{
    "domain alias database is not open"};

namespace {

// The Domain Alias Database; null when unusable.
VDataBase* aliasBase = nullptr;

constinit const ZTConstantString keySample{"sample"};
constinit const ZTConstantString keyMapTo{"mapto"};

ZTArray* mapToFields = nullptr;
ZTArray* sampleFields = nullptr;
// Scans that read both fields ask for both: an LDAP base returns only what is asked.
ZTArray* bothFields = nullptr;

// A scan of the alias base over the records matching search; deletes both at the end.
struct Scan {
    std::unique_ptr<VDataSearch> search;
    std::unique_ptr<VDataBaseScanner> scanner;
    ZTError error = nullptr;
    Scan(VDataSearch* s, const ZTArray* fields) : search(s)
    {
        scanner.reset(aliasBase->startScan(search.get(), fields, error));
        if (scanner == nullptr && error == nullptr) error = &VDataBaseScanner::NotInitedError;
    }
    // True on a record; false at the end (error then null) or on failure.
    bool next()
    {
        if (scanner == nullptr) return false;
        ZTError result = scanner->findNextRecord();
        if (result == nullptr) return true;
        if (result != &VDataBaseScanner::EndOfTableResultCode) error = result;
        return false;
    }
    // The field's text into buffer; false when it is no string.
    bool field(const ZTString* name, char (*buffer)[255])
    {
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(scanner->getField(name));
        if (!value || !ZTString::inClass(value.get())) return false;
        static_cast<ZTString*>(value.get())->getCString(*buffer, sizeof *buffer);
        return true;
    }
};

VDataSearch* equalTo(const ZTString* field, const char* value)
{
    return VDataSearch::searchForField(field, value);
}

// The record of one alias, through the base (not a scanner, which an LDAP base cannot change
// through).
ZTError deleteAlias(VDataBase& base, const char* alias)
{
    std::unique_ptr<VDataSearch> search(equalTo(&keySample, alias));
    int count = 0;
    return base.deleteRecords(search.get(), count);
}

ZTError updateAlias(VDataBase& base, const char* alias, const ZBDictionary* change)
{
    std::unique_ptr<VDataSearch> search(equalTo(&keySample, alias));
    int count = 0;
    return base.updateRecords(search.get(), change, nullptr, nullptr, count, nullptr);
}

// The value aliases of this domain carry in "mapto": its name, or "" for the main domain.
void ownValue(const VDomain& domain, char (*value)[255])
{
    if (domain.isMainDomain()) (*value)[0] = 0;
    else domain.getNameCopy(value);
}

}  // namespace

void VDomainAliases::initAliasDatabase()
{
    ZBRef<ZTString> old = SettingsFolderPath("Aliases");
    ZBRef<ZTString> path = SettingsFolderPath("DomainAliases");
    if (!path) return;
    (void)ZTFileManager::moveFileWithExtensionIfExists(*old, *path,
                                                       VDataBaseText::fileExtension.cString());
    ZTError error = nullptr;
    ZBOpened<VDataBase> base(VDataBase::openOrCreateBase(error, path.get(), &keySample, &keyMapTo));
    mapToFields = new ZTArray(1, ZTObject::plainObject);
    mapToFields->addCString(keyMapTo);
    sampleFields = new ZTArray(1, ZTObject::plainObject);
    sampleFields->addCString(keySample);
    bothFields = new ZTArray(2, ZTObject::plainObject);
    bothFields->addCString(keySample);
    bothFields->addCString(keyMapTo);
    if (!base) {
        ServerLog(0, "cannot open the Domain Alias Database. %X", error);
        return;
    }
    const ZTArray* fields = base->getAllFields();
    if (fields == nullptr || fields->indexForCString(keySample) < 0 ||
        fields->indexForCString(keyMapTo) < 0) {
        ServerLog(0, "cannot use the Domain Alias Database: the required fields are missing");
        return;
    }
    aliasBase = base.release();
}

void VDomainAliases::retireAliasDatabase()
{
    if (aliasBase != nullptr) aliasBase->close();
    aliasBase = nullptr;
    ZTObject::release(mapToFields);
    ZTObject::release(sampleFields);
    ZTObject::release(bothFields);
    mapToFields = sampleFields = bothFields = nullptr;
}

namespace {

// Domain names know no letter case; a hand-written alias may have capitals.
std::string lowerName(const char* name)
{
    char lower[255];
    CopyLowerCase(&lower, name);
    return lower;
}

// The aliases of a text base by lower-case name, as they stood at a change count of the registry, which
// our writers raise after each update: the router maps every domain part, and a scan of the
// whole table made that cost grow with the number of aliases. Only this server writes a text
// base; one on an LDAP server, which others change, is asked each time. As with the scan, a
// name whose first record has no text target maps to nothing.
struct AliasMap {
    std::mutex lock;
    const VDataBase* source = nullptr;
    unsigned int version = 0;
    std::unordered_map<std::string, std::optional<std::string>> targets;
};

AliasMap& aliasMap()
{
    static AliasMap state;
    return state;
}

// -1: the base is not a text base; else whether the name is an alias, mapped filled.
int mapFromMemory(VDataBase* base, const char* name, char (*mapped)[255])
{
    if (dynamic_cast<VDataBaseText*>(base) == nullptr) return -1;
    AliasMap& map = aliasMap();
    std::lock_guard<std::mutex> hold(map.lock);
    unsigned int now = Registry().changes.load();
    if (map.source != base || map.version != now) {
        map.source = nullptr;
        map.targets.clear();
        ZBSharedHold<VDataBase> shared(*base);
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (scan.next()) {
            if (!scan.field(&keySample, &sample)) continue;
            std::optional<std::string> value;
            if (scan.field(&keyMapTo, &target)) value = target;
            map.targets.emplace(lowerName(sample), value);  // the first record of a name decides
        }
        if (scan.error != nullptr) return -1;
        map.source = base;
        map.version = now;
    }
    auto found = map.targets.find(lowerName(name));
    if (found == map.targets.end() || !found->second) return 0;
    snprintf(*mapped, sizeof *mapped, "%s", found->second->c_str());
    return 1;
}

}  // namespace

bool VDomainAliases::mapDomain(char (*domain)[255])
{
    VDataBase* base = aliasBase;
    if (base == nullptr) return false;
    char mapped[255];
    int known = mapFromMemory(base, *domain, &mapped);
    bool found = known == 1;
    if (known < 0) {
        ZBSharedHold<VDataBase> shared(*base);
        Scan scan(equalTo(&keySample, *domain), mapToFields);
        if (scan.next() && scan.field(&keyMapTo, &mapped)) found = true;
    }
    if (found) {
        mapped[253] = 0;
        memcpy(*domain, mapped, strlen(mapped) + 1);
    }
    return found;
}

ZTDictionary* VDomainAliases::listAllAliases(const char* filter, int limit)
{
    ZTDictionary* all = new ZTDictionary(ZTObject::plainObject);
    VDataBase* base = aliasBase;
    if (base == nullptr || limit <= 0) return all;
    // The whole table is looked at: the table's order is not the names' order.
    std::map<std::string, std::string> first;
    {
        ZBSharedHold<VDataBase> shared(*base);
        VDataSearch* search = nullptr;
        if (filter != nullptr && filter[0] != 0) {
            search = equalTo(&keySample, filter);
            search->code = VDataSearch::opContains;
        }
        Scan scan(search, bothFields);
        char sample[255], target[255];
        while (scan.next()) {
            if (!scan.field(&keySample, &sample) || !scan.field(&keyMapTo, &target)) continue;
            first.emplace(sample, target);  // the first record of a name decides, as in routing
            if (first.size() > (size_t)limit) first.erase(std::prev(first.end()));
        }
    }
    for (const auto& [alias, target] : first) all->setCStringForKey(target.c_str(), alias.c_str());
    return all;
}

ZTArray* VDomainAliases::getDomainAliases(const VDomain& domain)
{
    ZTArray* aliases = new ZTArray(10, ZTObject::plainObject);
    VDataBase* base = aliasBase;
    if (base == nullptr) return aliases;
    char own[255];
    ownValue(domain, &own);
    {
        ZBSharedHold<VDataBase> shared(*base);
        Scan scan(equalTo(&keyMapTo, own), sampleFields);
        char sample[255];
        while (scan.next())
            if (scan.field(&keySample, &sample)) aliases->addCString(sample);
    }
    return aliases;
}

// A domain name: letters, digits, ".", "-" and "_", neither beginning with "." nor holding
// "..", at most maxAliasLength characters (a cut alias would map another name).
bool VDomainAliases::aliasNameForm(const char* alias)
{
    if (alias == nullptr || alias[0] == 0 || alias[0] == '.') return false;
    if (strnlen(alias, maxAliasLength + 1) > maxAliasLength || strstr(alias, "..") != nullptr)
        return false;
    for (const char* p = alias; *p != 0; p++)
        if (!ZTIsAlphaDigit(*p) && *p != '.' && *p != '-' && *p != '_') return false;
    return true;
}

ZTError VDomainAliases::checkAliasList(ZTArray* aliases, std::vector<std::string>& wanted)
{
    int given = aliases != nullptr ? aliases->count() : 0;
    std::unordered_set<std::string> seen;
    for (int i = 0; i < given; i++) {
        const char* text = aliases->cStringAtIndex(i);
        if (!aliasNameForm(text)) return &VDomain::BadDomainNameError;
        char name[255];
        CopyLowerCase(&name, text);
        ZTError ignored = nullptr;
        if (ZBOpened<VDomain>(VDomain::openDomain(name, ignored))) return &VDomain::DomainExistsError;
        if (seen.insert(name).second) wanted.push_back(name);
    }
    return aliasBase == nullptr && !wanted.empty() ? &VDomain::AliasDatabaseClosedError : nullptr;
}

ZTError VDomainAliases::checkDomainAliases(const VDomain& domain, ZTArray* aliases)
{
    std::vector<std::string> list;
    ZT_TRY(checkAliasList(aliases, list));
    VDataBase* base = aliasBase;
    if (base == nullptr) return nullptr;
    std::unordered_set<std::string> wanted(list.begin(), list.end());
    char own[255];
    ownValue(domain, &own);
    ZTError error = nullptr;
    bool taken = false;
    {
        ZBSharedHold<VDataBase> shared(*base);
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (!taken && scan.next())
            if (scan.field(&keySample, &sample) && wanted.count(lowerName(sample)) != 0)
                taken = !scan.field(&keyMapTo, &target) || !ZTEqualStringsNoCase(target, own);
        error = scan.error;
    }
    if (error != nullptr) return error;
    return taken ? &VDomain::DomainAliasExistsError : nullptr;
}

ZTError VDomainAliases::setDomainAliases(const VDomain& domain, ZTArray* aliases)
{
    // The whole list is checked before anything changes: a refused list stores none of it.
    std::vector<std::string> list;
    ZT_TRY(checkAliasList(aliases, list));
    VDataBase* base = aliasBase;
    if (base == nullptr) return nullptr;
    std::unordered_set<std::string> wanted(list.begin(), list.end());
    char own[255];
    ownValue(domain, &own);
    // A text scanner changes the records it passes; others change them by name afterwards.
    bool inPlace = dynamic_cast<VDataBaseText*>(base) != nullptr;
    ZTError error = nullptr;
    base->beginUpdate();
    std::vector<std::string> dropped;
    {
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (error == nullptr && scan.next()) {
            if (!scan.field(&keySample, &sample)) continue;
            bool listed = wanted.erase(lowerName(sample)) != 0;
            bool mine = scan.field(&keyMapTo, &target) && ZTEqualStringsNoCase(target, own);
            if (!mine && listed) error = &VDomain::DomainAliasExistsError;
            else if (mine && !listed && inPlace) error = scan.scanner->deleteRecord();
            else if (mine && !listed) dropped.push_back(sample);
        }
        if (error == nullptr) error = scan.error;
    }
    for (size_t i = 0; error == nullptr && i < dropped.size(); i++) error = deleteAlias(*base, dropped[i].c_str());
    for (size_t i = 0; error == nullptr && i < list.size(); i++) {
        if (wanted.count(list[i]) == 0) continue;
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        record->setCStringForKey(list[i].c_str(), &keySample);
        record->setCStringForKey(own, &keyMapTo);
        error = base->insertRecord(record.get());
    }
    if (error == nullptr) error = base->commit();
    else base->rollback();
    Registry().noteChange();
    return error;
}

ZTError VDomainAliases::renameDomainAliases(const char* oldName, const char* newName)
{
    VDataBase* base = aliasBase;
    if (base == nullptr) return nullptr;
    bool inPlace = dynamic_cast<VDataBaseText*>(base) != nullptr;
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setCStringForKey(newName, &keyMapTo);
    ZTError error = nullptr;
    base->beginUpdate();
    std::vector<std::string> moved;
    {
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (error == nullptr && scan.next()) {
            if (!scan.field(&keyMapTo, &target) || !ZTEqualStringsNoCase(target, oldName)) continue;
            if (inPlace) error = scan.scanner->updateRecord(change.get(), nullptr, nullptr);
            else if (scan.field(&keySample, &sample)) moved.push_back(sample);
        }
        if (error == nullptr) error = scan.error;
    }
    for (size_t i = 0; error == nullptr && i < moved.size(); i++)
        error = updateAlias(*base, moved[i].c_str(), change.get());
    if (error == nullptr) error = base->commit();
    else base->rollback();
    Registry().noteChange();
    return error;
}
