// The module base: name, log level, settings file and remembered host delays.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VModule.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

namespace {

// Gives each module its settings, its listener and its remembered host delays, with default hooks
// that derived modules override. Construction loads the delays file and hands the module to the
// module list; restoring the settings then sets the log level and opens the listener's ports, and
// close ends the listener and writes the delays back. Delays are kept as date texts by host, and
// the methods that use them after construction take delaysLock. Reads and writes of single delays
// first move the stored times by any step of the wall clock.
constinit const ZTConstantString delayedExtension{"delayed"};
constinit const ZTConstantString preRestartReason{"some pre-restart problem"};

}  // namespace

constinit const ZTConstantString VModule::RouteFoundCode{"routed"};
constinit const ZTConstantString VModule::RetryRoutingCode{"retry routing"};

// The name is kept as a pointer, not copied, so it must outlive the module. It also picks the
// listener defaults, by exact spelling.
VModule::VModule(const char* name)
    : ZTObject(plainObject),
      listenerDefaults(listenerDefaultsFor(name)),
      logLevel(LogEverything ? 5 : 3),
      name(name)
{
    {
        ZBAutoreleasePool pool;
        rememberedDelays =
            ZBRef<VSettings>::adopt(VSettings::settingsWithFile(delaysPath(), plainObject));
    }
    // Published only once whole: the enqueuer walks the list from its own thread.
    if (moduleList != nullptr) {
        // The list's reference replaces the creator's, so the module lives as long as the list
        // holds it. Before init there is no list, and the creator keeps its reference.
        moduleList->addObject(this);
        release();
    }
}

VModule::~VModule()
{
    rememberedDelays = nullptr;
    log(4, "dealloc");
}

void VModule::logArgs(int level, const char* format, ZTLogArgs args) const
{
    // A message logged while there is no system log is dropped. The level is not tested here,
    // since the log template does that before it packs the values.
    VLog* systemLog = SystemLog.load(std::memory_order_acquire);
    if (systemLog != nullptr) systemLog->log(name, nullptr, level, format, args);
}

ZTString* VModule::settingsPath() const { return SettingsFilePath(name, &SettingsExtension); }
ZTString* VModule::delaysPath() const { return SettingsFilePath(name, &delayedExtension); }

void VModule::shutdown()
{
    if (listener != nullptr) listener->shutdown();
}

// The listener ends first and is dropped, so that later settings calls skip it. Then the module
// leaves the role lists, and routing stops offering it addresses.
void VModule::close()
{
    ZBAutoreleasePool pool;
    if (listener != nullptr) {
        listener->close();
        listener = nullptr;
    }
    leaveRoleLists();
    ZTString* path = delaysPath();
    {
        // With nothing remembered the file is removed rather than left alone, or the next start
        // would load delays that were already cleared.
        ZBLockHolder holder(delaysLock);
        // A failed write of the delays only costs the retry times after a restart.
        if (rememberedDelays->count() == 0)
            (void)ZTFileManager::removeFileAtPathIfExists(*path);
        else
            (void)rememberedDelays->storeInFile(path);
    }
    // One reference, the module list's, is expected here; a higher count means that something
    // still holds the module.
    if (retainCount() != 1) ZTLog("+++ module %s closed, refCount=%d", name, retainCount());
    log(2, "closed");
}

// Null settings mean the defaults: log level 3, unless everything is logged, and the built-in
// listener set-up.
bool VModule::setSettings(const VSettings* settings)
{
    bool ok = true;
    if (settings == nullptr) {
        if (!LogEverything) setLogLevel(3);
    } else {
        ok = settings->getLogLevel(logLevel, &keyLogLevel);
    }
    // The listener call stands before ok, so that a refused log level does not keep the listener's
    // settings from being applied.
    if (listener != nullptr) ok = setListenerSettings(settings) && ok;
    return ok;
}

VSettings* VModule::getSettings()
{
    VSettings* settings = new VSettings(plainObject);
    settings->addInt(getLogLevel(), &keyLogLevel);
    if (listener != nullptr) addListenerSettings(settings);
    return settings;
}

VSettings* VModule::settingsOverBuiltIn(const VSettings* settings)
{
    VSettings* full = builtInSettings != nullptr ? new VSettings(*builtInSettings) : new VSettings(plainObject);
    full->setDictionaryWithDefaults(settings);
    // A text or list left empty is not listed at all, so it is missing from the built-in
    // settings too: one the module holds now is emptied rather than kept.
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(getSettings());
    // Suppose the module now holds a text that neither the given nor the built-in settings name:
    // an empty string is added under its key, and applying the result clears it. Held values of
    // other types than text, array or dictionary are left out.
    for (unsigned int i = 0; i < current->count(); i++) {
        const char* key = current->keyAtIndex(i);
        if (full->indexForKeyIgnoringCase(key) >= 0) continue;
        ZTObject* held = current->objectAtIndex(i);
        ZBRef<ZTObject> empty;
        if (ZTString::inClass(held)) empty = ZBRef<ZTObject>::adopt(new ZTString("", plainObject));
        else if (ZTArray::inClass(held)) empty = ZBRef<ZTObject>::adopt(new ZTArray(0, plainObject));
        else if (ZTDictionary::inClass(held)) empty = ZBRef<ZTObject>::adopt(new ZTDictionary(plainObject));
        if (empty) full->setObjectForKey(empty.get(), key);
    }
    return full;
}

bool VModule::setListenerSettings(const VSettings* settings)
{
    VSettings* sub = nullptr;
    // This fails before the listener is touched, so a "Listener" entry of the wrong type changes
    // nothing. A missing entry leaves sub null and leads to the defaults below.
    if (settings != nullptr && !settings->getSubOptions(&sub, &VListener::keyListener))
        return false;
    if (sub != nullptr) {
        // A running listener keeps its limit when an entry names none; a new one takes the
        // built-in limit, since one made with none would hold its ports and never open them.
        if (sub->objectForKey(&VListener::keyMaxInputChannels) != nullptr || listener->portCount() != 0)
            return listener->setSettings(sub, listenerDefaults.port);
        // The limit goes into a copy, so the caller's settings stay as given. A new SMTP listener
        // whose entry names no limit gets 50 channels, with 25 as its default port.
        ZBRef<VSettings> completed = ZBRef<VSettings>::adopt(new VSettings(*sub));
        completed->addInt(listenerDefaults.maxChannels, &VListener::keyMaxInputChannels);
        return listener->setSettings(completed.get(), listenerDefaults.port);
    }
    return listener->setDefaultSettings(listenerDefaults.maxChannels, listenerDefaults.port,
                                        listenerDefaults.securePort);
}

void VModule::addListenerSettings(VSettings* settings)
{
    ZBRef<VSettings> sub = ZBRef<VSettings>::adopt(listener->getSettings());
    settings->setObjectForKey(sub.get(), &VListener::keyListener);
}

VModule::ListenerDefaults VModule::listenerDefaultsFor(const char* name)
{
    struct Entry {
        const char* name;
        ListenerDefaults defaults;
    };
    // Each entry gives the channel limit, the plain port and the secure port, 0 for none: IMAP
    // gets 50 channels on 143 and 993, POP 50 on 110 alone.
    static constexpr Entry table[] = {
        {"ACAP", {10, 674, 0}}, {"IMAP", {50, 143, 993}}, {"LDAP", {10, 389, 636}},
        {"POP", {50, 110, 0}},  {"PWD", {5, 106, 0}},     {"SMTP", {50, 25, 0}},
        {"UUCP", {0, 540, 0}},
    };
    for (const Entry& entry : table) {
        if (std::strcmp(entry.name, name) == 0) return entry.defaults;
    }
    return {0, 0, 0};
}

// Null from these four hooks means not handled, so the registry goes on to the next module in the
// role list.
ZTError VModule::routeLocalAddress(VDomain*, char (*)[255], char (*)[255], bool*) { return nullptr; }
ZTError VModule::routeLocalAddressFinal(VDomain*, char (*)[255], char (*)[255], bool*)
{
    return nullptr;
}
ZTError VModule::routeNonLocalAddress(char (*)[255], char (*)[255], bool*) { return nullptr; }
ZTError VModule::routeNonLocalAddressFinal(char (*)[255], char (*)[255], bool*) { return nullptr; }
bool VModule::webAccessSettings(VWebSettings*, VMutableData*) { return true; }
const char* VModule::hostReportString() { return "(host ^1)"; }

// The caller must hold delaysLock. Asking the watch uses up the step, so the entries have to be
// moved in the same call.
void VModule::followClockStep() const
{
    long long step = delaysWatch.step();
    if (step == 0) return;
    ZBAutoreleasePool pool;
    // The keys are collected first, because the loop rewrites entries of the dictionary it would
    // otherwise be walking.
    ZTArray* hosts = rememberedDelays->allKeys(autoreleasedObject);
    for (int i = 0; hosts != nullptr && i < hosts->count(); i++) {
        const char* host = hosts->cStringAtIndex(i);
        const char* text = host != nullptr ? rememberedDelays->cStringForKey(host) : nullptr;
        unsigned int time = text != nullptr ? ZTStringToTime(text) : 0;
        // A text that gives no time, such as the one for "for ever", stays as it is. Any other
        // moves with the clock: after a step of one hour forward, 12:00 becomes 13:00.
        if (time == 0) continue;
        char moved[20];
        ZTTimeToString(ZTShiftedTime(time, step), moved);
        rememberedDelays->setCStringForKey(moved, host);
    }
}

unsigned int VModule::getRememberedDelay(const char* host, const ZTString*& reason)
{
    ZBLockHolder holder(delaysLock);
    followClockStep();
    const char* text = rememberedDelays->cStringForKey(host);
    if (text == nullptr) return 0;
    unsigned int time = ZTStringToTime(text);
    if (time == 0) {
        // "For ever" (0xFFFFFFFF) is written as a date past the last year the text reads back.
        char forever[20];
        ZTTimeToString(0xFFFFFFFFu, forever);
        if (std::strcmp(text, forever) == 0) time = 0xFFFFFFFFu;
    }
    // The reason is set only along with a time, so a caller that gets 0 finds its reason
    // unchanged.
    if (time != 0) reason = &preRestartReason;
    return time;
}

void VModule::enqueue(VMessage*, const char*, VAddress*, VAddress*)
{
    log(0, "enqueueing is not implemented");
}

VListener* VModule::getListener(char*) { return listener.get(); }

// False means that some value was refused; values accepted in the same pass stay in force.
bool VModule::restoreSettings()
{
    ZBAutoreleasePool pool;
    VSettings* settings = VSettings::settingsWithFile(settingsPath(), autoreleasedObject);
    if (setSettings(settings)) return true;
    log(0, "stored settings have incorrect values");
    return false;
}

ZTError VModule::updateSettings(const char* userName)
{
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(getSettings());
    static constexpr const char* levels[] = {"LogLevel", nullptr};
    // This has to run before storeInFile, which overwrites the very file it is given.
    settings->keepStoredLevels(settingsPath(), levels);
    if (ZTError error = settings->storeInFile(settingsPath())) {
        log(0, "failed to update the settings file: %s", error->cString());
        return error;
    }
    if (userName != nullptr)
        ServerLog(2, "User %s has updated the %s module settings", userName, name);
    return nullptr;
}

void VModule::rememberDelay(unsigned int time, const char* host) const
{
    char text[20];
    ZTTimeToString(time, text);
    ZBLockHolder holder(delaysLock);
    // The step is followed before the new entry goes in. The new time already belongs to the
    // present clock and would otherwise be shifted by a step that came before it.
    followClockStep();
    rememberedDelays->setCStringForKey(text, host);
}

void VModule::clearRememberedDelays() const
{
    ZBLockHolder holder(delaysLock);
    rememberedDelays->removeAllKeys();
}

int VModule::rememberedDelayCount() const
{
    ZBLockHolder holder(delaysLock);
    return int(rememberedDelays->count());
}
