// Accounts stored in files: the info-file update mode ("SaveInfoUpdates"), which the
// server-wide settings set; written by the settings page, read without a lock.
#pragma once

// system
#include <atomic>

class VAccountLocal {
public:
    // True: account info files are rewritten at once on every change ("SaveInfoUpdates").
    static std::atomic<bool> accountInfoConservativeUpdate;
};
