// VClusterLockTable: slots, their hash index and the set of records that run out in time.

// system
#include <algorithm>

// this folder
#include "cluster/VClusterLockTable.h"

// Keeps lock records in a vector of slots beside four derived structures: a name index, the free
// slots, a time-ordered set and locked counts per domain. A record enters through add, moves
// between locked and timed in setExpiry and leaves through free, each updating the structures
// together. Here expiry takes the earliest timed entries, so locked records are never visited and
// one expiring exactly at now stays. Only trailing free slots are cut, since slot numbers must
// stay stable: with slots 3 and 4 of five free, it returns 3.
int VClusterLockTable::expire(unsigned int now)
{
    while (!timed.empty() && timed.begin()->first < now) free(timed.begin()->second);
    int before = length();
    while (!records.empty() && !records.back().used) {
        freeSlots.erase(length() - 1);
        records.pop_back();
    }
    return length() < before ? length() : -1;
}

int VClusterLockTable::find(const void* domain, const std::string& account) const
{
    auto names = index.find(domain);
    if (names == index.end()) return -1;
    auto found = names->second.find(account);
    return found == names->second.end() ? -1 : found->second;
}

// The account must have no record in this domain yet: a second add would redirect the index entry
// and leave the old slot used but unreachable.
int VClusterLockTable::add(const void* domain, const std::string& account, unsigned int holder,
                           unsigned int expiry, bool& extended)
{
    int slot;
    extended = freeSlots.empty();
    if (extended) {
        slot = length();
        // Growing the vector may move the records, so a reference obtained from at() must not be
        // kept across add.
        records.emplace_back();
    } else {
        slot = *freeSlots.begin();
        freeSlots.erase(freeSlots.begin());
    }
    ClusterLockRecord& record = records[std::size_t(slot)];
    record.holder = holder;
    record.domain = domain;
    record.account = account;
    record.departed = false;
    record.used = true;
    record.expiry = expiry;
    if (expiry == lockedExpiry) lockedCounts[domain]++;
    else timed.emplace(expiry, slot);
    index[domain][account] = slot;
    return slot;
}

void VClusterLockTable::setExpiry(int slot, unsigned int expiry, bool departed)
{
    ClusterLockRecord& record = records[std::size_t(slot)];
    // The old expiry is part of the key in timed, so the entry has to go before the field is
    // overwritten.
    if (!record.isLocked()) timed.erase({record.expiry, slot});
    else if (--lockedCounts[record.domain] == 0) lockedCounts.erase(record.domain);
    record.expiry = expiry;
    record.departed = departed;
    if (record.isLocked()) lockedCounts[record.domain]++;
    else timed.emplace(expiry, slot);
}

void VClusterLockTable::free(int slot)
{
    ClusterLockRecord& record = records[std::size_t(slot)];
    // Freeing a slot twice does nothing.
    if (!record.used) return;
    if (record.isLocked()) {
        if (--lockedCounts[record.domain] == 0) lockedCounts.erase(record.domain);
    } else {
        timed.erase({record.expiry, slot});
    }
    // The index entry is removed while the record still holds its domain and account; the reset
    // below wipes both.
    auto names = index.find(record.domain);
    if (names != index.end()) {
        names->second.erase(record.account);
        if (names->second.empty()) index.erase(names);
    }
    record = ClusterLockRecord();
    freeSlots.insert(slot);
}

int VClusterLockTable::lockedIn(const void* domain) const
{
    auto found = lockedCounts.find(domain);
    return found == lockedCounts.end() ? 0 : found->second;
}

std::vector<int> VClusterLockTable::slotsOf(const void* domain) const
{
    std::vector<int> slots;
    auto names = index.find(domain);
    if (names == index.end()) return slots;
    for (const auto& entry : names->second) slots.push_back(entry.second);
    // Hash order is unspecified, hence the sort.
    std::sort(slots.begin(), slots.end());
    return slots;
}

void VClusterLockTable::dropDomain(const void* domain)
{
    // Iterates over a copy of the slot numbers, because free changes the index.
    for (int slot : slotsOf(domain)) free(slot);
}

void VClusterLockTable::clear()
{
    records.clear();
    index.clear();
    freeSlots.clear();
    timed.clear();
    lockedCounts.clear();
}

bool VClusterLockTable::consistent() const
{
    std::size_t indexed = 0, timedCount = 0;
    std::unordered_map<const void*, int> locked;
    for (int slot = 0; slot < length(); slot++) {
        const ClusterLockRecord& record = at(slot);
        if (!record.used) {
            if (freeSlots.count(slot) == 0) return false;
            continue;
        }
        if (freeSlots.count(slot) != 0 || find(record.domain, record.account) != slot) return false;
        indexed++;
        if (record.isLocked()) locked[record.domain]++;
        else if (timed.count({record.expiry, slot}) == 0) return false;
        else timedCount++;
    }
    std::size_t inIndex = 0;
    for (const auto& names : index) inIndex += names.second.size();
    // Every used record was found above, so equal sizes rule out leftover entries.
    if (inIndex != indexed || timed.size() != timedCount) return false;
    for (const auto& count : lockedCounts)
        if (count.second != 0 && locked[count.first] != count.second) return false;
    for (const auto& count : locked)
        if (lockedIn(count.first) != count.second) return false;
    // Checking the highest free slot suffices to show that none lies past the end.
    return freeSlots.empty() || *freeSlots.rbegin() < length();
}
