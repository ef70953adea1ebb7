// VCentralDirectory: start-up and shutdown, the settings and their snapshot, the custom
// attributes, the rename map, the server-controlled attributes and the change computation.

// system
#include <cstring>
#include <initializer_list>
#include <mutex>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VCentralDirectoryState.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectoryLDAP.h"

// Holds the rules that turn accounts and domains into directory records, and applies them to
// settings, records and record changes. setSettings copies the current VCentralNaming snapshot,
// edits and checks the copy, then installs it, while readers take a shared_ptr from CentralNaming
// and keep one consistent set of rules even if another is installed meanwhile. The rename map
// feeds the list of controlled names, and both feed the filter of custom attributes, so they are
// rebuilt in that order. formRecordAttributes brings settings into record form, and formNewModDel
// splits an old and a new record into additions, replacements and removals. init sets the unit
// kinds, starts VDirectory and installs the defaults; retire undoes these steps in reverse order.
constinit const ZTConstantString VCentralDirectory::accountClassName{"PelandoriumAccount"};
constinit const ZTConstantString VCentralDirectory::accountTemplateClassName{"PelandoriumAccountTemplate"};
constinit const ZTConstantString VCentralDirectory::directoryDomainClassName{"PelandoriumDirectoryDomain"};
constinit const ZTConstantString VCentralDirectory::aliasClassName{"alias"};
constinit const ZTConstantString VCentralDirectory::settingAttributeName{"setting"};
constinit const ZTConstantString VCentralDirectory::domainComponentAttributeName{"dc"};
constinit const ZTConstantString VCentralDirectory::hostServerAttribute{"hostServer"};
constinit const ZTConstantString VCentralDirectory::oldHostServerAttribute{"oldHostServer"};
constinit const ZTConstantString VCentralDirectory::aliasedObjectAttribute{"aliasedObjectName"};
constinit const ZTConstantString VCentralDirectory::storageLocationKey{"StorageLocation"};
constinit const ZTConstantString VCentralDirectory::settingsFileName{"DomainsDirectory"};

// A ZTError is the address of one of these constants and null means success, so a caller can tell
// the errors apart by comparing pointers.
constinit const ZTConstantString VCentralDirectory::UnknownAccountTypeError{"unknown account type"};
constinit const ZTConstantString VCentralDirectory::AccountNotFoundError{"unknown user account"};
constinit const ZTConstantString VCentralDirectory::AliasDNError{
    "account alias Directory record has an incorrect DN"};
constinit const ZTConstantString VCentralDirectory::DomainRDNError{"DomainRDN must be an attribute name"};
constinit const ZTConstantString VCentralDirectory::DomainClassError{"DomainClass must be a class name"};
constinit const ZTConstantString VCentralDirectory::BaseObjectError{
    "BaseObject must be a distinguished name"};
constinit const ZTConstantString VCentralDirectory::PasswordRenameError{
    "the rename map must keep Password as userPassword"};
constinit const ZTConstantString VCentralDirectory::ControlledRenameError{
    "the rename map cannot name a server-controlled attribute"};

// setSettings starts from this flag when the settings have no DirectoryDomains value, and writes
// the outcome back after installing the snapshot.
std::atomic<bool> VCentralDirectory::directoryDomainsNeeded{false};
std::atomic<bool> VCentralDirectory::directoryDomainsInited{false};
std::atomic<bool> VCentralDirectory::directoryDomainsEnabled{false};

// setSettings reads with these keys and copySettings writes with the same ones, so a stored file
// can be applied again at the next start.
constinit const ZTConstantString VCentralDirectory::keyBaseObject{"BaseObject"};
constinit const ZTConstantString VCentralDirectory::keyDomainRDN{"DomainRDN"};
constinit const ZTConstantString VCentralDirectory::keyDomainClass{"DomainClass"};
constinit const ZTConstantString VCentralDirectory::keyCustomAttributes{"CustomAttributes"};
constinit const ZTConstantString VCentralDirectory::keyRenameAttributes{"RenameAttributes"};
constinit const ZTConstantString VCentralDirectory::keyDirectoryDomains{"DirectoryDomains"};

namespace {

// The fixed attributes of the records that only the server writes, and the account settings
// that grant rights or set limits (written under their renamed attribute names).
const char* const controlledAttributes[] = {"StorageLocation", "hostServer", "oldHostServer",
                                            "objectclass", "serverAccessRights", "userPassword",
                                            "Password", nullptr};
// Unlike the fixed names above, these enter the controlled list twice, once as they stand and once
// under the name the rename map gives them. The closing null ends the loop in computeControlled.
const char* const controlledSettings[] = {
    "MaxAccountSize", "MaxWebSize",     "MaxWebFiles",    "AccessModes",   "RulesAllowed",
    "RPOPAllowed",    "PWDAllowed",     "UseAppPassword", "UseSysPassword", "UseExtPassword",
    "RequireAPOP",    "PasswordEncryption", "AddMailTrailer", "AddWebBanner", "Rules",
    "ExternalINBOX",  nullptr};

// Guards currentNaming only for the moment of copying or replacing the pointer. setSettings takes
// it while holding settingsMutex, so code holding this one must not wait for settingsMutex.
std::mutex namingMutex;  // "central directory settings"
// Null before init and after retire; CentralNaming then fills it with the defaults on demand. An
// installed snapshot is const and is replaced, not edited.
std::shared_ptr<const VCentralNaming> currentNaming;
std::atomic<void (*)()> domainsStarter{nullptr};
// Only the pointer is stored, so the caller's null-terminated array must stay alive and unchanged
// for as long as settings can be applied.
std::atomic<const char* const*> accountSettingKeys{nullptr};
// setSettings runs on the main thread at start-up and on administration threads later.
std::mutex settingsMutex;

// Gives the form in which controlled names are stored and compared; a null text becomes an empty
// one.
std::string lower(const char* text)
{
    std::string out(text != nullptr ? text : "");
    for (char& c : out) c = ZTToLower(c);
    return out;
}

// The setters take the value first and the key second, so the entries read Password to the
// password attribute and RealName to cn. Case is switched off before the entries go in, so that a
// lookup of "realname" finds them too.
ZBRef<ZTDictionary> defaultRenameMap()
{
    ZBRef<ZTDictionary> map = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    map->setCaseInsensitive();
    map->setCStringForKey(VDirectory::tPasswordAttribute.cString(), "Password");
    map->setCStringForKey("cn", "RealName");
    return map;
}

// Null equals nothing, not even another null, so callers can pass the result of a failed lookup
// without testing it first.
bool equalNoCase(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && ZTEqualStringsNoCase(a, b);
}

// The snapshot's rename map applied to one name in either direction (pairs of equal names and
// values that are no text skipped).
const char* renamedSetting(const ZTDictionary* map, const char* setting)
{
    // The result is either the argument itself or text owned by the map, so it must be copied if
    // it is to outlive the snapshot. With the default map "RealName" gives "cn", and a setting
    // without an entry comes back unchanged.
    if (map == nullptr || setting == nullptr) return setting;
    const char* attribute = map->cStringForKey(setting);
    return attribute != nullptr && !equalNoCase(attribute, setting) ? attribute : setting;
}

const char* renamedAttribute(const ZTDictionary* map, const char* attribute)
{
    // The map is keyed by setting, so the way back is a scan over its values and costs time in
    // proportion to its size. If two settings share an attribute, the first entry wins. With the
    // default map "cn" gives "RealName".
    for (unsigned int i = 0; map != nullptr && attribute != nullptr && i < map->count(); i++) {
        const char* value = map->cStringAtIndex(i);
        if (value != nullptr && equalNoCase(value, attribute) && !equalNoCase(value, map->keyAtIndex(i)))
            return map->keyAtIndex(i);
    }
    return attribute;
}

// Must run again whenever renameMap changes, since the list holds the renamed forms. If MaxWebSize
// is renamed to webQuota, both "maxwebsize" and "webquota" are listed; without a rename the same
// name is simply listed twice.
void computeControlled(VCentralNaming& naming)
{
    // The naming may be a copy of an earlier snapshot, whose renamed forms would otherwise stay
    // controlled under the new map.
    naming.controlled.clear();
    for (const char* const* name = controlledAttributes; *name != nullptr; name++)
        naming.controlled.push_back(lower(*name));
    for (const char* const* name = controlledSettings; *name != nullptr; name++) {
        naming.controlled.push_back(lower(*name));
        naming.controlled.push_back(lower(renamedSetting(naming.renameMap.get(), *name)));
    }
}

bool isControlledName(const VCentralNaming& naming, const char* name)
{
    // The list is already in lower case, so folding the name once lets the loop use plain
    // comparison.
    std::string key = lower(name);
    for (const std::string& controlled : naming.controlled)
        if (controlled == key) return true;
    return false;
}

// The rename map may not move the password elsewhere, nor bring another setting onto the
// password or onto an attribute the server controls: either would let a setting a user may
// change write that attribute, or show the password under another name.
ZTError checkRenameMap(const ZTDictionary* map)
{
    // This naming has no rename map, so its list holds just the built-in names. Testing against
    // the current snapshot instead would make the verdict depend on the map being replaced.
    VCentralNaming plain;
    computeControlled(plain);
    for (unsigned int i = 0; i < map->count(); i++) {
        const char* setting = map->keyAtIndex(i);
        const char* attribute = map->cStringAtIndex(i);
        if (attribute == nullptr || equalNoCase(setting, attribute)) continue;
        // The password's own entry is settled here and skips the tests below, which would refuse
        // its proper target as an attempt to reach the password.
        if (equalNoCase(setting, "Password")) {
            if (!equalNoCase(attribute, VDirectory::tPasswordAttribute.cString())) return &VCentralDirectory::PasswordRenameError;
            continue;
        }
        // Reached only for settings other than Password, so either name of the password as a
        // target is refused.
        if (equalNoCase(attribute, VDirectory::tPasswordAttribute.cString()) || equalNoCase(attribute, "Password"))
            return &VCentralDirectory::PasswordRenameError;
        // One controlled setting may take the name of another, because both stay out of users'
        // reach: MaxWebSize to AccessModes passes, while a setting named City to AccessModes is
        // refused.
        if (isControlledName(plain, attribute) && !isControlledName(plain, setting))
            return &VCentralDirectory::ControlledRenameError;
        // These two are refused for controlled settings as well, which the test above lets
        // through: MaxWebSize renamed to the object class attribute ends here.
        if (equalNoCase(attribute, VDirectory::tUIDAttribute.cString()) ||
            equalNoCase(attribute, VDirectory::tObjectClass.cString()))
            return &VCentralDirectory::ControlledRenameError;
    }
    return nullptr;
}

// An attribute name: a letter, then letters, digits and hyphens.
bool isAttributeName(const std::string& name)
{
    if (name.empty() || !ZTIsAlpha(name[0])) return false;
    for (char c : name)
        if (!ZTIsAlphaDigit(c) && c != '-') return false;
    return true;
}

// A base DN: every RDN an attribute name, "=" and a value, as the service reads DNs.
bool isBaseDN(const std::string& base)
{
    // An empty base is allowed and is what the defaults start with.
    if (base.empty()) return true;
    VNormalDN normal(base.c_str());
    const char* text = normal.cString();
    unsigned int length = normal.length();
    for (;;) {
        // With "dc=example,dc=com" the first separator is at 10 and "=" at 2, so the name is "dc"
        // and the value is not empty. The text then moves on by 11, leaving "dc=com" with length 6
        // and no separator, which ends the loop with true.
        int comma = DNFirstSeparator(text, length);
        unsigned int n = comma < 0 ? length : unsigned(comma);
        // The search is limited to this RDN, so an "=" in a later one cannot make up for one
        // missing here. With nothing left after a separator, n is 0 and the base is refused.
        const char* equals = static_cast<const char*>(std::memchr(text, '=', n));
        if (equals == nullptr || !isAttributeName(std::string(text, size_t(equals - text))) || equals + 1 == text + n)
            return false;
        if (comma < 0) return true;
        text += comma + 1;
        length -= unsigned(comma) + 1;
    }
}

// Drops from the custom attribute list every name the server writes itself: the account
// settings, "RealName", the password under either name, and the fixed and controlled
// attributes; so no custom attribute copies a password into a record or overrides the server.
ZBRef<ZTArray> filterCustomAttributes(const ZTArray* given, const VCentralNaming& naming)
{
    // Builds a new array and leaves the given one alone, since that one may belong to a snapshot
    // other threads are reading.
    ZBRef<ZTArray> kept = ZBRef<ZTArray>::adopt(new ZTArray(given->count(), ZTObject::plainObject));
    const char* const* keys = accountSettingKeys.load();
    for (int i = 0; i < given->count(); i++) {
        const char* name = given->cStringAtIndex(i);
        // Entries that are not text or are empty are skipped, and of names differing only in case
        // the first is kept.
        if (name == nullptr || *name == 0 || kept->containsCStringNoCase(name)) continue;
        // The name is tested as given and after the rename map, because nicknamesToStandardNames
        // would later move its value to the renamed attribute.
        bool dropped = equalNoCase(name, "RealName") || equalNoCase(name, "Password") ||
                       equalNoCase(name, VDirectory::tUIDAttribute.cString()) ||
                       equalNoCase(name, VCentralDirectory::hostServerAttribute.cString()) ||
                       isControlledName(naming, name) ||
                       isControlledName(naming, renamedSetting(naming.renameMap.get(), name));
        const char* renamed = renamedSetting(naming.renameMap.get(), name);
        dropped = dropped || equalNoCase(renamed, VDirectory::tPasswordAttribute.cString());
        // With no account keys installed the pointer is null and this test drops nothing, so the
        // account layer has to install them before the settings are applied for its names to be
        // kept out.
        for (const char* const* key = keys; !dropped && key != nullptr && *key != nullptr; key++)
            dropped = equalNoCase(name, *key);
        if (!dropped) kept->addCString(name);
    }
    return kept;
}

// Limits by bytes and reads no further than the limit, so a DomainRDN of 60 bytes keeps its first
// 49. Null gives an empty text.
std::string cut(const char* text, size_t limit)
{
    size_t n = text != nullptr ? strnlen(text, limit) : 0;
    return std::string(text != nullptr ? text : "", n);
}

// A reader that took the old snapshot earlier keeps it alive through its own shared_ptr. Passing
// null makes the next CentralNaming call build the defaults again.
void install(std::shared_ptr<const VCentralNaming> naming)
{
    std::lock_guard<std::mutex> hold(namingMutex);
    currentNaming = std::move(naming);
}

// The controlled list comes last because it reads the rename map set just before it.
std::shared_ptr<VCentralNaming> defaultNaming()
{
    auto naming = std::make_shared<VCentralNaming>();
    naming->domainRDN = "cn";
    naming->domainClass = "PelandoriumDomain";
    naming->customAttributes = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    naming->renameMap = defaultRenameMap();
    computeControlled(*naming);
    return naming;
}

}  // namespace

// Does not return null. The defaults are built without the lock, and the second test lets a
// snapshot installed in the meantime win over them. Callers needing several values should hold one
// result, since two calls may return different snapshots.
std::shared_ptr<const VCentralNaming> CentralNaming()
{
    {
        std::lock_guard<std::mutex> hold(namingMutex);
        if (currentNaming) return currentNaming;
    }
    std::shared_ptr<const VCentralNaming> made = defaultNaming();
    std::lock_guard<std::mutex> hold(namingMutex);
    if (!currentNaming) currentNaming = made;
    return currentNaming;
}

// Returns a copy, so the text stays valid after the snapshot is gone. The setting must not be
// null.
std::string VCentralNaming::standardName(const char* setting) const
{
    return renamedSetting(renameMap.get(), setting);
}

std::string VCentralNaming::nickname(const char* attribute) const
{
    return renamedAttribute(renameMap.get(), attribute);
}

namespace {

// The attribute lists of the reads, made on first use and released at stop, so that a dump of
// the objects left at exit shows only leaks.
enum ReadList { wholeRecordList, classOnlyList, aliasLookupList, accountListList, readListCount };
// Guards both the making and the release of the lists. The arrays handed out stay owned by
// readLists, so callers neither release them nor use them after retire.
std::mutex readListsMutex;
ZTArray* readLists[readListCount] = {};

// The names count only on the first call for a given list; later calls return the stored array
// whatever they pass. Each ReadList value therefore has to belong to a single set of names.
const ZTArray* readList(ReadList which, std::initializer_list<const char*> names)
{
    std::lock_guard<std::mutex> hold(readListsMutex);
    if (readLists[which] == nullptr) {
        ZTArray* made = new ZTArray(int(names.size()), ZTObject::plainObject);
        for (const char* name : names) made->addCString(name);
        readLists[which] = made;
    }
    return readLists[which];
}

void releaseReadLists()
{
    std::lock_guard<std::mutex> hold(readListsMutex);
    // Iterating by reference lets each slot be set to null, so that a later read builds its list
    // anew instead of returning a released one.
    for (ZTArray*& list : readLists) {
        ZTObject::release(list);
        list = nullptr;
    }
}

}  // namespace

const ZTArray* CentralWholeRecord()
{
    return readList(wholeRecordList, {VDirectory::tObjectClass.cString(), VDirectory::tAllUserAttrs.cString()});
}

const ZTArray* CentralClassOnly() { return readList(classOnlyList, {VDirectory::tObjectClass.cString()}); }

const ZTArray* CentralAliasLookup()
{
    return readList(aliasLookupList, {VCentralDirectory::aliasedObjectAttribute.cString(),
                                      VDirectory::tObjectClass.cString(), VDirectory::tUIDAttribute.cString()});
}

const ZTArray* CentralAccountList()
{
    return readList(accountListList, {VCentralDirectory::storageLocationKey.cString(),
                                      VDirectory::tObjectClass.cString(), VDirectory::tUIDAttribute.cString()});
}

void CentralLog(int level, const char* format, ZTLogArgs args)
{
    // The log pointer is loaded once and then tested and used, so a change by another thread
    // cannot come between the two. Higher levels are more detailed: at server level 3 a message of
    // level 3 is written and one of level 4 dropped.
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log != nullptr && level <= theServerLogLevel.load(std::memory_order_relaxed))
        log->log("DIRECTORY", "Central", level, format, args);
}

// Start and stop ---------------------------------------------------------------------------------

// The file unit is the local kind, the LDAP unit the remote one.
void VCentralDirectory::init()
{
    VDirectory::setUnitKinds(&VDirectoryFile::kind, &VDirectoryLDAP::kind);
    VDirectory::init();
    // The defaults go in before the file is read, so a missing settings directory or a refused
    // file leaves the server with complete naming rules.
    install(defaultNaming());
    ZBAutoreleasePool pool;
    if (SettingsDirectoryName == nullptr) return;
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(
        VSettings::settingsWithFile(SettingsFilePath(settingsFileName.cString(), &SettingsExtension),
                                    ZTObject::plainObject));
    if (ZTError error = setSettings(stored.get()))
        ServerLog(0, "failed to apply the %s settings. %X", settingsFileName.cString(), error);
}

void VCentralDirectory::retire()
{
    install(nullptr);
    releaseReadLists();
    VDirectory::retire();
    VDirectory::setUnitKinds(nullptr, nullptr);
}

void VCentralDirectory::setDirectoryDomainsStarter(void (*starter)()) { domainsStarter.store(starter); }
void VCentralDirectory::setAccountSettingKeys(const char* const* keys) { accountSettingKeys.store(keys); }

// Settings -----------------------------------------------------------------------------------------

ZTError VCentralDirectory::setSettings(VSettings* settings)
{
    // No settings object counts as success and leaves the current snapshot in place.
    if (settings == nullptr) return nullptr;
    // Held from copying the snapshot to installing the new one. Without it two callers could start
    // from the same snapshot, and the later install would lose the earlier one's changes.
    std::unique_lock<std::mutex> serial(settingsMutex);
    // Starting from a copy lets absent keys keep their current values, and lets each early return
    // below drop the copy with nothing changed for readers.
    auto next = std::make_shared<VCentralNaming>(*CentralNaming());
    if (const ZTString* base = settings->stringForKey(&keyBaseObject))
        next->baseObject = cut(base->cString(), baseObjectLength);
    if (const ZTString* rdn = settings->stringForKey(&keyDomainRDN)) next->domainRDN = cut(rdn->cString(), nameLength);
    if (const ZTString* dataClass = settings->stringForKey(&keyDomainClass))
        next->domainClass = cut(dataClass->cString(), nameLength);
    // The three values are checked after the cut, so what is tested is exactly what would be
    // stored.
    if (!isAttributeName(next->domainRDN)) return &DomainRDNError;
    if (!isBaseDN(next->baseObject)) return &BaseObjectError;
    if (!isAttributeName(next->domainClass)) return &DomainClassError;
    // Derived from the base just checked and kept in the snapshot with it, so the two cannot
    // disagree.
    next->baseNormal = VNormalDN(next->baseObject.c_str()).cString();
    next->domainComponents = equalNoCase(next->domainRDN.c_str(), domainComponentAttributeName.cString());

    if (ZTDictionary* map = settings->dictionaryForKey(&keyRenameAttributes)) {
        // The snapshot gets a dictionary of its own, so later edits to the caller's settings do
        // not reach readers on other threads.
        ZBRef<ZTDictionary> copy = ZBRef<ZTDictionary>::adopt(new ZTDictionary(*map, ZTObject::plainObject));
        copy->setCaseInsensitive();
        ZT_TRY(checkRenameMap(copy.get()));
        // The password always goes to userPassword, which the default access rights hide.
        if (copy->objectForKey("Password") == nullptr)
            copy->setCStringForKey(VDirectory::tPasswordAttribute.cString(), "Password");
        next->renameMap = copy;
    }
    // Has to follow the new rename map and precede the filter, which reads both the map and this
    // list.
    computeControlled(*next);
    // Even without a new list the current one is filtered again, because a new rename map can make
    // a held name controlled: a custom attribute webQuota must go once MaxWebSize is renamed to
    // it. Names dropped this way do not return when the map changes back.
    if (ZTArray* custom = settings->arrayForKey(&keyCustomAttributes)) next->customAttributes = filterCustomAttributes(custom, *next);
    else next->customAttributes = filterCustomAttributes(next->customAttributes.get(), *next);
    bool directoryDomains = directoryDomainsNeeded.load();
    (void)settings->getBoolean(&directoryDomains, &keyDirectoryDomains);
    next->directoryDomains = directoryDomains;
    install(std::move(next));
    directoryDomainsNeeded.store(directoryDomains);
    // Released before the starter runs, since a starter that itself applied settings would
    // otherwise wait forever on a mutex its own thread holds.
    serial.unlock();

    // Switched on while the server runs: the directory domains start now (once).
    void (*starter)() = domainsStarter.load();
    if (directoryDomainsInited.load() && directoryDomains && !directoryDomainsEnabled.load() && starter != nullptr)
        starter();
    return nullptr;
}

VSettings* VCentralDirectory::copySettings()
{
    // One snapshot supplies all the values, so the result cannot mix settings from before and
    // after a change.
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    VSettings* settings = new VSettings(ZTObject::plainObject);
    settings->setCStringForKey(naming->baseObject.c_str(), &keyBaseObject);
    settings->setCStringForKey(naming->domainRDN.c_str(), &keyDomainRDN);
    settings->setCStringForKey(naming->domainClass.c_str(), &keyDomainClass);
    settings->setObjectForKey(naming->customAttributes.get(), &keyCustomAttributes);
    settings->setObjectForKey(naming->renameMap.get(), &keyRenameAttributes);
    settings->setCStringForKey(naming->directoryDomains ? "YES" : "NO", &keyDirectoryDomains);
    return settings;
}

ZTError VCentralDirectory::updateSettings()
{
    ZBAutoreleasePool pool;
    // Without a settings directory there is nowhere to write, and this counts as success.
    if (SettingsDirectoryName == nullptr) return nullptr;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(copySettings());
    return settings->storeInFile(SettingsFilePath(settingsFileName.cString(), &SettingsExtension));
}

ZTArray* VCentralDirectory::copyCustomAttributes()
{
    // The snapshot returned by CentralNaming lives until the end of this statement, long enough
    // for the array to be copied.
    return new ZTArray(*CentralNaming()->customAttributes, ZTObject::plainObject);
}

bool VCentralDirectory::isServerControlledAttribute(const char* name)
{
    // Covers the renamed forms as well, since the snapshot's list holds them. A null name is not
    // controlled.
    return name != nullptr && isControlledName(*CentralNaming(), name);
}

// Names -----------------------------------------------------------------------------------------------

std::string VDirectory::attributeNicknameToStandardName(const char* name)
{
    return CentralNaming()->standardName(name);
}

std::string VDirectory::attributeStandardNameToNickname(const char* name)
{
    return CentralNaming()->nickname(name);
}

namespace {

// The rename map over a record's keys: setting names to attribute names, or back.
void renameKeys(ZBDictionary& record, bool toAttributes)
{
    // Holding the snapshot keeps the map and its key texts alive through the loop, even if other
    // settings are installed meanwhile.
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    const ZTDictionary* map = naming->renameMap.get();
    for (unsigned int i = 0; map != nullptr && i < map->count(); i++) {
        const char* setting = map->keyAtIndex(i);
        const char* attribute = map->cStringAtIndex(i);
        if (attribute == nullptr || equalNoCase(setting, attribute)) continue;
        const char* from = toAttributes ? setting : attribute;
        // Takes the value out of the record together with its reference, so the old key is gone
        // before the value goes in under the new one. With the default map and toAttributes set,
        // RealName "Ann" becomes cn "Ann"; a key the record lacks changes nothing.
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(record.passObjectForKey(from));
        if (value) record.setObjectForKey(value.get(), toAttributes ? attribute : setting);
    }
}

}  // namespace

void VCentralDirectory::nicknamesToStandardNames(ZBDictionary& record) { renameKeys(record, true); }
void VCentralDirectory::standardNamesToNicknames(ZBDictionary& record) { renameKeys(record, false); }

namespace {

// A text value of the record in UTF-8: one kept in 8 bits (not valid UTF-8) read as the
// windows-1252 the Western pages post; valid UTF-8 and other values stay as they are.
void CentralUTF8Value(ZBDictionary& record, const char* key)
{
    const char* value = record.cStringForKey(key);
    // For example, a name ending in the single byte EB is not valid UTF-8 and is rewritten with
    // the bytes C3 AB, the same letter in UTF-8. The test also keeps a second pass from converting
    // a value twice.
    if (value == nullptr || UTF8Converter::isValid(value)) return;
    record.setObjectForKey(
        ZBRef<ZTString>::adopt(new ZTString(StoredTextAsUTF8(value).c_str(), ZTObject::plainObject)).get(), key);
}

}  // namespace

void VCentralDirectory::formRecordAttributes(ZBDictionary& record)
{
    // LDAP and the directory page read the name and custom texts as UTF-8; the settings may
    // keep them in 8 bits.
    CentralUTF8Value(record, "RealName");
    // The conversions come before the renaming because they look values up by setting name; after
    // it RealName would already be stored under its attribute name.
    std::shared_ptr<const VCentralNaming> naming = CentralNaming();
    if (const ZTArray* custom = naming->customAttributes.get())
        for (int i = 0; i < custom->count(); i++)
            if (const char* attribute = custom->cStringAtIndex(i)) CentralUTF8Value(record, attribute);
    nicknamesToStandardNames(record);
    for (unsigned int i = 0; i < record.count(); i++) {
        ZTObject* value = record.objectAtIndex(i);
        // Only dictionaries are flattened to text; arrays and other values stay as they are.
        // Replacing a value at its index leaves the count alone, so the loop may go on over the
        // same record.
        if (value == nullptr || !ZTDictionary::inClass(value)) continue;
        ZBMutableData text(256);
        value->dumpAsText(text);
        // Copies by length, and the std::string then supplies the closing NUL that building a
        // ZTString from a C string needs.
        std::string flatText(text.bytes(), text.length());
        ZBRef<ZTString> flat = ZBRef<ZTString>::adopt(new ZTString(flatText.c_str(), ZTObject::plainObject));
        record.setObjectAtIndex(flat.get(), i);
    }
}

// Changes ------------------------------------------------------------------------------------------

bool VCentralDirectory::formNewModDel(const ZBDictionary* newValues, const ZBDictionary* oldValues,
                                      ZBDictionary& toAdd, ZBDictionary& toReplace, ZBArray& toRemove)
{
    // toAdd and toRemove are added to without being cleared, and the result counts their contents,
    // so the caller has to pass them empty.
    toAdd.setCaseInsensitive();
    toReplace.setCaseInsensitive();
    // Starts with every new value and is thinned out below; without old values it stays as it is,
    // and nothing is added or removed.
    toReplace.setDictionary(newValues);
    if (oldValues != nullptr) {
        // Must run while toReplace still holds every new key. After the loop below, an unchanged
        // key would be missing from it and would wrongly be listed for removal.
        for (unsigned int i = 0; i < oldValues->count(); i++)
            if (toReplace.objectForKey(oldValues->keyAtIndex(i)) == nullptr)
                toRemove.addCString(oldValues->keyAtIndex(i));
        // Runs backwards so that removing an entry does not shift those still to be visited. From
        // old a=1, b=2, c=3 and new a=1, b=5, d=4, the result is add d=4, replace b=5 and remove
        // c, while the unchanged a is dropped.
        for (unsigned int i = toReplace.count(); i-- > 0;) {
            ZTObject* before = oldValues->objectForKey(toReplace.keyAtIndex(i));
            if (before == nullptr) {
                // Stored in toAdd before it leaves toReplace, because the key and value are read
                // from the entry about to be removed.
                toAdd.setObjectForKey(toReplace.objectAtIndex(i), toReplace.keyAtIndex(i));
                toReplace.removeObjectAtIndex(i);
            } else if (before->isEqualTo(toReplace.objectAtIndex(i))) {
                toReplace.removeObjectAtIndex(i);
            }
        }
    }
    return toAdd.count() > 0 || toReplace.count() > 0 || toRemove.count() > 0;
}
