// VClusterLockTable: the cluster controller's account lock table: for every account of a shared
// domain that some server holds, or to which requests were lately sent, the holder and until
// when. Records sit in numbered slots (the first free slot is reused, free slots at the end are
// cut) and are found by domain and lower-case name through a hash index, never by a scan.
// Not locked itself: the controller's "Cluster Controller" lock guards every call. No errors.
#pragma once

// system
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class VClusterLockTable {
public:
    // The expiry of a record its holder keeps locked until it unlocks.
    static constexpr unsigned int lockedExpiry = 4294967295u;

    struct ClusterLockRecord {
        unsigned int holder = 0;
        // lockedExpiry, or the last second (of the controller's clock) of the direction.
        unsigned int expiry = 0;
        const void* domain = nullptr;
        std::string account;
        // Directed to a server that has left: requests do not extend its grace.
        bool departed = false;
        bool used = false;
        bool isLocked() const { return expiry == lockedExpiry; }
    };

    // Frees every record whose time is before now, then cuts the free slots at the end;
    // returns the new length when the table shrank, else -1.
    int expire(unsigned int now);
    // The slot of the account's live record, or -1.
    int find(const void* domain, const std::string& account) const;
    // A new record in the first free slot, else in a new slot at the end (extended set).
    int add(const void* domain, const std::string& account, unsigned int holder,
            unsigned int expiry, bool& extended);
    void setExpiry(int slot, unsigned int expiry, bool departed);
    void free(int slot);
    const ClusterLockRecord& at(int slot) const { return records[std::size_t(slot)]; }
    int length() const { return int(records.size()); }

    // Records of the domain in the locked state.
    int lockedIn(const void* domain) const;
    // The slots of the domain's records, lowest first.
    std::vector<int> slotsOf(const void* domain) const;
    // Frees every record of the domain (its object is going away).
    void dropDomain(const void* domain);
    void clear();

    // Whether the index, the free slots, the timed records and the counts agree with the
    // records (a test's checker calls it).
    bool consistent() const;

private:
    std::vector<ClusterLockRecord> records;
    std::unordered_map<const void*, std::unordered_map<std::string, int>> index;
    std::set<int> freeSlots;
    // (expiry, slot) of every used record that is not locked, earliest first.
    std::set<std::pair<unsigned int, int>> timed;
    std::unordered_map<const void*, int> lockedCounts;
};
