// VCentralDirectory: the records of domains kept in the directory: the domain record with the
// domain's settings, its setting records, and the element records below a setting.

// system
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TextProtocol.h"

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VCentralDirectoryState.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectorySearch.h"

namespace {

ZBRef<ZTDictionary> newRecord(const char* objectClass)
{
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    record->setCaseInsensitive();
    if (objectClass != nullptr) record->setCStringForKey(objectClass, VDirectory::tObjectClass.cString());
    return record;
}

// A record read at the DN of the class, without "objectclass" and the named RDN attribute,
// translated by the rename map; null with the error otherwise.
ZTDictionary* readSettingsRecord(const std::string& dn, const char* objectClass, const char* rdnAttribute,
                                 ZTError& error)
{
    error = nullptr;
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
        VDirectory::readDirectoryRecordByDN(dn.c_str(), error, CentralWholeRecord(), nullptr));
    if (!record) return nullptr;
    if (!VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()), objectClass)) {
        error = &VCentralDirectory::UnknownAccountTypeError;
        return nullptr;
    }
    record->setCaseInsensitive();
    record->removeObjectForKey(VDirectory::tObjectClass.cString());
    record->removeObjectForKey(rdnAttribute);
    VCentralDirectory::standardNamesToNicknames(*record);
    return record.pass();
}

// The element's attributes: its value under the value attribute, or its own entries.
void fillElement(ZBDictionary& record, const char* valueAttribute, ZTObject* value)
{
    if (valueAttribute != nullptr) {
        record.setObjectForKey(value, valueAttribute);
        return;
    }
    if (value == nullptr || !ZTDictionary::inClass(value)) return;
    const ZTDictionary* entries = static_cast<const ZTDictionary*>(value);
    for (unsigned int i = 0; i < entries->count(); i++)
        record.setObjectForKey(entries->objectAtIndex(i), entries->keyAtIndex(i));
}

}  // namespace

ZTError VCentralDirectory::createDirectoryDomainRecord(const char* domain)
{
    ZBRef<ZTDictionary> record = newRecord(directoryDomainClassName.cString());
    return VDirectory::addDirectoryRecordForDN(CentralNaming()->domainDNText(domain).c_str(), record.get(), nullptr);
}

ZTArray* VCentralDirectory::readAllDirectoryDomains(ZTError& error)
{
    error = nullptr;
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    const char* rdn = naming->domainRDN.c_str();
    VDirectorySearchPtr tree(new VDirectorySearch(VDirectorySearch::searchEqual));
    tree->setName(VDirectory::tObjectClass.cString());
    tree->setStringData(directoryDomainClassName.cString());
    ZBRef<ZTArray> wanted = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    wanted->addCString(rdn);
    wanted->addCString(VDirectory::tObjectClass.cString());
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        naming->baseObject.c_str(), error, tree.get(), true, wanted.get(), naming->domainComponents, 0, nullptr));
    if (!found) return nullptr;
    ZTArray* domains = new ZTArray(int(found->count()), ZTObject::plainObject);
    for (unsigned int i = 0; i < found->count(); i++) {
        ZTDictionary* record = found->dictionaryAtIndex(i);
        if (record == nullptr ||
            !VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()),
                                          directoryDomainClassName.cString()))
            continue;
        const char* cursor = found->keyAtIndex(i);
        std::string name, label;
        if (!CentralReadRDN(cursor, rdn, name)) continue;
        while (*cursor == ',') {
            const char* next = cursor + 1;
            if (!CentralReadRDN(next, rdn, label)) break;
            name += "." + label;
            cursor = next;
        }
        // Only the domain's own RDNs, nothing of a deeper subtree.
        if (*cursor != 0) continue;
        domains->addCString(name.c_str());
    }
    return domains;
}

ZTDictionary* VCentralDirectory::readDomainSettings(const char* domain, ZTError& error)
{
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    return readSettingsRecord(naming->domainDNText(domain), directoryDomainClassName.cString(),
                              naming->domainRDN.c_str(), error);
}

ZTError VCentralDirectory::updateDomainSettings(const char* domain, const ZBDictionary* newSettings,
                                                const ZBDictionary* oldSettings)
{
    ZBDictionary toAdd, toReplace;
    ZBArray toRemove;
    if (!formNewModDel(newSettings, oldSettings, toAdd, toReplace, toRemove)) return nullptr;
    formRecordAttributes(toAdd);
    formRecordAttributes(toReplace);
    return VDirectory::updateDirectoryRecordForDN(CentralNaming()->domainDNText(domain).c_str(),
                                                  toAdd.count() > 0 ? &toAdd : nullptr,
                                                  toReplace.count() > 0 ? &toReplace : nullptr,
                                                  toRemove.count() > 0 ? &toRemove : nullptr, nullptr);
}

ZTDictionary* VCentralDirectory::readDomainSubSetting(const char* domain, const char* objectClass,
                                                      const char* setting, ZTError& error)
{
    return readSettingsRecord(CentralNaming()->settingDNText(domain, setting), objectClass,
                              settingAttributeName.cString(), error);
}

ZTError VCentralDirectory::updateDomainSubSetting(const char* domain, const char* objectClass,
                                                  const char* setting, const ZBDictionary& newValues,
                                                  const ZBDictionary* oldValues)
{
    ZBDictionary toAdd, toReplace;
    ZBArray toRemove;
    if (!formNewModDel(&newValues, oldValues, toAdd, toReplace, toRemove)) return nullptr;
    formRecordAttributes(toAdd);
    formRecordAttributes(toReplace);
    std::string dn = CentralNaming()->settingDNText(domain, setting);
    if (oldValues == nullptr || oldValues->count() == 0) {
        ZBRef<ZTDictionary> record = newRecord(objectClass);
        if (ZTEqualStringsNoCase(objectClass, accountClassName.cString()) ||
            ZTEqualStringsNoCase(objectClass, accountTemplateClassName.cString())) {
            record->setCStringForKey("", "cn");
            record->setCStringForKey("", "sn");
        }
        (void)VDirectory::addDirectoryRecordForDN(dn.c_str(), record.get(), nullptr);
    }
    return VDirectory::updateDirectoryRecordForDN(dn.c_str(), toAdd.count() > 0 ? &toAdd : nullptr,
                                                  toReplace.count() > 0 ? &toReplace : nullptr,
                                                  toRemove.count() > 0 ? &toRemove : nullptr, nullptr);
}

ZTError VCentralDirectory::createDomainSettingSubtree(const char* domain, const char* setting)
{
    ZBRef<ZTDictionary> record = newRecord(VDirectory::tTopClassName.cString());
    return VDirectory::addDirectoryRecordForDN(CentralNaming()->settingDNText(domain, setting).c_str(), record.get(),
                                               nullptr);
}

ZTDictionary* VCentralDirectory::getDomainSettingSubElements(const char* domain, const char* setting,
                                                             const char* elementAttribute,
                                                             const char* elementClass,
                                                             const char* valueAttribute, ZTError& error)
{
    error = nullptr;
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        CentralNaming()->settingDNText(domain, setting).c_str(), error, nullptr, true, CentralWholeRecord(), false,
        0, nullptr));
    if (!found) return nullptr;
    ZTDictionary* elements = new ZTDictionary(ZTObject::plainObject);
    for (unsigned int i = 0; i < found->count(); i++) {
        ZTDictionary* record = found->dictionaryAtIndex(i);
        std::string name;
        if (record == nullptr || !CentralKeyValue(found->keyAtIndex(i), elementAttribute, name) ||
            !VDirectory::checkObjectClass(record->objectForKey(VDirectory::tObjectClass.cString()), elementClass))
            continue;
        if (valueAttribute != nullptr) {
            if (ZTObject* value = record->objectForKey(valueAttribute)) elements->setObjectForKey(value, name.c_str());
            continue;
        }
        record->removeObjectForKey(VDirectory::tObjectClass.cString());
        elements->setObjectForKey(record, name.c_str());
    }
    return elements;
}

ZTError VCentralDirectory::setDomainSettingSubElements(const char* domain, const char* setting,
                                                       const char* elementAttribute, const char* elementClass,
                                                       const ZBDictionary& newElements,
                                                       const ZBDictionary* oldElements,
                                                       const char* valueAttribute)
{
    // Without old elements there are no element records: every element is added (as values
    // to replace, updates of records that do not exist would fail).
    ZBDictionary none, toAdd, toReplace;
    ZBArray toRemove;
    if (!formNewModDel(&newElements, oldElements != nullptr ? oldElements : &none, toAdd, toReplace, toRemove))
        return nullptr;
    if (oldElements == nullptr || oldElements->count() == 0) (void)createDomainSettingSubtree(domain, setting);
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    int total = toRemove.count() + int(toReplace.count()) + int(toAdd.count()), done = 0;
    ZTError error = nullptr;
    for (int i = 0; error == nullptr && i < toRemove.count(); i++) {
        error = VDirectory::deleteDirectoryRecordByDN(
            naming->elementDNText(domain, setting, elementAttribute, toRemove.cStringAtIndex(i)).c_str(), nullptr);
        if (error == nullptr) done++;
    }
    for (unsigned int i = 0; error == nullptr && i < toReplace.count(); i++) {
        ZBRef<ZTDictionary> changes = newRecord(nullptr);
        fillElement(*changes, valueAttribute, toReplace.objectAtIndex(i));
        error = VDirectory::updateDirectoryRecordForDN(
            naming->elementDNText(domain, setting, elementAttribute, toReplace.keyAtIndex(i)).c_str(), nullptr,
            changes.get(), nullptr, nullptr);
        if (error == nullptr) done++;
    }
    for (unsigned int i = 0; error == nullptr && i < toAdd.count(); i++) {
        ZBRef<ZTDictionary> record = newRecord(elementClass);
        fillElement(*record, valueAttribute, toAdd.objectAtIndex(i));
        error = VDirectory::addDirectoryRecordForDN(
            naming->elementDNText(domain, setting, elementAttribute, toAdd.keyAtIndex(i)).c_str(), record.get(),
            nullptr);
        if (error == nullptr) done++;
    }
    if (error != nullptr)
        CentralLogLine(1, "%s elements of %s: %d of %d record changes made. %X", setting, domain, done, total, error);
    return error;
}

ZTError VCentralDirectory::createDomainSettingSubElement(const char* domain, const char* setting,
                                                         const char* elementAttribute, const char* elementName,
                                                         const char* elementClass, const char* valueAttribute,
                                                         ZTObject* value)
{
    ZBRef<ZTDictionary> record = newRecord(elementClass);
    fillElement(*record, valueAttribute, value);
    return VDirectory::addDirectoryRecordForDN(
        CentralNaming()->elementDNText(domain, setting, elementAttribute, elementName).c_str(), record.get(), nullptr);
}

ZTError VCentralDirectory::deleteDomainSettingSubElement(const char* domain, const char* setting,
                                                         const char* elementAttribute, const char* elementName)
{
    return VDirectory::deleteDirectoryRecordByDN(
        CentralNaming()->elementDNText(domain, setting, elementAttribute, elementName).c_str(), nullptr);
}

ZTError VCentralDirectory::renameDomainSettingSubElement(const char* domain, const char* setting,
                                                         const char* elementAttribute, const char* oldName,
                                                         const char* newName)
{
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    return VDirectory::renameDirectoryRecordForDN(
        naming->elementDNText(domain, setting, elementAttribute, oldName).c_str(),
        naming->elementDNText(domain, setting, elementAttribute, newName).c_str(), nullptr, true);
}
