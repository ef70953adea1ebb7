// VDirectoryLDAP: a directory storage unit whose records live on an external LDAP server. It
// stores only its settings ("<path>.ldap", owner-only); each record operation is one request on
// a connection from the unit's pool (VProxyLDAPDispatcher). The settings are replaced whole
// under the lock "VDirectoryLDAP" while operations read the copy they started with; the password
// is never logged. Errors: the LDAP...Error constants of VProxyLDAP.h and the mapped codes.
#pragma once

// system
#include <memory>
#include <string>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBRef.h"

// this folder
#include "directory/VDirectory.h"

class VProxyLDAP;
class VProxyLDAPDispatcher;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyBINDName;      // "BINDName"
extern const ZTConstantString keyBINDPassword;  // "BINDPassword"
extern const ZTConstantString keyChannelCache;  // "ChannelCache"
extern const ZTConstantString keyLDAPVersion;   // "LDAPVersion"
extern const ZTConstantString keyServer;        // "Server"

class VDirectoryLDAP : public VDirectory {
public:
    static const ZTConstantString ID;            // "VDirectoryLDAP"
    static const ZTConstantString fileExtension; // "ldap"
    static const VDirectoryUnitKind kind;
    // What a search result's DN may hold, and the read time limit sent with searches.
    static constexpr unsigned int dnSize = 256;
    static constexpr int timeLimit = 60;
    // The longest bind password kept; the settings page refuses a longer one.
    static constexpr unsigned int passwordLength = 63;

    struct Config {
        int logLevel = 2;
        std::string server;
        std::string bindName;
        std::string bindPassword;
        int channelCache = 10;
        int ldapVersion = 2;
        int port = 389;
        // The first resolved address; 0: no server.
        unsigned int address = 0;
    };

    VDirectoryLDAP(const char* name, const ZTString* path);
    ~VDirectoryLDAP() override;

    static bool ldapDirectoryExistsAtPath(const ZTString* path);
    static VDirectory* openLDAPDirectory(const char* name, const ZTString* path, ZTError& error);
    [[nodiscard]] static ZTError createDirectory(const ZTString* path);
    [[nodiscard]] static ZTError deleteDirectory(const ZTString* path);

    [[nodiscard]] ZTError open(unsigned int& count);

    ZTDictionary* findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter, bool relativeDNs,
                              const ZBArray* attributes, bool subtree, unsigned int sizeLimit) override;
    ZTDictionary* readRecordByDN(const char* dn, ZTError& error, const ZBArray* attributes) override;
    [[nodiscard]] ZTError deleteRecordByDN(const char* dn) override;
    [[nodiscard]] ZTError addRecordForDN(const char* dn, const ZBDictionary* attributes) override;
    [[nodiscard]] ZTError updateRecordForDN(const char* dn, const ZBDictionary* added, const ZBDictionary* replaced,
                                            const ZBArray* removed) override;
    [[nodiscard]] ZTError renameRecordForDN(const char* dn, const char* newName, bool deleteOldRDN) override;
    VMutableData* webProcessor(VWebSettings* request, const char* path) override;
    // Keys absent from the new settings keep their values; the result is written back whole.
    [[nodiscard]] ZTError setSettings(VSettings* settings) override;
    // Every key, the password included: for the unit's own file, never for showing.
    VSettings* getSettings() override;
    [[nodiscard]] ZTError initSettings(const VSettings* settings);

    // A connection from the pool, or null with the error.
    VProxyLDAP* getStream(ZTError& error);
    std::shared_ptr<const Config> currentConfig();
    VProxyLDAPDispatcher* getDispatcher() const { return dispatcher.get(); }
    // Where the settings file lives, without its extension.
    const ZTString* storagePath() const { return path.get(); }

    const ZTString* classID() const override;

private:
    [[nodiscard]] ZTError storeSettings();
    // Runs one mutating request on a connection, with the unit's log lines.
    template <typename Request>
    ZTError change(Request&& request);

    ZBRef<const ZTString> path;
    ZBRef<VProxyLDAPDispatcher> dispatcher;
    ZBLock configLock{"VDirectoryLDAP"};
    std::shared_ptr<const Config> config;
};
