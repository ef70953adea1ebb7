// VDomain: the server-wide state, the domain object's life, the log call and the name checks.

// system
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"
#include "kernel/VConcreteLog.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainAliases.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRPOP.h"
#include "domains/VDomainSettings.h"
#include "domains/VDomainWebFiles.h"

constinit const ZTConstantString ParameterErrorCode{"Illegal Parameter Value"};

constinit const ZTConstantString VDomain::ID{"VDomain"};
constinit const ZTConstantString VDomain::BadAccountNameError{"illegal name for an account"};
constinit const ZTConstantString VDomain::UnknownDomainNameError{"unknown secondary domain name"};
constinit const ZTConstantString VDomain::UnknownIPAddressError{"unassigned local network address"};
constinit const ZTConstantString VDomain::ServiceDisabledError{"access to this domain is disabled"};
constinit const ZTConstantString VDomain::BadDomainNameError{"illegal name for a domain"};
constinit const ZTConstantString VDomain::DomainAliasExistsError{
    "domain alias with this name already exists"};
constinit const ZTConstantString VDomain::DomainExistsError{"domain with this name already exists"};
constinit const ZTConstantString VDomain::DomainInUseError{"domain is in use"};
constinit const ZTConstantString VDomain::DomainAccountsOpenError{"some domain accounts are open"};
constinit const ZTConstantString VDomain::DomainHasAccountsError{"domain has some accounts"};
constinit const ZTConstantString VDomain::TooManyListsError{
    "No more lists can be created in this domain"};

ZBLock VDomain::Private::objectsLock{"domain objects"};

ZTDictionary* VDomain::defaultWebUserStrings = nullptr;
ZTString* VDomain::sharedDomainsDirectoryName = nullptr;

void CopyLowerCase(char (*buffer)[255], const char* text)
{
    size_t n = text != nullptr ? strnlen(text, 254) : 0;
    memcpy(*buffer, text, n);
    (*buffer)[n] = 0;
    ToLowerCase(*buffer);
}

VDomain::VDomain(const char*, bool isShared)
    : ZTObject(plainObject), contentLock(ZBRef<ZTLock>::adopt(new ZTLock("domain content"))), ipMode(ipManual),
      addressPart(*this), shared(isShared), objectsPart(std::make_unique<VDomainObjects>(*this)),
      rpopPart(std::make_unique<VDomainRPOP>(*this)),
      keyPart(*this), settingsPart(*this),
      webFilesPart(std::make_unique<VDomainWebFiles>(*this)),
      directoryRecordsPart(std::make_unique<VDomainDirectoryRecords>(*this))
{
}

VDomain::~VDomain()
{
    // What its accounts did not take with them (records of accounts that no longer exist, "*"
    // records of the whole domain) goes with the domain.
    rpop().dropRPOPRecords();
    if (!accountsOpening.empty()) ZTLog("+++ some names are left in the opening set");
    if (openAccounts.first() != nullptr) ZTLog("+++ cannot remove DomainRecord: some accounts are open");
    keyPart.cleanKeyAndCert();
    ZTFreeMem(&name);
}

const ZTString* VDomain::classID() const
{
    return &ID;
}

void VDomain::logArgs(int level, const char* format, ZTLogArgs args) const
{
    VLog* log = SystemLog.load(std::memory_order_acquire);
    if (log == nullptr) return;
    char own[255];
    getNameCopy(&own);
    log->log("DOMAIN", isMainDomain() ? "*" : own, level, format, args);
}

void VDomain::lockDomainContent() { contentLock->lock(); }
void VDomain::unlockDomainContent() { contentLock->unlock(); }
ZBLock& VDomain::domainContentLock() const { return *contentLock; }

bool VDomain::serviceEnabled(int service) const
{
    return service >= 0 && service < 32 && (settingsPart.accessModes.load() >> service & 1u) != 0;
}

ZTError VDomain::checkServiceEnabled(int service) const
{
    return serviceEnabled(service) ? nullptr : &ServiceDisabledError;
}

ZTError VDomain::checkAccountName(const char* text)
{
    if (text == nullptr) return &BadAccountNameError;
    size_t n = strnlen(text, 255);
    if (n == 0 || n > 254 || text[0] == '.' || text[n - 1] == '.') return &BadAccountNameError;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)text[i];
        bool ok = (c < 0x80 && ZTIsAlphaDigit((char)c)) || c == '-' || c == '.' || c == '_';
        if (!ok) return &BadAccountNameError;
    }
    return nullptr;
}

ZTError VDomain::checkUniqueName(const char* text)
{
    if (text == nullptr) return &BadDomainNameError;
    size_t n = strnlen(text, 64);
    if (n == 0 || n > 63 || !IsDomainNameText(text, n)) return &BadDomainNameError;
    char mapped[255];
    CopyLowerCase(&mapped, text);
    if (VDomainAliases::mapDomain(&mapped)) return &DomainAliasExistsError;
    ZTError error = nullptr;
    ZBOpened<VDomain> existing(openDomain(text, error));
    if (error != &UnknownDomainNameError) return &DomainExistsError;
    return nullptr;
}
