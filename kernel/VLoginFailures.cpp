// The table of failed logins: per address and per name, with delays and refusals.

// system
#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

// this folder
#include "kernel/VIPLists.h"
#include "kernel/VLoginFailures.h"

namespace {

// Counts failed logins by client address and by account name, and turns the counts into growing
// delays and, for addresses only, a timed refusal. An attempt starts with claim, reports through
// failed or succeeded, and ends with release, which gives back what claim counted. All counts live
// in one in-memory table behind one mutex. Callers pass the time in, so all calls must use the
// same clock in seconds.
std::atomic<int> delayUnit{1000};

// The field last is the time of the latest failure, not of the latest attempt; inProgress counts
// claims not yet released.
struct Entry {
    int failures = 0;
    int inProgress = 0;
    unsigned int last = 0;
    unsigned int refusedUntil = 0;
};

template <typename Key>
class Counts {
public:
    // Finds or creates the entry. Room is made only for a new key in a full table, so known keys
    // never push others out.
    Entry& at(const Key& key, unsigned int now)
    {
        if (entries.size() >= VLoginFailures::maxEntries && entries.find(key) == entries.end())
            makeRoom(now);
        Entry& entry = entries[key];
        if (now - entry.last > VLoginFailures::forgetSeconds && now >= entry.refusedUntil) {
            // Forgetting old failures must keep the running attempts, or their later release would
            // no longer match the count.
            int inProgress = entry.inProgress;
            entry = Entry{};
            entry.inProgress = inProgress;
        }
        return entry;
    }
    // Unlike at, creates nothing, so merely asking about an address does not fill the table.
    Entry* find(const Key& key)
    {
        auto found = entries.find(key);
        return found == entries.end() ? nullptr : &found->second;
    }
    void erase(const Key& key) { entries.erase(key); }
    void clear() { entries.clear(); }

private:
    // Drops all expired, idle entries in one pass; if that frees nothing, the entry with the
    // oldest last failure goes.
    void makeRoom(unsigned int now)
    {
        std::erase_if(entries, [&](const auto& e) {
            return now - e.second.last > VLoginFailures::forgetSeconds && now >= e.second.refusedUntil &&
                   e.second.inProgress == 0;
        });
        if (entries.size() < VLoginFailures::maxEntries) return;
        auto stalest = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        entries.erase(stalest);
    }
    std::unordered_map<Key, Entry> entries;
};

struct Table {
    std::mutex lock;  // "login failures"
    Counts<unsigned int> addresses;
    Counts<std::string> names;
};

Table& table()
{
    static Table shared;
    return shared;
}

// The local part alone: "ann", "ann@example.test" and "ann%example.test" name one account to
// whichever protocol asks, and an unknown name must count as a known one does.
std::string nameKey(const char* name)
{
    std::string key(name != nullptr ? name : "");
    key.resize(std::min(key.find_first_of("@%"), std::min<size_t>(key.size(), 254)));
    for (char& c : key) c = char(std::tolower((unsigned char)c));
    return key;
}

// Exempt addresses are still counted by failed, so their delays grow all the same.
bool mayBeRefused(unsigned int address)
{
    return address != 0 && !VIPLists::isLocalIPAddress(address) &&
           !VIPLists::isSpecifiedClientAddress(address);
}

} // namespace

void VLoginFailures::setDelayUnit(int milliseconds)
{
    delayUnit.store(std::max(milliseconds, 1));
}

int VLoginFailures::delayFor(int failures)
{
    int unit = delayUnit.load();
    if (failures <= plainFailures) return firstDelayUnits * unit;
    // Each failure past plainFailures doubles the delay: three past it give 8 times
    // firstDelayUnits, unless maxDelayUnits is less. The cap of 10 keeps the shift small however
    // high the count.
    int doublings = std::min(failures - plainFailures, 10);
    return std::min(firstDelayUnits << doublings, maxDelayUnits) * unit;
}

int VLoginFailures::failed(unsigned int address, const char* name, unsigned int now)
{
    bool refusable = mayBeRefused(address);
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry& byAddress = t.addresses.at(address, now);
    byAddress.failures = std::min(byAddress.failures + 1, 1000);
    byAddress.last = now;
    // Each further failure at or over the budget moves the end of the refusal forward.
    if (refusable && byAddress.failures >= refusalBudget) byAddress.refusedUntil = now + refusalSeconds;
    int failures = byAddress.failures;
    if (name != nullptr) {
        Entry& byName = t.names.at(nameKey(name), now);
        byName.failures = std::min(byName.failures + 1, 1000);
        byName.last = now;
        // The higher count sets the delay: 2 failures from this address and 7 on the name give the
        // delay for 7, so changing addresses does not reset it.
        failures = std::max(failures, byName.failures);
    }
    return delayFor(failures);
}

void VLoginFailures::succeeded(const char* name)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    // Only the name is forgotten. The address keeps its failures, so one good login does not clear
    // those made on other names.
    t.names.erase(nameKey(name));
}

bool VLoginFailures::refused(unsigned int address, unsigned int now)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    const Entry* entry = t.addresses.find(address);
    return entry != nullptr && now < entry->refusedUntil;
}

bool VLoginFailures::claim(unsigned int address, unsigned int now)
{
    if (!mayBeRefused(address)) return true;
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry& entry = t.addresses.at(address, now);
    // Running attempts count as if they had failed, so parallel logins cannot overshoot the budget
    // together. Were it 10, 7 failures and 3 running attempts would turn the next one away.
    if (now < entry.refusedUntil || entry.failures + entry.inProgress >= refusalBudget) return false;
    entry.inProgress++;
    return true;
}

void VLoginFailures::release(unsigned int address)
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    Entry* entry = t.addresses.find(address);
    // Nothing to give back when the address is exempt and claim counted nothing, or when the entry
    // was cleared meanwhile.
    if (entry == nullptr || entry->inProgress == 0) return;
    // An address that only logged in leaves no entry behind.
    if (--entry->inProgress == 0 && entry->failures == 0) t.addresses.erase(address);
}

void VLoginFailures::clear()
{
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    t.addresses.clear();
    t.names.clear();
}
