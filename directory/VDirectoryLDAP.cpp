// The LDAP storage unit: its settings file, its connection pool, and each record operation as
// one LDAP request.

// system
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VSettings.h"

// this folder
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryLDAP.h"
#include "directory/VDirectorySearch.h"
#include "directory/VProxyLDAP.h"

constinit const ZTConstantString VDirectoryLDAP::ID{"VDirectoryLDAP"};
constinit const ZTConstantString VDirectoryLDAP::fileExtension{"ldap"};

const VDirectoryUnitKind VDirectoryLDAP::kind{ldapDirectoryExistsAtPath, createDirectory, openLDAPDirectory, nullptr,
                                              nullptr};

constinit const ZTConstantString keyServer{"Server"};
constinit const ZTConstantString keyBINDName{"BINDName"};
constinit const ZTConstantString keyBINDPassword{"BINDPassword"};
constinit const ZTConstantString keyChannelCache{"ChannelCache"};
constinit const ZTConstantString keyLDAPVersion{"LDAPVersion"};

namespace {

ZBRef<ZTString> settingsPath(const ZTString* path)
{
    std::string file = std::string(path->cString()) + "." + VDirectoryLDAP::fileExtension.cString();
    return ZBRef<ZTString>::adopt(new ZTString(file.c_str(), ZTObject::plainObject));
}

// Stored with the password: readable by the server's user only, from the file's creation on.
ZTError storeOwnerOnly(const VSettings& settings, const ZTString* file)
{
    return settings.writeToFile(*file, writeAtomicallyOwnerOnly);
}

bool readText(const VSettings* settings, std::string& out, unsigned int size, const ZTString* key)
{
    char buffer[128] = {};
    if (settings->objectForKey(key) == nullptr) return true;
    if (!settings->getString(buffer, size, key)) return false;
    out = buffer;
    return true;
}

} // namespace

VDirectoryLDAP::VDirectoryLDAP(const char* name, const ZTString* unitPath)
    : VDirectory(name), path(unitPath), dispatcher(ZBRef<VProxyLDAPDispatcher>::adopt(new VProxyLDAPDispatcher(name))),
      config(std::make_shared<Config>())
{
}

VDirectoryLDAP::~VDirectoryLDAP()
{
    if (isDeleted()) (void)deleteDirectory(path.get());
}

const ZTString* VDirectoryLDAP::classID() const
{
    return &ID;
}

bool VDirectoryLDAP::ldapDirectoryExistsAtPath(const ZTString* path)
{
    ZBRef<ZTString> file = settingsPath(path);
    struct stat status;
    return ::stat(file->cString(), &status) == 0 && S_ISREG(status.st_mode);
}

VDirectory* VDirectoryLDAP::openLDAPDirectory(const char* name, const ZTString* path, ZTError& error)
{
    ZBRef<VDirectoryLDAP> unit = ZBRef<VDirectoryLDAP>::adopt(new VDirectoryLDAP(name, path));
    unsigned int count = 0;
    error = unit->open(count);
    return error == nullptr ? unit.pass() : nullptr;
}

ZTError VDirectoryLDAP::createDirectory(const ZTString* path)
{
    // No built-in identity: the administrator names the account and its password.
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->setCStringForKey("", &keyServer);
    settings->setCStringForKey("", &keyBINDName);
    settings->setCStringForKey("", &keyBINDPassword);
    settings->addInt(2, &keyLDAPVersion);
    ZBRef<ZTString> file = settingsPath(path);
    return storeOwnerOnly(*settings, file.get());
}

ZTError VDirectoryLDAP::deleteDirectory(const ZTString* path)
{
    ZBRef<ZTString> file = settingsPath(path);
    return ZTFileManager::removeFileAtPath(file->cString());
}

ZTError VDirectoryLDAP::open(unsigned int& count)
{
    count = 0;
    ZBAutoreleasePool pool;
    ZBRef<ZTString> file = settingsPath(path.get());
    VSettings* settings = VSettings::settingsWithFile(file.get(), ZTObject::autoreleasedObject);
    if (settings->count() == 0) return &LDAPSpecificationFormatError;
    return initSettings(settings);
}

std::shared_ptr<const VDirectoryLDAP::Config> VDirectoryLDAP::currentConfig()
{
    ZBLockHolder hold(configLock);
    return config;
}

ZTError VDirectoryLDAP::initSettings(const VSettings* settings)
{
    auto next = std::make_shared<Config>(*currentConfig());
    bool good = readText(settings, next->server, 64, &keyServer);
    good = readText(settings, next->bindName, 100, &keyBINDName) && good;
    good = readText(settings, next->bindPassword, passwordLength + 1, &keyBINDPassword) && good;
    good = settings->getInt(&next->channelCache, 0, 500, &keyChannelCache) && good;
    good = settings->getInt(&next->ldapVersion, 2, 3, &keyLDAPVersion) && good;
    good = settings->getInt(&next->logLevel, 0, 5, &keyLogLevel) && good;
    setLogLevel(next->logLevel);
    dispatcher->setLogLevel(next->logLevel);
    dispatcher->setMaxToKeep(next->channelCache);
    dispatcher->setBinding({next->bindName, next->bindPassword, next->ldapVersion});
    ZTError error = nullptr;
    if (!good) {
        error = &LDAPIllegalParameterError;
    } else {
        next->address = 0;
        if (!next->server.empty()) {
            int port = 389;
            unsigned int addresses[20] = {};
            error = VDNR::searchAddressesWithPort(next->server.c_str(), addresses, 20, &port);
            if (error == nullptr) {
                next->port = port;
                next->address = addresses[0];
                dispatcher->setPort(port);
            }
        }
    }
    ZBLockHolder hold(configLock);
    config = std::move(next);
    return error;
}

VSettings* VDirectoryLDAP::getSettings()
{
    std::shared_ptr<const Config> now = currentConfig();
    auto* settings = new VSettings(ZTObject::plainObject);
    settings->addInt(now->logLevel, &keyLogLevel);
    settings->setCStringForKey(now->server.c_str(), &keyServer);
    settings->setCStringForKey(now->bindName.c_str(), &keyBINDName);
    settings->setCStringForKey(now->bindPassword.c_str(), &keyBINDPassword);
    settings->addInt(now->channelCache, &keyChannelCache);
    settings->addInt(now->ldapVersion, &keyLDAPVersion);
    return settings;
}

ZTError VDirectoryLDAP::storeSettings()
{
    ZBRef<VSettings> current = ZBRef<VSettings>::adopt(getSettings());
    ZBRef<ZTString> file = settingsPath(path.get());
    return storeOwnerOnly(*current, file.get());
}

ZTError VDirectoryLDAP::setSettings(VSettings* settings)
{
    ZTError error = initSettings(settings);
    ZTError written = storeSettings();
    return error != nullptr ? error : written;
}

// The unit's pages belong to the web layer, which finds them by the unit's class.
VMutableData* VDirectoryLDAP::webProcessor(VWebSettings*, const char*)
{
    return nullptr;
}

VProxyLDAP* VDirectoryLDAP::getStream(ZTError& error)
{
    std::shared_ptr<const Config> now = currentConfig();
    if (now->address == 0) {
        error = &LDAPServerNotSpecifiedError;
        return nullptr;
    }
    return static_cast<VProxyLDAP*>(dispatcher->getStream(now->address, error));
}

template <typename Request>
ZTError VDirectoryLDAP::change(Request&& request)
{
    ZTError error = nullptr;
    VProxyLDAP* connection = getStream(error);
    if (connection == nullptr) return error;
    error = request(connection);
    connection->free();
    return error;
}

ZTError VDirectoryLDAP::deleteRecordByDN(const char* dn)
{
    bool connected = false;
    ZTError error = change([&](VProxyLDAP* connection) {
        connected = true;
        return connection->deleteRecordByDN(dn);
    });
    if (!connected) return error;
    if (error == nullptr) log(4, "'%s' deleted", dn);
    else log(1, "failed to delete '%s'. %X", dn, error);
    return error;
}

ZTError VDirectoryLDAP::addRecordForDN(const char* dn, const ZBDictionary* attributes)
{
    bool connected = false;
    ZTError error = change([&](VProxyLDAP* connection) {
        connected = true;
        return connection->addRecordForDN(dn, attributes);
    });
    if (!connected) return error;
    if (error == nullptr) log(4, "'%s' added", dn);
    else log(1, "failed to add '%s'. %X", dn, error);
    return error;
}

ZTError VDirectoryLDAP::updateRecordForDN(const char* dn, const ZBDictionary* added, const ZBDictionary* replaced,
                                          const ZBArray* removed)
{
    bool connected = false;
    ZTError error = change([&](VProxyLDAP* connection) {
        connected = true;
        return connection->updateRecordForDN(dn, added, replaced, removed);
    });
    if (!connected) return error;
    if (error == nullptr) log(4, "'%s' modified", dn);
    else log(1, "failed to modify '%s'. %X", dn, error);
    return error;
}

ZTError VDirectoryLDAP::renameRecordForDN(const char* dn, const char* newName, bool deleteOldRDN)
{
    bool connected = false;
    ZTError error = change([&](VProxyLDAP* connection) {
        connected = true;
        return connection->renameRecordForDN(dn, newName, deleteOldRDN);
    });
    if (!connected) return error;
    if (error == nullptr) log(4, "'%s' renamed into '%s'", dn, newName);
    else log(1, "failed to rename '%s' into '%s'. %X", dn, newName, error);
    return error;
}

ZTDictionary* VDirectoryLDAP::readRecordByDN(const char* dn, ZTError& error, const ZBArray* attributes)
{
    VProxyLDAP* connection = getStream(error);
    if (connection == nullptr) return nullptr;
    error = connection->sendSearchRequest(dn, nullptr, attributes, LDAP::baseObject, 1, timeLimit);
    if (error != nullptr) {
        connection->free();
        return nullptr;
    }
    char name[dnSize];
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(connection->readSearchResult(error, attributes, name, dnSize));
    if (!record) {
        if (error == nullptr) error = &VDirectory::RecordDNNotFoundError;
        connection->free();
        return nullptr;
    }
    ZTError ignored = nullptr;
    ZBRef<ZTDictionary> second = ZBRef<ZTDictionary>::adopt(connection->readSearchResult(ignored, attributes, name, dnSize));
    // A second entry for one DN: answers may still be pending, so the connection is not kept.
    if (second) connection->setBroken();
    else log(5, "'%s' retrieved", dn);
    connection->free();
    error = nullptr;
    return record.pass();
}

ZTDictionary* VDirectoryLDAP::findRecords(const char* baseDN, ZTError& error, VDirectorySearch* filter, bool relativeDNs,
                                          const ZBArray* attributes, bool subtree, unsigned int sizeLimit)
{
    error = nullptr;
    VProxyLDAP* connection = getStream(error);
    if (connection == nullptr) return nullptr;
    log(5, "searching(%s) '%s'", subtree ? "sub" : "one", baseDN);
    if (getLogLevel() >= 5 && filter != nullptr) {
        ZBMutableData text;
        filter->dumpAsText(text);
        log(5, "searching where %p", (unsigned int)text.length(), text.bytes());
    }
    error = connection->sendSearchRequest(baseDN, filter, attributes, subtree ? LDAP::wholeSubtree : LDAP::singleLevel,
                                          sizeLimit > 0x7FFFFFFFu ? 0 : int(sizeLimit), timeLimit);
    if (error != nullptr) {
        connection->free();
        return nullptr;
    }
    auto result = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    result->setCaseSensitivity(true);
    // Servers spell a DN's escapes their own way ("\2C" for "\,"): the names are compared and
    // keyed in the directory's normal form.
    VNormalDN base(baseDN);
    unsigned int baseLength = base.length();
    char name[dnSize];
    for (;;) {
        ZTDictionary* record = connection->readSearchResult(error, attributes, name, dnSize);
        if (record == nullptr) break;
        ZBRef<ZTDictionary> held = ZBRef<ZTDictionary>::adopt(record);
        log(5, "'%s' retrieved", name);
        VNormalDN normal(name);
        const char* key = normal.cString();
        std::string cut;
        if (relativeDNs && baseLength > 0) {
            // A subtree's base entry is keyed by the empty DN, as the file unit keys it.
            if (normal.length() == baseLength && strcasecmp(key, base.cString()) == 0) {
                result->setObjectForKey(record, "");
                continue;
            }
            if (!DNIsAncestor(base.cString(), baseLength, key, normal.length())) continue;
            cut.assign(key, normal.length() - baseLength - 1);
            key = cut.c_str();
        }
        result->setObjectForKey(record, key);
    }
    connection->free();
    // A cut search gives what came with the limit's error, as a file unit does: callers that
    // work in batches go on, and an LDAP client is told that the answer is not whole.
    if (error == &VDirectory::RecordLimitExceededError) log(2, "search of '%s' cut by the server's size limit", baseDN);
    else if (error != nullptr) return nullptr;
    return result.pass();
}
