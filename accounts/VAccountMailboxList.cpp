// The in-memory folder entries of an account. A change in the same clock tick as the reading
// would leave the folder's time as it was, so entries read while that time is recent answer
// only until the folder is at rest, and are then read once more: the server's own index writes
// keep a folder recent all through a pass over its new mailboxes, which would otherwise list
// it again for each one.

// system
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

// foundation
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "accounts/VAccountMailboxList.h"
#include "accounts/VAccountMailboxes.h"

namespace {

// How far back a folder's last change must lie for its entries to be kept.
constexpr int64_t settledNanoseconds = 100 * 1000 * 1000;

int64_t folderAge(const struct stat& st)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1000000000 + (int64_t(now.tv_nsec) - st.st_mtim.tv_nsec);
}

}  // namespace

bool VAccountMailboxList::settled(const struct stat& st)
{
    return folderAge(st) >= settledNanoseconds;
}

std::shared_ptr<const VAccountMailboxList::Folder> VAccountMailboxList::readFolder(const std::string& path,
                                                                                   ZTError* unreadable)
{
    auto folder = std::make_shared<Folder>();
    DIR* dir = ZTOpenFolder(path.c_str());
    if (dir == nullptr) {
        int failure = errno;
        if (unreadable != nullptr && failure != ENOENT && failure != ENOTDIR) *unreadable = ZTUnixError(failure);
        return folder;
    }
    while (dirent* found = readdir(dir)) {
        Entry entry;
        entry.name = found->d_name;
        entry.extension = VAccountMailboxes::mailboxExtension(entry.name.c_str());
        const char* dot = std::strrchr(entry.name.c_str(), '.');
        bool folderName = dot != nullptr && std::strcmp(dot + 1, VAccountMailboxes::folderExtension) == 0;
        // Service files, indexes and the like are no mailboxes whatever they are.
        if (entry.extension == nullptr && !folderName) continue;
        // Links are never followed: they are no mailboxes and no folders. The entry's type
        // saves a status call where the file system gives it.
        unsigned char type = found->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::lstat((path + "/" + entry.name).c_str(), &st) != 0) continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_LNK) continue;
        entry.isDirectory = type == DT_DIR;
        entry.subFolder = entry.isDirectory && folderName;
        if (entry.extension != nullptr) {
            std::string base = entry.name.substr(0, size_t(dot - entry.name.c_str()));
            folder->firstMailbox.emplace(base, folder->entries.size());
        }
        folder->entries.push_back(std::move(entry));
    }
    closedir(dir);
    return folder;
}

std::shared_ptr<const VAccountMailboxList::Folder> VAccountMailboxList::folder(const std::string& path,
                                                                               ZTError* unreadable)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::make_shared<Folder>();
    uint64_t started;
    {
        ZBLockHolder hold(lock);
        auto it = kept.find(path);
        if (it != kept.end() && it->second.matches(st) && !(it->second.provisional && settled(st)))
            return it->second.folder;
        started = generation;
    }
    ZTError error = nullptr;
    std::shared_ptr<const Folder> read = readFolder(path, &error);
    if (unreadable != nullptr) *unreadable = error;
    // Kept empty, a folder that could not be read now would hide its mailboxes until it changes.
    if (error != nullptr) return read;
    // A folder time ahead of the clock (a step back, a file server's clock) never comes to
    // rest, so a read then would be kept past a change made in the same tick.
    const int64_t age = folderAge(st);
    if (age < 0) return read;
    const bool provisional = age < settledNanoseconds;
    ZBLockHolder hold(lock);
    // A change of our own made while the folder was read may be missing from it.
    if (generation == started)
        kept[path] = Kept{read, (uint64_t)st.st_dev, (uint64_t)st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                          provisional};
    return read;
}

uint64_t VAccountMailboxList::changes()
{
    ZBLockHolder hold(lock);
    return generation;
}

void VAccountMailboxList::ownChange(const std::string& path, const struct stat& before)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    ZBLockHolder hold(lock);
    auto it = kept.find(path);
    if (it == kept.end() || !it->second.matches(before) || it->second.matches(st)) return;
    it->second.seconds = st.st_mtim.tv_sec;
    it->second.nanoseconds = st.st_mtim.tv_nsec;
    it->second.provisional = true;
}

void VAccountMailboxList::forget()
{
    ZBLockHolder hold(lock);
    kept.clear();
    generation++;
}
