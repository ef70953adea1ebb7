// The domain-level files of a local domain: settings with account defaults, template, access
// rights, alerts, groups, forwarders, and the creation, renaming and removal of its folder.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"

// this folder
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"
#include "domains/VDomainSettings.h"
#include "domains/VDomainWebFiles.h"

namespace {

ZBRef<ZTString> text(const std::string& s)
{
    return ZBRef<ZTString>::adopt(new ZTString(s.c_str(), ZTObject::plainObject));
}

ZBRef<VSettings> loadSettingsFile(const std::string& path)
{
    return ZBRef<VSettings>::adopt(VSettings::settingsWithFile(text(path).get(), ZTObject::plainObject));
}

}  // namespace

void VDomainLocal::loadSettings()
{
    std::string file = settingsPath("domain.settings");
    if (main && !ZTFileManager::fileExistsAtPath(file.c_str())) {
        ZBRef<VSettings> first = ZBRef<VSettings>::adopt(VDomainSettings::initMainDomainSettings());
        if (first) (void)first->storeInFile(text(file).get());
    }
    ZBRef<VSettings> s = loadSettingsFile(file);
    ZBRef<VSettings> defaults;
    if (ZTDictionary* d = s->dictionaryForKey(&keyAccountDefaults)) {
        defaults = ZBRef<VSettings>::adopt(new VSettings(*d, ZTObject::plainObject));
        s->removeObjectForKey(&keyAccountDefaults);
    } else {
        defaults = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    }
    if (ZTObject* old = s->objectForKey(&keyActionForAllOld)) {
        s->setObjectForKey(old, &keyActionForAll);
        s->removeObjectForKey(&keyActionForAllOld);
    }
    settingsError = settings().initDomainSettings(s.get());
    if (settingsError != nullptr) log(1, "failed to restore settings: %X", settingsError);
    settings().initAccountDefaultSettings(defaults.get());
}

void VDomainLocal::loadAccessRights()
{
    accessRights = loadSettingsFile(settingsPath("access.settings"));
    ZTObject* current = accessRights->objectForKey("postmaster");
    if (main && (current == nullptr || !ZTArray::inClass(current))) {
        ZBRef<ZTArray> master = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        master->addCString("Master");
        accessRights->setObjectForKey(master.get(), "postmaster");
        std::lock_guard<std::mutex> guard(rightsMutex);
        (void)updateAccessRightsLocked();
    }
}

// The lists of an account whose rename a kill cut short still name the old owner, whose
// account is gone: without the new name they would not start, or start for a new account
// given the old name.
void VDomainLocal::moveInterruptedListOwners()
{
    if (interruptedRenames.empty()) return;
    static constinit ZTConstantString ownerKey{"Owner"};
    std::string folder = getListDirectory();
    ZTArray* entries = ZTFileManager::readContentsOfDirectory(folder.c_str(), ZTObject::autoreleasedObject);
    for (int i = 0; entries != nullptr && i < entries->count(); i++) {
        const char* entry = entries->cStringAtIndex(i);
        const char* dot = entry != nullptr && entry[0] != '.' ? std::strrchr(entry, '.') : nullptr;
        if (dot == nullptr || std::strcmp(dot + 1, "settings") != 0) continue;
        std::string file = folder + "/" + entry;
        ZBRef<VSettings> list = loadSettingsFile(file);
        const char* owner = list ? list->cStringForKey(&ownerKey) : nullptr;
        for (const InterruptedRename& renamed : interruptedRenames)
            if (owner != nullptr && strcasecmp(owner, renamed.oldName.c_str()) == 0) {
                list->addString(renamed.newName.c_str(), &ownerKey);
                if (ZTError error = list->storeInFile(text(file).get()))
                    log(0, "failed to give list file %s its owner's new name. %X", entry, error);
                break;
            }
    }
}

void VDomainLocal::initSupplementaryElements()
{
    if (initHash()) {
        moveInterruptedListOwners();
        initLists();
        restoreAliasesFromFile();
    }
    rpop().restoreRPOPRecords();
    // Read as settings files: one that does not read is logged and kept aside, so that the
    // next group or forwarder made does not write over the administrator's entries.
    ZBRef<VSettings> a = loadSettingsFile(settingsPath("alerts.data"));
    ZBRef<VSettings> g = loadSettingsFile(settingsPath("groups.data"));
    std::string forwarders = settingsPath("forwarders.data");
    ZBRef<VSettings> f = loadSettingsFile(forwarders);
    // One that is no text forwards nothing: the mail to it is refused as to an unknown name.
    for (unsigned int i = 0; i < f->count(); i++)
        if (f->cStringAtIndex(i) == nullptr)
            log(1, "forwarder '%s' in %s is ignored: its value is not a text", f->keyAtIndex(i),
                forwarders.c_str());
    (void)objects().initAlerts(a.get());
    (void)objects().initGroups(g.get());
    (void)objects().initForwarders(f.get());
    loadDefaultWebUserSettings();
    webFiles().loadWebUserStrings();
}

ZTError VDomainLocal::storeDomainSettings()
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(settings().copySettingsObject());
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(
        current ? new VSettings(*current) : new VSettings(ZTObject::plainObject));
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(settings().readAccountDefaults());
    if (defaults) copy->setObjectForKey(defaults.get(), &keyAccountDefaults);
    return copy->storeInFile(text(settingsPath("domain.settings")).get());
}

// A change refused or not stored is not kept in force either: the caller is told it failed,
// and the next start would read the file's settings anyway.
ZTError VDomainLocal::setSettings(VSettings* s)
{
    ZBRef<VSettings> before = ZBRef<VSettings>::adopt(settings().readSettings());
    ZTError error = settings().initDomainSettings(s);
    if (error == nullptr) error = storeDomainSettings();
    if (error != nullptr) (void)settings().initDomainSettings(before.get());
    return error;
}

ZTError VDomainLocal::setAccountDefaults(VSettings* defaults)
{
    ZBRef<VSettings> before = ZBRef<VSettings>::adopt(settings().readAccountDefaults());
    settings().initAccountDefaultSettings(defaults);
    ZTError error = storeDomainSettings();
    if (error != nullptr) settings().initAccountDefaultSettings(before.get());
    return error;
}

VSettings* VDomainLocal::readAccountTemplate()
{
    return loadSettingsFile(settingsPath("template.settings")).pass();
}

ZTError VDomainLocal::setAccountTemplate(VSettings* accountTemplate)
{
    return accountTemplate->storeInFile(text(settingsPath("template.settings")).get());
}

VSettings* VDomainLocal::readAccountTemplate(ZTError& error)
{
    error = nullptr;
    return readAccountTemplate();
}

ZTArray* VDomainLocal::getAccessRights(const char* account)
{
    std::lock_guard<std::mutex> guard(rightsMutex);
    ZTArray* rights = accessRights->arrayForKey(account);
    if (rights != nullptr) {
        rights->retain();
        return rights;
    }
    return new ZTArray(1, ZTObject::plainObject);
}

ZTError VDomainLocal::updateAccessRightsLocked()
{
    return accessRights->storeInFile(text(settingsPath("access.settings")).get());
}

ZTError VDomainLocal::setAccessRights(const char* account, ZTArray* rights)
{
    std::lock_guard<std::mutex> guard(rightsMutex);
    ZBRef<ZTObject> old(accessRights->objectForKey(account));
    if (rights == nullptr || rights->count() == 0) accessRights->removeObjectForKey(account);
    else accessRights->setObjectForKey(rights, account);
    ZTError error = updateAccessRightsLocked();
    // A rights change that cannot be stored is not kept either.
    if (error != nullptr) accessRights->setObjectForKey(old.get(), account);
    return error;
}

ZTError VDomainLocal::renameOrRemoveAccessRights(const char* oldName, const char* newName)
{
    std::lock_guard<std::mutex> guard(rightsMutex);
    ZBRef<ZTObject> old(accessRights->objectForKey(oldName));
    if (!old) return nullptr;
    if (newName != nullptr) accessRights->setObjectForKey(old.get(), newName);
    accessRights->removeObjectForKey(oldName);
    ZTError error = updateAccessRightsLocked();
    if (error != nullptr) {
        if (newName != nullptr) accessRights->removeObjectForKey(newName);
        accessRights->setObjectForKey(old.get(), oldName);
    }
    return error;
}

// Each set is stored before it is installed: a failed write leaves the old set in force.
ZTError VDomainLocal::setAlerts(ZTDictionary* d)
{
    ZT_TRY(d->writeToFileOneLevel(settingsPath("alerts.data").c_str(), writeAtomically));
    return objects().initAlerts(d);
}

ZTError VDomainLocal::setGroups(ZTDictionary* d)
{
    ZT_TRY(d->writeToFileOneLevel(settingsPath("groups.data").c_str(), writeAtomically));
    return objects().initGroups(d);
}

ZTError VDomainLocal::setForwarders(ZTDictionary* d)
{
    ZT_TRY(d->writeToFileOneLevel(settingsPath("forwarders.data").c_str(), writeAtomically));
    return objects().initForwarders(d);
}

// The next change of a record writes the list anew: a hand edit that does not parse is kept,
// with the remote passwords in it, and one that cannot be read is not written over.
ZTArray* VDomainLocal::readDomainRPOPRecords()
{
    return VSettings::readOwnerOnlyListFile(settingsPath("RPOP.data").c_str(),
                                            "Failed to read the RPOP account list file. %X",
                                            [this](const char* format, const auto&... values) { log(0, format, values...); });
}

ZTError VDomainLocal::updateDomainRPOPRecords(ZTArray* records)
{
    return VSettings::writeOwnerOnlyListFile(settingsPath("RPOP.data").c_str(), records);
}

std::string VDomainLocal::getRPOPUIDPath() const { return settingsPath("RPOP.uids"); }

ZTError VDomainLocal::createDomain(const char* name, VSettings* settings)
{
    char lower[255];
    CopyLowerCase(&lower, name);
    ZT_TRY(checkUniqueName(lower));
    ZT_TRY(checkPathName(lower));
    ZT_TRY(VDomainSettings::checkNewDomainSettings(lower, settings));
    std::string folder = std::string(domainsDirectoryName->cString()) + "/" + lower;
    ZT_TRY(createDomainData(folder.c_str(), settings));
    ZTError refused = nullptr;
    {
        ZBOpened<VDomainLocal> domain(new VDomainLocal(lower, false));
        refused = domain->settingsError;
        if (refused == nullptr) domain->log(2, "domain created");
    }
    // Settings a change would refuse fail the creation whole: no domain is left holding part
    // of them (the addresses that passed, say) while the caller hears of the failure.
    if (refused != nullptr)
        if (ZTError removed = removeDomain(lower, true))
            ServerLog(1, "failed to remove the refused new domain %s. %X", lower, removed);
    return refused;
}

ZTError VDomainLocal::createDomainData(const char* folder, VSettings* settings)
{
    ZT_TRY(ZTFileManager::createDirectoryAtPath(folder));
    ZTError error = nullptr;
    for (const char* sub : {"Settings", "WebUser", "WebAdmin"})
        if (error == nullptr) error = ZTFileManager::createDirectoryAtPath((std::string(folder) + "/" + sub).c_str());
    if (error == nullptr && settings != nullptr)
        error = settings->storeInFile(text(std::string(folder) + "/Settings/domain.settings").get());
    if (error != nullptr) (void)ZTFileManager::removeDirectoryAtPath(folder, true);
    return error;
}

ZTError VDomainLocal::renameDomainData(const char* newName)
{
    if (main || newName == nullptr) {
        initDomainName(main ? nullptr : getName());
        return nullptr;
    }
    ZT_TRY(checkPathName(newName));
    closePrefsDataSet();
    ZTString* base = isShared() ? sharedDomainsDirectoryName : domainsDirectoryName;
    std::string target = std::string(base->cString()) + "/" + newName;
    ZT_TRY(ZTFileManager::moveFile(folderPath->cString(), target.c_str()));
    if (directoryRecords().keepsDirectoryInSync()) {
        char oldName[255];
        getNameCopy(&oldName);
        if (ZTError error = VCentralDirectory::renameDomain(oldName, newName))
            log(0, "failed to rename account info in the central directory. %X", error);
    }
    initDomainName(newName);
    return nullptr;
}

ZTError VDomainLocal::removeDomainData()
{
    // Moved aside first: a removal that fails half-way leaves the domain whole.
    std::string aside = std::string(folderPath->cString());
    std::size_t slash = aside.rfind('/');
    aside.insert(slash + 1, ".removing-");
    std::string lists = getListDirectory();
    if (ZTFileManager::fileExistsAtPath(lists.c_str()) && !ZTFileManager::directoryIsEmpty(lists.c_str()))
        return &DomainHasAccountsError;
    // What a removal of this name that a kill cut short left aside would refuse the move.
    ZT_TRY(ZTFileManager::removeDirectoryAtPathIfExists(aside.c_str(), true));
    closePrefsDataSet();
    ZT_TRY(ZTFileManager::moveFile(folderPath->cString(), aside.c_str()));
    if (ZTError error = ZTFileManager::removeDirectoryAtPath(aside.c_str(), true))
        log(0, "failed to remove the folder %s. %X", aside.c_str(), error);
    hashReady = false;  // nothing to store any more
    if (directoryRecords().keepsDirectoryInSync())
        if (ZTError error = directoryRecords().deleteDomainObjectsFromDirectory())
            log(0, "failed to remove accounts info from the central directory. %X", error);
    return nullptr;
}
