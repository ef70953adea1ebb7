// Account objects: names and the service check.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/Utils.h"

// kernel
#include "kernel/VExternalPrograms.h"
#include "kernel/VSettings.h"

// this folder
#include "accounts/VAccount.h"

// Builds account objects from a name and a domain, writes and compares their addresses, and
// decides whether a service may be used. The domain's name is copied at construction and addresses
// are built from that copy, while main-domain and access questions go to the VDomain itself. Both
// login checks end in checkServiceEnabled, where null means access is granted.
constinit const ZTConstantString VAccount::ID{"VAccount"};
constinit const ZTConstantString VAccount::AccountNotFoundError{"unknown user account"};
constinit const ZTConstantString VAccount::MobileDisabledError{
    "your network does not have access to this account"};
constinit const ZTConstantString VAccount::ServiceDisabledError{
    "access to this account is disabled"};

namespace {

// Cuts at 254 bytes so that the terminator fits; null gives an empty name.
void copyName(char (&to)[255], const char* from)
{
    size_t n = from != nullptr ? strnlen(from, 254) : 0;
    memcpy(to, from, n);
    to[n] = 0;
}

}  // namespace

VAccount::VAccount(const char* accountName, const char* domain)
    : VDomainAccount(accountName, nullptr), ownSettings(new VSettings(plainObject))
{
    copyName(domainName, domain);
}

VAccount::VAccount(const char* accountName, VDomain* domain)
    : VDomainAccount(accountName, domain), ownSettings(new VSettings(plainObject))
{
    if (domain != nullptr) domain->getNameCopy(&domainName);
    else domainName[0] = 0;
}

VAccount::~VAccount()
{
    // Pending changes are only reported here: a base destructor can no longer reach a derived
    // class's storeAccountInfo.
    if (infoDirty && getName()[0] != 0) {
        ZTLog("+++ account '%s' released with dirty Info Dictionary", getName());
        log(0, "account '%s' released with dirty Info Dictionary", getName());
    }
    ZTObject::release(ownSettings.exchange(nullptr));
    if (password != nullptr) memset(password, 0, strlen(password));
    ZTFreeMem(&password);
}

const ZTString* VAccount::classID() const
{
    return &ID;
}

// The old copy is freed before the new one is made, so text must not point into it.
void VAccount::setPassword(const char* text)
{
    if (password != nullptr) memset(password, 0, strlen(password));
    ZTFreeMem(&password);
    if (text != nullptr) password = ZTCopyCString(text);
}

namespace {

// Returns the new write position, so calls can be chained; text that does not fit is cut without
// notice.
char* putText(char* p, char* end, const char* text)
{
    while (*text != 0 && p < end) *p++ = *text++;
    return p;
}

}  // namespace

char* VAccount::putShortName(char* buffer, char* end) const
{
    char* p = putText(buffer, end, getName());
    VDomain* domain = getDomain();
    if (domain != nullptr && domain->isMainDomain()) return p;
    // With no domain at all the bare name stands, without a trailing "@".
    if (domain == nullptr && domainName[0] == 0) return p;
    if (p < end) *p++ = '@';
    return putText(p, end, domainName);
}

char* VAccount::putFullName(char* buffer, char* end) const
{
    char* p = putText(buffer, end, getName());
    if (p < end) *p++ = '@';
    return putText(p, end, domainName);
}

bool VAccount::nameEquals(const char* address) const
{
    if (address == nullptr) return false;
    const char* at = strchr(address, '@');
    if (at == nullptr) {
        VDomain* domain = getDomain();
        return domain != nullptr && domain->isMainDomain() && ZTEqualStringsNoCase(address, getName());
    }
    // Equal lengths are required first, so "jo@x" cannot match the account "joe" on its first two
    // letters.
    size_t n = (size_t)(at - address);
    return n == strlen(getName()) && CmpStringsNoCase(address, getName(), (unsigned int)n) &&
           ZTEqualStringsNoCase(at + 1, domainName);
}

ZTError VAccount::checkServiceEnabled(VAccessMode::service service) const
{
    VDomain* domain = getDomain();
    // domainModes counts only for an account without a VDomain.
    if (domain != nullptr ? !domain->serviceEnabled(service) : !domainModes.enabled(service))
        return &DomainAccessDisabledError;
    // Starts with every service enabled, and a missing setting leaves it so.
    VAccessMode own;
    (void)own.setSettings(getSetting(&keyAccessModes));
    if (!own.enabled(service)) return &ServiceDisabledError;
    return nullptr;
}

ZTError VAccount::checkLoginService(int service) const
{
    if (service == VAccessMode::NoServiceCheck) return nullptr;
    return checkServiceEnabled(static_cast<VAccessMode::service>(service));
}

ZTError VAccount::checkOutsideLogin(bool& mayRelay) const
{
    // Cleared first, so a refused login never carries a relay right.
    mayRelay = false;
    // Whichever level refused, the caller sees one error; a missing Relay service only leaves
    // mayRelay false.
    if (checkServiceEnabled(VAccessMode::Mobile) != nullptr) return &MobileDisabledError;
    mayRelay = checkServiceEnabled(VAccessMode::Relay) == nullptr;
    return nullptr;
}
