// The server-wide address lists and the client-address tests. Lists are replaced whole: the new
// one is published under "IP lists" and readers hold a ZBRef copy for the length of one test.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VIPListsPrivate.h"

// Decides how a peer's address is treated: as the server's own, a client host, a temporary client
// or a blacklisted one. List text is parsed into a new VIPList and swapped in only when it is
// valid, and each test then works on a counted copy taken under the lock. Blacklist checks try the
// server's own list first and ask the RBL zones after it, with no lock held during the look-up.
// init puts the empty zone list and the local addresses in place before it restores the settings.
constinit const ZTConstantString AccessDeniedError{"access from your network is denied"};

constinit std::atomic<bool> VIPLists::clientsOnly{false};
constinit std::atomic<bool> VIPLists::tempClientsEnabled{false};
constinit std::atomic<bool> VIPLists::useRBL{false};
constinit std::atomic<int> VIPLists::tempClientTime{60};

namespace {

constexpr unsigned int loopback = 0x7F000001u;

// Made once and never destroyed, so no exit-time destructor races a late reader.
struct ListState {
    ZBLock lock{"IP lists"};
    ZBRef<VIPList> localIPAddresses;
    // Zero when no local address was found; firstLocalIP then answers with the loopback address.
    unsigned int firstLocal = 0;
    ZBRef<VIPList> blackListed;
    ZBRef<VIPList> clientHosts;
    ZBRef<ZTArray> rblDomains;
};

ListState& state()
{
    static ListState* lists = new ListState();
    return *lists;
}

// RBL zones are asked through the server's resolver.
int resolverLookup(const char* name, unsigned int* addresses, int max)
{
    unsigned int found[11];
    // One place more than asked for, as the resolver's list ends with a zero: a max of 3 gives a
    // capacity of 4 and at most 3 addresses copied. A max above 10 still gives at most 10.
    int capacity = max < 10 ? max + 1 : 11;
    if (VDNR::searchAddresses(name, found, capacity) != nullptr) return 0;
    int count = 0;
    while (count < capacity - 1 && found[count] != 0) {
        addresses[count] = found[count];
        count++;
    }
    return count;
}

VIPLists::AddressLookup addressLookup = resolverLookup;

// Takes the list by reference so that the pointer itself is read under the lock; the returned copy
// then keeps the list alive without it.
ZBRef<VIPList> current(const ZBRef<VIPList>& list)
{
    ZBLockHolder holder(state().lock);
    return list;
}

bool inList(const ZBRef<VIPList>& list, unsigned int address)
{
    ZBRef<VIPList> held = current(list);
    // A list not yet set, or dropped by retire, contains no address.
    return held && held->isInList(address);
}

// The old list is released after the lock, by whichever holder is last.
void publish(ZBRef<VIPList>& target, ZBRef<VIPList> list)
{
    ZBLockHolder holder(state().lock);
    target.swap(list);
}

bool replaceList(ZBRef<VIPList>& target, const char* name, const char* text,
                 unsigned int* errorOffset, bool store)
{
    auto list = ZBRef<VIPList>::adopt(new VIPList());
    // A parse error leaves before publish, so the list in force and its data file stay untouched.
    if (!list->readFromString(text, errorOffset)) return false;
    publish(target, std::move(list));
    if (store) {
        // Writes the text as given, not the parsed ranges, so its comments survive. A failed write
        // is only logged: the new list is in force and the result is still true.
        ZTError error = VIPListsPrivate::writeDataFile(name, text);
        if (error != nullptr) ServerLog(0, "failed to write the IP List %s. %X", name, error);
    }
    return true;
}

} // namespace

void VIPListsPrivate::publishRBLDomains(ZTArray* zones)
{
    // Declared before the holder and so destroyed after it: the old array is released once the
    // lock is free.
    ZBRef<ZTArray> old;
    ZBLockHolder holder(state().lock);
    old = std::move(state().rblDomains);
    state().rblDomains = ZBRef<ZTArray>(zones);
}

ZBRef<ZTArray> VIPListsPrivate::currentRBLDomains()
{
    ZBLockHolder holder(state().lock);
    return state().rblDomains;
}

ZTString* VIPListsPrivate::dataFilePath(const char* name)
{
    return SettingsFilePath(name, &DataExtension);
}

// The caller owns the string, which is never null. A missing file and a failed read both give an
// empty one; only the failure is logged.
ZTMutableString* VIPListsPrivate::readDataFile(const char* name)
{
    auto* text = new ZTMutableString(ZTObject::plainObject);
    ZBAutoreleasePool pool;
    ZTString* path = dataFilePath(name);
    if (path == nullptr || !ZTFileManager::fileExistsAtPath(path->cString())) return text;
    ZBMutableData buffer(1024);
    ZTError error = ZTFileManager::readContentsOfFile(buffer, path->cString());
    if (error != nullptr) {
        ServerLog(0, "Failed to read the IP List %s. %X", name, error);
        return text;
    }
    text->appendBytes(buffer.bytes(), buffer.length());
    return text;
}

ZTError VIPListsPrivate::writeDataFile(const char* name, const char* text)
{
    ZBAutoreleasePool pool;
    ZTString* path = dataFilePath(name);
    if (path == nullptr) return &ZTAllocationError;
    return ZTFileManager::rewrite(path->cString(), text, unsigned(std::strlen(text)),
                                  writeAtomically);
}

void VIPLists::init()
{
    VTempClients::init();
    // An empty array rather than null, so the zones can be walked before any settings are read.
    auto zones = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    VIPListsPrivate::publishRBLDomains(zones.get());
    readLocalAddresses();
    useRBL = false;
    (void)restoreSettings();
}

void VIPLists::retire()
{
    publish(state().localIPAddresses, nullptr);
    publish(state().blackListed, nullptr);
    publish(state().clientHosts, nullptr);
    VTempClients::retire();
    VIPListsPrivate::publishRBLDomains(nullptr);
}

void VIPLists::setAddressLookup(AddressLookup lookup)
{
    // A plain pointer without a lock: change it only while no blacklist check is running.
    addressLookup = lookup != nullptr ? lookup : resolverLookup;
}

void VIPLists::readLocalAddresses()
{
    ZBAutoreleasePool pool;
    ZTHost* host = ZTHost::currentHost();
    ZTArray* texts = host != nullptr ? host->addresses() : nullptr;
    int n = texts != nullptr ? texts->count() : 0;
    auto list = ZBRef<VIPList>::adopt(new VIPList());
    unsigned int first = 0;
    for (int i = 0; i < n; i++) {
        unsigned int address = ZTStringToInetAddress(texts->cStringAtIndex(i));
        ServerLog(4, "Local IP address = %i", address);
        // Zero stands for an unknown peer and must not enter the list. The first address that
        // remains becomes firstLocal.
        if (address == 0) continue;
        if (first == 0) first = address;
        list->addPair(address, address);
    }
    if (n == 0) ServerLog(3, "No Local IP addresses found");
    {
        // The block gives the lock back before publish, which takes the same one.
        ZBLockHolder holder(state().lock);
        state().firstLocal = first;
    }
    publish(state().localIPAddresses, std::move(list));
}

ZTMutableString* VIPLists::listText(const char* name)
{
    return VIPListsPrivate::readDataFile(name);
}

ZBRef<VIPList> VIPLists::localIPAddresses()
{
    return current(state().localIPAddresses);
}

bool VIPLists::isLocalIPAddress(unsigned int address)
{
    if (address == 0) return false;
    // Holds even with an empty list; other 127.x addresses count as local only when they are
    // listed.
    if (address == loopback) return true;
    return inList(state().localIPAddresses, address);
}

unsigned int VIPLists::firstLocalIP()
{
    ZBLockHolder holder(state().lock);
    return state().firstLocal != 0 ? state().firstLocal : loopback;
}

bool VIPLists::isSpecifiedClientAddress(unsigned int address)
{
    return address != 0 && inList(state().clientHosts, address);
}

bool VIPLists::isTrustedAddress(unsigned int address)
{
    if (address == 0) return false;
    return isLocalIPAddress(address) || isSpecifiedClientAddress(address) ||
           VTempClients::hasAddress(address);
}

// Lets everyone in unless clientsOnly is set. Temporary clients are not considered here, and the
// address 0 is then denied because neither test accepts it.
ZTError VIPLists::canAccess(unsigned int address)
{
    if (!clientsOnly || isLocalIPAddress(address) || isSpecifiedClientAddress(address))
        return nullptr;
    return &AccessDeniedError;
}

// True with a null rblDomain means the server's own blacklist matched; a zone is given only for an
// RBL match. Zones are asked in order and the first match ends the search.
bool VIPLists::isBlackListedAddress(unsigned int address, ZTString*& rblDomain)
{
    rblDomain = nullptr;
    if (inList(state().blackListed, address)) return true;
    if (!useRBL) return false;
    ZBRef<ZTArray> zones = VIPListsPrivate::currentRBLDomains();
    if (!zones) return false;
    for (int i = 0; i < zones->count(); i++) {
        ZTString* zone = zones->stringAtIndex(i);
        if (zone == nullptr) continue;
        char name[256];
        std::snprintf(name, sizeof name, "%u.%u.%u.%u.%s", address & 0xFF, (address >> 8) & 0xFF,
                      (address >> 16) & 0xFF, address >> 24, zone->cString());
        unsigned int found[10];
        int count = addressLookup(name, found, 10);
        if (count > 0 && found[0] >= 0x7F000002u && found[0] <= 0x7F0000FFu) {
            // The zone belongs to the array held here, which may go away on return, so the caller
            // gets a reference of its own.
            zone->retain();
            rblDomain = zone;
            return true;
        }
    }
    return false;
}

bool VIPLists::addTempIP(unsigned int address)
{
    // Addresses that isTrustedAddress accepts anyway are kept out, so they take no place in the
    // temporary table.
    if (!tempClientsEnabled || address == 0 || isLocalIPAddress(address) ||
        isSpecifiedClientAddress(address))
        return false;
    return VTempClients::addAddress(address);
}

void VIPLists::removeTempIP(unsigned int address)
{
    // Does not look at tempClientsEnabled, so an address added earlier can still be removed after
    // the feature is switched off.
    VTempClients::removeAddress(address);
}

bool VIPLists::setBlackListed(const char* text, unsigned int* errorOffset, bool store)
{
    // The name is that of the data file, and listText needs the same one to read the text back.
    return replaceList(state().blackListed, "BlackListed", text, errorOffset, store);
}

bool VIPLists::setClientHosts(const char* text, unsigned int* errorOffset, bool store)
{
    return replaceList(state().clientHosts, "ClientHosts", text, errorOffset, store);
}
