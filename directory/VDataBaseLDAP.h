// LDAP data bases ("ldb"): a table whose records are the entries one level below a base object
// on an external LDAP server (version 2), named by the first field; inserted entries get the
// object classes of "ObjectClass", since servers refuse an entry without one. The file holds only
// the settings; every operation and every scanner uses a connection of its own, so there is no lock
// and no transaction. Errors: the LDB...Error texts below and the LDAP client's.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"

// this folder
#include "directory/VDataBase.h"

class VProxyLDAP;
class VProxyLDAPDispatcher;
class VSettings;

extern const ZTConstantString LDBFormatError;           // "format error in the LDAP directory unit settings file"
extern const ZTConstantString LDBIllegalParameterError; // "illegal parameter for the LDAP directory unit"
extern const ZTConstantString LDBMissingParameterError; // "missing parameter for the LDAP directory unit"
extern const ZTConstantString LDBUnsupportedError;      // "unsupported external LDAP operation"
extern const ZTConstantString LDBNoAddressesError;      // "LDAP server has no IP addresses"
extern const ZTConstantString LDBNoDNError;             // "database request cannot be converted into a DN string"
extern const ZTConstantString LDBAccessError;           // "external LDAP server: insufficient access rights"
extern const ZTConstantString LDBResponseFormatError;   // "LDAP response format error"
extern const ZTConstantString LDBNoKeyError;            // "LDAPBase::append: the key field is not specified"

// A value as one RDN value: the characters RFC 4514 names (and "=") escaped with "\".
void AppendEscapedDNValue(std::string& dn, const char* value, unsigned int length);

class VDataBaseLDAP : public VDataBase {
public:
    static constexpr int readTimeout = 120;

    // path includes the extension; error is null on success.
    VDataBaseLDAP(const ZTString* path, ZTError& error);
    ~VDataBaseLDAP() override;

    const ZTString* classID() const override;

    static VDataBase* openBase(const ZTString* path, ZTError& error);
    // The server never writes or removes an LDAP base's file.
    [[nodiscard]] static ZTError createBase(const ZTString* path, const ZTArray* fieldNames,
                                            const ZTArray* fieldTypes);
    [[nodiscard]] static ZTError deleteBase(const ZTString* path);

    // While opening only: the base is not shared yet.
    [[nodiscard]] ZTError setSettings(const VSettings* settings);

    void close() override;
    VDataBaseScanner* startScan(VDataSearch* search, const ZTArray* fields, ZTError& error) override;
    [[nodiscard]] ZTError insertRecord(const ZBDictionary* values) override;
    [[nodiscard]] ZTError deleteRecords(VDataSearch* search, int& count) override;
    [[nodiscard]] ZTError updateRecords(VDataSearch* search, const ZBDictionary* replaceValues,
                                        const ZBDictionary* addValues, const ZBArray* removeFields,
                                        int& count, const ZBDictionary* insertValues) override;
    void Slock() override {}
    void Sunlock() override {}
    void beginUpdate() override {}
    [[nodiscard]] ZTError commit() override { return nullptr; }
    void rollback() override {}

    // A new connection, bound when a login name is set; the caller frees it.
    VProxyLDAP* connectToServer(ZTError& error);
    // The DN a condition tree names (equality tests, joined by AND), under the base object.
    [[nodiscard]] ZTError dnForSearch(const VDataSearch* search, std::string& dn) const;
    // The client's errors in this store's words.
    static ZTError mapError(ZTError error);
    const char* getBaseObject() const { return baseObject; }

    static const ZTConstantString ID;
    static const ZTConstantString fileExtension; // "ldb"

private:
    [[nodiscard]] ZTError appendDN(const VDataSearch* node, std::string& dn) const;
    void appendBase(std::string& dn) const;

    int port = 389;
    char serverName[64] = {};
    unsigned int serverAddresses[20] = {};
    char loginName[100] = {};
    char loginPassword[64] = {};
    char baseObject[128] = {};
    // A string or an array of strings; null: inserts carry only the record's own values.
    ZBRef<ZTObject> objectClasses;
    ZBRef<VProxyLDAPDispatcher> dispatcher;
};
