// LDAP data bases over the LDAP client connection: a pool that keeps nothing, so each
// operation connects, binds, sends its request and closes.

// system
#include <cstring>
#include <memory>
#include <strings.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VSettings.h"

// this folder
#include "directory/VDataBaseLDAP.h"
#include "directory/VDataSearch.h"
#include "directory/VDirectory.h"
#include "directory/VDirectorySearch.h"
#include "directory/VProxyLDAP.h"

constinit const ZTConstantString LDBFormatError{"format error in the LDAP directory unit settings file"};
constinit const ZTConstantString LDBIllegalParameterError{"illegal parameter for the LDAP directory unit"};
constinit const ZTConstantString LDBMissingParameterError{"missing parameter for the LDAP directory unit"};
constinit const ZTConstantString LDBUnsupportedError{"unsupported external LDAP operation"};
constinit const ZTConstantString LDBNoAddressesError{"LDAP server has no IP addresses"};
constinit const ZTConstantString LDBNoDNError{"database request cannot be converted into a DN string"};
constinit const ZTConstantString LDBAccessError{"external LDAP server: insufficient access rights"};
constinit const ZTConstantString LDBResponseFormatError{"LDAP response format error"};
constinit const ZTConstantString LDBNoKeyError{"LDAPBase::append: the key field is not specified"};

constinit const ZTConstantString VDataBaseLDAP::ID{"VDataBaseLDAP"};
constinit const ZTConstantString VDataBaseLDAP::fileExtension{"ldb"};

VDataBaseManager VDataBase::LDAPManager{&VDataBaseLDAP::fileExtension, &VDataBaseLDAP::openBase,
                                        &VDataBaseLDAP::createBase, &VDataBaseLDAP::deleteBase};

namespace {

constinit const ZTConstantString tFields{"Fields"};
constinit const ZTConstantString tServer{"Server"};
constinit const ZTConstantString tBaseObject{"BaseObject"};
constinit const ZTConstantString tLoginName{"LoginName"};
constinit const ZTConstantString tLoginPassword{"LoginPassword"};
constinit const ZTConstantString tObjectClass{"ObjectClass"};

bool isStringList(const ZTObject* value)
{
    if (ZTString::inClass(value)) return true;
    if (!ZTArray::inClass(value)) return false;
    const auto* values = static_cast<const ZTArray*>(value);
    for (int i = 0; i < values->count(); i++)
        if (!ZTString::inClass(values->objectAtIndex(i))) return false;
    return values->count() > 0;
}

// The condition tree as a directory filter tree over the same names and values (the nodes
// refer to the tree's bytes), or null with LDAPFilterNotAvailableError.
VDirectorySearch* filterFor(const VDataSearch* node, int depth)
{
    if (depth > VDirectorySearch::maxDepth) return nullptr;
    auto test = [node](VDirectorySearch::opCode code) {
        // An empty substring matches any text, but servers match it with none: ask for presence.
        if (code != VDirectorySearch::searchEqual && node->operandLength == 0)
            code = VDirectorySearch::searchPresent;
        auto* out = new VDirectorySearch(code);
        const ZTString* name = node->fieldName.get();
        out->setName(name != nullptr ? name->cString() : "", name != nullptr ? name->length() : 0);
        out->setData(static_cast<const char*>(node->operand), node->operandLength);
        return out;
    };
    switch (node->code) {
    case VDataSearch::opAll: return new VDirectorySearch(VDirectorySearch::searchTrue);
    case VDataSearch::opNone: return new VDirectorySearch(VDirectorySearch::searchFalse);
    case VDataSearch::opAnd:
    case VDataSearch::opOr:
    case VDataSearch::opNot: {
        VDirectorySearchPtr out(new VDirectorySearch(node->code == VDataSearch::opAnd  ? VDirectorySearch::searchAnd
                                                     : node->code == VDataSearch::opOr ? VDirectorySearch::searchOr
                                                                                       : VDirectorySearch::searchNot));
        for (const VDataSearch* child = node->firstChild(); child != nullptr; child = child->next) {
            VDirectorySearch* converted = filterFor(child, depth + 1);
            if (converted == nullptr) return nullptr;
            out.get()->addChild(converted);
            if (node->code == VDataSearch::opNot) break;
        }
        return out.release();
    }
    case VDataSearch::opEqual: return test(VDirectorySearch::searchEqual);
    case VDataSearch::opStartsWith: return test(VDirectorySearch::searchInitial);
    case VDataSearch::opContains: return test(VDirectorySearch::searchAny);
    case VDataSearch::opEndsWith: return test(VDirectorySearch::searchFinal);
    default: return nullptr;
    }
}

class VDataBaseLDAPScanner : public VDataBaseScanner {
public:
    VDataBaseLDAPScanner(VDataBaseLDAP* owner, VProxyLDAP* given) : base(owner), connection(given) {}
    ~VDataBaseLDAPScanner() override
    {
        if (connection == nullptr) return;
        // Answers may still be on their way: never kept (the pool keeps none anyway).
        if (!finished) connection->setBroken();
        connection->free();
    }

    const char* getTextSearchField(VDataSearch*, unsigned int&) override { return nullptr; }
    VDataBase* getBase() const override { return base; }

    ZTError findNextRecord() override
    {
        current = nullptr;
        if (finished) return &EndOfTableResultCode;
        ZTError error = nullptr;
        ZTDictionary* record = connection->readSearchResult(error, base->getAllFields(), nullptr, 0);
        if (record != nullptr) {
            current = ZBRef<ZTDictionary>::adopt(record);
            return nullptr;
        }
        finished = true;
        if (error == nullptr) return &EndOfTableResultCode;
        return VDataBaseLDAP::mapError(error);
    }

    ZTObject* getField(const char* name) override
    {
        if (!current) return nullptr;
        ZTObject* value = current->objectForKey(name);
        if (value != nullptr) value->retain();
        return value;
    }

    ZTDictionary* getAllFields() override
    {
        if (!current) return nullptr;
        return new ZTDictionary(*current.get(), ZTObject::plainObject);
    }

    ZTError deleteRecord() override { return &LDBUnsupportedError; }
    ZTError updateRecord(const ZBDictionary*, const ZBDictionary*, const ZBArray*) override
    {
        return &LDBUnsupportedError;
    }

private:
    VDataBaseLDAP* base;
    VProxyLDAP* connection;
    ZBRef<ZTDictionary> current;
    bool finished = false;
};

} // namespace

void AppendEscapedDNValue(std::string& dn, const char* value, unsigned int length)
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)value[i];
        if (c == 0) {
            dn += "\\00";
            continue;
        }
        bool special = strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == '#' || c == ' ')) ||
                       (i + 1 == length && c == ' ');
        if (special) dn.push_back('\\');
        if (c < 0x20) {
            dn.push_back('\\');
            dn.push_back(hex[c >> 4]);
            dn.push_back(hex[c & 15]);
            continue;
        }
        dn.push_back(char(c));
    }
}

VDataBaseLDAP::VDataBaseLDAP(const ZTString* path, ZTError& error)
    : dispatcher(ZBRef<VProxyLDAPDispatcher>::adopt(new VProxyLDAPDispatcher(path->cString())))
{
    error = nullptr;
    dispatcher->setMaxToKeep(0);
    dispatcher->setReadTimeout(readTimeout);
    ZBAutoreleasePool pool;
    VSettings* settings = VSettings::settingsWithFile(path, ZTObject::autoreleasedObject);
    if (settings->count() == 0) {
        error = &LDBFormatError;
        return;
    }
    error = setSettings(settings);
    if (error == nullptr && (!allFields || serverName[0] == 0)) error = &LDBMissingParameterError;
}

VDataBaseLDAP::~VDataBaseLDAP() = default;

const ZTString* VDataBaseLDAP::classID() const
{
    return &ID;
}

VDataBase* VDataBaseLDAP::openBase(const ZTString* path, ZTError& error)
{
    ZBRef<VDataBaseLDAP> base = ZBRef<VDataBaseLDAP>::adopt(new VDataBaseLDAP(path, error));
    return error == nullptr ? base.pass() : nullptr;
}

ZTError VDataBaseLDAP::createBase(const ZTString*, const ZTArray*, const ZTArray*)
{
    return &LDBUnsupportedError;
}

ZTError VDataBaseLDAP::deleteBase(const ZTString*)
{
    return &LDBUnsupportedError;
}

ZTError VDataBaseLDAP::setSettings(const VSettings* settings)
{
    bool legal = true;
    ZTObject* fields = settings->objectForKey(&tFields);
    if (fields != nullptr) {
        // Taken over before the base is shared: no reader can hold the old list.
        if (ZTArray::inClass(fields)) {
            allFields = ZBRef<ZTArray>(static_cast<ZTArray*>(fields));
        } else {
            legal = false;
        }
    }
    if (ZTObject* classes = settings->objectForKey(&tObjectClass)) {
        if (isStringList(classes)) objectClasses = ZBRef<ZTObject>(classes);
        else legal = false;
    }
    bool serverGood = settings->getString(serverName, sizeof serverName, &tServer);
    (void)settings->getString(baseObject, sizeof baseObject, &tBaseObject);
    (void)settings->getString(loginName, sizeof loginName, &tLoginName);
    (void)settings->getString(loginPassword, sizeof loginPassword, &tLoginPassword);
    dispatcher->setBinding({loginName, loginPassword, 2});
    if (!legal || !serverGood) return &LDBIllegalParameterError;
    port = 389;
    memset(serverAddresses, 0, sizeof serverAddresses);
    ZT_TRY(VDNR::searchAddressesWithPort(serverName, serverAddresses, 20, &port));
    dispatcher->setPort(port);
    return nullptr;
}

void VDataBaseLDAP::close()
{
    release();
}

ZTError VDataBaseLDAP::mapError(ZTError error)
{
    if (error == &LDAPResponseFormatError || error == &LDAPLongDNError) return &LDBResponseFormatError;
    if (error == &VDirectory::AccessDeniedError) return &LDBAccessError;
    if (error == &VDirectory::RecordLimitExceededError || error == &VDirectory::RecordDNNotFoundError ||
        error == &VDirectory::UnknownAttributeError || error == &VDirectory::ProtocolError ||
        error == &VDirectory::SchemaCheckError)
        return &LDAPServerError;
    return error;
}

VProxyLDAP* VDataBaseLDAP::connectToServer(ZTError& error)
{
    error = &LDBNoAddressesError;
    for (unsigned int address : serverAddresses) {
        if (address == 0) break;
        VStreamProxy* connection = dispatcher->getStream(address, error);
        if (connection != nullptr) return static_cast<VProxyLDAP*>(connection);
    }
    error = mapError(error);
    return nullptr;
}

void VDataBaseLDAP::appendBase(std::string& dn) const
{
    if (baseObject[0] == 0) return;
    if (!dn.empty()) dn.push_back(',');
    dn += baseObject;
}

ZTError VDataBaseLDAP::appendDN(const VDataSearch* node, std::string& dn) const
{
    if (node == nullptr || node->code == VDataSearch::opAll) return nullptr;
    if (node->code == VDataSearch::opEqual && node->fieldName) {
        if (!dn.empty()) dn.push_back(',');
        dn += node->fieldName->cString();
        dn.push_back('=');
        AppendEscapedDNValue(dn, static_cast<const char*>(node->operand), node->operandLength);
        return nullptr;
    }
    if (node->code != VDataSearch::opAnd) return &LDBNoDNError;
    for (const VDataSearch* child = node->firstChild(); child != nullptr; child = child->next)
        ZT_TRY(appendDN(child, dn));
    return nullptr;
}

ZTError VDataBaseLDAP::dnForSearch(const VDataSearch* search, std::string& dn) const
{
    dn.clear();
    ZT_TRY(appendDN(search, dn));
    appendBase(dn);
    return nullptr;
}

VDataBaseScanner* VDataBaseLDAP::startScan(VDataSearch* search, const ZTArray* fields, ZTError& error)
{
    std::unique_ptr<VDirectorySearch> filter(
        search != nullptr ? filterFor(search, 0) : new VDirectorySearch(VDirectorySearch::searchTrue));
    if (filter == nullptr) {
        error = &LDAPFilterNotAvailableError;
        return nullptr;
    }
    VProxyLDAP* connection = connectToServer(error);
    if (connection == nullptr) return nullptr;
    error = connection->sendSearchRequest(baseObject, filter.get(), fields, LDAP::singleLevel, 1000, 120, 1);
    if (error != nullptr) {
        connection->setBroken();
        connection->free();
        error = mapError(error);
        return nullptr;
    }
    return new VDataBaseLDAPScanner(this, connection);
}

ZTError VDataBaseLDAP::deleteRecords(VDataSearch* search, int& count)
{
    count = 0;
    std::string dn;
    ZT_TRY(dnForSearch(search, dn));
    ZTError error = nullptr;
    VProxyLDAP* connection = connectToServer(error);
    if (connection == nullptr) return error;
    error = connection->deleteRecordByDN(dn.c_str());
    connection->free();
    if (error == nullptr) count = 1;
    return mapError(error);
}

ZTError VDataBaseLDAP::insertRecord(const ZBDictionary* values)
{
    const char* key = allFields ? allFields->cStringAtIndex(0) : nullptr;
    const ZTString* value = key != nullptr && values != nullptr ? values->stringForKey(key) : nullptr;
    if (value == nullptr) return &LDBNoKeyError;
    std::string dn = key;
    dn.push_back('=');
    AppendEscapedDNValue(dn, value->cString(), value->length());
    appendBase(dn);
    // The key attribute goes with the others: servers want the RDN's value in the entry.
    ZBDictionary entry(*values);
    bool classGiven = false;
    for (unsigned int i = 0; i < values->count(); i++)
        classGiven = classGiven || strcasecmp(values->keyAtIndex(i), VDirectory::tObjectClass.cString()) == 0;
    if (objectClasses && !classGiven) entry.setObjectForKey(objectClasses.get(), VDirectory::tObjectClass.cString());
    ZTError error = nullptr;
    VProxyLDAP* connection = connectToServer(error);
    if (connection == nullptr) return error;
    error = connection->addRecordForDN(dn.c_str(), &entry);
    connection->free();
    return mapError(error);
}

ZTError VDataBaseLDAP::updateRecords(VDataSearch* search, const ZBDictionary* replaceValues,
                                     const ZBDictionary* addValues, const ZBArray* removeFields, int& count,
                                     const ZBDictionary*)
{
    count = 0;
    const char* key = allFields ? allFields->cStringAtIndex(0) : nullptr;
    if (key == nullptr) return &LDBNoKeyError;
    std::string dn;
    ZT_TRY(dnForSearch(search, dn));
    ZTError error = nullptr;
    if (replaceValues != nullptr && replaceValues->count() == 1 && strcasecmp(replaceValues->keyAtIndex(0), key) == 0) {
        const ZTObject* value = replaceValues->objectAtIndex(0);
        size_t equals = dn.find('=');
        if (value == nullptr || !ZTString::inClass(value) || equals == std::string::npos) return &LDBUnsupportedError;
        const auto* text = static_cast<const ZTString*>(value);
        std::string rdn = dn.substr(0, equals + 1);
        AppendEscapedDNValue(rdn, text->cString(), text->length());
        VProxyLDAP* connection = connectToServer(error);
        if (connection == nullptr) return error;
        error = connection->renameRecordForDN(dn.c_str(), rdn.c_str(), true);
        connection->free();
    } else {
        // The key attribute names the entry: never changed here.
        ZBDictionary added, replaced;
        auto copy = [key](const ZBDictionary* from, ZBDictionary& to) {
            for (unsigned int i = 0; from != nullptr && i < from->count(); i++)
                if (strcmp(from->keyAtIndex(i), key) != 0) to.setObjectForKey(from->objectAtIndex(i), from->keyAtIndex(i));
        };
        copy(addValues, added);
        copy(replaceValues, replaced);
        // A removal replaces with no value, which also succeeds for an attribute not there.
        auto none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
        for (int i = 0; removeFields != nullptr && i < removeFields->count(); i++) {
            const char* name = removeFields->cStringAtIndex(i);
            if (name != nullptr && strcmp(name, key) != 0) replaced.setObjectForKey(none.get(), name);
        }
        VProxyLDAP* connection = connectToServer(error);
        if (connection == nullptr) return error;
        error = connection->updateRecordForDN(dn.c_str(), &added, &replaced, nullptr);
        connection->free();
    }
    if (error == nullptr) count = 1;
    return mapError(error);
}
