// VDomain aliases: the server-wide Domain Alias Database (text data base "DomainAliases" with
// the fields "sample" and "mapto", or kept on an LDAP server) maps other names to domains; the
// router maps every domain part through it. Readers hold the base's shared lock for one scan;
// changes run in its update and go through the base's own record operations, named by "sample",
// which every kind of base offers (an LDAP base has no changes through a scanner).

// system
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

// The aliases of a text base by name, as they stood at a change count of the registry, which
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
            map.targets.emplace(sample, value);  // the first record of a name decides
        }
        if (scan.error != nullptr) return -1;
        map.source = base;
        map.version = now;
    }
    auto found = map.targets.find(name);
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
    if (base == nullptr) return all;
    {
        ZBSharedHold<VDataBase> shared(*base);
        VDataSearch* search = nullptr;
        if (filter != nullptr && filter[0] != 0) {
            search = equalTo(&keySample, filter);
            search->code = VDataSearch::opContains;
        }
        Scan scan(search, bothFields);
        char sample[255], target[255];
        while ((int)all->count() < limit && scan.next())
            if (scan.field(&keySample, &sample) && scan.field(&keyMapTo, &target))
                all->setCStringForKey(target, sample);
    }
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

ZTError VDomainAliases::checkAliasList(ZTArray* aliases, ZTArray* wanted)
{
    int given = aliases != nullptr ? aliases->count() : 0;
    for (int i = 0; i < given; i++) {
        const char* text = aliases->cStringAtIndex(i);
        if (!aliasNameForm(text)) return &VDomain::BadDomainNameError;
        char name[255];
        CopyLowerCase(&name, text);
        ZTError ignored = nullptr;
        if (ZBOpened<VDomain>(VDomain::openDomain(name, ignored))) return &VDomain::DomainExistsError;
        if (!wanted->containsCString(name)) wanted->addCString(name);
    }
    return aliasBase == nullptr && wanted->count() != 0 ? &VDomain::AliasDatabaseClosedError : nullptr;
}

ZTError VDomainAliases::checkDomainAliases(const VDomain& domain, ZTArray* aliases)
{
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    ZT_TRY(checkAliasList(aliases, wanted.get()));
    VDataBase* base = aliasBase;
    if (base == nullptr) return nullptr;
    char own[255];
    ownValue(domain, &own);
    ZTError error = nullptr;
    bool taken = false;
    {
        ZBSharedHold<VDataBase> shared(*base);
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (!taken && scan.next())
            if (scan.field(&keySample, &sample) && wanted->containsCString(sample))
                taken = !scan.field(&keyMapTo, &target) || !ZTEqualStringsNoCase(target, own);
        error = scan.error;
    }
    if (error != nullptr) return error;
    return taken ? &VDomain::DomainAliasExistsError : nullptr;
}

ZTError VDomainAliases::setDomainAliases(const VDomain& domain, ZTArray* aliases)
{
    // The whole list is checked before anything changes: a refused list stores none of it.
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    ZT_TRY(checkAliasList(aliases, wanted.get()));
    VDataBase* base = aliasBase;
    if (base == nullptr) return nullptr;
    char own[255];
    ownValue(domain, &own);
    ZTError error = nullptr;
    base->beginUpdate();
    ZBRef<ZTArray> dropped = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    {
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (error == nullptr && scan.next()) {
            if (!scan.field(&keySample, &sample)) continue;
            int index = wanted->indexForCString(sample);
            bool mine = scan.field(&keyMapTo, &target) && ZTEqualStringsNoCase(target, own);
            if (index >= 0) wanted->removeObjectAtIndex(index);
            if (!mine && index >= 0) error = &VDomain::DomainAliasExistsError;
            else if (mine && index < 0) dropped->addCString(sample);
        }
        if (error == nullptr) error = scan.error;
    }
    for (int i = 0; error == nullptr && i < dropped->count(); i++) error = deleteAlias(*base, dropped->cStringAtIndex(i));
    for (int i = 0; error == nullptr && i < wanted->count(); i++) {
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        record->setCStringForKey(wanted->cStringAtIndex(i), &keySample);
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
    ZTError error = nullptr;
    base->beginUpdate();
    ZBRef<ZTArray> moved = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    {
        Scan scan(nullptr, bothFields);
        char sample[255], target[255];
        while (scan.next())
            if (scan.field(&keyMapTo, &target) && ZTEqualStringsNoCase(target, oldName) &&
                scan.field(&keySample, &sample))
                moved->addCString(sample);
        error = scan.error;
    }
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setCStringForKey(newName, &keyMapTo);
    for (int i = 0; error == nullptr && i < moved->count(); i++)
        error = updateAlias(*base, moved->cStringAtIndex(i), change.get());
    if (error == nullptr) error = base->commit();
    else base->rollback();
    Registry().noteChange();
    return error;
}
