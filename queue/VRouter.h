// VRouter: decides for one address which module takes it, under which host and user part,
// through the routing table ("Router.data"), domain aliases, IP literals, special names and
// forwarders, then the modules (local domains first). Static members only. Takes no lock: the
// table is an immutable object swapped whole, each routing holds its own reference to the
// table it walks, so a replaced table lives exactly as long as its last reader.
// Errors: IncorrectAddressError, RouterLoopError, RoutingFailedError, BadIPAddressFormatError,
// TableSyntaxError, IllegalWildcardError, EqualSignMissingError, and modules' and domains'.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

class ZTData;
class VDomain;
class VModule;
class VSettings;
class VRouterDomains;

extern const ZTConstantString IncorrectAddressError;    // "incorrect E-mail address"
extern const ZTConstantString RouterLoopError;          // "internal loop in the Router"
extern const ZTConstantString RoutingFailedError;       // "failed to route the address"
extern const ZTConstantString BadIPAddressFormatError;  // "bad IP address format"
extern const ZTConstantString TableSyntaxError;         // "syntax error"
extern const ZTConstantString IllegalWildcardError;     // "illegal wildcard"
extern const ZTConstantString EqualSignMissingError;    // "'=' is missing"

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyDomainQualifier;            // "DomainQualifier"
extern const ZTConstantString keyExtendNonQualifiedDomains;  // "ExtendNonQualifiedDomains"

class VRouter {
public:
    // Start-up (after the domains, before the modules) and shutdown.
    static void init();
    static void retire();

    // Routes one address. host and user get the route; module the module that took it (null
    // for a system route). canRelay (optional) is set when relaying is granted.
    [[nodiscard]] static ZTError routeAddress(const char* address, char (*host)[255],
                                              char (*user)[255], VModule*& module, bool* canRelay);
    // The same; aliased is set when a table alias or address record, or a forwarder, named the
    // route (the server's own configuration), not the address as written.
    [[nodiscard]] static ZTError routeAddress(const char* address, char (*host)[255],
                                              char (*user)[255], VModule*& module, bool* canRelay,
                                              bool& aliased);
    static bool isRouterError(ZTError result);
    static VDomain* openLocalDomain(char (*name)[255], ZTError& error);
    static void closeLocalDomain(VDomain* domain);
    // Moves on after every new table, so that a caller may keep a route while it stays.
    static unsigned long long tableVersion();
    // Applies the first table record that matches; true when one did. A record whose result
    // does not fit the buffer empties both parts.
    static bool routeViaTable(char (*domain)[255], char (*user)[255], bool* canRelay,
                              bool* aliased = nullptr);

    // The table text: parse (nothing changes on an error, whose offset goes to errorPosition),
    // store, read (the default table when there is no file).
    [[nodiscard]] static ZTError setRulesText(const char* text, unsigned int length,
                                              unsigned int* errorPosition);
    [[nodiscard]] static ZTError storeRulesText(const char* text, unsigned int length);
    static ZTData* readRulesText();

    static VSettings* getSettings();
    [[nodiscard]] static bool setSettings(const VSettings* settings);
    static void restoreSettings();
    // Writes the settings file; its error is returned after it is logged.
    [[nodiscard]] static ZTError updateSettings(const char* userName);

    // The domain layer's services (null removes them).
    static void setDomains(VRouterDomains* domains);

    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= logLevel.load(std::memory_order_relaxed))
            logArgs(level, format, ZTLogArgPack(values...));
    }
    static void logArgs(int level, const char* format, ZTLogArgs args);
    static std::atomic<int> logLevel;
};
