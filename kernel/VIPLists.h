// Address lists: VIPList, a list of IPv4 ranges (listener restrictions, cluster settings), and
// VIPLists, the server-wide lists (own addresses, client hosts, blacklist, RBL zones, temporary
// clients) with their settings and data files in "Settings". Lists replaced at run time are
// published whole under "IP lists" and read through ZBRef copies, so a reader never sees a list
// freed; the temporary-client table lives under its lock "IP addresses" (VTempClients).
// Error: AccessDeniedError ("access from your network is denied").
#pragma once

// system
#include <atomic>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

class ZBLock;
class ZTArray;
class ZTMutableString;
class VSettings;

extern const ZTConstantString AccessDeniedError;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyClientsOnly;     // "ClientsOnly"
extern const ZTConstantString keyMaxTempClients;  // "MaxTempClients"
extern const ZTConstantString keyRBLDomain;       // "RBLDomain"
extern const ZTConstantString keyTempClientTime;  // "TempClientTime"
extern const ZTConstantString keyTempClients;     // "TempClients"
extern const ZTConstantString keyUseRBL;          // "UseRBL"

// A list of ranges (low, high). Built by one thread, then read by any number of threads.
class VIPList : public ZTObject {
public:
    VIPList();
    ~VIPList() override;

    // False when low > high.
    bool addPair(unsigned int low, unsigned int high);
    bool isInList(unsigned int address) const;
    // Empties the list, then reads address-list text. On an error keeps the ranges read before
    // it, stores the offset where reading stopped and returns false.
    bool readFromString(const char* text, unsigned int* errorOffset);
    int rangeCount() const { return int(used / 2); }
    // Range i in the order read (i below rangeCount).
    void rangeAt(int i, unsigned int& low, unsigned int& high) const
    {
        low = pairs[2 * i];
        high = pairs[2 * i + 1];
    }
    bool isEmpty() const { return used == 0; }

    const ZTString* classID() const override;
    static const ZTConstantString ID;

private:
    void clear();
    void buildIndex();

    unsigned int* pairs = nullptr;
    unsigned int used = 0;
    unsigned int capacity = 0;
    // Sorted, merged copy of the ranges for a binary search; null while stale or not needed.
    unsigned int* index = nullptr;
    unsigned int indexUsed = 0;
};

class VIPLists {
public:
    VIPLists() = delete;

    static void init();
    static void retire();
    static void readLocalAddresses();
    // Reads "BlackListed", "ClientHosts" and the "IPAddresses" settings; true when all valid.
    static bool restoreSettings();
    // A new settings object (one reference) with the current values.
    static VSettings* getSettings();
    static bool setSettings(VSettings* settings);
    [[nodiscard]] static ZTError updateSettings(const char* userName);

    // The address 0 (an unknown peer) is never local, trusted or a client host.
    static bool isLocalIPAddress(unsigned int address);
    static unsigned int firstLocalIP();
    static bool isSpecifiedClientAddress(unsigned int address);
    static bool isTrustedAddress(unsigned int address);
    [[nodiscard]] static ZTError canAccess(unsigned int address);
    // rblDomain gets the listing zone with one reference (caller releases), else null.
    static bool isBlackListedAddress(unsigned int address, ZTString*& rblDomain);
    static bool addTempIP(unsigned int address);
    static void removeTempIP(unsigned int address);

    // Replace a list from address-list text (the page and start-up); false with the error
    // offset when the text does not parse, the list unchanged. store writes the data file.
    static bool setBlackListed(const char* text, unsigned int* errorOffset, bool store);
    static bool setClientHosts(const char* text, unsigned int* errorOffset, bool store);
    // The text of the data file "BlackListed" or "ClientHosts" as stored (a new string, empty
    // when there is none).
    static ZTMutableString* listText(const char* name);
    // The server's own addresses (held: the list stays whole while it is read).
    static ZBRef<VIPList> localIPAddresses();

    // The RBL look-up of a name's IPv4 addresses (at most max): the resolver's, unless a test
    // puts another in (null restores it). Returns how many were found, 0 when none or failed.
    using AddressLookup = int (*)(const char* name, unsigned int* addresses, int max);
    static void setAddressLookup(AddressLookup lookup);

    // Settings; single values that the settings page replaces while sessions read them.
    static std::atomic<bool> clientsOnly;
    static std::atomic<bool> tempClientsEnabled;
    static std::atomic<bool> useRBL;
    static std::atomic<int> tempClientTime;
};

// Addresses of users logged in with relaying rights, trusted while connected and for
// tempClientTime seconds afterwards, counted on the monotonic clock: a step of the wall clock
// neither lengthens the trust by the step nor ends it at once. Every operation takes the lock
// "IP addresses".
class VTempClients {
public:
    struct tempClientEntry {
        unsigned int address;
        unsigned int counter;
        unsigned int expiry;
    };

    static void init();
    static void retire();
    static void setSize(int size);
    static int getSize();
    static bool addAddress(unsigned int address);
    static void removeAddress(unsigned int address);
    static bool hasAddress(unsigned int address);

    static int tableSize;
    // Test seam: the clock the expiries follow (seconds); null restores the monotonic clock.
    static void setClockForTesting(unsigned int (*clock)());

private:
    // The caller holds the lock.
    static tempClientEntry* findAddress(unsigned int address, bool create);

    static tempClientEntry* table;
    static int used;
    static ZBLock* lock;
};
