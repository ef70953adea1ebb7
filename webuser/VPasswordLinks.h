// VPasswordLinks: the one-time links of password recovery. A link's token is random, kept only
// as its HMAC under the server secret, names one account, works once and ends after an hour; a
// new link of an account replaces its older one. The table lives in memory (a restart ends
// every link), guarded by its "password links" lock, and holds at most maxLinks. No errors.
#pragma once

// system
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"

class VPasswordLinks {
public:
    static constexpr unsigned int lifetimeSeconds = 3600;
    static constexpr unsigned int tokenBytes = 20;  // the token: twice as many hex digits
    static constexpr size_t maxLinks = 10000;

    // The shared table of the WebUser site.
    static VPasswordLinks& shared();

    // A new token for the account (full name); empty without random bytes or room.
    std::string issue(const std::string& account, unsigned int now);
    // The account a valid token names, else empty; consume takes the link away.
    std::string check(const char* token, unsigned int now, bool consume);
    // The account's name went (renamed or removed; account null: every account of the
    // domain): its links end, so none sets the password of a later account of the name.
    void forget(const char* domain, const char* account);

private:
    struct Link {
        std::string account;
        unsigned int expires;
    };
    static std::string keyOf(const char* token);

    ZBLock lock{"password links"};
    std::unordered_map<std::string, Link> links;  // HMAC of the token (hex) -> link
};
