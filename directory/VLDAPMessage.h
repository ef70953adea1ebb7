// VLDAPMessage: the LDAP message layer shared by the LDAP server sessions and the directory's
// LDAP client: the framing of one BER-encoded message, the LDAPResult of responses, search
// filters to and from directory filter trees, and the directory-error-to-result-code table.
// Only statics over caller-owned bytes and packers: no state, no lock.
// Errors: the BER reader's, and the filter texts below (constant strings compared by identity).
#pragma once

// system
#include <cstdint>
#include <functional>
#include <string_view>

// foundation
#include "foundation/ZTError.h"

class BERPackedData;
class BERPacker;
class VDirectorySearch;
class ZBDictionary;
class ZTObject;

extern const ZTConstantString LDAPFilterOperationError;    // "unknown filter operation"
extern const ZTConstantString LDAPFilterAndOrError;        // "search 'and/or' should be constructed"
extern const ZTConstantString LDAPFilterNotError;          // "search 'not' should be constructed"
extern const ZTConstantString LDAPFilterNotOneError;       // "search 'not' should hold one filter"
extern const ZTConstantString LDAPFilterEqualsError;       // "search 'equals' should be constructed"
extern const ZTConstantString LDAPFilterAssertionError;    // "search 'compare' should be constructed"
extern const ZTConstantString LDAPFilterSubstringError;    // "search 'substring' should be constructed"
extern const ZTConstantString LDAPFilterPresentError;      // "search 'present' should not be constructed"
extern const ZTConstantString LDAPSubstringPartError;      // "search substrings should not be constructed"
extern const ZTConstantString LDAPSubstringTypeError;      // "search substring type is unknown"
extern const ZTConstantString LDAPNoSubstringError;        // "no search substring specified"
extern const ZTConstantString LDAPFilterTooDeepError;      // "search filter is nested too deep"
extern const ZTConstantString LDAPFilterTooLargeError;     // "search filter has too many terms"
extern const ZTConstantString LDAPExtensibleError;         // "search 'extensible' should be constructed"
extern const ZTConstantString LDAPExtensibleFieldError;    // "search 'extensible' field is unknown"
extern const ZTConstantString LDAPExtensibleValueError;    // "search 'extensible' has no value"

class VLDAPMessage {
public:
    // Protocol operations (APPLICATION tags).
    enum Operation {
        bindRequest = 0,
        bindResponse = 1,
        unbindRequest = 2,
        searchRequest = 3,
        searchResultEntry = 4,
        searchResultDone = 5,
        modifyRequest = 6,
        modifyResponse = 7,
        addRequest = 8,
        addResponse = 9,
        delRequest = 10,
        delResponse = 11,
        modifyDNRequest = 12,
        modifyDNResponse = 13,
        compareRequest = 14,
        compareResponse = 15,
        abandonRequest = 16,
        extendedRequest = 23,
        extendedResponse = 24,
    };
    enum ResultCode {
        success = 0,
        operationsError = 1,
        protocolError = 2,
        sizeLimitExceeded = 4,
        compareFalse = 5,
        compareTrue = 6,
        authMethodNotSupported = 7,
        adminLimitExceeded = 11,
        unavailableCriticalExtension = 12,
        saslBindInProgress = 14,
        noSuchAttribute = 16,
        undefinedAttributeType = 17,
        noSuchObject = 32,
        invalidDNSyntax = 34,
        invalidCredentials = 49,
        insufficientAccessRights = 50,
        unavailable = 52,
        unwillingToPerform = 53,
        objectClassViolation = 65,
        notAllowedOnNonLeaf = 66,
        notAllowedOnRDN = 67,
        entryAlreadyExists = 68,
        objectClassModsProhibited = 69,
    };

    // The one extended operation the server answers, "who am I" (RFC 4532).
    static constexpr char whoAmIOID[] = "1.3.6.1.4.1.4203.1.11.3";

    // The largest message content a peer may announce.
    static constexpr unsigned int maxMessage = 65536;
    // Filters nested deeper, or with more terms, are protocol errors.
    static constexpr int maxFilterDepth = 32;
    static constexpr int maxFilterTerms = 1000;

    // Where the bytes at hand stand as one message: the SEQUENCE identifier, its length octets
    // (1 to 4 after 0x81..0x84) and its content.
    struct Frame {
        enum State { incomplete, complete, notStruct, badLengthLength, tooLong };
        State state = incomplete;
        unsigned int headerLength = 0;
        unsigned int contentLength = 0;
        // The offending byte of notStruct and badLengthLength.
        int badByte = 0;
    };
    static Frame checkFrame(const unsigned char* bytes, unsigned int length,
                            unsigned int limit = maxMessage);
    // An add or a modify naming a password attribute ("userPassword", an account's "Password")
    // carries the new password in the clear: its request is never traced.
    static bool namesPassword(int request, const unsigned char* bytes, unsigned int length);

    // The result code of a directory operation's error (null: success).
    static int resultCodeFor(ZTError error);
    // Whether a DN is written as a DN at all: RDNs split by "," and "+" into type=value pairs,
    // each type a name or a dotted number. Escapes are read as the directory reads them ("\"
    // and any byte). The empty DN is one.
    static bool isDNSyntax(const char* dn);

    // An LDAPResult under the APPLICATION tag: code, matchedDN (empty when null), the message
    // (or empty). open leaves the element open for trailing fields (serverSaslCreds, responseName).
    static void putResult(BERPacker& packer, int operation, int code, const char* message,
                          bool open = false, const char* matchedDN = nullptr);

    // One Filter CHOICE into a new tree (the caller's), or null with the error and nothing
    // kept. Names and values point into the reader's bytes. "mail" in a test is read as "uid";
    // an equality test of "mail" whose value holds "@" also matches that address as a stored
    // "mail" (see mailAssertion), and under a NOT only that. TRUE and FALSE fold as and/or sets
    // with no terms do.
    [[nodiscard]] static ZTError readFilter(BERPackedData& data, VDirectorySearch*& tree);
    // The filter of a tree, for clients (TRUE and FALSE as an empty and/or).
    static void putFilter(BERPacker& packer, const VDirectorySearch* tree);
    // Whether the record has an address (its own "mail" or its account's address).
    using AddressTest = std::function<bool(std::string_view address)>;
    // True when an attribute dictionary (strings or arrays of strings) satisfies the filter (a
    // filter undefined on it does not); values compare without case. A null filter matches.
    // With addresses, each address equality of "mail" (mailAssertion) is that test's answer.
    // With known, a test of an attribute it does not know is undefined (its presence false), as
    // in a unit's own search.
    using KnownTest = std::function<bool(std::string_view name)>;
    static bool recordMatches(const VDirectorySearch* tree, const ZBDictionary* record,
                              const AddressTest* addresses = nullptr, const KnownTest* known = nullptr);
    // The address of an equality test of "mail" the reader rewrote, or null: the node is the
    // OR of the stored "mail" and (outside a NOT) the local part as "uid", which needs the
    // domain checked.
    static bool mailAssertion(const VDirectorySearch* node, const char*& address,
                              unsigned int& length);
};
