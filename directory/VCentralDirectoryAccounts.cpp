// VCentralDirectory: the records of accounts (mirrored ones of domains kept in files, whole ones
// of domains kept in the directory), of aliases and of the domain placeholders, and the renames
// of domain objects and domains.

// system
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VCentralDirectoryState.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectorySearch.h"

constinit const ZTConstantString keyRules{"Rules"};

namespace {

ZBRef<ZTString> text(const char* value)
{
    return ZBRef<ZTString>::adopt(new ZTString(value != nullptr ? value : "", ZTObject::plainObject));
}

void setIfMissing(ZBDictionary& record, const char* key)
{
    if (record.objectForKey(key) == nullptr) record.setCStringForKey("", key);
}

// "directory record with the specified DN is not found" reads as "unknown user account".
ZTError notFoundAsUnknownAccount(ZTError error)
{
    return error == &VDirectory::RecordDNNotFoundError ? &VCentralDirectory::AccountNotFoundError : error;
}

// The key of a child record as an account or alias name: "uid" (any case, blanks before "="),
// "=" and the name.
bool uidOfKey(const char* key, std::string& name)
{
    return CentralKeyValue(key, VDirectory::tUIDAttribute.cString(), name) && !name.empty();
}

// The first RDN's attribute and the text after the first separating comma, of a normal DN.
bool splitFirstRDN(const VNormalDN& dn, std::string& attribute, std::string& value, std::string& rest)
{
    const char* text = dn.cString();
    int comma = DNFirstSeparator(text, dn.length());
    if (comma < 0) return false;
    const char* equals = static_cast<const char*>(std::memchr(text, '=', size_t(comma)));
    if (equals == nullptr) return false;
    attribute.assign(text, size_t(equals - text));
    value = DNDecodeValue(equals + 1, size_t(text + comma - equals - 1));
    rest.assign(text + comma + 1);
    return true;
}

bool equalNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CmpStringsNoCase(a.c_str(), b.c_str(), unsigned(a.size()));
}

// "Rules" (an array of arrays) becomes its text property list.
void flattenRules(ZBDictionary& values)
{
    ZTArray* rules = values.arrayForKey(&keyRules);
    if (rules == nullptr) return;
    ZBMutableData flat(512);
    rules->dumpAsText(flat);
    std::string body(flat.bytes(), flat.length());
    values.setObjectForKey(text(body.c_str()).get(), &keyRules);
}

}  // namespace

// Records of accounts kept in files ---------------------------------------------------------------

void VCentralDirectory::formDomainObjectInfo(const char* name, ZBDictionary& record, const ZBDictionary* settings)
{
    record.setCaseInsensitive();
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    const ZTArray* custom = naming->customAttributes.get();
    for (int i = 0; settings != nullptr && custom != nullptr && i < custom->count(); i++) {
        const char* attribute = custom->cStringAtIndex(i);
        if (attribute == nullptr) continue;
        if (ZTObject* value = settings->objectForKey(attribute)) record.setObjectForKey(value, attribute);
    }
    if (settings != nullptr)
        if (ZTObject* realName = settings->objectForKey("RealName")) record.setObjectForKey(realName, "RealName");
    formRecordAttributes(record);
    record.setCStringForKey(accountClassName.cString(), VDirectory::tObjectClass.cString());
    record.setCStringForKey(name, VDirectory::tUIDAttribute.cString());
    setIfMissing(record, "cn");
    setIfMissing(record, "sn");
}

ZTError VCentralDirectory::addDomainDummyRecord(const char* domain, bool isParent)
{
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    if (naming->domainComponents && domain != nullptr)
        if (const char* dot = std::strchr(domain, '.')) (void)addDomainDummyRecord(dot + 1, true);
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    record->setCaseInsensitive();
    record->setCStringForKey(isParent ? VDirectory::tTopClassName.cString() : naming->domainClass.c_str(),
                             VDirectory::tObjectClass.cString());
    record->setCStringForKey(domain, naming->domainRDN.c_str());
    return VDirectory::addDirectoryRecordForDN(naming->domainDNText(domain).c_str(), record.get(), nullptr);
}

// Records of any domain object ---------------------------------------------------------------------

ZTError VCentralDirectory::addDomainObject(const char* domain, const char* name, const ZBDictionary* record)
{
    return VDirectory::addDirectoryRecordForDN(CentralNaming()->objectDNText(domain, name).c_str(), record, nullptr);
}

ZTError VCentralDirectory::deleteDomainObject(const char* domain, const char* name)
{
    return VDirectory::deleteDirectoryRecordByDN(CentralNaming()->objectDNText(domain, name).c_str(), nullptr);
}

ZTError VCentralDirectory::renameDomainObject(const char* domain, const char* oldName, const char* newName)
{
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    return VDirectory::renameDirectoryRecordForDN(naming->objectDNText(domain, oldName).c_str(),
                                                  naming->objectDNText(domain, newName).c_str(), nullptr, true);
}

ZTError VCentralDirectory::renameDomain(const char* oldDomain, const char* newDomain)
{
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    if (!naming->domainComponents || oldDomain == nullptr || newDomain == nullptr)
        return VDirectory::renameDirectoryRecordForDN(naming->domainDNText(oldDomain).c_str(),
                                                      naming->domainDNText(newDomain).c_str(), nullptr, true);
    // One RDN a label: the record moves below the new name's parents, made first when missing
    // (an existing one refuses the add), and its value of the whole name follows.
    if (const char* dot = std::strchr(newDomain, '.')) (void)addDomainDummyRecord(dot + 1, true);
    std::string dn = naming->domainDNText(newDomain);
    ZT_TRY(VDirectory::renameDirectoryRecordForDN(naming->domainDNText(oldDomain).c_str(), dn.c_str(), nullptr, true));
    ZBArray wanted;
    wanted.addCString(naming->domainRDN.c_str());
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn.c_str(), error, &wanted, nullptr));
    ZTArray* values = record ? record->arrayForKey(naming->domainRDN.c_str()) : nullptr;
    if (values == nullptr) return nullptr;
    ZBRef<ZTArray> renamed = ZBRef<ZTArray>::adopt(new ZTArray(values->count(), ZTObject::plainObject));
    bool held = false;
    for (int i = 0; i < values->count(); i++) {
        const char* value = values->cStringAtIndex(i);
        if (value == nullptr) continue;
        bool old = ZTEqualStringsNoCase(value, oldDomain);
        held = held || old;
        renamed->addCString(old ? newDomain : value);
    }
    if (!held) return nullptr;
    ZBDictionary replace;
    replace.setObjectForKey(renamed.get(), naming->domainRDN.c_str());
    // The move stands whatever becomes of this value: the callers undo a failed rename.
    (void)VDirectory::updateDirectoryRecordForDN(dn.c_str(), nullptr, &replace, nullptr, nullptr);
    return nullptr;
}

ZTDictionary* VCentralDirectory::readDomainObject(const char* domain, const char* name, const ZBArray* attributes,
                                                  ZTError& error)
{
    return VDirectory::readDirectoryRecordByDN(CentralNaming()->objectDNText(domain, name).c_str(), error,
                                               attributes, nullptr);
}

// Accounts kept in the directory -------------------------------------------------------------------

ZTError VCentralDirectory::updateDirectoryAccountSettings(const char* domain, const char* account,
                                                          const ZBDictionary* newSettings,
                                                          const ZBDictionary* oldSettings)
{
    ZBDictionary toAdd, toReplace;
    ZBArray toRemove;
    (void)formNewModDel(newSettings, oldSettings, toAdd, toReplace, toRemove);
    flattenRules(toAdd);
    flattenRules(toReplace);
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    ZBArray removed;
    for (int i = 0; i < toRemove.count(); i++) {
        std::string attribute = naming->standardName(toRemove.cStringAtIndex(i));
        if (ZTEqualStringsNoCase(attribute.c_str(), "cn") || ZTEqualStringsNoCase(attribute.c_str(), "sn")) continue;
        removed.addCString(attribute.c_str());
    }
    if (toAdd.count() == 0 && toReplace.count() == 0 && removed.count() == 0) return nullptr;
    formRecordAttributes(toAdd);
    formRecordAttributes(toReplace);
    return VDirectory::updateDirectoryRecordForDN(naming->objectDNText(domain, account).c_str(),
                                                  toAdd.count() > 0 ? &toAdd : nullptr,
                                                  toReplace.count() > 0 ? &toReplace : nullptr,
                                                  removed.count() > 0 ? &removed : nullptr, nullptr);
}

ZTError VCentralDirectory::updateDirectoryAccountStorageLocation(const char* domain, const char* account,
                                                                 ZTString* location)
{
    ZBDictionary toReplace;
    toReplace.setCaseInsensitive();
    toReplace.setObjectForKey(location, &storageLocationKey);
    formRecordAttributes(toReplace);
    return VDirectory::updateDirectoryRecordForDN(CentralNaming()->objectDNText(domain, account).c_str(), nullptr,
                                                  &toReplace, nullptr, nullptr);
}

ZTError VCentralDirectory::accountOrAliasExists(const char* domain, const char* name, char (*accountName)[254])
{
    size_t n = name != nullptr ? strnlen(name, 253) : 0;
    std::memcpy(*accountName, name, n);
    (*accountName)[n] = 0;
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    std::string own = naming->objectDNText(domain, name);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(own.c_str(), error, CentralAliasLookup(), nullptr));
    if (!record) return notFoundAsUnknownAccount(error);
    ZTObject* objectClass = record->objectForKey(VDirectory::tObjectClass.cString());
    if (VDirectory::checkObjectClass(objectClass, accountClassName.cString())) {
        if (const char* uid = record->cStringForKey(VDirectory::tUIDAttribute.cString())) {
            size_t length = strnlen(uid, 253);
            std::memcpy(*accountName, uid, length);
            (*accountName)[length] = 0;
        }
        return nullptr;
    }
    if (!VDirectory::checkObjectClass(objectClass, aliasClassName.cString())) return &UnknownAccountTypeError;
    const char* target = record->cStringForKey(aliasedObjectAttribute.cString());
    if (target == nullptr) return &AccountNotFoundError;
    // The alias must point at an object of its own domain, under the same RDN attribute.
    std::string ownAttribute, ownValue, ownRest, targetAttribute, targetValue, targetRest;
    if (!splitFirstRDN(VNormalDN(own.c_str()), ownAttribute, ownValue, ownRest) ||
        !splitFirstRDN(VNormalDN(target), targetAttribute, targetValue, targetRest) ||
        !equalNoCase(ownAttribute, targetAttribute) || !equalNoCase(ownRest, targetRest) ||
        targetValue.empty() || targetValue.size() > 253 || targetValue.find('\0') != std::string::npos)
        return &AliasDNError;
    std::memcpy(*accountName, targetValue.data(), targetValue.size());
    (*accountName)[targetValue.size()] = 0;
    return nullptr;
}

ZTDictionary* VCentralDirectory::listDomainAccounts(const char* domain, const char* filter, int limit)
{
    ZTDictionary* result = new ZTDictionary(ZTObject::plainObject);
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    VDirectorySearchPtr tree;
    if (filter != nullptr && *filter != 0) {
        tree = VDirectorySearchPtr(new VDirectorySearch(VDirectorySearch::searchAny));
        tree->setName(VDirectory::tUIDAttribute.cString());
        tree->setStringData(filter);
    }
    ZTError error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        naming->domainDNText(domain).c_str(), error, tree.get(), true, CentralAccountList(), false,
        limit > 0 ? unsigned(limit) : 0, nullptr));
    for (unsigned int i = 0; found && i < found->count(); i++) {
        ZTDictionary* record = found->dictionaryAtIndex(i);
        std::string name;
        if (record == nullptr || !uidOfKey(found->keyAtIndex(i), name) ||
            !VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()),
                                          accountClassName.cString()))
            continue;
        const char* location = record->cStringForKey(&storageLocationKey);
        if (location == nullptr) {
            result->setCStringForKey("???", name.c_str());
            continue;
        }
        // The extension of the path's last component.
        const char* last = location;
        for (const char* p = location; *p != 0; p++)
            if (*p == '/' || *p == '\\') last = p + 1;
        const char* dot = std::strrchr(last, '.');
        result->setCStringForKey(dot != nullptr ? dot + 1 : "", name.c_str());
    }
    return result;
}

bool VCentralDirectory::countDomainAccounts(const char* domain, unsigned int limit, unsigned int& count)
{
    VDirectorySearchPtr tree(new VDirectorySearch(VDirectorySearch::searchEqual));
    tree->setName(VDirectory::tObjectClass.cString());
    tree->setStringData(accountClassName.cString());
    ZTError error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        CentralNaming()->domainDNText(domain).c_str(), error, tree.get(), true, CentralClassOnly(), false,
        limit, nullptr));
    count = found ? found->count() : 0;
    return found && error == nullptr;
}

// Aliases --------------------------------------------------------------------------------------------

ZTError VCentralDirectory::addAccountAliases(const char* domain, const char* account, const ZBArray* aliases)
{
    if (aliases == nullptr) return nullptr;
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    record->setCaseInsensitive();
    record->setCStringForKey(aliasClassName.cString(), VDirectory::tObjectClass.cString());
    record->setCStringForKey(naming->objectDNText(domain, account).c_str(), aliasedObjectAttribute.cString());
    for (int i = 0; i < aliases->count(); i++) {
        const char* alias = aliases->cStringAtIndex(i);
        if (alias == nullptr) continue;
        ZT_TRY(VDirectory::addDirectoryRecordForDN(naming->objectDNText(domain, alias).c_str(), record.get(), nullptr));
    }
    return nullptr;
}

ZTArray* VCentralDirectory::getAccountAliases(const char* domain, const char* account, ZTError& error)
{
    error = nullptr;
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    std::string target = naming->objectDNText(domain, account);
    VDirectorySearchPtr tree(new VDirectorySearch(VDirectorySearch::searchEqual));
    tree->setName(aliasedObjectAttribute.cString());
    tree->setStringData(target.c_str());
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        naming->domainDNText(domain).c_str(), error, tree.get(), true, CentralWholeRecord(), false, 0, nullptr));
    if (!found) return nullptr;
    ZTArray* result = new ZTArray(int(found->count()), ZTObject::plainObject);
    for (unsigned int i = 0; i < found->count(); i++) {
        ZTDictionary* record = found->dictionaryAtIndex(i);
        std::string name;
        if (record != nullptr && uidOfKey(found->keyAtIndex(i), name) &&
            VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()),
                                         aliasClassName.cString()))
            result->addCString(name.c_str());
    }
    return result;
}

ZTError VCentralDirectory::setAccountAliases(const char* domain, const char* account, const ZBArray* aliases)
{
    // The whole change first: which records go and which come.
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(aliases != nullptr ? aliases->count() : 0, ZTObject::plainObject));
    if (aliases != nullptr) wanted->addArray(aliases);
    ZTError ignored = nullptr;
    ZBRef<ZTArray> current = ZBRef<ZTArray>::adopt(getAccountAliases(domain, account, ignored));
    std::vector<std::string> gone;
    for (int i = current ? current->count() : 0; i-- > 0;) {
        const char* alias = current->cStringAtIndex(i);
        if (alias == nullptr) continue;
        int index = -1;
        for (int j = wanted->count(); j-- > 0 && index < 0;)
            if (const char* w = wanted->cStringAtIndex(j); w != nullptr && ZTEqualStringsNoCase(w, alias)) index = j;
        if (index >= 0) wanted->removeObjectAtIndex(index);
        else gone.emplace_back(alias);
    }
    size_t total = gone.size() + size_t(wanted->count()), done = 0;
    ZTError error = nullptr;
    for (const std::string& alias : gone) {
        error = deleteDomainObject(domain, alias.c_str());
        if (error != nullptr) break;
        done++;
    }
    for (int i = 0; error == nullptr && i < wanted->count(); i++) {
        ZBArray one(1);
        one.addObject(wanted->objectAtIndex(i));
        error = addAccountAliases(domain, account, &one);
        if (error == nullptr) done++;
    }
    if (error != nullptr)
        CentralLogLine(1, "aliases of '%s@%s': %d of %d record changes made. %X", account, domain, int(done),
                       int(total), error);
    return error;
}
