// The LDAP session's Search: the request and its filter, the directory's records found with
// the session's rights (or the root entry), each sent as an entry as soon as it is packed, then
// the result.

// system
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VAttributeNameSet.h"
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VLDAPMessage.h"

// this folder
#include "access/VLDAP.h"
#include "access/VLDAPInput.h"

// What a search returns of each record: the names the client asked for (null: every one),
// the names only read for the search's own use, and the addresses an account must have. An
// address test elsewhere in the filter (under an OR or a NOT) has the whole filter tested again
// on each record found, read with the names it tests.
struct VLDAPInput::SearchShape {
    const ZBArray* wanted = nullptr;
    // The names of wanted, for the look-up of every attribute of every record found.
    VAttributeNameSet wantedNames;
    bool classAdded = false;
    bool mailAdded = false;
    // The attributes' names alone, each with an empty set of values (RFC 4511 4.5.1.6).
    bool typesOnly = false;
    std::vector<std::string> addresses;
    const VDirectorySearch* retested = nullptr;
    ZBArray tested;
};

namespace {

constinit const ZTConstantString EntryTooLargeError{"an entry is too large to be sent"};

bool isNamed(const char* name, const ZTString& constant) { return ZTEqualStringsNoCase(name, constant.cString()); }

// The address equalities that every found record must satisfy: the filter itself, or the terms
// of a top-level AND.
void collectAddresses(const VDirectorySearch* filter, std::vector<std::string>& addresses)
{
    const char* bytes = nullptr;
    unsigned int length = 0;
    if (VLDAPMessage::mailAssertion(filter, bytes, length)) {
        addresses.emplace_back(bytes, length);
        return;
    }
    if (filter == nullptr || filter->getOperation() != VDirectorySearch::searchAnd) return;
    for (const VDirectorySearch* term = filter->getChildren(); term != nullptr; term = term->getNext())
        if (VLDAPMessage::mailAssertion(term, bytes, length)) addresses.emplace_back(bytes, length);
}

// The address tests of the tree, wherever they stand.
unsigned int countAddresses(const VDirectorySearch* node)
{
    const char* bytes = nullptr;
    unsigned int length = 0;
    if (node == nullptr || VLDAPMessage::mailAssertion(node, bytes, length)) return node != nullptr ? 1 : 0;
    unsigned int count = 0;
    for (const VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
        count += countAddresses(child);
    return count;
}

bool same(const char* text, std::string_view wanted)
{
    return text != nullptr && std::strlen(text) == wanted.size() && strncasecmp(text, wanted.data(), wanted.size()) == 0;
}

bool holdsValue(const ZTObject* value, std::string_view wanted)
{
    if (ZTString::inClass(value)) return same(static_cast<const ZTString*>(value)->cString(), wanted);
    if (!ZTArray::inClass(value)) return false;
    const auto* values = static_cast<const ZTArray*>(value);
    for (int i = 0; i < values->count(); i++)
        if (same(values->cStringAtIndex(i), wanted)) return true;
    return false;
}

// Whether the record holds the address: its own "mail", or for an account without one the
// address its DN gives.
bool holdsAddress(const ZTDictionary* record, const char* dn, std::string_view wanted)
{
    if (const ZTObject* mail = record->objectForKey(VDirectory::tMailAttribute.cString())) return holdsValue(mail, wanted);
    const ZTObject* classes = record->objectForKey(VDirectory::tObjectClass.cString());
    if (!VDirectory::checkObjectClass(classes, VCentralDirectory::accountClassName.cString())) return false;
    char address[254] = {};
    return VCentralDirectory::mailAddressFromDN(dn, &address) && same(address, wanted);
}

// The value set; empty when only the types are asked for.
void putValues(BERPacker& packer, const ZTObject* value, bool typesOnly)
{
    packer.openSet();
    if (typesOnly) {
        packer.closeSet();
        return;
    }
    if (ZTString::inClass(value)) {
        const auto* text = static_cast<const ZTString*>(value);
        packer.putOctetString(text->cString(), text->length());
    } else if (ZTArray::inClass(value)) {
        const auto* values = static_cast<const ZTArray*>(value);
        for (int i = 0; i < values->count(); i++) {
            const ZTObject* item = values->objectAtIndex(i);
            if (ZTString::inClass(item)) {
                const auto* text = static_cast<const ZTString*>(item);
                packer.putOctetString(text->cString(), text->length());
            } else {
                packer.putNull();
            }
        }
    } else {
        packer.putNull();
    }
    packer.closeSet();
}

// An account's record keeps an empty cn and sn while the account has no name; a directory
// string is never empty (RFC 4517 3.3.6), so those are not names to tell.
bool isBlankName(const char* name, const ZTObject* value)
{
    if (!ZTEqualStringsNoCase(name, "cn") && !ZTEqualStringsNoCase(name, "sn")) return false;
    return ZTString::inClass(value) && static_cast<const ZTString*>(value)->length() == 0;
}

const char* scopeWord(int scope) { return scope == 0 ? "base" : scope == 2 ? "sub" : "one"; }

// How many top records of the root unit the root entry names at most.
constexpr unsigned int contextLimit = 1000;

// The naming contexts: the records at the top of the root unit (what the requester may find
// there) and the base DN of every other mounted unit, each once.
ZBRef<ZTArray> namingContexts(const char* requester)
{
    ZBRef<ZTArray> contexts = ZBRef<ZTArray>::adopt(new ZTArray(8, ZTObject::plainObject));
    ZBArray wanted;
    wanted.addCString(VDirectory::tObjectClass.cString());
    ZTError error = nullptr;
    ZBRef<ZTDictionary> top = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords("", error, nullptr, false, &wanted, false, contextLimit, requester));
    for (unsigned int i = 0; top && i < top->count(); i++) contexts->addCString(top->keyAtIndex(i));
    ZBRef<VSettings> stores = ZBRef<VSettings>::adopt(VDirectory::readStorageTable());
    for (unsigned int i = 0; i < stores->count(); i++) {
        const char* base = stores->keyAtIndex(i);
        if (*base != 0 && !contexts->containsCStringNoCase(base)) contexts->addCString(base);
    }
    return contexts;
}

}  // namespace

// The root entry (RFC 4512 5.1), for everyone: its object class as a user attribute, the rest
// as operational attributes, returned when named or asked for with "+".
VLDAPInput::Sent VLDAPInput::sendRootDSE(const VDirectorySearch* filter, const ZBArray& attributes,
                                         const SearchShape& asked)
{
    ZBRef<ZTDictionary> entry = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    entry->setCaseInsensitive();
    entry->setCStringForKey(VDirectory::tTopClassName.cString(), "objectClass");
    ZBRef<ZTArray> contexts = namingContexts(boundDN());
    if (contexts->count() > 0) entry->setObjectForKey(contexts.get(), "namingContexts");
    entry->setCStringForKey("3", "supportedLDAPVersion");
    entry->setCStringForKey(VLDAPMessage::whoAmIOID, "supportedExtension");
    if (!VLDAPMessage::recordMatches(filter, entry.get())) return Sent::sent;
    bool operational = attributes.containsCStringNoCase("+");
    for (unsigned int i = entry->count(); i-- > 0;) {
        const char* name = entry->keyAtIndex(i);
        if (!operational && !isNamed(name, VDirectory::tObjectClass) && !attributes.containsCStringNoCase(name))
            entry->removeObjectAtIndex(i);
    }
    SearchShape shape;
    shape.classAdded = asked.classAdded;
    shape.typesOnly = asked.typesOnly;
    return sendSearchResult(entry.get(), "", shape);
}

bool VLDAPInput::search(BERPackedData& request)
{
    resultCode = VLDAPMessage::protocolError;
    char base[200];
    int scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0;
    bool typesOnly = false;
    VDirectorySearch* tree = nullptr;
    ZBArray attributes;
    BERPackedData names;
    ZTError error = request.readOctetString(base, sizeof base);
    if (error == nullptr) error = request.readEnum(scope);
    if (error == nullptr) error = request.readEnum(deref);
    if (error == nullptr) error = request.readInteger(sizeLimit);
    if (error == nullptr) error = request.readInteger(timeLimit);
    if (error == nullptr) error = request.readBoolean(typesOnly);
    if (error == nullptr) error = VLDAPMessage::readFilter(request, tree);
    VDirectorySearchPtr filter(tree);
    if (error == nullptr) error = request.readSequence(names);
    bool every = false, named = false;
    SearchShape shape;
    while (error == nullptr && !names.isEmpty()) {
        char name[100];
        named = true;
        error = names.readOctetString(name, sizeof name);
        // "1.1" asks for no attributes (RFC 4511 4.5.1.8).
        if (error != nullptr || std::strcmp(name, "1.1") == 0) continue;
        if (isNamed(name, VDirectory::tAllUserAttrs)) every = true;
        if (shape.wantedNames.insert(name)) attributes.addCString(name);
    }
    if (error != nullptr) {
        setError(VLDAPMessage::protocolError, error);
        log(3, "failed to parse the search request. Error=%s", errorText);
        return true;
    }
    if (!named) {
        attributes.addCString(VDirectory::tAllUserAttrs.cString());
        shape.wantedNames.insert(VDirectory::tAllUserAttrs.cString());
        every = true;
    }
    shape.wanted = &attributes;
    shape.typesOnly = typesOnly;
    // The object classes are always read (an account's "mail" depends on them); "*" returns them.
    if (!attributes.containsCStringNoCase(VDirectory::tObjectClass.cString())) {
        shape.classAdded = !every;
        if (!every) attributes.addCString(VDirectory::tObjectClass.cString());
    }
    collectAddresses(filter.get(), shape.addresses);
    if (countAddresses(filter.get()) > shape.addresses.size()) {
        shape.retested = filter.get();
        filter->addSearchAttributeNames(shape.tested);
        for (const ZTConstantString* name : {&VDirectory::tObjectClass, &VDirectory::tMailAttribute})
            if (!shape.tested.containsCStringNoCase(name->cString())) shape.tested.addCString(name->cString());
    }
    if (!shape.addresses.empty() && !every &&
        !attributes.containsCStringNoCase(VDirectory::tMailAttribute.cString())) {
        attributes.addCString(VDirectory::tMailAttribute.cString());
        shape.mailAdded = true;
    }
    if (strcasecmp(base, VDirectory::tTopClassName.cString()) == 0) base[0] = 0;
    log(4, "searching(%s) '%s'", scopeWord(scope), base);
    VLDAP* ldap = VLDAP::theModule();
    if (filter && ldap != nullptr && ldap->getLogLevel() > 3) {
        ZBMutableData text;
        filter->dumpAsText(text);
        log(4, "searching where %p", text.length(), text.bytes());
    }
    if (attributes.count() == 1) log(4, "searching for %s", attributes.cStringAtIndex(0));
    else
        log(4, "searching for (%s %s %s%s)", attributes.cStringAtIndex(0), attributes.cStringAtIndex(1),
            attributes.count() > 2 ? attributes.cStringAtIndex(2) : "", attributes.count() > 3 ? " ..." : "");
    status.store("searching", std::memory_order_relaxed);
    unsigned int limit = sizeLimit > 0 ? unsigned(sizeLimit) : 0;
    const char* requester = boundDN();
    bool skipped = false;
    auto sent = [&](Sent outcome) {
        skipped = skipped || outcome == Sent::tooLarge;
        return outcome != Sent::broken;
    };
    if (scope == 0 && base[0] == 0) {
        if (!sent(sendRootDSE(filter.get(), attributes, shape))) return false;
    } else if (scope == 0) {
        // The base record alone, when it satisfies the filter; the filter is tested on what the
        // session may read, and only where it may search, so it cannot probe anything else.
        ZBArray searched;
        if (filter) filter->addSearchAttributeNames(searched);
        ZBRef<ZTDictionary> record =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(base, error, nullptr, requester));
        bool searchable = searched.count() == 0 ||
                          VDirectory::checkAttributes(requester, base, VDirectory::searchableList, searched);
        // Attributes its unit's schema lacks are judged as a search of that unit judges them.
        VLDAPMessage::KnownTest known = [&](std::string_view name) {
            return VDirectory::knowsDirectoryAttribute(base, name);
        };
        if (record && searchable && VLDAPMessage::recordMatches(filter.get(), record.get(), nullptr, &known) &&
            !sent(sendSearchResult(record.get(), base, shape)))
            return false;
    } else {
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            base, error, filter.get(), false, &attributes, scope == 2, limit, requester));
        for (unsigned int i = 0; found && i < found->count(); i++) {
            ZTObject* value = found->objectAtIndex(i);
            if (!ZTDictionary::inClass(value)) continue;
            if (!sent(sendSearchResult(static_cast<ZTDictionary*>(value), found->keyAtIndex(i), shape))) return false;
        }
    }
    if (error == nullptr && skipped) {
        setError(VLDAPMessage::adminLimitExceeded, &EntryTooLargeError);
        log(1, "search failed. %X", &EntryTooLargeError);
        return true;
    }
    setDirectoryError(error, base);
    if (error == nullptr) log(2, "search finished");
    else log(1, "search failed. %X", error);
    return true;
}

VLDAPInput::Sent VLDAPInput::sendSearchResult(const ZTDictionary* record, const char* dn, const SearchShape& shape)
{
    if (record == nullptr) return Sent::sent;
    const ZTObject* classes = record->objectForKey(VDirectory::tObjectClass.cString());
    const ZTObject* mail = record->objectForKey(VDirectory::tMailAttribute.cString());
    bool account = classes != nullptr && VDirectory::checkObjectClass(classes, VCentralDirectory::accountClassName.cString());
    char address[254] = {};
    bool synthesised = account && mail == nullptr && VCentralDirectory::mailAddressFromDN(dn, &address);
    for (const std::string& wanted : shape.addresses) {
        bool holds = mail != nullptr ? holdsValue(mail, wanted) : synthesised && same(address, wanted);
        if (!holds) return Sent::sent;
    }
    if (shape.retested != nullptr) {
        // Read as the server: the directory has let the session search every attribute tested.
        ZTError error = nullptr;
        ZBRef<ZTDictionary> tested =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn, error, &shape.tested, nullptr));
        VLDAPMessage::AddressTest holds = [&](std::string_view wanted) { return holdsAddress(tested.get(), dn, wanted); };
        if (!tested || !VLDAPMessage::recordMatches(shape.retested, tested.get(), &holds)) return Sent::sent;
    }
    log(4, "'%s' retrieved", dn);
    status.store("packing search results", std::memory_order_relaxed);
    bool every = shape.wanted == nullptr || shape.wantedNames.contains(VDirectory::tAllUserAttrs.cString());
    auto returned = [&](const char* name) {
        if (name == nullptr) return false;
        if (isNamed(name, VDirectory::tObjectClass)) return !shape.classAdded;
        if (isNamed(name, VDirectory::tMailAttribute) && shape.mailAdded) return false;
        return every || shape.wantedNames.contains(name);
    };
    // The address an account has from its DN is returned as its "mail" would be: only when asked.
    synthesised = synthesised && returned(VDirectory::tMailAttribute.cString());
    BERPacker packer;
    packer.openSequence();
    packer.putInteger(messageID);
    packer.putAppCodeConstructed(VLDAPMessage::searchResultEntry);
    packer.putCString(dn);
    packer.openSequence();
    if (classes != nullptr && !shape.classAdded) {
        packer.openSequence();
        packer.putCString(VDirectory::tObjectClass.cString());
        putValues(packer, classes, shape.typesOnly);
        packer.closeSequence();
    }
    for (unsigned int i = 0; i < record->count(); i++) {
        const char* name = record->keyAtIndex(i);
        const ZTObject* value = record->objectAtIndex(i);
        if (value == nullptr || isNamed(name, VDirectory::tObjectClass) || !returned(name) || isBlankName(name, value))
            continue;
        packer.openSequence();
        packer.putCString(name);
        putValues(packer, value, shape.typesOnly);
        packer.closeSequence();
    }
    if (synthesised) {
        packer.openSequence();
        packer.putCString(VDirectory::tMailAttribute.cString());
        packer.openSet();
        if (!shape.typesOnly) packer.putCString(address);
        packer.closeSet();
        packer.closeSequence();
    }
    packer.closeSequence();
    packer.closeConstructed();
    packer.closeSequence();
    if (!packer.packData()) {
        log(1, "failed to pack data for %s", dn);
        return Sent::tooLarge;
    }
    status.store("sending search results", std::memory_order_relaxed);
    return writeData(packer.getPacked(), packer.getPackedLength(), writeTimeout) ? Sent::sent : Sent::broken;
}
