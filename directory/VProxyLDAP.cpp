// The LDAP client connection: requests packed with the BER writer, answers read whole and
// checked against the connection's message ID.

// system
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VLDAPMessage.h"
#include "directory/VProxyLDAP.h"

// Keeps one connection to an external LDAP server: it binds on opening, packs each request as a
// BER message, and matches answers to requests by message ID. Add, delete, modify and rename go
// through sendLDAPCommand, which writes the request and reads its single answer. A search is
// split: sendSearchRequest writes it, then readSearchResult is called until it returns null, which
// marks either the end of the search or an error. The methods share messageID, the ID of the
// latest request, and broken, which is set once the byte stream can no longer be relied on and
// stays set until openProtocol. Answers must therefore be read to the end before the next request
// is sent.
constinit const ZTConstantString LDAPSpecificationFormatError{"format error in the External LDAP Directory specification"};
constinit const ZTConstantString LDAPIllegalParameterError{"illegal parameter in the External LDAP Directory specification"};
constinit const ZTConstantString LDAPServerNotSpecifiedError{"external LDAP server is not specified"};
constinit const ZTConstantString LDAPConnectionError{"LDAP Server connection error"};
constinit const ZTConstantString LDAPWrongResponseTypeError{"wrong LDAP response type"};
constinit const ZTConstantString LDAPServerError{"external LDAP server error"};
constinit const ZTConstantString LDAPInvalidCredentialsError{"external LDAP server: invalid credentials"};
constinit const ZTConstantString LDAPResponseFormatError{"external LDAP server response format error"};
constinit const ZTConstantString LDAPPackError{"failed to pack an LDAP request"};
constinit const ZTConstantString LDAPLongDNError{"external LDAP server has returned a very long DN"};
constinit const ZTConstantString LDAPFilterNotAvailableError{"the search filter operation is not available in LDAP"};

namespace {

// Operational attributes kept by the server itself. They are written in lower case here, but
// IsServiceField compares without case, so "createTimestamp" matches too.
constexpr const char* serviceFields[] = {"creatorsname", "modifiersname", "createtimestamp",
                                         "modifytimestamp"};

// Walks siblings in the loop and children by recursion, so siblings share a depth. A null filter
// passes.
bool validFilter(const VDirectorySearch* node, int depth)
{
    // The depth is tested before the null check, so even a leaf at depth maxDepth is refused,
    // through the call for its absent children. With a limit of 2, a root (0) and its children (1)
    // pass and a grandchild (2) does not. This also bounds the recursion.
    if (depth > VDirectorySearch::maxDepth) return false;
    for (; node != nullptr; node = node->getNext()) {
        int operation = node->getOperation();
        if (operation < VDirectorySearch::searchFalse || operation > VDirectorySearch::lastCode) return false;
        if (!validFilter(node->getChildren(), depth + 1)) return false;
    }
    return true;
}

// Anything that is not a string, null included, goes out as the visible text "[?]", so the value's
// place in the set is still filled.
void putValue(BERPacker& packer, const ZTObject* value)
{
    if (value != nullptr && ZTString::inClass(value)) {
        packer.putCString(static_cast<const ZTString*>(value)->cString());
    } else {
        packer.putCString("[?]");
    }
}

// Writes one attribute as SEQUENCE { type, SET OF value }, the shape shared by add and modify
// requests. An array gives one element per member and a single object gives one element. Without
// values the SET stays empty, which in a modify's delete means the whole attribute.
void putAttribute(BERPacker& packer, const char* name, const ZTObject* value, bool withValues)
{
    packer.openSequence();
    packer.putCString(name);
    packer.openSet();
    if (withValues) {
        if (value != nullptr && ZTArray::inClass(value)) {
            const auto* values = static_cast<const ZTArray*>(value);
            for (int i = 0; i < values->count(); i++) putValue(packer, values->objectAtIndex(i));
        } else {
            putValue(packer, value);
        }
    }
    packer.closeSet();
    packer.closeSequence();
}

// Writes one change per key, each as SEQUENCE { operation, attribute }, into the list the caller
// has open. The operation is the modify request's own code: 0 adds values, 1 deletes, 2 replaces.
// A null dictionary writes nothing.
void putChanges(BERPacker& packer, int operation, const ZBDictionary* changes)
{
    if (changes == nullptr) return;
    for (unsigned int i = 0; i < changes->count(); i++) {
        packer.openSequence();
        packer.putEnum(operation);
        putAttribute(packer, changes->keyAtIndex(i), changes->objectAtIndex(i), true);
        packer.closeSequence();
    }
}

// The first comma that is not escaped: where the first RDN ends.
const char* rdnEnd(const char* dn)
{
    for (const char* p = dn; *p != 0; p++) {
        // The byte after a backslash is skipped, whatever it is: in "cn=Smith\, J,ou=x" the first
        // comma belongs to the name and the second one is returned. A backslash at the very end
        // has nothing to skip, and the loop then stops at the terminator.
        if (*p == '\\' && p[1] != 0) {
            p++;
            continue;
        }
        if (*p == ',') return p;
    }
    return nullptr;
}

bool namedIn(const ZBArray* attributes, const char* name)
{
    return attributes != nullptr && attributes->indexForCStringNoCase(name) >= 0;
}

} // namespace

bool IsServiceField(const char* name)
{
    for (const char* field : serviceFields)
        if (strcasecmp(name, field) == 0) return true;
    return false;
}

// ---- VProxyLDAPDispatcher

VProxyLDAPDispatcher::VProxyLDAPDispatcher(const char* unitName)
    : VProxyDispatcher(unitName, VProxyLDAP::generator)
{
}

VProxyLDAPDispatcher::~VProxyLDAPDispatcher() = default;

// The new binding is used by connections opened from now on; one already open keeps the identity
// it bound with.
void VProxyLDAPDispatcher::setBinding(const Binding& given)
{
    // The strings are copied before the lock is taken, and the old ones are destroyed after it is
    // released, since hold is declared later and so goes first. Only the swap runs under the lock.
    Binding copy = given;
    ZBLockHolder hold(bindingLock);
    std::swap(binding, copy);
}

// Returns a copy, so the caller can go on using the name and password while setBinding replaces
// them.
VProxyLDAPDispatcher::Binding VProxyLDAPDispatcher::getBinding()
{
    ZBLockHolder hold(bindingLock);
    return binding;
}

// ---- VProxyLDAP

VStreamProxy* VProxyLDAP::generator(VProxyDispatcher* pool, int number)
{
    return new VProxyLDAP(pool, number);
}

VProxyLDAP::VProxyLDAP(VProxyDispatcher* pool, int number) : VStreamProxy(pool, number)
{
    binaryData = true;
}

VProxyLDAP::~VProxyLDAP() = default;

// Decides whether an error costs the connection, and returns the error unchanged so that calls can
// be wrapped in it. Errors are compared by address. The ones listed are those errorForResultCode
// can return, plus two raised before anything is sent. A new error added to errorForResultCode has
// to be listed here as well, or a server's ordinary refusal would mark the connection broken.
ZTError VProxyLDAP::failed(ZTError error)
{
    if (error == nullptr) return nullptr;
    // A result code leaves the exchange complete; anything else may leave answers unread.
    if (error == &LDAPInvalidCredentialsError || error == &LDAPServerError ||
        error == &VDirectory::RecordLimitExceededError || error == &VDirectory::RecordDNNotFoundError ||
        error == &VDirectory::UnknownAttributeError || error == &VDirectory::AccessDeniedError ||
        error == &VDirectory::ProtocolError || error == &VDirectory::SchemaCheckError ||
        error == &LDAPFilterNotAvailableError || error == &LDAPPackError)
        return error;
    broken = true;
    return error;
}

// Resets the per-connection state and then binds with the dispatcher's name and password. An error
// from any step, a refused bind included, is logged and returned.
ZTError VProxyLDAP::openProtocol()
{
    messageID = 0;
    broken = false;
    VProxyLDAPDispatcher::Binding binding = static_cast<VProxyLDAPDispatcher*>(dispatcher)->getBinding();
    // With neither name nor password no bind is sent and the session stays anonymous. messageID is
    // then still 0, so the first request carries 1; after a bind it carries 2. ID 0 is never used
    // for a request because LDAP keeps it for notices the server sends unasked.
    if (binding.name.empty() && binding.password.empty()) return nullptr;
    messageID = 1;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(messageID);
    // APPLICATION 0 is the bind request; the context tag 0 further down selects simple
    // authentication, with the password as its content.
    packer.putAppCodeConstructed(0);
    packer.putInteger(binding.version);
    packer.putOctetString(binding.name.data(), (unsigned int)binding.name.size());
    packer.putChoiceData(0, binding.password.data(), (unsigned int)binding.password.size());
    packer.closeConstructed();
    packer.closeSequence();
    ZTError error = packer.packData() ? nullptr : &LDAPPackError;
    // The bind carries the password: it is never traced.
    if (error == nullptr) error = writeRequest(packer, false);
    if (error == nullptr) {
        ZBMutableData message;
        char type = 0;
        BERPackedData content;
        error = readLDAPResponse(message);
        if (error == nullptr) error = checkLDAPResponseRecord(message, messageID, type, content);
        if (error == nullptr && type != LDAP::bindResponse) error = &LDAPWrongResponseTypeError;
        if (error == nullptr) error = readResultCode(content);
    }
    if (error != nullptr) {
        log(1, "failed to authenticate. %X", error);
        return error;
    }
    log(4, "authenticated");
    return nullptr;
}

void VProxyLDAP::closeProtocol() {}

// A broken connection answers with an error instead of being suspended for later use. Otherwise
// the time is noted for the idle check in resumeProtocol.
ZTError VProxyLDAP::suspendProtocol()
{
    if (broken) return &LDAPConnectionError;
    suspendTime = ZTGMTNonExactTime();
    return nullptr;
}

ZTError VProxyLDAP::resumeProtocol()
{
    unsigned int now = ZTGMTNonExactTime();
    if (broken || now - suspendTime > maxIdleSeconds) return &LDAPConnectionError;
    // A server that restarted or dropped the idle connection has closed its end (perhaps after
    // a notice of disconnection): a request sent there would fail, so a new connection is made.
    if (hasIdleInput()) return &LDAPConnectionError;
    return nullptr;
}

// A request that holds a password must be passed with traced false, since tracing logs the whole
// packed message. A failed write goes through failed and marks the connection broken, as part of
// the request may already have been sent.
ZTError VProxyLDAP::writeRequest(const BERPacker& request, bool traced)
{
    if (traced) log(5, "out:%P", request.getPackedLength(), request.getPacked());
    return failed(writeData(request.getPacked(), request.getPackedLength(), writeTimeout));
}

// The filter is checked in full before any of it is packed, so a refused filter leaves the
// connection usable: nothing has been sent.
ZTError VProxyLDAP::packSearchRequest(BERPacker& packer, const VDirectorySearch* filter)
{
    if (!validFilter(filter, 0)) return &LDAPFilterNotAvailableError;
    VLDAPMessage::putFilter(packer, filter);
    return nullptr;
}

// Sends the search without waiting for an answer. The caller then collects entries with
// readSearchResult. If it stops early, the next request fails: with search 5 half read, request 6
// would read an entry numbered 5, which checkLDAPResponseRecord rejects, and the connection
// becomes broken.
ZTError VProxyLDAP::sendSearchRequest(const char* base, const VDirectorySearch* filter,
                                      const ZBArray* attributes, LDAP::searchScope scope, int sizeLimit,
                                      int timeLimit, int derefAliases)
{
    if (broken) return &LDAPConnectionError;
    int version = static_cast<VProxyLDAPDispatcher*>(dispatcher)->getBinding().version;
    BERPacker packer;
    packer.openSequence();
    // The ID is raised even if packing fails afterwards. Gaps in the numbering do no harm, because
    // answers are compared only with the latest ID.
    packer.putInteger(++messageID);
    packer.putAppCodeConstructed(3);
    packer.putCString(base);
    packer.putEnum(scope);
    packer.putEnum(derefAliases);
    packer.putInteger(sizeLimit);
    packer.putInteger(timeLimit);
    // This is typesOnly: false asks for values along with the attribute names.
    packer.putBoolean(false);
    ZT_TRY(packSearchRequest(packer, filter));
    packer.openSequence();
    // Version 2 has no "*": an empty list asks for every attribute.
    bool all = attributes == nullptr || (version == 2 && attributes->indexForCString("*") >= 0);
    if (!all) {
        // With version 3 a "*" is sent like any other name. A list with no names in it packs the
        // same empty sequence as a null list, and so also asks for every attribute.
        for (int i = 0; i < attributes->count(); i++) {
            const char* name = attributes->cStringAtIndex(i);
            if (name != nullptr) packer.putCString(name);
        }
    }
    packer.closeSequence();
    packer.closeConstructed();
    packer.closeSequence();
    if (!packer.packData()) return &LDAPPackError;
    return writeRequest(packer, true);
}

// Sends a request that has exactly one answer and turns that answer into an error or null. The
// request must already carry the current messageID, which the answer is checked against.
ZTError VProxyLDAP::sendLDAPCommand(const BERPacker& request, LDAP::recordType expected)
{
    // The request's kind is derived from the answer expected, because namesPassword needs it to
    // find the attributes. Delete and rename give -1: they carry no attribute values.
    int code = expected == LDAP::addResponse      ? VLDAPMessage::addRequest
               : expected == LDAP::modifyResponse ? VLDAPMessage::modifyRequest
                                                  : -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(request.getPacked());
    ZT_TRY(writeRequest(request, !VLDAPMessage::namesPassword(code, bytes, request.getPackedLength())));
    // Declared before content and kept until the end, because content is a reader over this
    // message.
    ZBMutableData message;
    ZT_TRY(readLDAPResponse(message));
    char type = 0;
    BERPackedData content;
    ZT_TRY(checkLDAPResponseRecord(message, messageID, type, content));
    if (type != expected) return failed(&LDAPWrongResponseTypeError);
    return failed(readResultCode(content));
}

// Reads exactly one message, header included, into buffer. The header is read in steps, 2 bytes
// and then any further length octets, so that no byte of a following message is consumed. Search
// entries can arrive back to back, and the next call must start on a message boundary.
ZTError VProxyLDAP::readLDAPResponse(ZBMutableData& buffer)
{
    buffer.setLength(0);
    int readTimeout = static_cast<VProxyLDAPDispatcher*>(dispatcher)->getReadTimeout();
    unsigned char header[6];
    ZT_TRY(failed(readCounted(header, 2, readTimeout)));
    // Every LDAP message is a SEQUENCE (0x30). A length byte of 0x80 would mean the indefinite
    // form, which LDAP does not allow.
    if (header[0] != 0x30 || header[1] == 0x80) return failed(&LDAPResponseFormatError);
    unsigned int headerLength = 2;
    uint64_t length = header[1];
    if (header[1] > 0x80) {
        unsigned int count = header[1] & 0x7F;
        // At most 4 length octets, which with the first 2 bytes just fill header's 6.
        if (count > 4) return failed(&LDAPResponseFormatError);
        ZT_TRY(failed(readCounted(header + 2, count, readTimeout)));
        // The octets are joined with the most significant first. For 30 82 01 2C, count is 2 and
        // length becomes 0x01, then 0x012C = 300; headerLength is 4, so the buffer takes 304
        // bytes.
        length = 0;
        for (unsigned int i = 0; i < count; i++) length = (length << 8) | header[2 + i];
        headerLength += count;
    }
    // The announced length comes from the peer, so it is limited before the buffer is sized by it.
    if (length == 0 || length > maxResponse) return failed(&LDAPResponseFormatError);
    buffer.setLength(headerLength + (unsigned int)length);
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.mutableBytes());
    // The header is put back in front of the content because checkLDAPResponseRecord parses the
    // message from its outer SEQUENCE.
    memcpy(bytes, header, headerLength);
    return failed(readCounted(bytes + headerLength, (unsigned int)length, readTimeout));
}

// Opens the envelope and leaves content at the start of the operation's fields, with type as its
// APPLICATION number. A wrong ID is treated like a malformed message: it means the stream is out
// of step with the requests, or that the server sent a notice with ID 0. Either way the connection
// is marked broken.
ZTError VProxyLDAP::checkLDAPResponseRecord(const ZBMutableData& message, int id, char& type,
                                            BERPackedData& content)
{
    BERPackedData whole(message);
    BERPackedData envelope;
    int received = 0;
    bool constructed = false;
    if (whole.readSequence(envelope) != nullptr || envelope.readInteger(received) != nullptr ||
        received != id || envelope.readAppCode(type, content, constructed) != nullptr || !constructed)
        return failed(&LDAPResponseFormatError);
    return nullptr;
}

// Reads only the code that begins an LDAPResult; the matched DN and message text after it are left
// unread. It does not call failed itself, so callers on an open session wrap it.
ZTError VProxyLDAP::readResultCode(BERPackedData& content)
{
    int code = 0;
    if (content.readEnum(code) != nullptr) return &LDAPResponseFormatError;
    return errorForResultCode(code);
}

// Maps the codes that callers can tell apart to directory errors. Each error returned here also
// has to stand in the list in failed.
ZTError VProxyLDAP::errorForResultCode(int code)
{
    switch (code) {
    case VLDAPMessage::success: return nullptr;
    case VLDAPMessage::sizeLimitExceeded: return &VDirectory::RecordLimitExceededError;
    case VLDAPMessage::noSuchObject: return &VDirectory::RecordDNNotFoundError;
    // 15 is what older peers send, 17 (undefinedAttributeType) what servers send now.
    case 15:
    case VLDAPMessage::undefinedAttributeType: return &VDirectory::UnknownAttributeError;
    case VLDAPMessage::invalidCredentials: return &LDAPInvalidCredentialsError;
    case VLDAPMessage::insufficientAccessRights: return &VDirectory::AccessDeniedError;
    case VLDAPMessage::protocolError: return &VDirectory::ProtocolError;
    case VLDAPMessage::objectClassViolation: return &VDirectory::SchemaCheckError;
    default: return &LDAPServerError;
    }
}

// Returns a new object the caller owns: a string for one value, an array in the order received for
// two or more, or null when there are none. The reader is taken by value, so the caller's own
// position does not move.
ZTObject* VProxyLDAP::getField(BERPackedData values)
{
    BERPackedData set;
    if (values.readSet(set) != nullptr) return nullptr;
    ZTString* first = nullptr;
    ZTArray* all = nullptr;
    while (!set.isEmpty()) {
        const char* bytes = nullptr;
        unsigned int length = 0;
        if (set.readLongOctetString(bytes, length) != nullptr) break;
        auto* value = new ZTString(bytes, ZTObject::plainObject, adoptBytes);
        if (first == nullptr) {
            first = value;
            continue;
        }
        // The array is made only when a second value turns up, and takes over the first string.
        // addObjectNoRetain hands over the reference from new, so nothing is released here.
        if (all == nullptr) {
            all = new ZTArray(2, ZTObject::plainObject);
            all->addObjectNoRetain(first);
        }
        all->addObjectNoRetain(value);
    }
    if (all != nullptr) return all;
    return first;
}

// Returns the next entry as a record the caller owns. Null with no error means the search ended
// normally; null with an error means it failed. A size limit is reported this way after the
// entries already delivered, and leaves the connection usable. Any other kind of answer breaks the
// connection. dn may be null when the name is not wanted.
ZTDictionary* VProxyLDAP::readSearchResult(ZTError& error, const ZBArray* attributes, char* dn,
                                           unsigned int dnSize)
{
    error = nullptr;
    ZBMutableData message;
    char type = 0;
    BERPackedData content;
    error = readLDAPResponse(message);
    if (error == nullptr) error = checkLDAPResponseRecord(message, messageID, type, content);
    if (error != nullptr) return nullptr;
    if (type == LDAP::searchResultDone) {
        error = failed(readResultCode(content));
        return nullptr;
    }
    if (type != LDAP::searchResultEntry) {
        error = failed(&LDAPWrongResponseTypeError);
        return nullptr;
    }
    const char* name = nullptr;
    unsigned int nameLength = 0;
    if (content.readOctetsInPlace(name, nameLength) != nullptr) {
        error = failed(&LDAPResponseFormatError);
        return nullptr;
    }
    if (dn != nullptr) {
        // Uses >= to leave room for the terminator: a 256-byte buffer takes a DN of up to 255
        // bytes. The name is refused rather than cut, since a shortened DN would name another
        // record.
        if (nameLength >= dnSize) {
            error = failed(&LDAPLongDNError);
            return nullptr;
        }
        memcpy(dn, name, nameLength);
        dn[nameLength] = 0;
    }
    BERPackedData list;
    if (content.readSequence(list) != nullptr) {
        error = failed(&LDAPResponseFormatError);
        return nullptr;
    }
    auto record = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    record->setCaseSensitivity(true);
    while (!list.isEmpty()) {
        BERPackedData attribute;
        char typeName[maxTypeLength + 1];
        if (list.readSequence(attribute) != nullptr ||
            attribute.readOctetString(typeName, sizeof typeName) != nullptr) {
            error = failed(&LDAPResponseFormatError);
            return nullptr;
        }
        // Operational attributes are dropped unless the caller asked for them by name; with a null
        // list, or just "*", they are left out.
        if (IsServiceField(typeName) && !namedIn(attributes, typeName)) continue;
        ZBRef<ZTObject> values = ZBRef<ZTObject>::adopt(getField(attribute));
        // An attribute without values gets no key in the record at all.
        if (values == nullptr) continue;
        record->setObjectForKey(values.get(), typeName);
    }
    return record.pass();
}

// Packs an add request (APPLICATION 8): the DN, then the attribute list. A null dictionary sends
// an empty list and leaves the verdict to the server.
ZTError VProxyLDAP::addRecordForDN(const char* dn, const ZBDictionary* attributes)
{
    if (broken) return &LDAPConnectionError;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(++messageID);
    packer.putAppCodeConstructed(8);
    packer.putCString(dn);
    packer.openSequence();
    if (attributes != nullptr)
        for (unsigned int i = 0; i < attributes->count(); i++)
            putAttribute(packer, attributes->keyAtIndex(i), attributes->objectAtIndex(i), true);
    packer.closeSequence();
    packer.closeConstructed();
    packer.closeSequence();
    if (!packer.packData()) return &LDAPPackError;
    return sendLDAPCommand(packer, LDAP::addResponse);
}

ZTError VProxyLDAP::deleteRecordByDN(const char* dn)
{
    if (broken) return &LDAPConnectionError;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(++messageID);
    // A delete request is a primitive element: the DN's bytes are the content of APPLICATION 10
    // itself, with no string or sequence inside.
    packer.putAppCodeSimple(10, dn, (unsigned int)strlen(dn));
    packer.closeSequence();
    if (!packer.packData()) return &LDAPPackError;
    return sendLDAPCommand(packer, LDAP::delResponse);
}

// Packs all changes into one modify request (APPLICATION 6), which a server applies as a whole or
// not at all, in the order listed: adds, replacements, removals. An attribute given both in added
// and in replaced therefore ends with the replaced values. Each of the three may be null.
ZTError VProxyLDAP::updateRecordForDN(const char* dn, const ZBDictionary* added, const ZBDictionary* replaced,
                                      const ZBArray* removed)
{
    if (broken) return &LDAPConnectionError;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(++messageID);
    packer.putAppCodeConstructed(6);
    packer.putCString(dn);
    packer.openSequence();
    putChanges(packer, 0, added);
    putChanges(packer, 2, replaced);
    if (removed != nullptr) {
        for (int i = 0; i < removed->count(); i++) {
            const char* name = removed->cStringAtIndex(i);
            if (name == nullptr) continue;
            packer.openSequence();
            packer.putEnum(1);
            // A delete with an empty value set removes the attribute with all its values.
            putAttribute(packer, name, nullptr, false);
            packer.closeSequence();
        }
    }
    packer.closeSequence();
    packer.closeConstructed();
    packer.closeSequence();
    if (!packer.packData()) return &LDAPPackError;
    return sendLDAPCommand(packer, LDAP::modifyResponse);
}

// newName may be a bare RDN or a full DN; its first unescaped comma decides. Renaming "cn=a,ou=x"
// to "cn=b" keeps the parent, while "cn=b,ou=y" sends the RDN "cn=b" and the new parent "ou=y".
ZTError VProxyLDAP::renameRecordForDN(const char* dn, const char* newName, bool deleteOldRDN)
{
    if (broken) return &LDAPConnectionError;
    const char* newComma = rdnEnd(newName);
    const char* oldComma = rdnEnd(dn);
    std::string rdn = newComma != nullptr ? std::string(newName, size_t(newComma - newName)) : newName;
    const char* superior = nullptr;
    // The parent is sent only if it differs from the old one, ignoring case, so a plain rename
    // does not turn into a request to move the entry. It points into newName, which must stay
    // valid until the request is packed.
    if (newComma != nullptr && (oldComma == nullptr || strcasecmp(newComma + 1, oldComma + 1) != 0))
        superior = newComma + 1;
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(++messageID);
    packer.putAppCodeConstructed(12);
    packer.putCString(dn);
    packer.putOctetString(rdn.data(), (unsigned int)rdn.size());
    packer.putBoolean(deleteOldRDN);
    // The new parent is the optional last field of the request, marked by context tag 0; leaving
    // it out means the entry stays where it is.
    if (superior != nullptr) packer.putChoiceData(0, superior, (unsigned int)strlen(superior));
    packer.closeConstructed();
    packer.closeSequence();
    if (!packer.packData()) return &LDAPPackError;
    return sendLDAPCommand(packer, LDAP::modifyDNResponse);
}
