// VProxyLDAP: one client connection to an external LDAP server (simple bind at opening, then
// one request at a time: search, add, modify, delete, modify-DN), and VProxyLDAPDispatcher, the
// pool of kept connections with the bind identity they open with. A connection belongs to one
// thread at a time (handed out by the pool); the lock "VProxyLDAPDispatcher" guards the bind
// identity, which is replaced whole. A connection on which anything went wrong is closed, not
// kept. Errors: the LDAP...Error constants below, the socket layer's and the mapped result codes.
#pragma once

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"

// kernel
#include "kernel/VStreamProxy.h"

class BERPackedData;
class BERPacker;
class VDirectorySearch;
class ZBArray;
class ZBDictionary;
class ZTDictionary;
class ZTObject;

extern const ZTConstantString LDAPSpecificationFormatError; // "format error in the External LDAP Directory specification"
extern const ZTConstantString LDAPIllegalParameterError;    // "illegal parameter in the External LDAP Directory specification"
extern const ZTConstantString LDAPServerNotSpecifiedError;  // "external LDAP server is not specified"
extern const ZTConstantString LDAPConnectionError;          // "LDAP Server connection error"
extern const ZTConstantString LDAPWrongResponseTypeError;   // "wrong LDAP response type"
extern const ZTConstantString LDAPServerError;              // "external LDAP server error"
extern const ZTConstantString LDAPInvalidCredentialsError;  // "external LDAP server: invalid credentials"
extern const ZTConstantString LDAPResponseFormatError;      // "external LDAP server response format error"
extern const ZTConstantString LDAPPackError;                // "failed to pack an LDAP request"
extern const ZTConstantString LDAPLongDNError;              // "external LDAP server has returned a very long DN"
extern const ZTConstantString LDAPFilterNotAvailableError;  // "the search filter operation is not available in LDAP"

namespace LDAP {
enum searchScope { baseObject = 0, singleLevel = 1, wholeSubtree = 2 };
enum recordType {
    bindResponse = 1,
    searchResultEntry = 4,
    searchResultDone = 5,
    modifyResponse = 7,
    addResponse = 9,
    delResponse = 11,
    modifyDNResponse = 13,
};
}

// The service attributes a search leaves out unless asked for by name.
bool IsServiceField(const char* name);

class VProxyLDAPDispatcher : public VProxyDispatcher {
public:
    struct Binding {
        std::string name;
        std::string password;
        int version = 2;
    };

    explicit VProxyLDAPDispatcher(const char* unitName);
    ~VProxyLDAPDispatcher() override;

    // New connections bind with this; kept ones stay as they were bound.
    void setBinding(const Binding& binding);
    Binding getBinding();
    // Seconds each read of an answer may wait (60 by default).
    void setReadTimeout(int seconds) { readTimeout = seconds; }
    int getReadTimeout() const { return readTimeout; }

private:
    std::atomic<int> readTimeout{60};
    ZBLock bindingLock{"VProxyLDAPDispatcher"};
    Binding binding;
};

class VProxyLDAP : public VStreamProxy {
public:
    // Answers announcing more content than this are refused before anything is read.
    static constexpr unsigned int maxResponse = 102399;
    static constexpr int writeTimeout = 15;
    // Idle longer than this in the pool, a connection is dropped rather than reused.
    static constexpr unsigned int maxIdleSeconds = 30;
    static constexpr unsigned int maxTypeLength = 255;

    static VStreamProxy* generator(VProxyDispatcher* pool, int number);

    VProxyLDAP(VProxyDispatcher* pool, int number);
    ~VProxyLDAP() override;

    [[nodiscard]] ZTError openProtocol() override;
    void closeProtocol() override;
    [[nodiscard]] ZTError suspendProtocol() override;
    [[nodiscard]] ZTError resumeProtocol() override;

    // Sends only; the entries and the end come from readSearchResult. A null filter asks for
    // every entry (presence of objectclass), a null list for every attribute.
    [[nodiscard]] ZTError sendSearchRequest(const char* base, const VDirectorySearch* filter,
                                            const ZBArray* attributes, LDAP::searchScope scope,
                                            int sizeLimit, int timeLimit, int derefAliases = 0);
    [[nodiscard]] ZTError packSearchRequest(BERPacker& packer, const VDirectorySearch* filter);
    // The next entry as a new caseless record (the caller's), or null: at the end of a
    // successful search with error null, else with the error. dn (dnSize bytes) gets the
    // entry's DN when given.
    ZTDictionary* readSearchResult(ZTError& error, const ZBArray* attributes, char* dn,
                                   unsigned int dnSize);
    // One string, an array of strings, or null for an empty set (the caller's).
    static ZTObject* getField(BERPackedData values);

    [[nodiscard]] ZTError addRecordForDN(const char* dn, const ZBDictionary* attributes);
    [[nodiscard]] ZTError deleteRecordByDN(const char* dn);
    [[nodiscard]] ZTError updateRecordForDN(const char* dn, const ZBDictionary* added,
                                            const ZBDictionary* replaced, const ZBArray* removed);
    // newName is a new RDN or a whole new DN; another parent is sent as newSuperior.
    [[nodiscard]] ZTError renameRecordForDN(const char* dn, const char* newName, bool deleteOldRDN);

    [[nodiscard]] ZTError sendLDAPCommand(const BERPacker& request, LDAP::recordType expected);
    // One whole message, header included.
    [[nodiscard]] ZTError readLDAPResponse(ZBMutableData& buffer);
    [[nodiscard]] ZTError checkLDAPResponseRecord(const ZBMutableData& message, int id, char& type,
                                                  BERPackedData& content);
    [[nodiscard]] static ZTError readResultCode(BERPackedData& content);
    // The directory error of an LDAP result code (null for success).
    static ZTError errorForResultCode(int code);

    int getMessageID() const { return messageID; }
    // Marks the connection as not reusable: it is closed when given back.
    void setBroken() { broken = true; }
    bool isBroken() const { return broken; }

private:
    [[nodiscard]] ZTError writeRequest(const BERPacker& request, bool traced);
    // Marks the connection broken for every error but the mapped result codes.
    ZTError failed(ZTError error);

    int messageID = 0;
    unsigned int suspendTime = 0;
    bool broken = false;
};
