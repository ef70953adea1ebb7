// CreateFileWhole: written under a unique temporary name, then linked into place, since the
// link (unlike a rename) refuses an existing target. A kill leaves the copy; the start-up and
// account-open sweeps of rewrite leftovers know its name.

// system
#include <unistd.h>

#include <atomic>
#include <string>

// foundation
#include "foundation/ZTFileManager.h"

// this folder
#include "directory/VDataFiles.h"

ZTError CreateFileWhole(const char* path, const void* bytes, unsigned int length)
{
    static std::atomic<unsigned int> counter{0};
    std::string temporary = std::string(path) + ".new" + std::to_string(getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
    ZT_TRY(ZTFileManager::rewrite(temporary.c_str(), bytes, length, writeAtomically));
    ZTError error = ZTFileManager::linkFile(temporary.c_str(), path);
    (void)ZTFileManager::removeFileAtPath(temporary.c_str());
    return error;
}
