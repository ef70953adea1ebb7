// The folder walk over directory streams; one stream per open level.

// system
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// this folder
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTDirectoryEnumerator.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"

// Walks a folder tree without recursion: an array of open directory streams serves as the stack,
// and nextObject pushes a folder, reads entries and pops exhausted streams. The entry returned
// last is kept as currentName plus the relative path of the top level, from which isDirectory and
// fileAttributes rebuild its full path. A folder is entered only on the following nextObject call,
// which leaves the caller room to call skipDescendents in between. The destructor closes the
// streams of a walk dropped early.
constinit const ZTConstantString ZTUnixDirectoryEnumerator::ID{"ZTUnixDirectoryEnumerator"};

namespace {

// "/" between non-empty parts only.
std::string joinPath(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

DIR* openFolder(const std::string& path)
{
    return ZTOpenFolder(path.c_str());
}

} // namespace

ZTUnixDirectoryEnumerator::ZTUnixDirectoryEnumerator(const char* rootPath, autoreleaseMode mode)
    : ZTDirectoryEnumerator(mode), root(rootPath != nullptr ? rootPath : "")
{
}

ZTUnixDirectoryEnumerator::~ZTUnixDirectoryEnumerator()
{
    while (depth > 0) {
        depth--;
        closedir(static_cast<DIR*>(levels[depth].stream));
        levels[depth].stream = nullptr;
    }
}

const ZTString* ZTUnixDirectoryEnumerator::classID() const { return &ID; }

std::string ZTUnixDirectoryEnumerator::fullPathOf(const std::string& relative) const
{
    return joinPath(root, relative);
}

std::string ZTUnixDirectoryEnumerator::currentFullPath() const
{
    return fullPathOf(joinPath(depth > 0 ? levels[depth - 1].relative : std::string(), currentName));
}

bool ZTUnixDirectoryEnumerator::isDirectory()
{
    if (!hasCurrent) return false;
    struct stat status;
    return ::stat(currentFullPath().c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

ZTFileAttributes* ZTUnixDirectoryEnumerator::fileAttributes()
{
    if (!hasCurrent) return nullptr;
    return ZTFileManager::fileAttributesAtPath(currentFullPath().c_str(), true);
}

bool ZTUnixDirectoryEnumerator::nextObject(ZBMutableData& path)
{
    if (finished) return false;
    // On the first call depth is 0 and the root is taken as a folder unchecked. Later this tests
    // the entry returned last, so it must run before currentName is overwritten.
    if (descend) descend = depth == 0 ? true : isDirectory();
    if (descend && depth < maxOpenFolders) {
        std::string relative = depth == 0 ? std::string() : joinPath(levels[depth - 1].relative, currentName);
        if (depth > 0 || !hasCurrent) {
            // A folder that fails to open pushes nothing, so the loop below goes on with its
            // siblings, or ends the walk if it was the root.
            if (DIR* dir = openFolder(fullPathOf(relative))) {
                levels[depth].relative = relative;
                levels[depth].stream = dir;
                depth++;
            }
        }
    }
    // A skip holds for one entry only, so the flag is set again before the next one is read.
    descend = true;
    for (;;) {
        if (depth == 0) {
            finished = true;
            hasCurrent = false;
            return false;
        }
        Level& top = levels[depth - 1];
        dirent* entry = readdir(static_cast<DIR*>(top.stream));
        if (entry == nullptr) {
            closedir(static_cast<DIR*>(top.stream));
            top.stream = nullptr;
            top.relative.clear();
            depth--;
            continue;
        }
        // This also drops "." and "..", which would lead the walk back into folders it is already
        // in.
        if (entry->d_name[0] == '.') continue;
        currentName = entry->d_name;
        hasCurrent = true;
        std::string relative = joinPath(top.relative, currentName);
        path.setBytes(relative.data(), relative.size());
        return true;
    }
}
