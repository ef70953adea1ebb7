// VHTTPLoginDelays: the failed Basic authorizations of each client address, so that realms cannot
// be tried at line speed: after the first freeFailures failures every further attempt from the
// address waits first, one second doubling with each failure up to maxDelaySeconds; a success
// forgets the address, and so does forgetSeconds without a failure. At most maxAddresses are
// kept (the stalest go first). Guarded by its own lock "login delays"; no error objects.
#pragma once

// system
#include <mutex>
#include <unordered_map>

class VHTTPLoginDelays {
public:
    static constexpr int freeFailures = 2;
    static constexpr int maxDelaySeconds = 30;
    static constexpr unsigned int forgetSeconds = 900;
    static constexpr unsigned int maxAddresses = 4096;

    // The one table of the HTTP sessions.
    static VHTTPLoginDelays& shared();

    // Milliseconds the next attempt from the address waits (now: GMT seconds).
    int delayFor(unsigned int address, unsigned int now);
    void failed(unsigned int address, unsigned int now);
    void succeeded(unsigned int address);
    unsigned int size();

private:
    struct Entry {
        int failures = 0;
        unsigned int last = 0;
    };
    void makeRoom(unsigned int now);

    std::mutex lock;  // "login delays"
    std::unordered_map<unsigned int, Entry> entries;
};
