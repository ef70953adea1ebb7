// Local mailboxes: access lists and the effective rights computed from them.

// system
#include <cstring>
#include <utility>

// this folder
#include "accounts/VMailboxLocal.h"

namespace {

// Reads and changes a local mailbox's access list, which the owner stores, and works out from it
// what a given user may do. Changes run between Xlock and Xunlock; those to a single entry read
// the whole list, alter it and write it back through writeAccessElement. The effective rights join
// the user's own entry with the one for anyone and take away the letters of the negative entries,
// while an owner bypasses the list.
void addLetters(std::string& to, const std::string& letters, const std::string* without)
{
    for (char c : letters)
        if (to.find(c) == std::string::npos &&
            (without == nullptr || without->find(c) == std::string::npos))
            to += c;
}

// strchr also finds the terminating null, so without the first test a zero character would pass as
// a right.
bool isRight(char c) { return c != 0 && strchr(VMailbox::AllAccessFlags, c) != nullptr; }

}  // namespace

VMailboxAccessList VMailboxLocal::getAccessList() { return owner->readAccessList(getName()); }

ZTError VMailboxLocal::setAccessList(const VMailboxAccessList& list)
{
    Xlock();
    ZTError error = owner->writeAccessList(getName(), list);
    Xunlock();
    return error;
}

ZTError VMailboxLocal::setAccessElement(const char* identifier, const char* rights)
{
    Xlock();
    ZTError error = writeAccessElement(owner->readAccessList(getName()), identifier, rights);
    Xunlock();
    return error;
}

// Takes no lock itself: the caller holds it from reading the list until this write is done. Null
// or empty rights remove the entry instead of storing an empty one.
ZTError VMailboxLocal::writeAccessElement(VMailboxAccessList list, const char* identifier, const char* rights)
{
    if (rights == nullptr || *rights == 0) list.erase(identifier);
    else list[identifier] = rights;
    return owner->writeAccessList(getName(), list);
}

ZTError VMailboxLocal::updateAccessElement(const char* identifier, const char* change)
{
    // Read and written back in one hold: two changes made at once both count.
    Xlock();
    VMailboxAccessList list = owner->readAccessList(getName());
    auto found = list.find(identifier);
    std::string old = found != list.end() ? found->second : std::string();
    std::string result;
    auto take = [&](const char* letters) {
        for (const char* p = letters; *p != 0; p++)
            if (isRight(*p) && result.find(*p) == std::string::npos) result += *p;
    };
    // With "lr" stored and l, r, s all valid letters, "-r" leaves "l", "+s" gives "lrs" and "s"
    // alone replaces the entry with "s". If nothing is left, the empty result removes the entry.
    if (change[0] == '-') {
        for (char c : old)
            if (strchr(change + 1, c) == nullptr && isRight(c) &&
                result.find(c) == std::string::npos)
                result += c;
    } else if (change[0] == '+') {
        result = old;
        take(change + 1);
    } else {
        take(change);
    }
    // The list is given away here; old is a copy, so the log line can still print it.
    ZTError error = writeAccessElement(std::move(list), identifier, result.c_str());
    Xunlock();
    if (error != nullptr) return error;
    log(2, "access rights for '%s' changed from '%s' to '%s'", identifier, old.c_str(),
        result.c_str());
    return nullptr;
}

bool VMailboxLocal::getEffectiveAccess(const VMailboxOwner* user, char right, bool* isOwnerOut,
                                       std::string* rights)
{
    if (isOwner(user)) {
        if (isOwnerOut != nullptr) *isOwnerOut = true;
        if (rights != nullptr) addLetters(*rights, AllAccessFlags, nullptr);
        return true;
    }
    if (isOwnerOut != nullptr) *isOwnerOut = false;
    VMailboxAccessList list = getAccessList();
    std::string identifier = owner->composeEffectiveMailboxAccessName(user);
    bool result = false;
    std::string negative;
    // A negative entry for anyone takes its letters from every user but the owner.
    if (auto none = list.find("-anyone"); none != list.end()) negative = none->second;
    // A longer identifier skips both of its own entries, and only those for anyone count.
    if (identifier.size() < 254) {
        auto neg = list.find("-" + identifier);
        // Both negative entries are pooled, so a letter denied to the user by name is also taken
        // out of what anyone would grant.
        if (neg != list.end()) negative += neg->second;
        auto pos = list.find(identifier);
        if (pos != list.end()) {
            // A right of 0 asks about no single letter: the result stays false for a non-owner,
            // but rights is still filled in. Letters are appended to whatever rights already held.
            if (right != 0 && pos->second.find(right) != std::string::npos) result = true;
            if (rights != nullptr) addLetters(*rights, pos->second, &negative);
        }
    }
    auto anyone = list.find("anyone");
    if (anyone != list.end()) {
        if (right != 0 && anyone->second.find(right) != std::string::npos) result = true;
        if (rights != nullptr) addLetters(*rights, anyone->second, &negative);
    }
    // Comes last so that a denial beats either grant: with "lr" for the user and "r" under
    // "-anyone", asking for r sets result above and clears it here.
    if (right != 0 && negative.find(right) != std::string::npos) result = false;
    return result;
}
