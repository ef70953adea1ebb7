// The LDAP session's writes and comparisons: Delete, Add, Modify, ModifyDN and Compare, each run
// on the directory with the session's identity; a clear "userPassword" is stored hashed.

// system
#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/BERPackedData.h"

// directory
#include "directory/VAttributeNameSet.h"
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VLDAPMessage.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "access/VLDAPAccountPassword.h"
#include "access/VLDAPInput.h"

namespace {

constinit const ZTConstantString EmptyValueSetError{"empty value set"};
constinit const ZTConstantString AttributeSpecsError{"unsupported field(s) in attribute specs"};
constinit const ZTConstantString ModificationSpecsError{"unsupported field(s) in field modification specs"};
constinit const ZTConstantString NoSuchValueError{"the record holds no such value"};
constinit const ZTConstantString ModifyOperationError{"unknown field modify operation code"};
constinit const ZTConstantString ModifyDNParameterError{"incorrect modifyDN optional parameter"};
constinit const ZTConstantString NewParentError{"the newParent parameter is not supported"};
constinit const ZTConstantString NotComparableError{"the attribute cannot be compared"};
constinit const ZTConstantString NulValueError{"a value holding a NUL byte cannot be stored"};
constinit const ZTConstantString RDNValueError{"the value that names a record cannot be removed"};
constinit const ZTConstantString NewRDNError{"the new RDN is not a single RDN"};

// A decoding error is a protocol error; a value the directory cannot keep is refused as such.
int decodingResult(ZTError error)
{
    return error == &NulValueError ? VLDAPMessage::unwillingToPerform : VLDAPMessage::protocolError;
}

// A SET of OCTET STRING values: one value as a string, several as an array in order.
ZTError readValues(BERPackedData& set, ZBRef<ZTObject>& result)
{
    ZBRef<ZTArray> values = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    while (!set.isEmpty()) {
        const char* bytes = nullptr;
        unsigned int length = 0;
        ZT_TRY(set.readOctetsInPlace(bytes, length));
        // Values are kept as texts, which would end at the NUL.
        if (std::memchr(bytes, 0, length) != nullptr) return &NulValueError;
        values->addCString(bytes, length);
    }
    if (values->count() == 0) return &EmptyValueSetError;
    if (values->count() == 1) result = ZBRef<ZTObject>(values->stringAtIndex(0));
    else result = ZBRef<ZTObject>(values.get());
    return nullptr;
}

// The type (fewer than 100 bytes) and the SET of an attribute's SEQUENCE; the SET may be
// absent only when allowed.
ZTError readTypeAndSet(BERPackedData& spec, char (&type)[100], BERPackedData& set, bool& hasSet)
{
    ZT_TRY(spec.readOctetString(type, sizeof type));
    hasSet = !spec.isEmpty();
    if (hasSet) ZT_TRY(spec.readSet(set));
    if (!spec.isEmpty()) return &AttributeSpecsError;
    return nullptr;
}

constinit const ZTConstantString PasswordFormError{"the password cannot be stored"};

// A clear "userPassword" a client sends is kept only hashed: an account's record as the account
// keeps its password, any other record's after "{CRYPT}"; hashed values pass as sent. False
// when a value cannot be hashed.
bool hashPasswords(const char* dn, ZBDictionary& attributes)
{
    const ZTObject* value = attributes.objectForKey(VDirectory::tPasswordAttribute.cString());
    if (value == nullptr) return true;
    char address[254];
    if (VCentralDirectory::mailAddressFromDN(dn, &address)) return EncodeAccountRecordPassword(dn, attributes);
    ZBRef<ZTArray> forms = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    auto add = [&](const ZTObject* given) {
        if (!ZTString::inClass(given)) return false;
        std::string form = VAccount::userPasswordForm(static_cast<const ZTString*>(given)->cString(), false);
        if (form.empty()) return false;
        forms->addCString(form.c_str());
        std::fill(form.begin(), form.end(), '\0');
        return true;
    };
    if (ZTArray::inClass(value)) {
        const auto* values = static_cast<const ZTArray*>(value);
        for (int i = 0; i < values->count(); i++)
            if (!add(values->objectAtIndex(i))) return false;
    } else if (!add(value)) {
        return false;
    }
    if (forms->count() == 1) attributes.setObjectForKey(forms->objectAtIndex(0), VDirectory::tPasswordAttribute.cString());
    else attributes.setObjectForKey(forms.get(), VDirectory::tPasswordAttribute.cString());
    return true;
}

bool valueMatches(const ZTObject* value, const char* bytes, unsigned int length)
{
    auto same = [&](const char* text) {
        return text != nullptr && std::strlen(text) == length && strncasecmp(text, bytes, length) == 0;
    };
    if (ZTString::inClass(value)) return same(static_cast<const ZTString*>(value)->cString());
    if (!ZTArray::inClass(value)) return false;
    const auto* values = static_cast<const ZTArray*>(value);
    for (int i = 0; i < values->count(); i++)
        if (same(values->cStringAtIndex(i))) return true;
    return false;
}

// A record is named by its RDN value, which a change must leave among the attribute's values
// (RFC 4511 4.6): the directory would keep it and answer the change as done.
bool keepsRDNValue(const char* dn, const ZBArray& removed, const ZBDictionary& replaced)
{
    VNormalDN normal(dn);
    int separator = DNFirstSeparator(normal.cString(), normal.length());
    std::string rdn(normal.cString(), separator >= 0 ? unsigned(separator) : normal.length());
    std::size_t equals = rdn.find('=');
    if (equals == std::string::npos || equals == 0) return true;
    std::string name = rdn.substr(0, equals);
    std::string value = DNDecodeValue(rdn.data() + equals + 1, rdn.size() - equals - 1);
    if (const ZTObject* replacement = replaced.objectForKey(name.c_str()))
        return valueMatches(replacement, value.data(), unsigned(value.size()));
    return !removed.containsCStringNoCase(name.c_str());
}

using ValueList = std::vector<std::string>;

void appendValues(const ZTObject* value, ValueList& values)
{
    if (value == nullptr) return;
    if (ZTString::inClass(value)) values.emplace_back(static_cast<const ZTString*>(value)->cString());
    if (!ZTArray::inClass(value)) return;
    const auto* array = static_cast<const ZTArray*>(value);
    for (int i = 0; i < array->count(); i++)
        if (const char* text = array->cStringAtIndex(i)) values.emplace_back(text);
}

ZTObject* valueNoCase(const ZBDictionary& values, const char* name)
{
    for (unsigned int i = 0; i < values.count(); i++)
        if (ZTEqualStringsNoCase(values.keyAtIndex(i), name)) return values.objectAtIndex(i);
    return nullptr;
}

// Deletions of single values become replacements of what is left, or deletions of the whole
// attribute when nothing is (RFC 4511 4.6). The values are those the session may read, with the
// request's own replacements and additions; a value not among them fails the whole modify.
ZTError dropValues(const char* dn, const std::vector<std::pair<std::string, ValueList>>& drops,
                   const char* requester, ZBArray& removed, VAttributeNameSet& removedNames, ZBDictionary& added,
                   ZBDictionary& replaced)
{
    ZBArray wanted;
    for (const auto& drop : drops) wanted.addCString(drop.first.c_str());
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn, error, &wanted, requester));
    if (!record) return error != nullptr ? error : &VDirectory::RecordDNNotFoundError;
    for (const auto& [type, dropped] : drops) {
        ValueList held;
        const char* name = type.c_str();
        if (const ZTObject* replacement = replaced.objectForKey(name)) {
            appendValues(replacement, held);
        } else {
            if (!removedNames.contains(name)) appendValues(valueNoCase(*record, name), held);
            appendValues(added.objectForKey(name), held);
        }
        for (const std::string& value : dropped) {
            auto same = [&](const std::string& kept) {
                return kept.size() == value.size() && strncasecmp(kept.data(), value.data(), value.size()) == 0;
            };
            auto found = std::find_if(held.begin(), held.end(), same);
            if (found == held.end()) return &NoSuchValueError;
            held.erase(found);
        }
        added.removeObjectForKey(name);
        if (held.empty()) {
            replaced.removeObjectForKey(name);
            if (removedNames.insert(name)) removed.addCString(name);
            continue;
        }
        ZBRef<ZTArray> left = ZBRef<ZTArray>::adopt(new ZTArray(int(held.size()), ZTObject::plainObject));
        for (const std::string& value : held) left->addCString(value.c_str());
        if (left->count() == 1) replaced.setObjectForKey(left->objectAtIndex(0), name);
        else replaced.setObjectForKey(left.get(), name);
    }
    return nullptr;
}

}  // namespace

void VLDAPInput::deleteRecord(BERPackedData& request)
{
    std::string dn(reinterpret_cast<const char*>(request.bytes()), request.length());
    if (dn.find('\0') != std::string::npos) {
        setError(VLDAPMessage::protocolError, &VDirectory::ProtocolError);
        return;
    }
    ZTError error = VDirectory::deleteDirectoryRecordByDN(dn.c_str(), boundDN());
    setDirectoryError(error, dn.c_str());
    if (error == nullptr) log(2, "'%s' deleted", dn.c_str());
    else log(1, "failed to delete '%s'. %X", dn.c_str(), error);
}

void VLDAPInput::insertDN(BERPackedData& request)
{
    char dn[256];
    BERPackedData list;
    ZTError error = request.readOctetString(dn, sizeof dn);
    if (error == nullptr) error = request.readSequence(list);
    ZBRef<ZTDictionary> attributes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    attributes->setCaseInsensitive();
    while (error == nullptr && !list.isEmpty()) {
        BERPackedData spec, set;
        char type[100];
        bool hasSet = false;
        ZBRef<ZTObject> values;
        error = list.readSequence(spec);
        if (error == nullptr) error = readTypeAndSet(spec, type, set, hasSet);
        if (error == nullptr) error = hasSet ? readValues(set, values) : &EmptyValueSetError;
        if (error == nullptr) attributes->setObjectForKey(values.get(), type);
    }
    if (error != nullptr) {
        setError(decodingResult(error), error);
        return;
    }
    if (!hashPasswords(dn, *attributes)) {
        setError(VLDAPMessage::operationsError, &PasswordFormError);
        return;
    }
    error = VDirectory::addDirectoryRecordForDN(dn, attributes.get(), boundDN());
    setDirectoryError(error, dn);
    if (error == nullptr) log(2, "'%s' added", dn);
    else log(1, "failed to add '%s'. %X", dn, error);
}

void VLDAPInput::modifyAttrs(BERPackedData& request)
{
    char dn[256];
    BERPackedData changes;
    ZTError error = request.readOctetString(dn, sizeof dn);
    if (error == nullptr) error = request.readSequence(changes);
    ZBArray removed;
    VAttributeNameSet removedNames;
    std::vector<std::pair<std::string, ValueList>> drops;
    ZBRef<ZTDictionary> added = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZBRef<ZTDictionary> replaced = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    added->setCaseInsensitive();
    replaced->setCaseInsensitive();
    while (error == nullptr && !changes.isEmpty()) {
        BERPackedData change, spec, set;
        int operation = -1;
        char type[100];
        bool hasSet = false;
        error = changes.readSequence(change);
        if (error == nullptr) error = change.readEnum(operation);
        if (error == nullptr) error = change.readSequence(spec);
        if (error == nullptr) error = readTypeAndSet(spec, type, set, hasSet);
        if (error == nullptr && !change.isEmpty()) error = &ModificationSpecsError;
        if (error != nullptr) break;
        if (operation == 1 && hasSet && !set.isEmpty()) {
            ValueList values;
            while (error == nullptr && !set.isEmpty()) {
                const char* bytes = nullptr;
                unsigned int length = 0;
                error = set.readOctetsInPlace(bytes, length);
                if (error == nullptr) values.emplace_back(bytes, length);
            }
            drops.emplace_back(type, std::move(values));
        } else if (operation == 1) {
            if (removedNames.insert(type)) removed.addCString(type);
        } else if (operation == 2 && (!hasSet || set.isEmpty())) {
            // No values: whatever the attribute held goes, and what this request added to it.
            replaced->removeObjectForKey(type);
            added->removeObjectForKey(type);
            if (removedNames.insert(type)) removed.addCString(type);
        } else if (operation == 0 || operation == 2) {
            ZBRef<ZTObject> values;
            error = hasSet ? readValues(set, values) : &EmptyValueSetError;
            if (error == nullptr) (operation == 0 ? added : replaced)->setObjectForKey(values.get(), type);
        } else {
            error = &ModifyOperationError;
        }
    }
    if (error != nullptr) {
        setError(decodingResult(error), error);
        return;
    }
    if (!drops.empty()) error = dropValues(dn, drops, boundDN(), removed, removedNames, *added, *replaced);
    if (error != nullptr) {
        if (error == &NoSuchValueError) setError(VLDAPMessage::noSuchAttribute, error);
        else setDirectoryError(error, dn);
        log(1, "failed to modify '%s'. %X", dn, error);
        return;
    }
    if (!keepsRDNValue(dn, removed, *replaced)) {
        setError(VLDAPMessage::notAllowedOnRDN, &RDNValueError);
        return;
    }
    if (!hashPasswords(dn, *added) || !hashPasswords(dn, *replaced)) {
        setError(VLDAPMessage::operationsError, &PasswordFormError);
        return;
    }
    error = VDirectory::updateDirectoryRecordForDN(dn, added.get(), replaced.get(), &removed, boundDN());
    setDirectoryError(error, dn);
    if (error == nullptr) log(2, "'%s' modified", dn);
    else log(1, "failed to modify '%s'. %X", dn, error);
}

void VLDAPInput::modifyDN(BERPackedData& request)
{
    char dn[256], rdn[256];
    bool deleteOld = false;
    ZTError error = request.readOctetString(dn, sizeof dn);
    if (error == nullptr) error = request.readOctetString(rdn, sizeof rdn);
    if (error == nullptr) error = request.readBoolean(deleteOld);
    std::string superior;
    if (error == nullptr && !request.isEmpty()) {
        char code = 0;
        bool constructed = false;
        BERPackedData field;
        error = request.readChoiceCode(code, field, constructed);
        if (error == nullptr && (code != 0 || constructed)) error = &ModifyDNParameterError;
        if (error == nullptr) superior.assign(reinterpret_cast<const char*>(field.bytes()), field.length());
    }
    if (error != nullptr) {
        setError(VLDAPMessage::protocolError, error);
        return;
    }
    VNormalDN old(dn);
    int separator = DNFirstSeparator(old.cString(), old.length());
    // A record is not moved below another: a new parent is refused, the one it has is no move.
    if (!superior.empty()) {
        VNormalDN parent(superior.c_str());
        const char* current = separator >= 0 ? old.cString() + separator + 1 : "";
        if (superior.find('\0') != std::string::npos || !ZTEqualStringsNoCase(parent.cString(), current)) {
            setError(VLDAPMessage::unwillingToPerform, &NewParentError);
            return;
        }
    }
    // The request names the new RDN; the record keeps its parent, so more than one RDN would
    // move it below another record.
    VNormalDN newRDN(rdn);
    if (newRDN.isEmpty() || DNFirstSeparator(newRDN.cString(), newRDN.length()) >= 0) {
        setError(VLDAPMessage::invalidDNSyntax, &NewRDNError);
        return;
    }
    std::string renamed = rdn;
    if (separator >= 0) renamed += old.cString() + separator;
    error = VDirectory::renameDirectoryRecordForDN(dn, renamed.c_str(), boundDN(), deleteOld);
    setDirectoryError(error, dn);
    if (error == nullptr) log(2, "'%s' renamed into '%s'", dn, rdn);
    else log(1, "failed to rename '%s' into '%s'. %X", dn, rdn, error);
}

// The attribute as the session may read it: an attribute it cannot read (or that is absent)
// cannot be compared, so a comparison tells nothing a read would not.
void VLDAPInput::compare(BERPackedData& request)
{
    char dn[256], type[100];
    BERPackedData assertion;
    const char* value = nullptr;
    unsigned int length = 0;
    ZTError error = request.readOctetString(dn, sizeof dn);
    if (error == nullptr) error = request.readSequence(assertion);
    if (error == nullptr) error = assertion.readOctetString(type, sizeof type);
    if (error == nullptr) error = assertion.readOctetsInPlace(value, length);
    if (error != nullptr) {
        setError(VLDAPMessage::protocolError, error);
        return;
    }
    ZBArray wanted;
    wanted.addCString(type);
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn, error, &wanted, boundDN()));
    if (!record) {
        if (error == nullptr) error = &VDirectory::RecordDNNotFoundError;
        setDirectoryError(error, dn);
        log(1, "failed to compare '%s'. %X", dn, error);
        return;
    }
    const ZTObject* stored = record->objectForKey(type);
    if (stored == nullptr) {
        setError(VLDAPMessage::unwillingToPerform, &NotComparableError);
        return;
    }
    resultCode = valueMatches(stored, value, length) ? VLDAPMessage::compareTrue : VLDAPMessage::compareFalse;
    errorText[0] = 0;
    log(4, "'%s' compared", dn);
}
