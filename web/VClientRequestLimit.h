// VClientRequestLimit: at most a number of requests per key (a client address, an account) in
// a sliding window; for the pages anyone may post (sign-up, password recovery). Retained by
// its page file; guarded by its own "client request limit" lock. No errors.
#pragma once

// system
#include <deque>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"

class VClientRequestLimit {
public:
    VClientRequestLimit(unsigned int allowed, unsigned int windowSeconds)
        : allowed(allowed), window(windowSeconds)
    {
    }
    // Whether one more request of the key fits at time now; a request that fits is counted.
    bool allow(const std::string& key, unsigned int now);
    // Forgets every key (tests).
    void clear();

private:
    // Past this many keys the stale ones are dropped before a new one is added.
    static constexpr size_t maxKeys = 10000;
    const unsigned int allowed, window;
    ZBLock lock{"client request limit"};
    std::unordered_map<std::string, std::deque<unsigned int>> seen;
};
