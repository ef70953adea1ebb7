// The server-wide settings files and their hand-over to the subsystems.

// system
#include <atomic>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TextProtocol.h"

// this folder
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VDNR.h"
#include "kernel/VExternalPrograms.h"
#include "kernel/VGeneralSettings.h"
#include "kernel/VSNMP.h"
#include "kernel/VSettings.h"
#include "kernel/VStream.h"
#include "kernel/VTLS.h"

// Loads the server-wide settings at start-up, hands each subsystem its share and writes the set
// back on a change. restoreSettings reads the strings first, then passes one settings object
// through the subsystems' setters and loads the rules only when all of them accepted it.
// updateServerSettings goes the opposite way and gathers the values into a fresh object for the
// same file. The rules and custom strings sit in atomic pointers that are swapped whole, so
// readers load them without a lock. Parts and the save flag must be installed before
// restoreSettings runs, or they miss the stored values.
constinit const ZTConstantString keyDomainName{"DomainName"};
constinit const ZTConstantString keySaveInfoUpdates{"SaveInfoUpdates"};
constinit const ZTConstantString keyCrashRecovery{"CrashRecovery"};

namespace {

const char mainName[] = "Main";
const char stringsName[] = "Strings";
const char rulesName[] = "Rules";

// Owns one reference to the array it points to; a swap passes that reference to whoever takes the
// old pointer out.
std::atomic<ZTArray*> SystemWideRules{nullptr};
// Null also stands for an empty dictionary, so ServerString then goes straight to the built-in
// text.
std::atomic<ZTDictionary*> CustomServerStrings{nullptr};
// "SaveInfoUpdates": the accounts layer's flag once installed, else this one.
std::atomic<bool> ownSaveInfoUpdates{true};
// Points to the flag in use and is never null: setSaveInfoUpdatesFlag puts the own flag back when
// it is given null.
std::atomic<std::atomic<bool>*> saveInfoUpdates{&ownSaveInfoUpdates};
// Higher subsystems that keep their keys in "Main" (the queue) add their readers and writers at
// start-up, before the settings are restored.
struct MainSettingsPart {
    // Either function may be null, as the loops test the one they are about to call. A slot counts
    // as free only when both are null.
    bool (*set)(const VSettings*);
    void (*get)(VSettings*);
};
constexpr unsigned int maxSettingsParts = 16;
MainSettingsPart settingsParts[maxSettingsParts];

// Main values kept for subsystems that cannot take them yet.
ZBRef<ZTDictionary> pending;

// The Main keys of the secure layer, checked here so that a wrong value
// stops the server as it will once those subsystems read them.
struct PendingKey {
    const ZTString* key;
    enum { level, number, time, boolean, choice } kind;
    int min;
    int max;
};
// The two numbers are the limits passed to the getter of that kind: 0 to 5 for the log level, 15
// up to the largest int for the time to live.
const PendingKey pendingKeys[] = {
    {&keyTLSLogLevel, PendingKey::number, 0, 5},
    {&keyTLSTimeToLive, PendingKey::time, 15, 0x7FFFFFFF},
};
const char* const rejectModes[] = {"headers by default", "body by default", "always headers",
                                   "always body", nullptr};

// A missing key is fine; a value its getter refuses is left out of pending and makes the result
// false, which ends the start in restoreSettings.
bool checkPending(const VSettings* settings)
{
    bool ok = true;
    // Collected apart and moved into pending at the end, so a value from an earlier read does not
    // linger once its key has gone from the file.
    auto kept = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    for (const PendingKey& p : pendingKeys) {
        const ZTString& key = *p.key;
        ZTObject* value = settings->objectForKey(&key);
        if (value == nullptr) continue;
        if (p.kind == PendingKey::level && LogEverything) continue;
        int number = 0;
        bool flag = false;
        const char* choice = nullptr;
        // The getters serve only for their verdict. The parsed results are dropped and the stored
        // object itself is kept, so the value is written back in the form it was read.
        bool valid = p.kind == PendingKey::boolean ? settings->getBoolean(&flag, &key)
                     : p.kind == PendingKey::choice ? settings->getEnum(&choice, rejectModes, &key)
                     : p.kind == PendingKey::time
                         ? settings->getTimeDelta(&number, p.min, p.max, &key)
                         : settings->getInt(&number, p.min, p.max, &key);
        if (valid) kept->setObjectForKey(value, &key);
        ok &= valid;
    }
    pending = std::move(kept);
    return ok;
}

// Takes over one reference to rules. The old array goes to delayed release because serverRules
// hands out borrowed pointers that may still be in use.
void releaseRules(ZTArray* rules)
{
    DelayedRelease(SystemWideRules.exchange(rules));
}

// The main domain's name from a hand edit: one with blanks or other bytes than a
// host name has would be the name of every greeting and postmaster address.
bool isDomainName(const char* name)
{
    // The rule the settings pages apply to a new name: a start must not refuse what they stored.
    bool ok = IsDomainNameText(name, std::strlen(name));
    if (!ok) ServerLog(0, "DomainName = %s is not a domain name", name);
    return ok;
}

}  // namespace

void VGeneralSettings::init()
{
    // The settings pages register themselves with the web layer.
    restoreSettings();
}

void VGeneralSettings::retire()
{
    // Released at once, not delayed, so no reader may still be using a borrowed array or text when
    // this runs.
    ZTObject::release(SystemWideRules.exchange(nullptr));
    ZTObject::release(CustomServerStrings.exchange(nullptr));
    pending = nullptr;
}

void VGeneralSettings::setSaveInfoUpdatesFlag(std::atomic<bool>* flag)
{
    // Only the pointer changes; the value of the previous flag is not carried over to the new one.
    saveInfoUpdates.store(flag != nullptr ? flag : &ownSaveInfoUpdates);
}

void VGeneralSettings::addMainSettingsPart(bool (*set)(const VSettings*), void (*get)(VSettings*))
{
    // Adding the same pair again finds its slot and changes nothing. With all 16 slots taken the
    // part is logged and dropped, and its keys are then neither read nor stored.
    for (MainSettingsPart& part : settingsParts) {
        if (part.set == set && part.get == get) return;
        if (part.set == nullptr && part.get == nullptr) {
            part = {set, get};
            return;
        }
    }
    ServerLog(0, "+++ too many parts of the main settings");
}

void VGeneralSettings::removeMainSettingsPart(bool (*set)(const VSettings*), void (*get)(VSettings*))
{
    // Leaves a hole instead of moving later parts up; the loops skip it and a later add can fill
    // it.
    for (MainSettingsPart& part : settingsParts)
        if (part.set == set && part.get == get) part = {nullptr, nullptr};
}

void VGeneralSettings::restoreSettings()
{
    ZBAutoreleasePool pool;
    VSettings* strings =
        VSettings::settingsWithFile(SettingsFilePath(stringsName, &DataExtension), ZTObject::autoreleasedObject);
    (void)setServerStrings(strings);
    VSettings* main =
        VSettings::settingsWithFile(SettingsFilePath(mainName, &SettingsExtension), ZTObject::autoreleasedObject);

    // The &= form calls the next setter even after a refusal, so one bad value does not keep the
    // later subsystems from getting theirs.
    bool ok = checkPending(main);
    ok &= VDNR::setSettings(main);
    ok &= VSNMP::setSettings(main);
    ok &= VStream::setSecureSettings(main);
    ok &= VExternalAuthenticator::setSettings(main);
    for (const MainSettingsPart& part : settingsParts)
        if (part.set != nullptr) ok &= part.set(main);
    ok &= main->getLogLevel(theServerLogLevel, &keyLogLevel);
    char domain[255];
    GetClusterZoneInfo(&domain);
    // The buffer already holds the name in force. Only a name that comes from the file is put to
    // isDomainName, so a missing key cannot fail the start over the present name.
    bool given = main->objectForKey(&keyDomainName) != nullptr;
    if (main->getString(domain, sizeof domain, &keyDomainName) && (!given || isDomainName(domain)))
        SetClusterZoneInfo(domain);
    else
        ok = false;
    std::atomic<bool>& saveFlag = *saveInfoUpdates.load();
    // Read into a plain bool that starts with the present value, and stored only on success, so a
    // refused value leaves the flag as it was.
    bool save = saveFlag;
    if (main->getBoolean(&save, &keySaveInfoUpdates)) saveFlag = save;
    else ok = false;
    bool crash = CatchExceptions;
    if (main->getBoolean(&crash, &keyCrashRecovery)) CatchExceptions = crash;
    else ok = false;
    ZTProcessInfo::catchExceptions(CatchExceptions);
    if (ok) {
        // The rules come last, after the main settings have been accepted. A faulty rules file
        // does not stop the start: it leads to an empty set.
        restoreServerRules();
    } else {
        ServerLog(0, "failed to restore the main settings");
        AbendServer();
    }
}

ZTError VGeneralSettings::updateServerSettings()
{
    ZBAutoreleasePool pool;
    // Starts empty, so each owner has to add its keys here; the values come from the running
    // state, not from the file.
    ZBRef<VSettings> main = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    main->addInt(theServerLogLevel, &keyLogLevel);
    char domain[255];
    GetClusterZoneInfo(&domain);
    main->addString(domain, &keyDomainName);
    main->addBoolean(saveInfoUpdates.load()->load(), &keySaveInfoUpdates);
    main->addBoolean(CatchExceptions, &keyCrashRecovery);
    // The values checkPending kept have no getter of their own here, so they are copied across as
    // objects. The null test covers a call before any restore or after retire.
    for (unsigned int i = 0; pending != nullptr && i < pending->count(); i++)
        main->setObjectForKey(pending->objectAtIndex(i), pending->keyAtIndex(i));
    VDNR::getSettings(main.get());
    VSNMP::getSettings(main.get());
    VStream::getSecureSettings(main.get());
    VExternalAuthenticator::getSettings(main.get());
    for (const MainSettingsPart& part : settingsParts)
        if (part.get != nullptr) part.get(main.get());
    // The secure layer reads its level under "--LogAll" too: it is in force as stored.
    static constexpr const char* levels[] = {"LogLevel", "QueueLogLevel", "EnqueuerLogLevel",
                                             "DequeuerLogLevel", "TempFilesLogLevel", "DNRLogLevel",
                                             "SNMPLogLevel", "ExternalAuthenticatorLog", nullptr};
    ZTString* path = SettingsFilePath(mainName, &SettingsExtension);
    main->keepStoredLevels(path, levels);
    ZTError error = main->storeInFile(path);
    if (error != nullptr) ServerLog(0, "failed to update the main settings: %X", error);
    return error;
}

ZTArray* VGeneralSettings::serverRules()
{
    return SystemWideRules.load(std::memory_order_acquire);
}

// Unlike serverRules this never returns null, and the caller can add or remove entries in its copy
// without touching the set in force.
ZBRef<ZTArray> VGeneralSettings::getServerRules()
{
    ZTArray* rules = SystemWideRules.load(std::memory_order_acquire);
    if (rules == nullptr) return ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    return ZBRef<ZTArray>::adopt(new ZTArray(*rules, ZTObject::plainObject));
}

ZTError VGeneralSettings::setServerRules(ZTArray* rules)
{
    if (rules == nullptr) return nullptr;
    ZTString* path = SettingsFilePath(rulesName, &SettingsExtension);
    // Comes before the swap: when the existing file must not be written over, the call ends here
    // and the old rules stay in force.
    ZT_TRY(VSettings::refuseUnread(path->cString()));
    // The swap takes over a reference, so the caller's own one is left alone. The new set is in
    // force before it is written, and a write error is returned without going back to the old set.
    rules->retain();
    releaseRules(rules);
    return rules->writeToFile(path->cString(), writeAtomically);
}

void VGeneralSettings::restoreServerRules()
{
    ZBAutoreleasePool pool;
    ZTString* path = SettingsFilePath(rulesName, &SettingsExtension);
    ZTArray* rules = nullptr;
    if (ZTFileManager::fileExistsAtPath(path->cString())) {
        // The file reader: the stored rules span lines, which the one-line reader refused.
        // A hand edit that does not parse is kept: the next change of the rules would write
        // the new set over it. One that cannot be read stays, and is not written over.
        ZTError error = nullptr;
        std::string kept;
        rules = VSettings::readListFile(path->cString(), error, kept);
        if (rules == nullptr) {
            ServerLog(0, "failed to read the Server-Wide Rules. %X", error);
            if (!kept.empty()) ServerLog(0, "%s, using no server rules", kept.c_str());
        }
    }
    // After this the pointer is not null, whether the file was missing, unreadable or faulty. Both
    // arrays arrive with a reference of their own, hence no retain as in setServerRules.
    if (rules == nullptr) rules = new ZTArray(0, ZTObject::plainObject);
    releaseRules(rules);
}

ZTError VGeneralSettings::setServerStrings(ZTDictionary* strings)
{
    ZTDictionary* kept = nullptr;
    if (strings != nullptr && strings->count() > 0) {
        // Needed because the caller may let go of the dictionary: restoreSettings passes an
        // autoreleased one that would end with its pool.
        strings->retain();
        kept = strings;
    }
    DelayedRelease(CustomServerStrings.exchange(kept));
    ZTString* path = SettingsFilePath(stringsName, &DataExtension);
    if (strings != nullptr) return strings->writeToFile(path->cString(), writeAtomically);
    // Clearing the strings writes an empty dictionary, so the old texts do not return at the next
    // start.
    ZBRef<ZTDictionary> empty = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    return empty->writeToFile(path->cString(), writeAtomically);
}

ZTDictionary* VGeneralSettings::getServerStrings()
{
    // The holder takes its own reference, which keeps the dictionary alive while it is copied.
    ZBRef<ZTDictionary> custom(CustomServerStrings.load(std::memory_order_acquire));
    return custom ? new ZTDictionary(*custom, ZTObject::plainObject)
                  : new ZTDictionary(ZTObject::plainObject);
}

void VGeneralSettings::registerDefaultString(const char* key, const char* text)
{
    if (DefaultServerStrings == nullptr) return;
    ZBRef<ZTString> value = ZBRef<ZTString>::adopt(new ZTString(text, ZTObject::plainObject));
    DefaultServerStrings->setObjectForKey(value.get(), key);
}

const char* VGeneralSettings::pendingValue(const char* key)
{
    return pending != nullptr ? pending->cStringForKey(key) : nullptr;
}

// Never returns null, so the result can go straight into formatting. The text belongs to the
// dictionary it came from; copy it if it must outlast a change of the strings.
const char* ServerString(const char* key)
{
    ZTDictionary* custom = CustomServerStrings.load(std::memory_order_acquire);
    const char* text = custom != nullptr ? custom->cStringForKey(key) : nullptr;
    if (text == nullptr && DefaultServerStrings != nullptr) text = DefaultServerStrings->cStringForKey(key);
    return text != nullptr ? text : "???";
}

const char* ServerString(const ZTString* key)
{
    return ServerString(key->cString());
}
