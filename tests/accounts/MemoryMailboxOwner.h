// A mailbox owner that keeps the info records in memory and allows everything: for programs
// that drive the mailbox formats alone (benchmarks, fuzz targets). Single-threaded.
#pragma once

// system
#include <map>
#include <string>

// accounts
#include "accounts/VMailboxOwner.h"

// Keeps each value in a two-level map, by box name and then by key, so that what updateMailboxInfo
// stores is what readMailboxInfo finds. The other callbacks give fixed answers or ignore the call.
class MemoryMailboxOwner : public VMailboxOwner {
public:
    explicit MemoryMailboxOwner(const char* name) : name(name) {}

    bool readMailboxInfo(const char* box, const char* key, int64_t& value) override
    {
        // The subscript adds an empty inner map for a box not seen before, so a failed read also
        // leaves the box in info. On false, value is untouched.
        auto it = info[box].find(key);
        if (it == info[box].end()) return false;
        value = it->second;
        return true;
    }
    void updateMailboxInfo(const char* box, const char* key, const int64_t* value, bool) override
    {
        // A stored zero stays distinct from an absent key: a null pointer is what erases. The box
        // entry itself remains.
        if (value != nullptr) info[box][key] = *value;
        else info[box].erase(key);
    }
    VMailboxAccessList readAccessList(const char*) override { return {}; }
    ZTError writeAccessList(const char*, const VMailboxAccessList&) override { return nullptr; }
    ZTError canAddMessage(uint64_t) override { return nullptr; }
    void sizeModified(const std::string&, int, int64_t) override {}
    void sizeCorrected(const std::string&, uint64_t) override {}
    int mailboxesLogLevel() const override { return -1; }
    const char* mailboxOwnerName() const override { return name.c_str(); }
    bool actsAsMailboxOwner(const VMailboxOwner*) const override { return true; }
    std::string composeEffectiveMailboxAccessName(const VMailboxOwner*) const override { return ""; }
    void closeMailbox(VMailbox*) override {}

    std::map<std::string, std::map<std::string, int64_t>> info;

private:
    std::string name;
};
