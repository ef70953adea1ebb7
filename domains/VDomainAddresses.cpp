// VDomainAddresses: a domain's local IP addresses: the dedicated list from "IPMode" and
// "IPAddresses" (by hand or from DNS A or MX records), the one domain taking every unassigned
// address, and the texts of the settings pages. A list is built aside and published whole under
// the registry lock, so a look-up never sees a half-built one. Also the registry's text of
// every local address, which reads the host's addresses as stringWithIPAddresses does.

// system
#include <cstring>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainAddresses.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainRegistry.h"

constinit const ZTConstantString VDomain::IPAddressAssignedError{"IP address is already assigned"};
constinit const ZTConstantString VDomain::IPAddressNotLocalError{"IP address is not local"};
constinit const ZTConstantString VDomain::TooManyIPAddressesError{
    "Too many IP addresses for a domain"};
constinit const ZTConstantString VDomain::AllAvailableTakenError{
    "The domain that takes All Available IP addresses is already defined"};

namespace {

// A list being built by the thread that applies a domain's settings.
struct AddressList {
    unsigned int addresses[VDomainAddresses::maxIPAddresses] = {};
    int count = 0;
    bool contains(unsigned int a) const
    {
        for (int i = 0; i < count; i++)
            if (addresses[i] == a) return true;
        return false;
    }
};

// A refusal is logged for the domain whose settings are applied; a domain not made yet (the
// check before a creation) has no log of its own.
void logFor(const VDomain* domain, const char* format, const auto&... values)
{
    if (domain != nullptr) domain->log(1, format, values...);
}

// Checks one address for domain (null: one not made yet) and appends it to list.
[[nodiscard]] ZTError addTo(const VDomain* domain, AddressList& list, unsigned int address)
{
    if (address == 0) return nullptr;
    if (list.contains(address)) return &VDomain::IPAddressAssignedError;
    ZTError error = nullptr;
    ZBOpened<VDomain> owner(VDomain::mainDomain() != nullptr
                                ? VDomainRegistry::openDomainByIPAddress(address, error)
                                : nullptr);
    // The list is rebuilt whole, so the domain's own previous list does not count.
    if (owner && owner.get() != domain &&
        !(owner->isMainDomain() && owner->settings().getIPMode() == VDomain::ipAllAvailable)) {
        char other[255];
        owner->getNameCopy(&other);
        logFor(domain, "cannot dedicate %i: this address is dedicated to %s", address, other);
        return &VDomain::IPAddressAssignedError;
    }
    error = nullptr;
    if (VIPLists::isLocalIPAddress(address)) {
        if (list.count < VDomainAddresses::maxIPAddresses) {
            list.addresses[list.count++] = address;
        } else {
            logFor(domain, "cannot assign %i: too many addresses for a domain", address);
            error = &VDomain::TooManyIPAddressesError;
        }
    } else if (domain == nullptr || !domain->isShared()) {
        logFor(domain, "cannot assign %i: this address is not local", address);
        error = &VDomain::IPAddressNotLocalError;
    }
    return error;
}

// The addresses of the settings' "IPAddresses" for domain; the first refusal is returned.
ZTError addListed(const VDomain* domain, VSettings* settings, AddressList& list)
{
    ZTError first = nullptr;
    ZTArray* texts = settings != nullptr ? settings->arrayForKey(&VDomain::keyIPAddresses) : nullptr;
    for (int i = 0; texts != nullptr && i < texts->count(); i++) {
        const char* text = texts->cStringAtIndex(i);
        if (text == nullptr) continue;
        ZTError error = addTo(domain, list, ZTStringToInetAddress(text));
        if (first == nullptr) first = error;
    }
    return first;
}

// The addresses of host's A records for domain.
ZTError addFromARecord(const VDomain* domain, const char* host, AddressList& list)
{
    unsigned int found[VDomainAddresses::maxIPAddresses] = {};
    if (ZTError error = VDNR::searchAddresses(host, found, VDomainAddresses::maxIPAddresses)) {
        logFor(domain, "Failed to dedicate addresses from '%s' A-record. %X", host, error);
        return error;
    }
    ZTError last = nullptr;
    for (int i = 0; i < VDomainAddresses::maxIPAddresses && found[i] != 0; i++) last = addTo(domain, list, found[i]);
    return last;
}

// The addresses of the best MX host of name for domain.
ZTError addFromMXRecord(const VDomain* domain, const char* name, AddressList& list)
{
    alignas(dnsMXSearchResult) char area[500];
    dnsMXSearchResult* result = reinterpret_cast<dnsMXSearchResult*>(area);
    if (ZTError error = VDNR::searchMXRecords(name, result, sizeof area)) {
        logFor(domain, "Failed to get addresses from '%s' MX records. %X", name, error);
        return error;
    }
    int index = -1;
    const char* host = VDNR::findHighestMXRecord(result, index);
    if (host == nullptr) {
        logFor(domain, "No MX-records found for '%s'", name);
        return &HostUnknownError;
    }
    char first[255];
    CopyLowerCase(&first, host);
    return addFromARecord(domain, first, list);
}

// The server's interface addresses, in the order the host reports them.
int localAddresses(unsigned int* out, int max)
{
    ZBAutoreleasePool pool;
    ZTHost* host = ZTHost::currentHost();
    ZTArray* texts = host != nullptr ? host->addresses() : nullptr;
    int n = 0;
    for (int i = 0; texts != nullptr && i < texts->count() && n < max; i++) {
        unsigned int a = ZTStringToInetAddress(texts->cStringAtIndex(i));
        if (a != 0) out[n++] = a;
    }
    return n;
}

void appendAddress(ZTMutableString* text, unsigned int address)
{
    char buffer[40];
    ZTInetAddressToString(address, buffer, sizeof buffer);
    if (text->length() != 0) text->appendCString(", ");
    text->appendCString(buffer);
}

}  // namespace

void VDomainAddresses::publishIPAddresses(const unsigned int* list, int count)
{
    ZBXLocker exclusive(Registry().registryLock);
    Registry().noteChange();
    memcpy(ipAddresses, list, sizeof list[0] * (size_t)count);
    nIPAddresses = count;
}

int VDomainAddresses::getIPAddresses(unsigned int (&out)[maxIPAddresses]) const
{
    ZBSLocker shared(Registry().registryLock);
    memcpy(out, ipAddresses, sizeof out);
    return nIPAddresses;
}

bool VDomainAddresses::isDomainIPAddress(unsigned int address) const
{
    ZBSLocker shared(Registry().registryLock);
    for (int i = 0; i < nIPAddresses; i++)
        if (ipAddresses[i] == address) return true;
    return false;
}

void VDomainAddresses::chooseIPAddresses(ZTError& error)
{
    error = nullptr;
    bool takeAll = domain.ipMode.load() == VDomain::ipAllAvailable;
    {
        ZBXLocker exclusive(Registry().registryLock);
        Registry().noteChange();
        if (Registry().takesAllUnusedIPAddresses == &domain) Registry().takesAllUnusedIPAddresses = nullptr;
        nIPAddresses = 0;
        if (takeAll) {
            if (Registry().takesAllUnusedIPAddresses != nullptr) {
                error = &VDomain::AllAvailableTakenError;
                domain.ipMode = VDomain::ipManual;
            } else {
                Registry().takesAllUnusedIPAddresses = &domain;
            }
            return;
        }
    }
    error = refreshIPAddresses();
}

ZTError VDomainAddresses::refreshIPAddresses()
{
    const char* mode = domain.ipMode.load();
    if (mode == VDomain::ipByA) return addIPAddressesFromARecord(nullptr);
    if (mode == VDomain::ipByMX) return addIPAddressesFromMXRecord();
    if (mode != VDomain::ipManual) return nullptr;
    AddressList list;
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(domain.settings().copySettingsObject());
    ZTError first = addListed(&domain, own.get(), list);
    publishIPAddresses(list.addresses, list.count);
    return first;
}

ZTError VDomainAddresses::checkNewDomainAddresses(const char* name, const char* mode, VSettings* settings)
{
    if (mode == VDomain::ipAllAvailable) {
        ZBSLocker shared(Registry().registryLock);
        return Registry().takesAllUnusedIPAddresses != nullptr ? &VDomain::AllAvailableTakenError : nullptr;
    }
    AddressList list;
    if (mode == VDomain::ipByA) return addFromARecord(nullptr, name, list);
    if (mode == VDomain::ipByMX) return addFromMXRecord(nullptr, name, list);
    if (mode != VDomain::ipManual) return nullptr;
    return addListed(nullptr, settings, list);
}

void VDomainAddresses::addIPAddress(unsigned int address, ZTError& error)
{
    AddressList list;
    list.count = getIPAddresses(list.addresses);
    error = addTo(&domain, list, address);
    publishIPAddresses(list.addresses, list.count);
}

ZTError VDomainAddresses::addIPAddressesFromARecord(const char* host)
{
    char own[255];
    domain.getNameCopy(&own);
    if (host == nullptr) host = own;
    publishIPAddresses(nullptr, 0);
    AddressList list;
    ZTError error = addFromARecord(&domain, host, list);
    publishIPAddresses(list.addresses, list.count);
    return error;
}

ZTError VDomainAddresses::addIPAddressesFromMXRecord()
{
    char own[255];
    domain.getNameCopy(&own);
    publishIPAddresses(nullptr, 0);
    AddressList list;
    ZTError error = addFromMXRecord(&domain, own, list);
    publishIPAddresses(list.addresses, list.count);
    return error;
}

ZTMutableString* VDomainAddresses::stringWithIPAddresses() const
{
    ZTMutableString* text = new ZTMutableString(ZTObject::plainObject);
    if (domain.ipMode.load() != VDomain::ipAllAvailable) {
        unsigned int list[maxIPAddresses];
        int n = getIPAddresses(list);
        for (int i = 0; i < n; i++) appendAddress(text, list[i]);
        return text;
    }
    unsigned int local[256];
    int n = localAddresses(local, 256);
    for (int i = 0; i < n; i++) {
        ZTError error = nullptr;
        ZBOpened<VDomain> owner(VDomainRegistry::openDomainByIPAddress(local[i], error));
        if (owner.get() == &domain) appendAddress(text, local[i]);
    }
    return text;
}

ZTMutableString* VDomainRegistry::stringWithLocalAddresses()
{
    ZTMutableString* text = new ZTMutableString(ZTObject::plainObject);
    unsigned int local[256];
    int n = localAddresses(local, 256);
    for (int i = 0; i < n; i++) {
        if (i != 0) text->appendCString(", ");
        char buffer[40];
        ZTInetAddressToString(local[i], buffer, sizeof buffer);
        char name[255];
        ZTError error = nullptr;
        if (domainNameByIPAddress(local[i], &name, error)) {
            text->appendCString(buffer);
        } else {
            text->appendCString("<FONT COLOR=red>");
            text->appendCString(buffer);
            text->appendCString("(unused) </FONT>");
        }
    }
    return text;
}
