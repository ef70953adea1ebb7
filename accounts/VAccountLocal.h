// Accounts stored in files. So far only the info-file update mode, which the server-wide
// settings set; written by the settings page, read without a lock.
#pragma once

// system
#include <atomic>

class VAccountLocal {
public:
    // Install and remove the opener of file-stored accounts in the local domains.
    static void init();
    static void retire();

    // True: account info files are rewritten at once on every change ("SaveInfoUpdates").
    static std::atomic<bool> accountInfoConservativeUpdate;
};
