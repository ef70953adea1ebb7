// VDomainLayer: the domain layer's start and stop, in the order the rest of the folder needs
// (the defaults before the account layer adds its own, the alias base and the preferences
// before the first domain opens), and the hooks higher subsystems install.

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailDates.h"

// directory
#include "directory/VDataSet.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// this folder
#include "domains/VDomainAliases.h"
#include "domains/VDomainKeys.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainSettings.h"
#include "domains/VDomainWebFiles.h"

namespace {

// The login path of the kernel opens accounts through this adapter.
VLoginAccount* openForLogin(const char* name, ZTError& error, unsigned int* localAddress,
                            char (*accountAddress)[255], char (*routeAddress)[255],
                            unsigned int* backendAddress)
{
    return VDomain::openNamedAccount(name, error, localAddress, accountAddress, routeAddress,
                                     backendAddress);
}

constinit const VStreamLogin::AccountOpener loginOpener{
    openForLogin, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

template <typename T>
void releaseAndClear(T*& object)
{
    ZTObject::release(object);
    object = nullptr;
}

// Reads the server-wide alerts file; a bad key or value is logged and kept.
void loadAllDomainsAlerts()
{
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsFilePath("Alerts", &DataExtension));
    VSettings* alerts = VSettings::settingsWithFile(path.get(), ZTObject::plainObject);
    unsigned int latest = 0;
    for (unsigned int i = 0; i < alerts->count(); i++) {
        unsigned int date = ReadACAPDateFromBuffer(alerts->keyAtIndex(i));
        if (date == 0 || alerts->stringAtIndex(i) == nullptr)
            ServerLog(0, "incorrect alerts file format");
        else
            latest = date;
    }
    Layer().latestAllDomainsAlert = latest;
    Layer().allDomainsAlerts = alerts;
}

void loadDomainDefaults()
{
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsFilePath("DomainDefault", &SettingsExtension));
    VDomainSettings::defaultDomainSettings = VSettings::settingsWithFile(path.get(), ZTObject::plainObject);
    ZBRef<ZTObject> accounts =
        ZBRef<ZTObject>::adopt(VDomainSettings::defaultDomainSettings->passObjectForKey(&VDomain::keyAccountDefaults));
    if (accounts && ZTDictionary::inClass(accounts.get())) {
        VDomainSettings::allAccountsDefaultSettings =
            new VSettings(*static_cast<ZTDictionary*>(accounts.get()), ZTObject::plainObject);
    } else {
        VDomainSettings::allAccountsDefaultSettings = new VSettings(ZTObject::plainObject);
    }
}

void loadDefaultWebUserStrings()
{
    ZTError error = nullptr;
    ZTDictionary* strings = nullptr;
    if (ApplicationDirectoryName != nullptr) {
        ZTString* folder = ApplicationDirectoryName->stringByAppendingPathComponent("WebUser");
        ZTString* path = folder->stringByAppendingPathComponent("Strings.data");
        strings = ZTDictionary::readContentsOfFile(*path, error, ZTObject::plainObject);
    }
    if (strings == nullptr) {
        if (error != nullptr) ServerLog(0, "Failed to read default '%s'. %X", "Strings.data", error);
        strings = new ZTDictionary(ZTObject::plainObject);
    }
    VDomain::defaultWebUserStrings = strings;
}

VDataSet* serverPrefsDataSet = nullptr;

}  // namespace

ZBRef<ZTString> SettingsFolderPath(const char* name)
{
    if (SettingsDirectoryName == nullptr) return nullptr;
    return ZBRef<ZTString>(SettingsDirectoryName->stringByAppendingPathComponent(name));
}

VDomainLayer::State& VDomainLayer::state()
{
    static State layer;
    return layer;
}

void VDomainLayer::init()
{
    Registry().installedDomains = new ZTDictionary(ZTObject::plainObject);
    Registry().accountsCacheCount = 0;
    loadDomainDefaults();
    const char* shared = SharedDomainsPath;
    if (shared != nullptr)
        VDomain::sharedDomainsDirectoryName = new ZTString(shared, ZTObject::plainObject);
    else if (BaseDirectoryName != nullptr)
        VDomain::sharedDomainsDirectoryName =
            ZBRef<ZTString>(BaseDirectoryName->stringByAppendingPathComponent("SharedDomains"))
                .pass();
    if (const RPOPHooks* rpop = Layer().rpop.load(); rpop != nullptr && rpop->initRecords)
        rpop->initRecords();
    loadDefaultWebUserStrings();
    loadAllDomainsAlerts();
    VDomainSettings::initDefaultSettings();
    if (void (*start)() = Layer().accountLayerStart.load()) start();
    Registry().accountDefaultsVersion++;  // the account layer adds its defaults in place
    VDomainAliases::initAliasDatabase();
    initPreferences();
    VStreamLogin::setAccountOpener(&loginOpener);
    VDomainKeys::installTLSHooks();
}

void VDomainLayer::retire()
{
    VDomainKeys::removeTLSHooks();
    VStreamLogin::setAccountOpener(nullptr);
    VDomainRegistry::cleanCache(0);
    for (;;) {
        VDomain* last = nullptr;
        {
            ZBSLocker shared(Registry().registryLock);
            unsigned int n = Registry().installedDomains != nullptr ? Registry().installedDomains->count() : 0;
            if (n != 0) last = static_cast<VDomain*>(Registry().installedDomains->objectAtIndex(n - 1));
        }
        if (last == nullptr) break;
        last->uninstallAndRelease();
        ZBSLocker shared(Registry().registryLock);
        unsigned int n = Registry().installedDomains->count();
        if (n != 0 && Registry().installedDomains->objectAtIndex(n - 1) == last) {
            ZTLog("+++ not all secondary domains released");
            break;
        }
    }
    if (VDomain* main = VDomain::mainDomain()) main->uninstallAndRelease();
    if (void (*stop)() = Layer().accountLayerStop.load()) stop();
    if (const RPOPHooks* rpop = Layer().rpop.load(); rpop != nullptr && rpop->retireRecords)
        rpop->retireRecords();
    if (Registry().installedDomains != nullptr && Registry().installedDomains->count() != 0)
        ZTLog("+++ not all secondary domains released");
    releaseAndClear(Registry().installedDomains);
    ZTObject::release(Layer().allDomainsAlerts.exchange(nullptr));
    releaseAndClear(VDomain::defaultWebUserStrings);
    VDomainWebFiles::retireWebCaches();
    VDomainAliases::retireAliasDatabase();
    if (Registry().accountsCacheCount != 0) ZTLog("+++ AccountsCache is not empty");
    retirePreferences();
    releaseAndClear(VDomainSettings::defaultDomainSettings);
    releaseAndClear(VDomainSettings::allAccountsDefaultSettings);
    releaseAndClear(VDomain::sharedDomainsDirectoryName);
}

void VDomainLayer::setRouter(RouteAddressHook hook) { Layer().router = hook; }
void VDomainLayer::setMemberAddressFinder(MemberAddressHook hook) { Layer().memberAddress = hook; }
void VDomainLayer::setNewPasswordEncoder(NewPasswordHook hook) { Layer().newPassword = hook; }
void VDomainLayer::setListHooks(const ListHooks* hooks) { Layer().lists = hooks; }
void VDomainLayer::setRPOPHooks(const RPOPHooks* hooks) { Layer().rpop = hooks; }
void VDomainLayer::setSharedDomainCreator(SharedDomainCreator creator) { Layer().sharedDomainCreator = creator; }
void VDomainLayer::setAccessModeReader(AccessModeReader reader) { Layer().accessModeReader = reader; }
void VDomainLayer::setAccessNameRenamers(AccessNameHook names, AccessDomainHook domains)
{
    Layer().accessNames = names;
    Layer().accessDomains = domains;
}
void VDomainLayer::setNameGoneHook(NameGoneHook hook) { Layer().nameGone = hook; }
void VDomainLayer::setAccountLayer(void (*start)(), void (*stop)())
{
    Layer().accountLayerStart = start;
    Layer().accountLayerStop = stop;
}

void VDomainLayer::initPreferences()
{
    ZBRef<ZTString> path = SettingsFolderPath("preferences");
    if (!path) return;
    ZTError error = nullptr;
    VDataSet* set = VDataSetFileClass::openSet(path.get(), error);
    if (set == nullptr && error == &VDataSet::DataSetNotFoundError) {
        error = VDataSetFileClass::createSet(path.get());
        if (error == nullptr) set = VDataSetFileClass::openSet(path.get(), error);
    }
    if (set == nullptr) {
        ServerLog(0, "failed to open the Server Preferences dataset. %X", error);
    } else {
        serverPrefsDataSet = set;
        ZBRef<ZTDictionary> webUser =
            ZBRef<ZTDictionary>::adopt(set->getEntryAttributesByPattern("WebUser", "", error));
        if (webUser) VDomainSettings::allAccountsWebUserDefaultSettings = new VSettings(*webUser, ZTObject::plainObject);
    }
    if (VDomainSettings::allAccountsWebUserDefaultSettings == nullptr)
        VDomainSettings::allAccountsWebUserDefaultSettings = new VSettings(ZTObject::plainObject);
}

void VDomainLayer::retirePreferences()
{
    ZTObject::release(VDomainSettings::allAccountsWebUserDefaultSettings);
    VDomainSettings::allAccountsWebUserDefaultSettings = nullptr;
    if (serverPrefsDataSet != nullptr) serverPrefsDataSet->close();
    serverPrefsDataSet = nullptr;
}
