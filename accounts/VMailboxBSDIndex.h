// VMailboxBSDIndex: what a parse of a text mailbox learnt (its records and quote marks), kept
// in a file beside the mailbox ("<mailbox file>.index") and stamped with the mailbox file's
// device, inode, size and modification time. Only a stamp that matches, or a file that only
// grew behind an unchanged tail, lets a parse start from it; anything else (missing, foreign,
// damaged, old) is ignored and the mailbox parsed whole. Used under the mailbox's lock.
// Errors: none (an index that cannot be written is left out).
#pragma once

// system
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// this folder
#include "accounts/VMailboxBSD.h"

class VMailboxBSDIndex {
public:
    struct Loaded {
        std::vector<messageElement> records;
        std::unordered_map<int32_t, std::vector<uint32_t>> quotes;
        // The file's size the records cover: the parse goes on from here (equal to the file's
        // size when the file is as indexed).
        uint64_t size = 0;
    };

    static std::string pathFor(const std::string& mailboxPath) { return mailboxPath + ".index"; }

    // The index that fits the open file fd (whose status is st), or false.
    static bool read(const std::string& indexPath, int fd, const struct stat& st, Loaded& out);
    // Writes the records of the file fd (status st) over the index in place; a torn or lost
    // index only costs a parse. False when it could not be written.
    static bool write(const std::string& indexPath, int fd, const struct stat& st,
                      const std::vector<messageElement>& records,
                      const std::unordered_map<int32_t, std::vector<uint32_t>>& quotes);
};
