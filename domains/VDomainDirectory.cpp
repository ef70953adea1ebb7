// VDomainDirectory: loading the directory-stored domains, making one, reading a domain's records
// at set-up, its settings, defaults, template, WebUser defaults and alerts written back as
// records, and the services such a domain does not have.

// system
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"

// this folder
#include "domains/VDomainDirectory.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRegistry.h"

// Loads, creates and maintains the domains whose records live in the central directory. Control
// enters through init, which installs a retry on the main loop and calls load; load lists the
// records and constructs an object for each acceptable name, and the constructor reads the records
// and puts the object into the registry. A mutex and three atomics shared by the static methods
// keep loadings apart and let a failed listing be tried again. setSettings, setAccountDefaults and
// setAlerts put the value in force in memory and write it to the directory together with the value
// it replaces. Operations such a domain lacks answer NotImplementedError.
constinit const ZTConstantString VDomainDirectory::ID{"VDomainDirectory"};
constinit const ZTConstantString VDomainDirectory::NotImplementedError{"Not implemented in a Directory-based Domain"};
constinit const ZTConstantString VDomainDirectory::NotEnabledError{"DirectoryDomains are not enabled"};
constinit const ZTConstantString VDomainDirectory::StorageLocationError{"account storage path is absent or illegal"};
constinit const ZTConstantString VDomainDirectory::OtherServerError{"account cannot be opened on this server"};
constinit const ZTConstantString VDomainDirectory::StorageFolderName{"DirectoryDomains"};

namespace {

const char accountDefaultsSetting[] = "accountDefaults";
const char accountTemplateSetting[] = "accountTemplate";
const char webUserSetting[] = "accountWebUserDefaults";
const char webUserClass[] = "PelandoriumWebUser";
const char webUserAttribute[] = "webUserSettings";
const char alertSetting[] = "alert";
const char alertAttribute[] = "alertTimeStamp";
const char alertClass[] = "PelandoriumAlert";
const char alertTextAttribute[] = "alertText";
const char accessSetting[] = "access";
const char accessClass[] = "PelandoriumAccess";
const char accessAttribute[] = "serverAccessRights";

// One loading at a time: at start-up on the main thread, from a settings change, or a retry.
std::mutex loadingMutex;

// A listing that failed (an LDAP unit whose server is down) is tried again from the main loop,
// not more often than this.
constexpr unsigned int retrySeconds = 5;
// Set when the listing came back null and cleared by the next one that succeeds. The exchange in
// load also uses the old value to tell the first failure of an outage from the later ones.
std::atomic<bool> listingFailed{false};
// Start time of the latest listing attempt. load stores it too, so the attempt made by init counts
// towards the retry interval.
std::atomic<unsigned int> lastTry{0};
// Swapped with exchange, so that repeated init calls install the cycle task once and retire
// removes it just when it is installed.
std::atomic<bool> retryInstalled{false};

// A null dictionary gives an empty settings object, so callers need no separate path for a record
// that is absent or could not be read. The result is new and belongs to the caller.
VSettings* asSettings(ZTDictionary* dictionary)
{
    if (dictionary == nullptr) return new VSettings(ZTObject::plainObject);
    VSettings* settings = new VSettings(*dictionary, ZTObject::plainObject);
    settings->setCaseInsensitive();
    return settings;
}

// A dictionary read from a record's text, or null.
ZTDictionary* dictionaryFromText(const ZTString* text, ZTError& error)
{
    if (text == nullptr) return nullptr;
    // The parser takes the address of the pointer, so it gets a local one to work on and the text
    // object is left alone.
    const char* cursor = text->cString();
    return ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
}

}  // namespace

// Loading -------------------------------------------------------------------------------------------

void VDomainDirectory::initDirectory() { init(); }
void VDomainDirectory::retireDirectory() { retire(); }

// The inited flag must be up before load runs: loadingPending, and through it the retry, stays
// false without it. A repeated call after a successful loading changes nothing, because load
// returns at once when the domains are enabled.
void VDomainDirectory::init()
{
    std::lock_guard<std::mutex> serial(loadingMutex);
    VCentralDirectory::directoryDomainsInited.store(true);
    if (!retryInstalled.exchange(true)) InstallCycleTask(&retryLoading);
    load();
}

// After a failed listing at start-up the flags read failed, inited, needed and not enabled, which
// gives true. A later successful load turns it false by enabling the domains, and so does retire
// by clearing the inited flag.
bool VDomainDirectory::loadingPending()
{
    return listingFailed.load() && VCentralDirectory::directoryDomainsInited.load() &&
           VCentralDirectory::directoryDomainsNeeded.load() && !VCentralDirectory::directoryDomainsEnabled.load();
}

// The name is lower-cased and checked as a path name before it becomes part of a folder path, so
// "Sales" is looked up as "DirectoryDomains/sales". A plain file of that name does not count, and
// outside an outage the answer is false without touching the disk.
bool VDomainDirectory::awaitsLoading(const char* name)
{
    if (name == nullptr || name[0] == 0 || !loadingPending()) return false;
    char lower[255];
    CopyLowerCase(&lower, name);
    if (checkPathName(lower) != nullptr) return false;
    std::string folder = std::string(StorageFolderName.cString()) + "/" + lower;
    bool isFolder = false;
    return ZTFileManager::fileExistsAtPath(folder.c_str(), &isFolder) && isFolder;
}

void VDomainDirectory::retryLoading()
{
    if (!loadingPending()) return;
    unsigned int now = ZTGMTNonExactTime();
    unsigned int last = lastTry.load();
    // With the last try at 100, a call at 103 gives 3 and returns, while one at 105 gives 5 and
    // goes on. The subtraction is unsigned, so a clock set back gives a huge difference and a
    // retry rather than a long wait. The exchange lets one of several simultaneous callers
    // through.
    if (now - last < retrySeconds || !lastTry.compare_exchange_strong(last, now)) return;
    // The main loop must not block behind a loading that may be waiting for the directory, so a
    // busy mutex just ends this attempt. The inited flag is read again because retire may have
    // cleared it since the first test.
    std::unique_lock<std::mutex> serial(loadingMutex, std::try_to_lock);
    if (!serial.owns_lock() || !VCentralDirectory::directoryDomainsInited.load()) return;
    load();
    // load returns no result; the enabled flag tells whether it got through.
    if (VCentralDirectory::directoryDomainsEnabled.load()) ServerLog(2, "directory domains are loaded");
}

// The caller holds loadingMutex. When the listing fails, the enabled flag stays down, which is
// what keeps the retry alive.
void VDomainDirectory::load()
{
    if (!VCentralDirectory::directoryDomainsNeeded.load() || VCentralDirectory::directoryDomainsEnabled.load())
        return;
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    lastTry.store(ZTGMTNonExactTime());
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VCentralDirectory::readAllDirectoryDomains(error));
    if (!names) {
        // Logged once per outage, not at every retry.
        bool first = !listingFailed.exchange(true);
        if (error != nullptr && first) ServerLog(0, "failed to list domains in the Directory. %X", error);
        return;
    }
    listingFailed.store(false);
    for (int i = 0; i < names->count(); i++) {
        const char* name = names->cStringAtIndex(i);
        char lower[255];
        CopyLowerCase(&lower, name);
        ZTError opened = nullptr;
        // Finding the name already open is normal when the record's domain was created before: an
        // object of this class is passed over silently. An object of another class keeps the name.
        ZBOpened<VDomain> existing(openDomain(lower, opened));
        if (existing) {
            if (existing->classID() != &ID)
                ServerLog(0, "directory domain record '%s' is ignored: a local domain has that name", lower);
            continue;
        }
        // A refused name costs just its own record; the loop goes on with the others.
        ZTError refused = checkUniqueName(lower);
        if (refused == nullptr) refused = checkPathName(lower);
        if (refused != nullptr) {
            ServerLog(0, "directory domain record '%s' is ignored. %X", lower, refused);
            continue;
        }
        // The constructor installs the object in the registry, which retains it. This holder
        // merely ends the creator's hold when the round is over.
        ZBOpened<VDomainDirectory> made(new VDomainDirectory(lower));
    }
    // Reached once the listing itself succeeded, even if it was empty or some records were
    // ignored, so an unacceptable record does not cause endless retries.
    VCentralDirectory::directoryDomainsEnabled.store(true);
}

// Loaded domains stay in the registry and the enabled flag is left as it is. Clearing the inited
// flag also stops a retry that has passed its first test but not yet its second.
void VDomainDirectory::retire()
{
    if (retryInstalled.exchange(false)) RemoveCycleTask(&retryLoading);
    VCentralDirectory::directoryDomainsInited.store(false);
}

// The checks run from the name to the settings before anything is written. The record is then made
// before the object, because the constructor reads the domain's settings back from the directory.
ZTError VDomainDirectory::createDirectoryDomain(const char* name, VSettings* settings)
{
    if (name == nullptr) return &BadDomainNameError;
    char lower[255];
    CopyLowerCase(&lower, name);
    ZT_TRY(checkUniqueName(lower));
    ZT_TRY(VDomainFile::checkPathName(lower));
    if (!VCentralDirectory::directoryDomainsEnabled.load()) return &VDomainDirectory::NotEnabledError;
    // A directory domain cannot be removed: settings it would refuse must make nothing.
    ZT_TRY(VDomainSettings::checkNewDomainSettings(lower, settings));
    ZT_TRY(VCentralDirectory::createDirectoryDomainRecord(lower));
    ZBOpened<VDomainDirectory> domain(new VDomainDirectory(lower));
    domain->log(2, "domain created");
    return settings != nullptr ? domain->setSettings(settings) : nullptr;
}

// Set-up --------------------------------------------------------------------------------------------

VDomainDirectory::VDomainDirectory(const char* name)
    : VDomainFile(name, false), accessRights(ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject)))
{
    // A record that cannot be read is logged and replaced by empty settings, so one failed read
    // does not keep the domain from being installed.
    ZBAutoreleasePool pool;
    initDomainName(name);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSettings(name, error));
    if (error != nullptr) log(1, "failed to read settings from the Directory: %X", error);
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(asSettings(read.get()));
    if (ZTString* address = settings->stringForKey(&keyIPAddresses)) {
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
        list->addObject(address);
        settings->setObjectForKey(list.get(), &keyIPAddresses);
    }
    // The local variable hides the settings() method here, hence the explicit this.
    if (ZTError applied = this->settings().initDomainSettings(settings.get())) log(1, "failed to restore settings: %X", applied);
    (void)objects().initGroups(nullptr);
    (void)objects().initForwarders(nullptr);

    read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSubSetting(
        name, VCentralDirectory::accountClassName.cString(), accountDefaultsSetting, error));
    // A domain without a record for the account defaults is ordinary, so that one error is not
    // logged; the defaults are then empty.
    if (error != nullptr && error != &VDirectory::RecordDNNotFoundError)
        log(1, "failed to read default account settings from the Directory: %X", error);
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(asSettings(read.get()));
    this->settings().initAccountDefaultSettings(defaults.get());
    // Other threads can find the domain from here on, so its settings and account defaults are in
    // force first. The alerts, access rights and WebUser defaults follow after it is visible,
    // which is why the rights table is put in place under the lock.
    VDomainRegistry::installDomain(this);
    initSupplementaryElements();
}

VDomainDirectory::~VDomainDirectory() { releaseLists(); }

const ZTString* VDomainDirectory::classID() const { return &ID; }

void VDomainDirectory::initDomainName(const char* name)
{
    setName(name);
    (void)addresses().refreshIPAddresses();
}

// Reads three independent groups of records. A failure in one is logged and does not stop the
// next, and a record that does not exist is not logged as a failure.
void VDomainDirectory::initSupplementaryElements()
{
    char own[255];
    getNameCopy(&own);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> alerts = ZBRef<ZTDictionary>::adopt(VCentralDirectory::getDomainSettingSubElements(
        own, alertSetting, alertAttribute, alertClass, alertTextAttribute, error));
    if (error != nullptr && error != &VDirectory::RecordDNNotFoundError)
        log(0, "failed to read alerts from the directory. %X", error);
    if (alerts) (void)objects().initAlerts(alerts.get());

    ZBRef<ZTDictionary> rights = ZBRef<ZTDictionary>::adopt(VCentralDirectory::getDomainSettingSubElements(
        own, accessSetting, VDirectory::tUIDAttribute.cString(), accessClass, accessAttribute, error));
    if (error != nullptr && error != &VDirectory::RecordDNNotFoundError)
        log(0, "failed to read access rights from the directory. %X", error);
    if (rights) {
        // Only arrays of rights count: a record of another form grants nothing.
        for (unsigned int i = rights->count(); i-- > 0;) {
            // Counting down keeps the indexes still to come valid when an entry is removed:
            // dropping entry 2 leaves 0 and 1 where they were. A single text is accepted as a list
            // of one right.
            ZTObject* value = rights->objectAtIndex(i);
            if (value != nullptr && ZTString::inClass(value)) {
                ZBRef<ZTArray> one = ZBRef<ZTArray>::adopt(new ZTArray(1, plainObject));
                one->addObject(value);
                rights->setObjectAtIndex(one.get(), i);
            } else if (value == nullptr || !ZTArray::inClass(value)) {
                log(1, "access rights of '%s' in the directory are not a list", rights->keyAtIndex(i));
                rights->removeObjectAtIndex(i);
            }
        }
        // The finished table replaces the old one in a single step, so a concurrent
        // getAccessRights sees either the old table or the checked one.
        ZBLockHolder content(domainContentLock());
        accessRights = rights;
    }

    ZBRef<ZTDictionary> webUser = ZBRef<ZTDictionary>::adopt(
        VCentralDirectory::readDomainSubSetting(own, webUserClass, webUserSetting, error));
    ZBRef<ZTDictionary> defaults;
    if (!webUser) {
        if (error != &VDirectory::RecordDNNotFoundError)
            log(1, "failed to read default WebUser settings from the Directory: %X", error);
    } else if (ZTString* text = webUser->stringForKey(webUserAttribute)) {
        ZTError parsed = nullptr;
        defaults = ZBRef<ZTDictionary>::adopt(dictionaryFromText(text, parsed));
        if (!defaults) log(1, "failed to parse default WebUser settings. %X", parsed);
    } else {
        log(1, "failed to read default WebUser settings from the Directory: no '%s' attribute", webUserAttribute);
    }
    // Every path leads here. If the record was missing, unreadable or unparsable, defaults is
    // still null and empty settings are installed.
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(asSettings(defaults.get()));
    this->settings().initDefaultWebUserSettings(settings.get());
}

// Settings and defaults ---------------------------------------------------------------------------

ZTError VDomainDirectory::setSettings(VSettings* settings)
{
    // Taken before the new settings are applied, since it serves twice: as the old side of the
    // directory update and as the value put back on failure.
    ZBRef<VSettings> old = ZBRef<VSettings>::adopt(this->settings().readSettings());
    // The private key goes to the owner-only key file there, never into the record.
    ZTError error = this->settings().initDomainSettings(settings);
    char own[255];
    getNameCopy(&own);
    if (error == nullptr) error = VCentralDirectory::updateDomainSettings(own, settings, old.get());
    // Settings refused, here or by the directory, are not kept in force either.
    if (error != nullptr) (void)this->settings().initDomainSettings(old.get());
    return error;
}

// The new defaults are in force before the directory has accepted them, and the old ones return if
// it refuses. Null clears the defaults: an empty set is then written against the old one.
ZTError VDomainDirectory::setAccountDefaults(VSettings* defaults)
{
    ZBRef<VSettings> old = ZBRef<VSettings>::adopt(settings().readAccountDefaults());
    settings().initAccountDefaultSettings(defaults);
    // The caller keeps its own hold on the object it passed, so that one is not adopted; the empty
    // one made here is.
    ZBRef<VSettings> next = defaults != nullptr ? ZBRef<VSettings>(defaults)
                                                : ZBRef<VSettings>::adopt(new VSettings(plainObject));
    char own[255];
    getNameCopy(&own);
    ZTError error = VCentralDirectory::updateDomainSubSetting(own, VCentralDirectory::accountClassName.cString(),
                                                              accountDefaultsSetting, *next, old.get());
    if (error != nullptr) settings().initAccountDefaultSettings(old.get());
    return error;
}

// Null means a failure and leaves the error set. A template that was never stored is not a
// failure: the error is cleared and an empty object returned, which createAccount and
// setAccountTemplate rely on. The caller owns the result.
VSettings* VDomainDirectory::readAccountTemplate(ZTError& error)
{
    char own[255];
    getNameCopy(&own);
    ZBRef<ZTDictionary> read = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSubSetting(
        own, VCentralDirectory::accountTemplateClassName.cString(), accountTemplateSetting, error));
    if (!read) {
        if (error != &VDirectory::RecordDNNotFoundError) return nullptr;
        error = nullptr;
    }
    VSettings* result = asSettings(read.get());
    // The record carries the alias map as text, so it is parsed back into a dictionary. A text
    // that does not parse stays in the result unchanged.
    if (ZTString* aliases = result->stringForKey(&keyInitialMailboxAliases)) {
        ZTError parsed = nullptr;
        ZBRef<ZTDictionary> map = ZBRef<ZTDictionary>::adopt(dictionaryFromText(aliases, parsed));
        if (map) result->setObjectForKey(map.get(), &keyInitialMailboxAliases);
    }
    return result;
}

// The domain object keeps no template in memory, so the old side of the update is read from the
// directory, and nothing is written when that read fails.
ZTError VDomainDirectory::setAccountTemplate(VSettings* accountTemplate)
{
    ZTError error = nullptr;
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(readAccountTemplate(error));
    if (!current) return error;
    ZBRef<VSettings> next = accountTemplate != nullptr ? ZBRef<VSettings>(accountTemplate)
                                                       : ZBRef<VSettings>::adopt(new VSettings(plainObject));
    char own[255];
    getNameCopy(&own);
    return VCentralDirectory::updateDomainSubSetting(own, VCentralDirectory::accountTemplateClassName.cString(),
                                                     accountTemplateSetting, *next, current.get());
}

// All the settings go into the record as one text attribute, which initSupplementaryElements
// parses at the next set-up. Null is stored as "{}", a text for an empty dictionary.
ZTError VDomainDirectory::setDefaultWebUserSettings(VSettings* settings)
{
    this->settings().initDefaultWebUserSettings(settings);
    ZBMutableData text(1024);
    if (settings != nullptr) settings->dumpAsText(text);
    else text.appendCString("{}");
    // The buffer is given by address and length; the copy supplies the terminating zero that the C
    // string call needs.
    std::string body(text.bytes(), text.length());
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    record->setCStringForKey(body.c_str(), webUserAttribute);
    char own[255];
    getNameCopy(&own);
    return VCentralDirectory::updateDomainSubSetting(own, webUserClass, webUserSetting, *record, nullptr);
}

// The alerts are tried in memory first, so a set that initAlerts refuses never reaches the
// directory.
ZTError VDomainDirectory::setAlerts(ZTDictionary* alerts)
{
    ZBRef<ZTDictionary> old = ZBRef<ZTDictionary>::adopt(objects().readAlerts());
    ZT_TRY(objects().initAlerts(alerts));
    ZBRef<ZTDictionary> next = alerts != nullptr ? ZBRef<ZTDictionary>(alerts)
                                                 : ZBRef<ZTDictionary>::adopt(new ZTDictionary(plainObject));
    char own[255];
    getNameCopy(&own);
    return VCentralDirectory::setDomainSettingSubElements(own, alertSetting, alertAttribute, alertClass, *next,
                                                          old.get(), alertTextAttribute);
}

// The records move first, then the files' folder, and the records move back if the folder cannot
// follow. The object takes its new name last, so a failed rename leaves it answering to the old
// one.
ZTError VDomainDirectory::renameDomainData(const char* newName)
{
    if (newName == nullptr) return &BadDomainNameError;
    ZT_TRY(checkPathName(newName));
    char own[255];
    getNameCopy(&own);
    ZTError error = VCentralDirectory::renameDomain(own, newName);
    if (error == nullptr) {
        // This also rewrites the storage locations under the new domain name, so it has to come
        // after the records have moved there.
        error = moveAccountsFolder(own, newName);
        if (error != nullptr) (void)VCentralDirectory::renameDomain(newName, own);
    }
    // An alias left pointing at the old DN only stops resolving; the rename stands.
    if (error == nullptr) (void)retargetAliases(own, newName);
    if (error != nullptr) {
        log(0, "failed to rename account info in the central directory. %X", error);
        return error;
    }
    initDomainName(newName);
    return nullptr;
}

// What such a domain does not have -----------------------------------------------------------------

int VDomainDirectory::accountsInDomain() { return 0; }

// The domain leaves the registry before the hold is given up, so that it cannot be found there
// while it goes away.
void VDomainDirectory::uninstallAndRelease()
{
    VDomainRegistry::uninstallDomain(this);
    release();
}

// Nothing is touched by these calls. Groups and forwarders are refused here in keeping with the
// constructor, which sets both up from null.
ZTError VDomainDirectory::deleteAllAccounts() { return &NotImplementedError; }
ZTError VDomainDirectory::removeDomainData() { return &NotImplementedError; }
ZTError VDomainDirectory::setGroups(ZTDictionary*) { return &NotImplementedError; }
ZTError VDomainDirectory::setForwarders(ZTDictionary*) { return &NotImplementedError; }
ZTError VDomainDirectory::createList(const char*, const char*) { return &NotImplementedError; }
ZTError VDomainDirectory::removeList(const char*) { return &NotImplementedError; }
ZTError VDomainDirectory::renameList(const char*, const char*) { return &NotImplementedError; }
ZTError VDomainDirectory::updateDomainRPOPRecords(ZTArray*) { return &NotImplementedError; }
ZTError VDomainDirectory::removeAccount(const char*) { return &NotImplementedError; }
ZTError VDomainDirectory::setAccountRPOP(const char*, ZTArray*, int) { return &NotImplementedError; }

ZTArray* VDomainDirectory::getAccountRPOP(const char*, ZTError& error)
{
    error = &NotImplementedError;
    return nullptr;
}

ZTMutableData* VDomainDirectory::getWebInterfaceFile(const char*, const ZTString*, ZTError& error, webInterface)
{
    error = &NotImplementedError;
    return nullptr;
}

ZTDictionary* VDomainDirectory::listWebInterfaceFiles(const ZTString*, ZTError& error, webInterface)
{
    error = &NotImplementedError;
    return nullptr;
}
