// VModule: base of the protocol and delivery modules, and the registry of all modules with its
// three routing role lists. A module has a name, its own log level, a settings file and a file
// of remembered host delays (NAME.settings, NAME.delayed in the settings folder). A module that
// accepts connections makes `listener = ZBRef<VListener>::adopt(new VListener(this, factory))`
// in its constructor: the base then applies and stores the "Listener" sub-dictionary (or the
// module's built-in listener defaults), so restoring the settings opens its ports, and shutdown
// and close end them.
// The module list and role lists change only on the main thread at start-up and shutdown and
// are read without locks afterwards. The remembered delays sit under the module's own lock
// "remembered delays", since the queue clears them while delivery threads read them.
// Routing results: null (not handled), RouteFoundCode, RetryRoutingCode or a rejection error.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTTime.h"

class ZBArray;
class ZTString;
class VAddress;
class VDomain;
class VListener;
class VMessage;
class VMutableData;
class VSettings;
class VWebSettings;

class VModule : public ZTObject {
public:
    // The module list takes over the new module.
    explicit VModule(const char* name);
    ~VModule() override;

    virtual void shutdown();
    // Leaves the role lists and writes or removes the remembered-delays file.
    virtual void close();
    virtual bool setSettings(const VSettings* settings);
    // A new settings object; the caller releases it.
    virtual VSettings* getSettings();
    [[nodiscard]] virtual ZTError routeLocalAddress(VDomain* domain, char (*address)[255],
                                                    char (*host)[255], bool* flag);
    [[nodiscard]] virtual ZTError routeLocalAddressFinal(VDomain* domain, char (*address)[255],
                                                         char (*host)[255], bool* flag);
    [[nodiscard]] virtual ZTError routeNonLocalAddress(char (*address)[255], char (*host)[255],
                                                       bool* flag);
    [[nodiscard]] virtual ZTError routeNonLocalAddressFinal(char (*address)[255],
                                                            char (*host)[255], bool* flag);
    virtual bool webAccessSettings(VWebSettings* request, VMutableData* page);
    virtual const char* hostReportString();
    // 0 when the host has no valid entry; else the time and reason "some pre-restart problem".
    virtual unsigned int getRememberedDelay(const char* host, const ZTString*& reason);
    virtual void enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last);
    virtual VListener* getListener(char* name);

    const char* getName() const { return name; }
    int getLogLevel() const { return logLevel.load(std::memory_order_relaxed); }
    // Settings readers and settings pages (which leave it alone while everything is logged).
    void setLogLevel(int level) { logLevel.store(level, std::memory_order_relaxed); }

    void log(int level, const char* format, const auto&... values) const
    {
        if (level <= getLogLevel()) logArgs(level, format, ZTLogArgPack(values...));
    }
    void logArgs(int level, const char* format, ZTLogArgs args) const;

    bool restoreSettings();
    // Settings that replace all of the module's: the given ones over those the module held
    // before any stored settings were applied, so that a key left out takes its built-in value.
    // A new settings object; the caller releases it.
    VSettings* settingsOverBuiltIn(const VSettings* settings);
    // Writes the settings file; its error is returned after it is logged.
    [[nodiscard]] ZTError updateSettings(const char* userName);
    void rememberDelay(unsigned int time, const char* host) const;
    void clearRememberedDelays() const;
    // Number of hosts with a remembered delay.
    int rememberedDelayCount() const;

    // Registry.
    static void init();
    // Runs the installers the program registered (AddModuleInstaller), then restores settings.
    static void installAll();
    static void closeAll();
    static void retire();
    static VModule* findModuleByName(const char* name);
    static void oldQueueDone();
    [[nodiscard]] static ZTError routeLocalAddress(VDomain* domain, char (*address)[255],
                                                   char (*host)[255], VModule*& module,
                                                   bool* flag);
    [[nodiscard]] static ZTError routeNonLocalAddress(char (*address)[255], char (*host)[255],
                                                      VModule*& module, bool* flag);
    static int moduleCount();
    static VModule* moduleAtIndex(int index);

    static ZBArray* AccessModules;
    static ZBArray* LocalRouteModules;
    static ZBArray* NonLocalRouteModules;
    static VModule* theLocalModule;
    static VModule* theSMTPModule;

    // Made by the router's source.
    static const ZTConstantString RouteFoundCode;    // "routed"
    static const ZTConstantString RetryRoutingCode;  // "retry routing"

    // Built-in listener set-up, used when the settings hold no "Listener" sub-dictionary; the
    // plain port is also the default port of a sub-dictionary without one.
    struct ListenerDefaults {
        int maxChannels;
        unsigned short port;
        unsigned short securePort;
    };
    // The defaults of the module with this name (none for a module without a listener).
    static ListenerDefaults listenerDefaultsFor(const char* name);

protected:
    // Applies the "Listener" sub-dictionary, or the defaults when it is absent; false when a
    // value was refused (a "Listener" that is no dictionary leaves the listener as it is).
    bool setListenerSettings(const VSettings* settings);
    // Adds the listener's current settings under "Listener".
    void addListenerSettings(VSettings* settings);

    // Appends the module to a role list (done by the modules' constructors).
    void joinRoleList(ZBArray* list);
    // Registers a built-in server string in DefaultServerStrings.
    static void registerServerString(const char* key, const char* text);
    ZTString* settingsPath() const;
    ZTString* delaysPath() const;

    // The module's listener, made by modules that accept connections; shut down and closed
    // with the module.
    ZBRef<VListener> listener;
    ListenerDefaults listenerDefaults;

private:
    void leaveRoleLists();

    ZBRef<VSettings> rememberedDelays;
    // Taken at installation, before the settings file is read; never changed after.
    ZBRef<VSettings> builtInSettings;
    mutable ZBLock delaysLock{"remembered delays"};
    // Moves the remembered times by a step of the wall clock since the last call, so that a
    // host made after the step waits the rest of its delay; under the delays lock.
    void followClockStep() const;
    mutable ZTClockStepWatch delaysWatch;
    std::atomic<int> logLevel;
    const char* name;

    static ZBArray* moduleList;
};
