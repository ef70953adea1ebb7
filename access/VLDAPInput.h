// VLDAPInput: one LDAP connection. Reads one BER-encoded request at a time (parked between
// requests without a thread), binds the client to an identity (anonymous, a directory record's
// DN, or an account) and runs Add, Modify, Delete, ModifyDN, Compare and Search on the directory
// with that identity's rights. A session object of the LDAP listener; its fields belong to the
// thread running it, no lock. Errors: none of its own (answers carry the directory's, the
// login path's and the BER reader's texts).
#pragma once

// system
#include <string>

// kernel
#include "kernel/VStream.h"

class BERPackedData;
class BERPacker;
class VDirectorySearch;
class ZBArray;
class ZTDictionary;

class VLDAPInput : public VStream {
public:
    static const ZTConstantString ID;  // "VLDAPInput"

    static VStream* generator();

    VLDAPInput();
    ~VLDAPInput() override;
    const ZTString* classID() const override;
    void cleanup() override;
    void processInput() override;
    void resumeInput(Resume reason) override;
    bool hasWholeCommand(const char* bytes, unsigned int length) const override;
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    unsigned int formStopFarewell(char* buffer, unsigned int size) const override;

    // Binds failed on one connection before it is ended.
    static constexpr int maxFailedBinds = 10;

private:
    static constexpr int requestTimeout = 300;
    static constexpr int writeTimeout = 120;

    // Reads the next request into the input line; false ends the session (logged).
    bool readRequest();
    [[nodiscard]] ZTError readRequestPortion(unsigned char* out, unsigned int count, long long deadline);
    // Serves the request in the input line; false ends the session.
    bool serveRequest();
    // The message ID (into messageID) and the operation of a request; false after the log
    // line, which names a SASL response's parts as such.
    bool readRequestHead(BERPackedData& message, char& code, bool& constructed, BERPackedData& request,
                         bool sasl);
    bool writeMessage(BERPacker& packer, const char* what);
    // Tells the client why its session ends (a notice of disconnection); always false.
    bool disconnect(const char* text);
    // The requester of directory operations: "anyone", the bound DN, or null (full rights).
    const char* boundDN() const;
    void resetIdentity();

    // The operations (VLDAPInputBind.cpp, VLDAPInputUpdate.cpp, VLDAPInputSearch.cpp): each
    // fills resultCode and errorText, and writes what it answers beyond the LDAPResult.
    void bind(BERPackedData& request);
    bool bindByName(const char* name, const char* password, unsigned int passwordLength);
    bool bindBySASL(BERPackedData& choice);
    void bindAsAccount(VLoginAccount* account);
    void failedBind();
    void deleteRecord(BERPackedData& request);
    void insertDN(BERPackedData& request);
    void modifyAttrs(BERPackedData& request);
    void modifyDN(BERPackedData& request);
    void compare(BERPackedData& request);
    // False when an entry could not be sent: the session ends without the SearchResultDone.
    bool search(BERPackedData& request);
    struct SearchShape;
    // An entry larger than one message can carry is not sent, and the search goes on.
    enum class Sent { sent, tooLarge, broken };
    Sent sendSearchResult(const ZTDictionary* record, const char* dn, const SearchShape& shape);
    Sent sendRootDSE(const VDirectorySearch* filter, const ZBArray& attributes, const SearchShape& asked);

    void setError(int code, ZTError error);
    void setError(int code, const char* text);
    // A directory operation's outcome on dn; a missing record's answer names the lowest record
    // above it that the session may read.
    void setDirectoryError(ZTError error, const char* dn);

    int version = 2;
    int messageID = 0;
    int resultCode = 2;
    int failedBinds = 0;
    char errorText[256] = {};
    std::string matchedDN;
    enum class Identity { anyone, dn, master };
    Identity identity = Identity::anyone;
    std::string identityDN;
    unsigned int requestLength = 0;
};
