// VAccountMailboxList: an account's mailbox folder entries kept in memory while the account is
// open, so that finding a mailbox does not read the folder again. Read again when the folder's
// time or identity moved (another program) and after this account's mailbox creations, renames
// and removals (forget); its own writes of other files there keep them until at rest (ownChange).
// Retained by the account object; its "mailbox names" lock guards the table, folders are handed
// out shared. Errors: the operating system's, of a folder that is there but cannot be read
// (out of descriptors, say): it has no entries then, and they are not kept.
#pragma once

// system
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTError.h"

class VAccountMailboxList {
public:
    // One entry of a folder that is no symbolic link: a mailbox (extension set) or a folder of
    // mailboxes (subFolder), or a directory named like one (neither; listing skips it too).
    struct Entry {
        std::string name;
        const char* extension = nullptr;  // the mailbox class extension
        bool subFolder = false;           // "<name>.folder" that is a folder
        bool isDirectory = false;
    };
    struct Folder {
        std::vector<Entry> entries;  // directory order
        // The first mailbox entry of each name without its extension.
        std::unordered_map<std::string, size_t> firstMailbox;
        const Entry* mailboxNamed(const std::string& base) const
        {
            auto it = firstMailbox.find(base);
            return it == firstMailbox.end() ? nullptr : &entries[it->second];
        }
    };

    // The folder's entries (empty when it cannot be read: unreadable, when given, tells why
    // unless the folder is missing), read now or kept from before.
    std::shared_ptr<const Folder> folder(const std::string& path, ZTError* unreadable = nullptr);
    // This account changed its mailbox files: every folder is read again when next asked for.
    void forget();
    // This account changed a file in the folder at path that is no mailbox (its info), and
    // before is the folder's status from just ahead of that change: entries kept under that
    // status stay, under the folder's status now, until the folder is at rest; then it is
    // read once more, for a change of another program that shares the new time stamp.
    void ownChange(const std::string& path, const struct stat& before);
    // How many times forget was called: what was learnt of a mailbox file under one count
    // still names the same mailbox.
    uint64_t changes();

    // Read a folder without keeping it (no list at hand).
    static std::shared_ptr<const Folder> readFolder(const std::string& path, ZTError* unreadable = nullptr);
    // Whether st's last change lies far enough back that a later one cannot share its time
    // stamp (the clock's tick): only then may what was read from it be trusted by that stamp.
    static bool settled(const struct stat& st);

private:
    struct Kept {
        std::shared_ptr<const Folder> folder;
        uint64_t device = 0, inode = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool provisional = false;  // read or stamped before the folder was at rest
        bool matches(const struct stat& st) const
        {
            return device == (uint64_t)st.st_dev && inode == (uint64_t)st.st_ino &&
                   seconds == st.st_mtim.tv_sec && nanoseconds == st.st_mtim.tv_nsec;
        }
    };
    ZBLock lock{"mailbox names"};
    std::unordered_map<std::string, Kept> kept;
    uint64_t generation = 0;
};
