// File-system operations and the atomic rewrite. The rewrite's temporary file lives beside the
// target so that the rename stays inside one file system, and both the file and its folder are
// fsynced, so that after a crash the target is either the whole old or the whole new file.

// system
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// this folder
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTUnixError.h"
#include "foundation/ZTDescriptorIO.h"

constinit const ZTConstantString ZTFileManager::UserNotFoundError{
    "User Name is not found in the OS registry"};

namespace {

std::atomic<int> temporaryCounter{0};

[[nodiscard]] ZTError lastError() { return ZTUnixError(errno); }

[[nodiscard]] ZTError writeAll(int fd, const void* bytes, unsigned int length)
{
    const char* from = static_cast<const char*>(bytes);
    return ZTTransferWhole(length,
                           [&](unsigned int done) { return ::write(fd, from + done, length - done); });
}

constinit const ZTConstantString NotAFileError{"not a regular file"};

// Opens a file to be read whole. Without O_NONBLOCK a FIFO in the place of a settings or data
// file would hold the open, and with it the start, until some program wrote to it.
ZBRef<ZTFileHandle> openToReadWhole(const char* path, ZTError& error)
{
    auto handle = ZBRef<ZTFileHandle>::adopt(ZTFileHandle::openFileHandle(
        path, O_RDONLY | O_NONBLOCK, error, ZTObject::plainObject));
    if (!handle) return handle;
    struct stat st;
    if (fstat(handle->fileDescriptor(), &st) != 0) {
        error = lastError();
        return nullptr;
    }
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        error = &NotAFileError;
        return nullptr;
    }
    return handle;
}

// Whole-file reads keep 32-bit lengths and room for the terminator the text readers add, so a
// larger file is refused instead of read short.
bool fitsBuffer(const ZTFileHandle* handle)
{
    return handle->fullSize() < 0xFFFFFFFFull;
}

[[nodiscard]] ZTError closeDescriptor(int fd)
{
    // A failed close can report a lost write (NFS, quotas); EINTR leaves the descriptor closed.
    if (::close(fd) != 0 && errno != EINTR) return lastError();
    return nullptr;
}

std::string parentFolder(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

[[nodiscard]] ZTError syncFolderOf(const char* path)
{
    int fd = ZTOpenCloseOnExec(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return lastError();
    ZTError error = ZTSyncDescriptor(fd);
    ::close(fd);
    return error;
}

// Entry names of a folder without "." and ".."; false when it cannot be opened.
bool listFolder(const char* path, std::vector<std::string>& names)
{
    DIR* dir = ZTOpenFolder(path);
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names.emplace_back(name);
    }
    closedir(dir);
    return true;
}

[[nodiscard]] ZTError rewriteInPlace(const char* path, const void* bytes, unsigned int length)
{
    int fd = ZTOpenCloseOnExec(path, O_WRONLY | O_CREAT | O_TRUNC, FileCreateMask);
    if (fd < 0) return lastError();
    ZTError error = writeAll(fd, bytes, length);
    ZTError closeError = closeDescriptor(fd);
    return error != nullptr ? error : closeError;
}

// The path with a "." in front of its last component.
std::string hiddenPath(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    size_t base = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    return std::string(path, base) + "." + (path + base);
}

// Whether the name ends in "." and a signed decimal number, the dot at dot.
bool numberedAfter(const std::string& name, size_t dot)
{
    // Signed: the counter in it may have wrapped.
    size_t digits = dot + 1 < name.size() && name[dot + 1] == '-' ? dot + 2 : dot + 1;
    return digits < name.size() && name.find_first_not_of("0123456789", digits) == std::string::npos;
}

// "new" + digits + "-" + digits from the given offset to the end.
bool isCreationLeftover(const std::string& name, size_t at)
{
    if (name.compare(at, 3, "new") != 0) return false;
    size_t dash = name.find('-', at + 3);
    if (dash == std::string::npos || dash == at + 3 || dash + 1 == name.size()) return false;
    return name.find_first_not_of("0123456789", at + 3) == dash &&
           name.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

// Removes the regular files of the folder whose names leftover accepts and that were last
// changed no later than notAfter; how many went.
template <typename Accept>
int removeOldFiles(const char* folder, unsigned int notAfter, Accept leftover)
{
    std::vector<std::string> names;
    if (!listFolder(folder, names)) return 0;
    int removed = 0;
    for (const std::string& name : names) {
        if (!leftover(name)) continue;
        std::string path = std::string(folder) + "/" + name;
        struct stat file;
        if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_mtime > (time_t)notAfter) continue;
        if (::unlink(path.c_str()) == 0) removed++;
    }
    return removed;
}

[[nodiscard]] ZTError rewriteAtomically(const char* path, const void* bytes, unsigned int length,
                                        bool ownerOnly, bool hidden = false)
{
    // Name: the path (hidden: behind a "."), ".", and microseconds * 10 + counter; O_EXCL
    // catches a collision with another thread, another process or a leftover, and the next
    // number is tried.
    const std::string stem = hidden ? hiddenPath(path) : std::string(path);
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 1000 && fd < 0; attempt++) {
        unsigned int micros = 0;
        ZTExactGMTTime(nullptr, &micros);
        int number = static_cast<int>(micros * 10u + static_cast<unsigned int>(temporaryCounter.fetch_add(1) + 1));
        temporary = stem + "." + std::to_string(number);
        fd = ZTOpenCloseOnExec(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, ownerOnly ? 0600 : FileCreateMask);
        if (fd < 0 && errno != EEXIST) return lastError();
    }
    if (fd < 0) return ZTUnixError(EEXIST);
    // The umask can only narrow the creation mode; fchmod makes it exact.
    ZTError error = ownerOnly && ::fchmod(fd, 0600) != 0 ? lastError() : nullptr;
    if (error == nullptr) error = writeAll(fd, bytes, length);
    if (error == nullptr) error = ZTSyncDescriptor(fd);
    ZTError closeError = closeDescriptor(fd);
    if (error == nullptr) error = closeError;
    if (error == nullptr && ::rename(temporary.c_str(), path) != 0) error = lastError();
    if (error != nullptr) {
        ::unlink(temporary.c_str());
        return error;
    }
    return syncFolderOf(path);
}

} // namespace

ZTError ZTFileManager::syncParentFolder(const char* path) { return syncFolderOf(path); }

bool ZTFileManager::fileSystemIsCaseSensitive(const char*) { return true; }
bool ZTFileManager::fileSystemIsThreadSafe(const char*) { return true; }

ZTError ZTFileManager::rewrite(const char* path, const void* bytes, unsigned int length,
                               atomicWriteMode mode)
{
    if (mode == writeInPlace) return rewriteInPlace(path, bytes, length);
    return rewriteAtomically(path, bytes, length, mode == writeAtomicallyOwnerOnly);
}

ZTError ZTFileManager::rewritePrivate(const char* path, const void* bytes, unsigned int length)
{
    return rewriteAtomically(path, bytes, length, true);
}

ZTError ZTFileManager::rewriteHidden(const char* path, const void* bytes, unsigned int length)
{
    return rewriteAtomically(path, bytes, length, false, true);
}

int ZTFileManager::removeRewriteLeftovers(const char* folder, unsigned int notAfter)
{
    return removeOldFiles(folder, notAfter, [folder](const std::string& name) {
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) return false;
        // A whole-file creation names its copy ".new" + process + "-" + counter; killed before
        // the link, it has no file beside it yet.
        if (isCreationLeftover(name, dot + 1)) return true;
        if (!numberedAfter(name, dot)) return false;
        std::string target = std::string(folder) + "/" + name.substr(0, dot);
        struct stat original;
        return ::lstat(target.c_str(), &original) == 0 && S_ISREG(original.st_mode);
    });
}

int ZTFileManager::removeHiddenRewriteLeftovers(const char* folder, unsigned int notAfter)
{
    // "." + a name that does not begin with "." + "." + digits; the file it was to replace need
    // not exist (a first upload).
    return removeOldFiles(folder, notAfter, [](const std::string& name) {
        size_t dot = name.rfind('.');
        return name.size() > 1 && name[0] == '.' && name[1] != '.' && dot != std::string::npos && dot >= 2 &&
               numberedAfter(name, dot);
    });
}

ZTError ZTFileManager::createFileAtPath(const char* path)
{
    int fd = ZTOpenCloseOnExec(path, O_WRONLY | O_CREAT | O_EXCL, FileCreateMask);
    if (fd < 0) return lastError();
    return closeDescriptor(fd);
}

ZTError ZTFileManager::createDirectoryAtPath(const char* path)
{
    return ::mkdir(path, static_cast<mode_t>(FolderCreateMask)) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::createDirectoryAtPathWithIntermediate(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr && slash != path) {
        std::string parent(path, static_cast<size_t>(slash - path));
        if (!fileExistsAtPath(parent.c_str())) ZT_TRY(createDirectoryAtPathWithIntermediate(parent.c_str()));
    }
    return createDirectoryAtPath(path);
}

ZTError ZTFileManager::removeFileAtPath(const char* path)
{
    return ::unlink(path) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::removeFileAtPathIfExists(const char* path)
{
    if (!fileExistsAtPath(path)) return nullptr;
    return removeFileAtPath(path);
}

ZTError ZTFileManager::removeDirectoryAtPath(const char* path, bool recursive)
{
    if (recursive) ZT_TRY(removeDirectoryContentsAtPath(path));
    return ::rmdir(path) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::removeDirectoryAtPathIfExists(const char* path, bool recursive)
{
    if (!fileExistsAtPath(path)) return nullptr;
    return removeDirectoryAtPath(path, recursive);
}

ZTError ZTFileManager::removeDirectoryContentsAtPath(const char* path)
{
    std::vector<std::string> names;
    if (!listFolder(path, names)) return nullptr;
    for (const std::string& name : names) {
        std::string entry = std::string(path) + "/" + name;
        struct stat status;
        // Not following links: a link to a folder is removed as a link, never entered.
        bool folder = lstat(entry.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        if (folder) ZT_TRY(removeDirectoryAtPath(entry.c_str(), true));
        else ZT_TRY(removeFileAtPath(entry.c_str()));
    }
    return nullptr;
}

ZTError ZTFileManager::moveFile(const char* from, const char* to)
{
    return ::rename(from, to) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::moveFileNoReplace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return nullptr;
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    if (::link(from, to) != 0) return lastError();
    if (::unlink(from) == 0) return nullptr;
    ZTError failure = lastError();
    (void)::unlink(to);
    return failure;
}

ZTError ZTFileManager::moveFileIfExists(const char* from, const char* to)
{
    if (!fileExistsAtPath(from)) return nullptr;
    return moveFile(from, to);
}

ZTError ZTFileManager::moveFileWithExtension(const char* from, const char* to, const char* ext)
{
    std::string source = std::string(from) + "." + ext;
    std::string target = std::string(to) + "." + ext;
    return moveFile(source.c_str(), target.c_str());
}

ZTError ZTFileManager::moveFileWithExtensionIfExists(const char* from, const char* to,
                                                     const char* ext)
{
    std::string source = std::string(from) + "." + ext;
    std::string target = std::string(to) + "." + ext;
    return moveFileIfExists(source.c_str(), target.c_str());
}

ZTError ZTFileManager::linkFile(const char* existing, const char* newPath)
{
    return ::link(existing, newPath) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::changeCurrentDirectoryPath(const char* path)
{
    return ::chdir(path) == 0 ? nullptr : lastError();
}

bool ZTFileManager::fileExistsAtPath(const char* path, bool* isDirectory)
{
    struct stat status;
    if (path == nullptr || ::stat(path, &status) != 0) return false;
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(status.st_mode);
    return true;
}

bool ZTFileManager::fileExistsAtPathStrictCase(const char* path, bool* isDirectory)
{
    return fileExistsAtPath(path, isDirectory);
}

unsigned int ZTFileManager::fileModDateAtPath(const char* path, bool traverseLink)
{
    struct stat status;
    int rc = traverseLink ? ::stat(path, &status) : ::lstat(path, &status);
    return rc == 0 ? static_cast<unsigned int>(status.st_mtime) : 0;
}

bool ZTFileManager::directoryIsEmpty(const char* path)
{
    std::vector<std::string> names;
    if (!listFolder(path, names)) return false;
    for (const std::string& name : names)
        if (name[0] != '.') return false;
    return true;
}

ZTError ZTFileManager::setFileOwner(const char* path, const char* userName, bool)
{
    int uid = -1;
    if (ZTGetUnixUserInfo(userName, &uid, nullptr, nullptr, 0) != nullptr || uid == -1)
        return &UserNotFoundError;
    return ::chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0 ? nullptr : lastError();
}

ZTError ZTFileManager::readContentsOfFile(ZBMutableData& buffer, const char* path)
{
    ZTError error = nullptr;
    ZBRef<ZTFileHandle> handle = openToReadWhole(path, error);
    if (handle == nullptr) return error;
    if (!fitsBuffer(handle.get())) return ZTUnixError(EFBIG);
    unsigned int length = handle->size();
    buffer.setLength(length);
    if (length != 0) error = handle->readData(0, buffer.mutableBytes(), length);
    return error;
}

ZTMutableData* ZTFileManager::readContentsOfFile(const char* path, ZTError& error,
                                                 ZTObject::autoreleaseMode mode)
{
    error = nullptr;
    ZBRef<ZTFileHandle> handle = openToReadWhole(path, error);
    if (handle == nullptr) return nullptr;
    if (!fitsBuffer(handle.get())) {
        error = ZTUnixError(EFBIG);
        return nullptr;
    }
    unsigned int length = handle->size();
    return length == 0 ? new ZTMutableData(0u, mode)
                       : handle->readDataOfLengthNoCheck(0, length, error, mode);
}
