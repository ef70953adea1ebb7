// VMailboxDirIndex: what a parse of a directory mailbox learnt (each message file's UID, flags,
// date, lines and size), kept in a file beside the mailbox's folder ("<folder>.index") in the
// text index's frame, stamped with the folder's device, inode and modification time. Only a
// stamp that matches lets a parse skip the folder; anything else (missing, foreign, damaged,
// old) is ignored and the folder read whole. Used under the mailbox's lock.
// Errors: none (an index that cannot be written is left out).
#pragma once

// system
#include <sys/stat.h>

#include <string>
#include <vector>

// this folder
#include "accounts/VMailboxDir.h"

class VMailboxDirIndex {
public:
    static std::string pathFor(const std::string& folder) { return folder + ".index"; }

    // The records of the folder whose status is st, in UID order, or false; staleLastUID (when
    // given) then gets the highest UID of a sound index written for another state of the
    // folder, 0 when none.
    static bool read(const std::string& indexPath, const struct stat& st, std::vector<dirElement>& out,
                     int64_t* staleLastUID = nullptr);
    // The records (in UID order) of the folder whose status is st, over the index in place.
    static bool write(const std::string& indexPath, const struct stat& st,
                      const std::vector<dirElement>& records);
    // Whether two statuses of a folder are one and the same state of it.
    static bool sameStamp(const struct stat& a, const struct stat& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
               a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }
};
