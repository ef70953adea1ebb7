// Server-wide defaults of every domain, every account and every WebUser, with their files:
// "DomainDefault" (the domain defaults with the account defaults under "AccountDefaults") and
// the entry "WebUser" of the server's "preferences" data set. Readers use the installed
// objects without a lock; a change installs a new object and hands the old one to delayed
// release. Changes are serialised by "server defaults".

// system
#include <mutex>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VDataSet.h"

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainSettings.h"

namespace {

std::mutex defaultsMutex;  // "server defaults"

VSettings* copyOf(const VSettings* s)
{
    return s != nullptr ? new VSettings(*s) : new VSettings(ZTObject::plainObject);
}

// The settings without the keys whose value is "Default" (any case), the rest replaced.
void merge(VSettings* into, const ZTDictionary* changes)
{
    for (unsigned int i = 0; changes != nullptr && i < changes->count(); i++) {
        const char* key = changes->keyAtIndex(i);
        ZTString* value = changes->stringAtIndex(i);
        if (value != nullptr && value->isEqualToCStringNoCase("Default")) into->removeObjectForKey(key);
        else into->setObjectForKey(changes->objectAtIndex(i), key);
    }
}

// Stored before they are installed: defaults that cannot be stored are not kept in force.
[[nodiscard]] ZTError storeDefaultsFile(const VSettings* domains, VSettings* accounts)
{
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(copyOf(domains));
    if (accounts != nullptr) copy->setObjectForKey(accounts, &VDomain::keyAccountDefaults);
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsFilePath("DomainDefault", &SettingsExtension));
    return copy->storeInFile(path.get());
}

void install(VSettings*& field, VSettings* s)
{
    VSettings* old = field;
    if (s != nullptr) s->retain();
    field = s != nullptr ? s : new VSettings(ZTObject::plainObject);
    if (old != nullptr) DelayedRelease(old);  // sessions may still read the old object
}

}  // namespace

VSettings* VDomainLocal::readDomainDefaults()
{
    std::lock_guard<std::mutex> guard(defaultsMutex);
    return copyOf(VDomainSettings::defaultDomainSettings);
}

VSettings* VDomainLocal::readAllAccountsDefaults()
{
    std::lock_guard<std::mutex> guard(defaultsMutex);
    return copyOf(VDomainSettings::allAccountsDefaultSettings);
}

ZTError VDomainLocal::setDomainDefaults(VSettings* s)
{
    ZBRef<VSettings> filled = ZBRef<VSettings>::adopt(copyOf(s));
    VDomainSettings::fillBuiltInDefaults(filled.get());
    std::lock_guard<std::mutex> guard(defaultsMutex);
    ZT_TRY(storeDefaultsFile(filled.get(), VDomainSettings::allAccountsDefaultSettings));
    install(VDomainSettings::defaultDomainSettings, filled.get());
    return nullptr;
}

void (*VDomainLocal::fillBuiltInAccountDefaults)(VSettings*) = nullptr;

ZTError VDomainLocal::setAllAccountsDefaults(VSettings* s)
{
    ZBRef<VSettings> filled = ZBRef<VSettings>::adopt(copyOf(s));
    if (fillBuiltInAccountDefaults != nullptr) fillBuiltInAccountDefaults(filled.get());
    std::lock_guard<std::mutex> guard(defaultsMutex);
    ZT_TRY(storeDefaultsFile(VDomainSettings::defaultDomainSettings, filled.get()));
    install(VDomainSettings::allAccountsDefaultSettings, filled.get());
    Registry().accountDefaultsVersion++;
    return nullptr;
}

ZTError VDomainLocal::modifyDomainDefaults(ZTDictionary* changes)
{
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(readDomainDefaults());
    merge(copy.get(), changes);
    return setDomainDefaults(copy.get());
}

ZTError VDomainLocal::modifyAllAccountsDefaults(ZTDictionary* changes)
{
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(readAllAccountsDefaults());
    merge(copy.get(), changes);
    return setAllAccountsDefaults(copy.get());
}

ZTError VDomainLocal::setAllAccountsDefaultWebUserSettings(VSettings* s)
{
    std::lock_guard<std::mutex> guard(defaultsMutex);
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsDirectoryName->stringByAppendingPathComponent("preferences"));
    ZTError error = nullptr;
    ZBOpened<VDataSet> set(VDataSetFileClass::openSet(path.get(), error));
    if (!set && error == &VDataSet::DataSetNotFoundError) {
        error = VDataSetFileClass::createSet(path.get());
        if (error == nullptr) set.reset(VDataSetFileClass::openSet(path.get(), error));
    }
    if (!set) return error;
    set->beginUpdate();
    error = set->updateEntry("WebUser", s, true, nullptr);
    ZTError ended = set->endUpdate();
    set = nullptr;
    if (error == nullptr) error = ended;
    if (error == nullptr) install(VDomainSettings::allAccountsWebUserDefaultSettings, s);
    return error;
}
