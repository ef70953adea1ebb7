// VCluster: the cluster configuration every server keeps, in a cluster or not: the backend and
// frontend address lists, the named backends, the ports on which backends take relayed
// sessions, the pool sizes towards other members and the level of all cluster logging, read
// from and stored in "Settings/Cluster.settings". The role itself comes from the command line.
// Lock "Cluster settings" guards only the switch of the lists, their texts and the names: an
// update builds them whole first, so a look-up never sees a partial list. Numbers are atomics.
// Errors: ParameterErrorCode for a refused value, the settings file's own when storing fails.
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

class ZTDictionary;
class VMutableData;
class VSettings;
class VWebSettings;

class VCluster {
public:
    // Settings keys.
    static const ZTConstantString keyBackendAddresses, keyFrontendAddresses, keyBackendNames,
        keyFrontendAdmin, keyDirectoryCluster, keyPOPPort, keyIMAPPort, keyACAPPort,
        keyHTTPUserPort, keyHTTPAdminPort, keyDeliveryPort, keyDeliveryCache, keyPWDPort,
        keyClusterPort, keyAdminCache;

    // Level of every cluster log line (controller and member); 5 under "--LogAll".
    static std::atomic<int> logLevel;
    // Ports on which backends take relayed sessions.
    static std::atomic<int> backendPOPPort, backendIMAPPort, backendACAPPort,
        backendHTTPUserPort, backendHTTPAdminPort;
    // Frontends may log in here as cluster peers.
    static std::atomic<bool> allowFrontendAdmin;
    // An account a domain does not know is looked up in the central directory.
    static std::atomic<bool> centralDirectoryCluster;

    // Eleventh in the initialisation order (after the central directory, before the domains).
    static void init();
    // After the domains are retired, before the router.
    static void retire();
    // The WebAdmin settings page "Cluster": every value above but the secret, checked whole
    // before any is applied; null when its template is missing. initWeb registers it.
    static VMutableData* webSettings(VWebSettings* request, char* path);
    static void initWeb();
    static void retireWeb();

    // Applies each key present on its own; an absent key changes nothing. A refused value
    // (wrong type, out of range, a bad address line) keeps the old value and makes the result
    // ParameterErrorCode.
    [[nodiscard]] static ZTError restoreSettings(VSettings* settings);
    // The values in force under every key (a new object the caller releases).
    static VSettings* getSettings();
    // Applies the settings and stores them, a refused value replaced by the one kept in force;
    // the store's error before the restore's.
    [[nodiscard]] static ZTError setSettings(VSettings* settings, const char* userName);

    // The IPv4 address (host order) of the named backend; 0 when unknown or not a plain
    // dotted address.
    static unsigned int staticMemberAddress(const char* name);
    // In the frontend or the backend list.
    static bool isClusterAddress(unsigned int address);
    // A backend, or a frontend while frontends may administer.
    static bool enabledClusterAdminAddress(unsigned int address);

    // The texts the lists were read from and the named backends (new references).
    static ZTString* copyBackendAddressesText();
    static ZTString* copyFrontendAddressesText();
    static ZTDictionary* copyBackendNames();

    // Values of the administration channel, the PWD relay and the delivery towards backends,
    // kept here and stored in the same file; a setter takes effect at once.
    static int getClusterPort();
    static void setClusterPort(int port);
    static int getBackendAdminCache();
    static void setBackendAdminCache(int count);
    static int getBackendPWDPort();
    static void setBackendPWDPort(int port);
    static int getBackendDeliveryPort();
    static void setBackendDeliveryPort(int port);
    static int getBackendDeliveryCache();
    static void setBackendDeliveryCache(int count);
};

// The cluster roles' log call: lines of one source ("CONTROLLER", "SLAVE") to the system log,
// within VCluster::logLevel. Each role holds one as its static clusterLog.
struct VClusterLog {
    const char* source;
    void operator()(int level, const char* format, const auto&... values) const
    {
        if (level <= VCluster::logLevel.load(std::memory_order_relaxed))
            write(level, format, ZTLogArgPack(values...));
    }
    void write(int level, const char* format, ZTLogArgs args) const;
};
