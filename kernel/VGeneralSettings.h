// VGeneralSettings: the server-wide settings, static members only. Keeps "Main" (log level,
// main domain name, two switches, and the settings it gathers from and hands to the resolver,
// the SNMP agent, the secure layer, the external authenticator and the message queue),
// "Strings" (custom server texts) and "Rules" (the server-wide rule set) in the settings folder.
// The rule set and the custom strings are replaced whole; old ones go to delayed release, so
// readers need no lock. The accounts layer installs the flag "SaveInfoUpdates" sets
// (setSaveInfoUpdatesFlag) at start-up. Errors: the file layer's, from the store operations.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

class ZTArray;
class ZTDictionary;
class ZTString;
class VSettings;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyCrashRecovery;    // "CrashRecovery"
extern const ZTConstantString keyDomainName;       // "DomainName"
extern const ZTConstantString keySaveInfoUpdates;  // "SaveInfoUpdates"

class VGeneralSettings {
public:
    static void init();
    static void retire();
    // The flag "SaveInfoUpdates" reads into and stores from, owned by the accounts layer; null
    // (the default) keeps the value here.
    static void setSaveInfoUpdatesFlag(std::atomic<bool>* flag);
    // A higher subsystem's reader and writer of its "Main" keys, called by restoreSettings and
    // updateServerSettings in the order added. Add before the settings are restored.
    static void addMainSettingsPart(bool (*set)(const VSettings*), void (*get)(VSettings*));
    static void removeMainSettingsPart(bool (*set)(const VSettings*), void (*get)(VSettings*));
    static void restoreSettings();
    [[nodiscard]] static ZTError updateServerSettings();

    // A new array in its holder: the rules, shared, or an empty array.
    static ZBRef<ZTArray> getServerRules();
    // Keeps rules (retained) and stores them in Rules.settings; null does nothing.
    [[nodiscard]] static ZTError setServerRules(ZTArray* rules);
    static void restoreServerRules();
    // The rule set in force, borrowed (valid for a main-loop turn); null before restore.
    static ZTArray* serverRules();

    // Keeps the dictionary as the custom strings when it has entries and stores it in
    // Strings.data either way.
    [[nodiscard]] static ZTError setServerStrings(ZTDictionary* strings);
    // A new copy (the caller releases it) of the custom strings; empty when there are none.
    static ZTDictionary* getServerStrings();
    // Registers a module's built-in text (copied).
    static void registerDefaultString(const char* key, const char* text);

    // Values of the Main settings that belong to subsystems without their own settings calls
    // yet; kept as read so that saving the settings never loses them.
    static const char* pendingValue(const char* key);
};

// The custom text of the key, else its built-in text, else "???". Any thread.
const char* ServerString(const ZTString* key);
const char* ServerString(const char* key);
