// VDomain: the server-wide state and its start-up and shutdown, the domain object's life, the
// log call and the name checks.

// system
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// this folder
#include "domains/VDomainAliases.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"

constinit const ZTConstantString ParameterErrorCode{"Illegal Parameter Value"};

constinit const ZTConstantString VDomain::ID{"VDomain"};
constinit const ZTConstantString VDomain::BadAccountNameError{"illegal name for an account"};
constinit const ZTConstantString VDomain::UnknownDomainNameError{"unknown secondary domain name"};
constinit const ZTConstantString VDomain::UnknownIPAddressError{"unassigned local network address"};
constinit const ZTConstantString VDomain::ServiceDisabledError{"access to this domain is disabled"};
constinit const ZTConstantString VDomain::BadDomainNameError{"illegal name for a domain"};
constinit const ZTConstantString VDomain::DomainAliasExistsError{
    "domain alias with this name already exists"};
constinit const ZTConstantString VDomain::DomainExistsError{"domain with this name already exists"};
constinit const ZTConstantString VDomain::DomainInUseError{"domain is in use"};
constinit const ZTConstantString VDomain::DomainAccountsOpenError{"some domain accounts are open"};
constinit const ZTConstantString VDomain::DomainHasAccountsError{"domain has some accounts"};
constinit const ZTConstantString VDomain::TooManyListsError{
    "No more lists can be created in this domain"};

ZBLock VDomain::Private::objectsLock{"domain objects"};
std::atomic<ZTDictionary*> VDomain::Private::allDomainsAlerts{nullptr};
std::atomic<unsigned int> VDomain::Private::latestAllDomainsAlert{0};
std::atomic<VDomain::RouteAddressHook> VDomain::Private::router{nullptr};
std::atomic<VDomain::MemberAddressHook> VDomain::Private::memberAddress{nullptr};
std::atomic<VDomain::NewPasswordHook> VDomain::Private::newPassword{nullptr};
std::atomic<const VDomain::ListHooks*> VDomain::Private::lists{nullptr};
std::atomic<const VDomain::RPOPHooks*> VDomain::Private::rpop{nullptr};
std::atomic<VDomain::AccessModeReader> VDomain::Private::accessModeReader{nullptr};
std::atomic<void (*)()> VDomain::Private::accountLayerStart{nullptr};
std::atomic<void (*)()> VDomain::Private::accountLayerStop{nullptr};

VSettings* VDomain::defaultDomainSettings = nullptr;
VSettings* VDomain::allAccountsDefaultSettings = nullptr;
VSettings* VDomain::allAccountsWebUserDefaultSettings = nullptr;
ZTDictionary* VDomain::defaultWebUserStrings = nullptr;
ZTString* VDomain::sharedDomainsDirectoryName = nullptr;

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
    VDomain::Private::latestAllDomainsAlert = latest;
    VDomain::Private::allDomainsAlerts = alerts;
}

void loadDomainDefaults()
{
    ZBRef<ZTString> path = ZBRef<ZTString>(SettingsFilePath("DomainDefault", &SettingsExtension));
    VDomain::defaultDomainSettings = VSettings::settingsWithFile(path.get(), ZTObject::plainObject);
    ZBRef<ZTObject> accounts =
        ZBRef<ZTObject>::adopt(VDomain::defaultDomainSettings->passObjectForKey(&VDomain::keyAccountDefaults));
    if (accounts && ZTDictionary::inClass(accounts.get())) {
        VDomain::allAccountsDefaultSettings =
            new VSettings(*static_cast<ZTDictionary*>(accounts.get()), ZTObject::plainObject);
    } else {
        VDomain::allAccountsDefaultSettings = new VSettings(ZTObject::plainObject);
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

}  // namespace

void CopyLowerCase(char (*buffer)[255], const char* text)
{
    size_t n = text != nullptr ? strnlen(text, 254) : 0;
    memcpy(*buffer, text, n);
    (*buffer)[n] = 0;
    ToLowerCase(*buffer);
}

VDomain::VDomain(const char*, bool isShared)
    : ZTObject(plainObject), contentLock(ZBRef<ZTLock>::adopt(new ZTLock("domain content"))), ipMode(ipManual),
      addressPart(*this), shared(isShared), objectsPart(std::make_unique<VDomainObjects>(*this)),
      rpopPart(std::make_unique<VDomainRPOP>(*this)),
      accountsLogLevel(LogEverything ? 5 : 3), mailboxesLogLevel(LogEverything ? 5 : 3),
      webFiles(std::make_unique<WebCaches>())
{
}

VDomain::~VDomain()
{
    // What its accounts did not take with them (records of accounts that no longer exist, "*"
    // records of the whole domain) goes with the domain.
    rpop().dropRPOPRecords();
    if (!accountsOpening.empty()) ZTLog("+++ some names are left in the opening set");
    if (openAccounts.first() != nullptr) ZTLog("+++ cannot remove DomainRecord: some accounts are open");
    cleanKeyAndCert();
    ZTObject::release(settings.exchange(nullptr));
    ZTObject::release(accountDefaults.exchange(nullptr));
    ZTObject::release(defaultWebUserSettings.exchange(nullptr));
    ZTFreeMem(&name);
}

const ZTString* VDomain::classID() const
{
    return &ID;
}

void VDomain::init()
{
    Registry().installedDomains = new ZTDictionary(plainObject);
    Registry().accountsCacheCount = 0;
    loadDomainDefaults();
    const char* shared = SharedDomainsPath;
    if (shared != nullptr)
        sharedDomainsDirectoryName = new ZTString(shared, plainObject);
    else if (BaseDirectoryName != nullptr)
        sharedDomainsDirectoryName =
            ZBRef<ZTString>(BaseDirectoryName->stringByAppendingPathComponent("SharedDomains"))
                .pass();
    if (const RPOPHooks* rpop = Private::rpop.load(); rpop != nullptr && rpop->initRecords)
        rpop->initRecords();
    loadDefaultWebUserStrings();
    loadAllDomainsAlerts();
    initDefaultSettings();
    if (void (*start)() = Private::accountLayerStart.load()) start();
    Registry().accountDefaultsVersion++;  // the account layer adds its defaults in place
    VDomainAliases::initAliasDatabase();
    initPreferences();
    VStreamLogin::setAccountOpener(&loginOpener);
    installTLSHooks();
}

void VDomain::retire()
{
    removeTLSHooks();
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
    if (VDomain* main = mainDomain()) main->uninstallAndRelease();
    if (void (*stop)() = Private::accountLayerStop.load()) stop();
    if (const RPOPHooks* rpop = Private::rpop.load(); rpop != nullptr && rpop->retireRecords)
        rpop->retireRecords();
    if (Registry().installedDomains != nullptr && Registry().installedDomains->count() != 0)
        ZTLog("+++ not all secondary domains released");
    releaseAndClear(Registry().installedDomains);
    ZTObject::release(Private::allDomainsAlerts.exchange(nullptr));
    releaseAndClear(defaultWebUserStrings);
    retireWebCaches();
    VDomainAliases::retireAliasDatabase();
    if (Registry().accountsCacheCount != 0) ZTLog("+++ AccountsCache is not empty");
    retirePreferences();
    releaseAndClear(defaultDomainSettings);
    releaseAndClear(allAccountsDefaultSettings);
    releaseAndClear(sharedDomainsDirectoryName);
}

void VDomain::setRouter(RouteAddressHook hook) { Private::router = hook; }
void VDomain::setMemberAddressFinder(MemberAddressHook hook) { Private::memberAddress = hook; }
void VDomain::setNewPasswordEncoder(NewPasswordHook hook) { Private::newPassword = hook; }
void VDomain::setListHooks(const ListHooks* hooks) { Private::lists = hooks; }
void VDomain::setRPOPHooks(const RPOPHooks* hooks) { Private::rpop = hooks; }
void VDomain::setAccessModeReader(AccessModeReader reader) { Private::accessModeReader = reader; }
void VDomain::setAccountLayer(void (*start)(), void (*stop)())
{
    Private::accountLayerStart = start;
    Private::accountLayerStop = stop;
}

void VDomain::logArgs(int level, const char* format, ZTLogArgs args) const
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char own[255];
    getNameCopy(&own);
    log->log("DOMAIN", isMainDomain() ? "*" : own, level, format, args);
}

void VDomain::lockDomainContent() { contentLock->lock(); }
void VDomain::unlockDomainContent() { contentLock->unlock(); }
ZBLock& VDomain::domainContentLock() const { return *contentLock; }

bool VDomain::serviceEnabled(int service) const
{
    return service >= 0 && service < 32 && (accessModes.load() >> service & 1u) != 0;
}

ZTError VDomain::checkServiceEnabled(int service) const
{
    return serviceEnabled(service) ? nullptr : &ServiceDisabledError;
}

ZTError VDomain::checkAccountName(const char* text)
{
    if (text == nullptr) return &BadAccountNameError;
    size_t n = strnlen(text, 255);
    if (n == 0 || n > 254 || text[0] == '.' || text[n - 1] == '.') return &BadAccountNameError;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        bool ok = (c < 0x80 && ZTIsAlphaDigit((char)c)) || c == '-' || c == '.' || c == '_';
        if (!ok) return &BadAccountNameError;
    }
    return nullptr;
}

ZTError VDomain::checkUniqueName(const char* text)
{
    if (text == nullptr) return &BadDomainNameError;
    size_t n = strnlen(text, 64);
    if (n == 0 || n > 63 || text[0] == '.') return &BadDomainNameError;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        if (!ZTIsAlphaDigit(c) && c != '.' && c != '_' && c != '-') return &BadDomainNameError;
    }
    char mapped[255];
    CopyLowerCase(&mapped, text);
    if (VDomainAliases::mapDomain(&mapped)) return &DomainAliasExistsError;
    ZTError error = nullptr;
    ZBOpened<VDomain> existing(openDomain(text, error));
    if (error != &UnknownDomainNameError) return &DomainExistsError;
    return nullptr;
}
