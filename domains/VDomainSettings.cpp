// VDomain's settings keys and name tables; VDomainSettings: the built-in server-wide defaults,
// installing and applying a domain's settings, and the typed getters with their defaults.
// Installed settings objects are never edited: a new one replaces the old, which goes to
// delayed release. The typed getters read through a reference of their own.

// system
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainPrivate.h"
#include "domains/VDomainSettings.h"
#include "domains/VDomainWebFiles.h"

// Turns a domain's settings dictionaries into the values it runs with and answers look-ups of
// single settings. initDomainSettings rewrites old action words and takes out the private key,
// publishes the object in an atomic slot, then lets setSettingValues copy log levels, IP mode and
// services out of it. Look-ups try the domain's own object, then the server-wide one; for an
// account setting the account's own value comes before both. modifySettings edits a copy and hands
// it to setSettingsWithKey. The slots change under the registry lock, while the server-wide
// pointers are read here without it.
#define DOMAIN_KEY(member, text) constinit const ZTConstantString VDomain::member{text}
// constinit has each key built at compile time, so static initializers in other sources can use
// the keys whatever order they run in. The text is the name a value is looked up by: with another
// text, values kept under the present one are no longer found.
DOMAIN_KEY(keyAccountsLimit, "AccountsLimit");
DOMAIN_KEY(keyListsLimit, "ListsLimit");
DOMAIN_KEY(keyRPOPLimit, "RPOPLimit");
DOMAIN_KEY(keyStorageLimit, "StorageLimit");
DOMAIN_KEY(keyAutoSignup, "AutoSignup");
DOMAIN_KEY(keyWebUserCache, "WebUserCache");
DOMAIN_KEY(keyCentralDirectory, "CentralDirectory");
DOMAIN_KEY(keyFolderingMethod, "Foldering");
DOMAIN_KEY(keyUseFolderIndex, "FolderIndex");
DOMAIN_KEY(keyActionForAll, "MailToAllAction");
// Read only by moveOldActionKey, which moves its value to keyActionForAll; the getters are not
// meant to meet it.
DOMAIN_KEY(keyActionForAllOld, "MailToAll");
DOMAIN_KEY(keyActionForUnknown, "MailToUnknown");
DOMAIN_KEY(keyRerouteAddress, "MailRerouteAddress");
DOMAIN_KEY(keyExternalLocation, "ExternalLocation");
DOMAIN_KEY(keyExternalLockType, "ExternalLockType");
DOMAIN_KEY(keyOSUserName, "OSUserName");
DOMAIN_KEY(keyAccessModes, "DomainAccessModes");
DOMAIN_KEY(keyIPMode, "IPMode");
DOMAIN_KEY(keyIPAddresses, "IPAddresses");
DOMAIN_KEY(keyAccountsLogLevel, "AccountsLogLevel");
DOMAIN_KEY(keyMailboxesLogLevel, "MailboxesLogLevel");
DOMAIN_KEY(keyTrailerText, "TrailerText");
DOMAIN_KEY(keyWebBannerText, "WebBanner");
DOMAIN_KEY(keyCertificateType, "CertificateType");
DOMAIN_KEY(keyPrivateKey, "PrivateSecureKey");
DOMAIN_KEY(keyCertificate, "SecureCertificate");
DOMAIN_KEY(keyAccountDefaults, "AccountDefaults");
DOMAIN_KEY(keyInfoOpenAccounts, "OpenAccounts");
DOMAIN_KEY(keyInfoAccounts, "NAccounts");
DOMAIN_KEY(keyInfoLists, "NLists");
DOMAIN_KEY(keyInfoRPOPs, "NRPOPs");
DOMAIN_KEY(keyInfoHits, "NHits");
DOMAIN_KEY(keyInfoLastOpen, "LastOpen");
DOMAIN_KEY(keyInitialMailboxes, "InitialMailboxes");
DOMAIN_KEY(keyInitialSubscription, "InitialSubscription");
DOMAIN_KEY(keyInitialMailboxAliases, "InitialMailboxAliases");
DOMAIN_KEY(keyCanCreateAccounts, "CanCreateAccounts");
DOMAIN_KEY(keyCanCreateForwarders, "CanCreateForwarders");
DOMAIN_KEY(keyCanCreateGroups, "CanCreateGroups");
DOMAIN_KEY(keyCanCreateLists, "CanCreateLists");
DOMAIN_KEY(keyCanCreateAliases, "CanCreateAliases");
// Member and text differ here, as in keyUnlimitedMailboxAccess below; settings hold the text.
DOMAIN_KEY(keyCanModifyWebPages, "CanCreateWebPages");
DOMAIN_KEY(keyCanPostAlerts, "CanPostAlerts");
DOMAIN_KEY(keyUnlimitedMailboxAccess, "CanAccessMailboxes");
DOMAIN_KEY(keyBasicAccountSettings, "BasicSettings");
DOMAIN_KEY(keyWebUserSettings, "WebUserSettings");
DOMAIN_KEY(keyCanModifyWebSite, "WebSite");
DOMAIN_KEY(keyGroupMembers, "Members");
DOMAIN_KEY(keyGroupExpandGroups, "Expand");
DOMAIN_KEY(keyGroupSetReplyTo, "SetReplyTo");
DOMAIN_KEY(keyGroupRemoveToAndCc, "RemoveToAndCc");
DOMAIN_KEY(keyGroupFinalDelivery, "FinalDelivery");
#undef DOMAIN_KEY

const char VDomain::anybody[] = "anybody";
const char VDomain::clientsOnly[] = "Clients";
const char VDomain::authenticatedUsers[] = "Authenticated Users";
const char VDomain::authenticatedDomainUsers[] = "Authenticated Domain Users";
const char VDomain::authenticatedAdmin[] = "Authenticated Administrator";
const char VDomain::nobody[] = "nobody";
const char VDomain::actionReject[] = "Rejected";
const char VDomain::actionDiscard[] = "Discarded";
const char VDomain::actionReroute[] = "Rerouted to";
const char VDomain::actionNocheck[] = "Accepted and Bounced";
const char VDomain::actionDistributed[] = "Distributed";
const char VDomain::actionDistributedClients[] = "Distributed for Clients Only";
const char VDomain::ipAllAvailable[] = "All Available";
const char VDomain::ipManual[] = "Manually Defined";
const char VDomain::ipByMX[] = "by DNS MX-Record";
const char VDomain::ipByA[] = "by DNS A-Record";
const char VDomain::directoryDisabled[] = "Disabled";
const char VDomain::directoryKeepInSync[] = "Keep In Sync";
const char VDomain::useServerCertificate[] = "Server";

// Tables end with nullptr, which is how SettingTableEntry finds the end. Order matters too: it
// reads a "No" that is no entry as the first entry and a "Yes" as the last, so new entries belong
// in the middle unless that reading is to change.
const char* const VDomain::actionsForAll[] = {anybody, clientsOnly, authenticatedUsers,
                                              authenticatedDomainUsers, authenticatedAdmin,
                                              nobody, nullptr};
// "Rejected" of the old table is the same text as actionReject but a distinct entry.
const char* const VDomain::actionsForAllOld[] = {"Rejected", actionDistributed,
                                                 actionDistributedClients, nullptr};
const char* const VDomain::actionsForUnknown[] = {actionReject, actionDiscard, actionReroute,
                                                  actionNocheck, nullptr};
const char* const VDomain::ipModes[] = {ipAllAvailable, ipManual, ipByMX, ipByA, nullptr};
// By the last-entry rule "Yes" reads as "RangeLevel" here, and in directoryModes below as "Keep In
// Sync".
const char* const VDomain::externalLockTypes[] = {"No", "FileLevel", "RangeLevel", nullptr};
const char* const VDomain::directoryModes[] = {directoryDisabled, directoryKeepInSync, nullptr};
const char* const VDomain::folderingMethods[] = {"flat", "2 Letters 1 Level",
                                                 "2 Letters 2 Levels", "Hashed 1 Level",
                                                 "Hashed 2 Levels", nullptr};
const char* const VDomain::certTypes[] = {"No", useServerCertificate, "Custom", nullptr};

namespace {

// Replaces the object held by slot; the old one dies after the readers of this turn.
void installSettings(std::atomic<VSettings*>& slot, VSettings* next)
{
    // The slot owns one reference: the one a new object is born with, or one added here beside the
    // caller's own, which the caller still has to release. Null installs an empty object, so after
    // a first install the slot is not null again until the destructor.
    if (next == nullptr) next = new VSettings(ZTObject::plainObject);
    else next->retain();
    VSettings* old;
    {
        // Exclusive, so that a reader retaining the old object under the shared lock is done.
        ZBXLocker exclusive(Registry().registryLock);
        // Counted under the same exclusive lock as the swap, so nobody holding the shared lock
        // sees one without the other.
        Registry().noteChange();
        old = slot.exchange(next);
    }
    // Done after the lock is dropped. Borrowers such as getSetting hold no reference, so an
    // immediate release could free the object under them.
    if (old != nullptr) DelayedRelease(old);
}

// Returns a reference the caller must release, or null when nothing was installed yet. Load and
// retain share one hold of the lock; otherwise an install could swap the object out between the
// two.
VSettings* retainedSettings(const std::atomic<VSettings*>& slot)
{
    ZBSLocker shared(Registry().registryLock);
    VSettings* current = slot.load();
    if (current != nullptr) current->retain();
    return current;
}

// The old "MailToAll" key gives way to "MailToAllAction", value unchanged.
void moveOldActionKey(VSettings* settings)
{
    // adopt takes over the reference that passObjectForKey hands out, so the value stays alive
    // until it is set under the new key.
    ZBRef<ZTObject> old = ZBRef<ZTObject>::adopt(settings->passObjectForKey(&VDomain::keyActionForAllOld));
    if (old) settings->setObjectForKey(old.get(), &VDomain::keyActionForAll);
}

// An old-style value of "MailToAllAction" is written as its new word.
void translateOldAction(VSettings* settings)
{
    const char* old = nullptr;
    // getEnum yields a pointer to the table's own entry, which is why the choice below can compare
    // addresses and not texts.
    if (!settings->getEnum(&old, VDomain::actionsForAllOld, &VDomain::keyActionForAll) ||
        old == nullptr)
        return;
    // "Rejected" becomes "nobody", "Distributed" becomes "anybody", and the one entry left,
    // "Distributed for Clients Only", becomes "Clients".
    const char* word = old == VDomain::actionsForAllOld[0]   ? VDomain::nobody
                       : old == VDomain::actionsForAllOld[1] ? VDomain::anybody
                                                             : VDomain::clientsOnly;
    settings->addString(word, &VDomain::keyActionForAll);
}

}  // namespace

VSettings* VDomainSettings::defaultDomainSettings = nullptr;
VSettings* VDomainSettings::allAccountsDefaultSettings = nullptr;
VSettings* VDomainSettings::allAccountsWebUserDefaultSettings = nullptr;

// The log levels set here stay in force until setSettingValues reads others, and also serve when a
// stored level cannot be taken.
VDomainSettings::VDomainSettings(VDomain& owner)
    : domain(owner), accountsLogLevel(LogEverything ? 5 : 3), mailboxesLogLevel(LogEverything ? 5 : 3)
{
}

// Releases at once, without the delay installSettings gives, so no reader may still be borrowing
// from these objects when the domain goes.
VDomainSettings::~VDomainSettings()
{
    ZTObject::release(settings.exchange(nullptr));
    ZTObject::release(accountDefaults.exchange(nullptr));
    ZTObject::release(defaultWebUserSettings.exchange(nullptr));
}

void VDomainSettings::initDefaultSettings()
{
    if (defaultDomainSettings == nullptr) return;
    // Moved before the filling, so that a value under the old key counts as present and the
    // built-in "Clients" is not added in its place.
    moveOldActionKey(defaultDomainSettings);
    fillBuiltInDefaults(defaultDomainSettings);
}

// Only missing keys are added, so it can run again on the same object without touching stored
// values. It edits d in place: d should not yet be visible to readers that take no lock.
void VDomainSettings::fillBuiltInDefaults(VSettings* d)
{
    auto addString = [d](const char* value, const ZTString* key) {
        if (d->objectForKey(key) == nullptr) d->addString(value, key);
    };
    auto addInt = [d](int value, const ZTString* key) {
        if (d->objectForKey(key) == nullptr) d->addInt(value, key);
    };
    addString(VDomain::clientsOnly, &VDomain::keyActionForAll);
    addString(VDomain::actionReject, &VDomain::keyActionForUnknown);
    addString("FileLevel", &VDomain::keyExternalLockType);
    // A negative limit means no limit, as the wording in reportUnreadLimits shows; 0 would allow
    // none.
    addInt(-1, &VDomain::keyAccountsLimit);
    addInt(-1, &VDomain::keyListsLimit);
    addInt(-1, &VDomain::keyRPOPLimit);
    if (d->objectForKey(&VDomain::keyWebUserCache) == nullptr) d->addBoolean(true, &VDomain::keyWebUserCache);
    addString("*", &VDomain::keyOSUserName);
    addString(VDomain::useServerCertificate, &VDomain::keyCertificateType);
    addString(VDomain::directoryDisabled, &VDomain::keyCentralDirectory);
}

// The caller owns the new object. initDomainSettings adds a reference of its own, so the caller
// still releases this one.
VSettings* VDomainSettings::initMainDomainSettings()
{
    VSettings* s = new VSettings(ZTObject::plainObject);
    s->addString(VDomain::ipAllAvailable, &VDomain::keyIPMode);
    s->addString("/var/mail/*", &VDomain::keyExternalLocation);
    return s;
}

// A key that cannot be taken does not stop the installation: the settings are still published and
// applied, and the key's error is returned ahead of any error from applying them.
ZTError VDomainSettings::initDomainSettings(VSettings* s)
{
    if (s != nullptr) {
        // Readers see only whole settings: the rewrite of old words happens before publishing.
        moveOldActionKey(s);
        translateOldAction(s);
    }
    // Must come before installSettings, or readers could find the private key in the published
    // object.
    ZTError keyError = s != nullptr ? domain.keys().takePrivateKey(s) : nullptr;
    installSettings(settings, s);
    // Goes back to the slot and does not use s, which may be null; installSettings then put an
    // empty object there, and the domain still gets its values applied.
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(retainedSettings(settings));
    ZTError error = setSettingValues(current.get());
    return keyError != nullptr ? keyError : error;
}

void VDomainSettings::initAccountDefaultSettings(VSettings* s)
{
    installSettings(accountDefaults, s);
    // Raised after the swap. Raised before it, a caller could compute an answer from the old
    // defaults and keep it under the new version number.
    Registry().accountDefaultsVersion++;
}
void VDomainSettings::initDefaultWebUserSettings(VSettings* s) { installSettings(defaultWebUserSettings, s); }

// Gives the caller a copy it may edit. Null means nothing was ever installed; after an install of
// null the copy is an empty object.
VSettings* VDomainSettings::getDefaultWebUserSettings() const
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(retainedSettings(defaultWebUserSettings));
    return current ? new VSettings(*current) : nullptr;
}

namespace {

// The values a domain takes from its settings. Each starts as what the domain has and keeps
// it when the settings' value cannot be taken, which clears ok.
struct SettingValues {
    int accountsLogLevel;
    int mailboxesLogLevel;
    const char* ipMode;
    uint32_t services;
    bool ok;
};

// A limit that is no number reads as its leading digits, or 0, which refuses every new account,
// list or poll with a reason that names no setting: a hand edit's typo is named in the domain's
// log, with the limit it gave. Not an error of the settings, so that other changes of the
// domain are still stored.
void reportUnreadLimits(const VDomain& domain, const VSettings* s)
{
    // Looks only at the domain's own object, so a limit that comes from the server-wide defaults
    // is not reported here.
    for (const ZTConstantString* key : {&VDomain::keyAccountsLimit, &VDomain::keyListsLimit, &VDomain::keyRPOPLimit}) {
        const ZTString* text = s->stringForKey(key);
        if (text == nullptr || ZTIsNumberText(text->cString(), "")) continue;
        // Read as getIntSetting reads it.
        int limit = (int)std::strtol(text->cString(), nullptr, 10);
        // "abc" gives 0 and the note that none is allowed, "-5x" gives -5 and the note of no
        // limit, "12x" gives 12 with no note.
        const char* meaning = limit == 0 ? ", which allows none" : limit < 0 ? ", which sets no limit" : "";
        domain.log(0, "%s = %s is not a number; read as %d%s", key->cString(), text->cString(), limit, meaning);
    }
}

// Goes on after a bad log level or IP mode, so the other values are still read; the caller learns
// only through ok that something was refused.
void parseSettingValues(VSettings* s, SettingValues& values)
{
    if (!s->getLogLevel(&values.accountsLogLevel, &VDomain::keyAccountsLogLevel)) values.ok = false;
    if (!s->getLogLevel(&values.mailboxesLogLevel, &VDomain::keyMailboxesLogLevel)) values.ok = false;
    if (!s->getEnum(&values.ipMode, VDomain::ipModes, &VDomain::keyIPMode)) values.ok = false;
    // Every bit set: with no reader registered in the layer, all services are on.
    uint32_t services = ~0u;
    if (VDomainLayer::AccessModeReader reader = Layer().accessModeReader.load()) {
        if (!reader(s->objectForKey(&VDomain::keyAccessModes), services)) {
            values.ok = false;
            // services is left as the caller filled it, so a domain with unreadable access modes
            // keeps its present ones.
            return;
        }
    }
    values.services = services;
}

}  // namespace

// Applies what it can and reports afterwards: a refused value does not undo or hold back the
// others. With several failures the key pair's error is returned first, then the addresses', then
// ParameterErrorCode. Null settings change nothing and succeed.
ZTError VDomainSettings::setSettingValues(VSettings* s)
{
    if (s == nullptr) return nullptr;
    ZTError keyError = domain.keys().setKeyAndCert(s);
    // Only the main domain has a null name. Unlike the log levels and services, the IP mode starts
    // from this default and not from the domain's present mode.
    const char* mode = domain.name == nullptr ? VDomain::ipAllAvailable : VDomain::ipManual;
    SettingValues values{accountsLogLevel, mailboxesLogLevel, mode, accessModes.load(), true};
    parseSettingValues(s, values);
    accountsLogLevel = values.accountsLogLevel;
    mailboxesLogLevel = values.mailboxesLogLevel;
    // Switched off: the copies kept so far go, so a changed file is read again.
    bool cacheFiles = true;
    if (defaultDomainSettings != nullptr)
        (void)defaultDomainSettings->getBoolean(&cacheFiles, &VDomain::keyWebUserCache);
    (void)s->getBoolean(&cacheFiles, &VDomain::keyWebUserCache);
    // The server-wide value was read first and the domain's own second, so the domain's decides
    // where both are set.
    if (!cacheFiles) domain.webFiles().flushLocalWebUserCache();
    // chooseIPAddresses is passed no mode, so the new one is put in place on the domain before the
    // call.
    domain.ipMode = values.ipMode;
    ZTError addressError = nullptr;
    domain.addresses().chooseIPAddresses(addressError);
    accessModes = values.services;
    translateOldAction(s);
    reportUnreadLimits(domain, s);
    if (keyError != nullptr) return keyError;
    if (addressError != nullptr) return addressError;
    return values.ok ? nullptr : &ParameterErrorCode;
}

ZTError VDomainSettings::checkNewDomainSettings(const char* name, VSettings* s)
{
    if (s == nullptr) return nullptr;
    // The numbers are only places to read into and are thrown away; ok and ipMode are what counts.
    // A domain about to be created has a name, hence the manual mode as its default, the same as
    // in setSettingValues.
    SettingValues values{0, 0, VDomain::ipManual, ~0u, true};
    parseSettingValues(s, values);
    if (!values.ok) return &ParameterErrorCode;
    return VDomainAddresses::checkNewDomainAddresses(name, values.ipMode, s);
}

VSettings* VDomainSettings::copySettingsObject() const { return retainedSettings(settings); }

// The caller owns the result and may edit it freely, since it is a copy. Never null: a domain
// without settings gives an empty object.
VSettings* VDomainSettings::readSettings() const
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(retainedSettings(settings));
    return current ? new VSettings(*current) : new VSettings(ZTObject::plainObject);
}

VSettings* VDomainSettings::readAccountDefaults() const
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(retainedSettings(accountDefaults));
    return current ? new VSettings(*current) : new VSettings(ZTObject::plainObject);
}

// Merges the changes into a copy of the present settings, so keys not named in changes keep their
// values and readers go on seeing the old object until the new one is installed.
ZTError VDomain::modifySettings(ZTDictionary* changes)
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> copy = ZBRef<VSettings>::adopt(settings().readSettings());
    copy->setDictionaryWithDefaults(changes);
    return setSettingsWithKey(copy.get());
}

ZTError VDomain::setSettingsWithKey(VSettings* settings)
{
    // Opened before the key is taken, so that it spans both the key and the settings. finish tells
    // it how storing the settings went; if takePrivateKey fails, the method returns without
    // calling finish.
    VDomainKeys::KeyChange keyChange(keys());
    ZT_TRY(keys().takePrivateKey(settings));
    ZTError error = setSettings(settings);
    keyChange.finish(error);
    return error;
}

// No type check: the caller must test the class of the value. A value in the domain's own settings
// hides the server-wide one, even when it is empty.
ZTObject* VDomainSettings::getSetting(const ZTString* key) const
{
    // Borrowed: the settings object outlives the caller's unit of work by delayed release.
    VSettings* own = settings.load();
    ZTObject* value = own != nullptr ? own->objectForKey(key) : nullptr;
    if (value == nullptr && defaultDomainSettings != nullptr)
        value = defaultDomainSettings->objectForKey(key);
    return value;
}

namespace {

// The string value of key, retained (domain first, then the server-wide defaults).
ZBRef<ZTString> settingString(const VDomainSettings& domain, const ZTString* key)
{
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(domain.copySettingsObject());
    ZTObject* value = own ? own->objectForKey(key) : nullptr;
    if (value == nullptr && VDomainSettings::defaultDomainSettings != nullptr)
        value = VDomainSettings::defaultDomainSettings->objectForKey(key);
    // A value that is not a string gives null, and a domain's own value of that kind still hides
    // the server-wide default.
    if (value == nullptr || !ZTString::inClass(value)) return nullptr;
    // This constructor, unlike adopt, adds a reference, so the string survives the release of own
    // at the end of the function.
    return ZBRef<ZTString>(static_cast<ZTString*>(value));
}

}  // namespace

// -1 stands for no string value at either level; getSizeAccountSetting gives 0 in that case.
int VDomainSettings::getSizeSetting(const ZTString* key) const
{
    ZBRef<ZTString> text = settingString(*this, key);
    return text ? text->sizeValue() : -1;
}

int VDomainSettings::getIntSetting(const ZTString* key) const
{
    ZBRef<ZTString> text = settingString(*this, key);
    // Leading digits count and the rest is ignored: "12x" gives 12, "abc" gives 0, the same as a
    // missing value.
    return text ? (int)strtol(text->cString(), nullptr, 10) : 0;
}

// Returns the table's own pointer, so callers may compare it by address with the constants. No
// match, no text or an empty table gives "", never null.
const char* SettingTableEntry(const char* const* table, const ZTString* text)
{
    if (text == nullptr || table == nullptr || table[0] == nullptr) return "";
    int last = 0;
    for (int i = 0; table[i] != nullptr; i++) {
        if (ZTEqualStringsNoCase(table[i], text->cString())) return table[i];
        last = i;
    }
    // Reached only when no entry matched, so in externalLockTypes "No" is found as an entry, while
    // in directoryModes it comes here and gives "Disabled".
    if (ZTEqualStringsNoCase(text->cString(), "No")) return table[0];
    if (ZTEqualStringsNoCase(text->cString(), "Yes")) return table[last];
    return "";
}

// Only the first character decides: "Yes", "y", "1" and "+" are true, but so is "10", while
// "true", "on" and an empty text are false.
bool SettingIsTrue(const ZTString* text)
{
    if (text == nullptr) return false;
    char c = text->cString()[0];
    return c == 'Y' || c == 'y' || c == '1' || c == '+';
}

bool VDomainSettings::getBooleanSetting(const ZTString* key) const
{
    return SettingIsTrue(settingString(*this, key).get());
}

void VDomainSettings::getStringSetting(char* buffer, unsigned int size, const ZTString* key) const
{
    if (size == 0) return;
    // Emptied first, so a missing value leaves an empty string and not the buffer's old content.
    // With size 0 there is no room even for the terminator, hence the return above.
    buffer[0] = 0;
    ZBRef<ZTString> text = settingString(*this, key);
    if (text) text->getCString(buffer, size);
}

const char* VDomainSettings::getEnumSetting(const char* const* table, const ZTString* key) const
{
    // The temporary reference dies with this statement; the result does not depend on it, as it
    // points into the table or to a literal.
    return SettingTableEntry(table, settingString(*this, key).get());
}

ZTString* VDomainSettings::getLongStringSetting(const ZTString* key) const
{
    // pass hands the reference over: the caller releases the string. Null when there is no string
    // value.
    return settingString(*this, key).pass();
}

// Looks in the account's own settings, then the domain's account defaults, then the server-wide
// ones. The result is retained for the caller. Null means either no value at any level or
// unreadable account settings, so only error can tell the two apart.
ZTObject* VDomainSettings::getAccountSetting(const char* account, const ZTString* key, ZTError& error)
{
    ZBRef<ZTDictionary> own = ZBRef<ZTDictionary>::adopt(domain.getAccountSettings(account, error, true));
    if (!own) return nullptr;
    ZTObject* value = own->objectForKey(key);
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(retainedSettings(accountDefaults));
    if (value == nullptr && defaults) value = defaults->objectForKey(key);
    if (value == nullptr && allAccountsDefaultSettings != nullptr)
        value = allAccountsDefaultSettings->objectForKey(key);
    // Needed before return: own and defaults drop their references there, and the value could go
    // with them.
    if (value != nullptr) value->retain();
    return value;
}

int VDomainSettings::getIntAccountSetting(const char* account, const ZTString* key, ZTError& error)
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getAccountSetting(account, key, error));
    // 0 covers a missing value and a failed read as well as a real 0, so callers that care must
    // look at error.
    return value ? value->intValue() : 0;
}

int VDomainSettings::getSizeAccountSetting(const char* account, const ZTString* key, ZTError& error)
{
    ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(getAccountSetting(account, key, error));
    if (!value || !ZTString::inClass(value.get())) return 0;
    return static_cast<ZTString*>(value.get())->sizeValue();
}

const char* VDomainSettings::getIPMode() const { return domain.ipMode.load(); }
