// Web interface files: the stock files of the application folder, a domain's own files, the
// WebUser caches of both and the WebUser strings. Every look-up, entry and removal of a cache is
// made under "Web Cache" (with the retain of what it hands out); files are read outside it.
// Under those, the bytes of small files as last read, each checked against the file's status or,
// on a thread that watches the file's folders, trusted until a change is told.

// system
#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/Server.h"
#include "kernel/ServerTasks.h"

// this folder
#include "domains/VDomainLocal.h"
#include "domains/VDomainPrivate.h"
#include "domains/VDomainSettings.h"
#include "domains/VDomainWebFiles.h"
#include "domains/VFolderWatch.h"

const char* const VDomainWebFiles::WebDirectoryNames[] = {"WebAdmin", "WebUser", nullptr};
constinit const ZTConstantString VDomainWebFiles::WebUserAccountDirectoryName{"Account"};
constinit const ZTConstantString VDomainWebFiles::WebUserListsDirectoryName{"Lists"};
constinit const ZTConstantString VDomainWebFiles::IllegalWebFileNameError{"illegal web interface file name"};
constinit const ZTConstantString VDomainWebFiles::WebFileTooLargeError{"web interface file is too large"};

namespace {

constinit const ZTConstantString notFoundString{
    "<I><FONT COLOR=red>String is not found in Server Strings Dictionary</I>"};
constexpr const char* stringsFileName = "Strings.data";
// The WebAdmin subfolders a domain may have files in.
constexpr const char* webAdminFolders[] = {"Settings", "Accounts", "Monitors"};

ZBLock webCacheLock{"Web Cache"};

// The files served on every request (interface files, their templates) are kept as read, with
// the status they had; a file whose status differs in any of these is read again. A file
// changed within the last seconds is not kept: its times may not yet tell a second change.
struct KeptFile {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    std::shared_ptr<const std::string> bytes;
};
constexpr off_t keptFileLimit = 65536;
constexpr size_t keptFilesMost = 1024;
constexpr time_t settledSeconds = 2;
// Looked up by the path as given, without a key string made for each look-up.
struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};
// Every request looks up; only a read or a changed file writes.
std::shared_mutex keptFilesMutex;
std::unordered_map<std::string, KeptFile, PathHash, std::equal_to<>> keptFiles;

bool sameStatus(const KeptFile& kept, const struct stat& status)
{
    return kept.device == status.st_dev && kept.inode == status.st_ino && kept.size == status.st_size &&
           kept.modified.tv_sec == status.st_mtim.tv_sec && kept.modified.tv_nsec == status.st_mtim.tv_nsec &&
           kept.changed.tv_sec == status.st_ctim.tv_sec && kept.changed.tv_nsec == status.st_ctim.tv_nsec;
}

std::shared_ptr<const std::string> keptBytes(const char* path, const struct stat& status)
{
    std::string_view key(path);
    {
        std::shared_lock<std::shared_mutex> guard(keptFilesMutex);
        auto found = keptFiles.find(key);
        if (found == keptFiles.end()) return nullptr;
        if (sameStatus(found->second, status)) return found->second.bytes;
    }
    std::lock_guard<std::shared_mutex> guard(keptFilesMutex);
    auto found = keptFiles.find(key);
    if (found != keptFiles.end() && !sameStatus(found->second, status)) keptFiles.erase(found);
    return nullptr;
}

// A thread that serves kept files often asks its own inotify instance instead of the status:
// uncontended, that question cost a third of a status of the same file (8 threads: 0.7 against
// 2.5 us); one instance shared by the threads cost more than the status. The bytes a thread
// trusts were checked against the status after its watches were in place, so a change since is
// pending at its next look-up, which takes it first. Instances are few per user: the first
// threads get one, the others keep to the status.
constexpr int watchingThreadsMost = 64;
constexpr unsigned int lookUpsBeforeWatching = 16;
constexpr size_t watchedPathsMost = 1024;
std::atomic<int> watchingThreads{0};

struct ThreadKept {
    VFolderWatch watch;
    std::unordered_map<std::string, std::shared_ptr<const std::string>, PathHash, std::equal_to<>> trusted;
    // Whether each path's folders are watched (no link in the path): asked once, until a change.
    std::unordered_map<std::string, bool, PathHash, std::equal_to<>> watchable;
    unsigned int lookUps = 0;
    bool counted = false;
    bool refused = false;
    ThreadKept() = default;
    ThreadKept(const ThreadKept&) = delete;
    ThreadKept& operator=(const ThreadKept&) = delete;
    ~ThreadKept()
    {
        if (counted) watchingThreads.fetch_sub(1, std::memory_order_relaxed);
    }
};
thread_local ThreadKept threadKept;

void dropTrusted(ThreadKept& local, std::string_view changed)
{
    if (changed.empty()) {
        local.trusted.clear();
        return;
    }
    for (auto at = local.trusted.begin(); at != local.trusted.end();) {
        std::string_view path = at->first;
        bool under = path.size() >= changed.size() && path.compare(0, changed.size(), changed) == 0 &&
                     (path.size() == changed.size() || path[changed.size()] == '/' || changed == "/");
        at = under ? local.trusted.erase(at) : std::next(at);
    }
}

// This thread's trusted bytes of the file, with the changes told so far taken first.
std::shared_ptr<const std::string> trustedBytes(std::string_view path)
{
    ThreadKept& local = threadKept;
    if (local.trusted.empty()) return nullptr;
    if (local.watch.pending() &&
        local.watch.takeChanges([&](std::string_view changed) { dropTrusted(local, changed); }))
        local.watchable.clear();
    auto found = local.trusted.find(path);
    return found != local.trusted.end() ? found->second : nullptr;
}

// Before the status is asked: whether this thread watches the file's folders now.
bool watchHere(const std::string& path)
{
    ThreadKept& local = threadKept;
    if (local.refused) return false;
    if (!local.counted) {
        if (++local.lookUps < lookUpsBeforeWatching) return false;
        if (watchingThreads.fetch_add(1, std::memory_order_relaxed) >= watchingThreadsMost) {
            watchingThreads.fetch_sub(1, std::memory_order_relaxed);
            local.refused = true;
            return false;
        }
        local.counted = true;
    }
    // Changes told before this watch are no news to the status asked after it.
    if (local.watch.pending() &&
        local.watch.takeChanges([&](std::string_view changed) { dropTrusted(local, changed); }))
        local.watchable.clear();
    auto known = local.watchable.find(path);
    if (known != local.watchable.end()) return known->second;
    bool watched = local.watch.watchFileFolders(path);
    if (!local.watch.open()) {
        // No instance to be had (the user's are spent): the slot goes back.
        watchingThreads.fetch_sub(1, std::memory_order_relaxed);
        local.counted = false;
        local.refused = true;
        return false;
    }
    if (local.watchable.size() >= watchedPathsMost) local.watchable.clear();
    local.watchable.emplace(path, watched);
    return watched;
}

// Bytes checked against the status after watchHere answered true.
void trustHere(const std::string& path, const std::shared_ptr<const std::string>& bytes)
{
    ThreadKept& local = threadKept;
    if (local.trusted.size() >= keptFilesMost) local.trusted.clear();
    local.trusted[path] = bytes;
}

void keepBytes(const char* path, const struct stat& status, const char* bytes, size_t length)
{
    time_t now = time(nullptr);
    if (now - status.st_mtim.tv_sec < settledSeconds || now - status.st_ctim.tv_sec < settledSeconds)
        return;
    auto kept = std::make_shared<const std::string>(bytes, length);
    std::lock_guard<std::shared_mutex> guard(keptFilesMutex);
    if (keptFiles.size() >= keptFilesMost) keptFiles.clear();
    keptFiles[path] = KeptFile{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                               status.st_ctim, std::move(kept)};
}

// 0 general, 1 "Account", 2 "Lists", -1 an unknown subfolder (told by identity).
int cacheIndex(const ZTString* subfolder)
{
    if (subfolder == nullptr) return 0;
    if (subfolder == &VDomainWebFiles::WebUserAccountDirectoryName) return 1;
    if (subfolder == &VDomainWebFiles::WebUserListsDirectoryName) return 2;
    return -1;
}

std::string fileName(const char* name, const ZTString* extension)
{
    std::string file = name;
    if (extension != nullptr) file += std::string(".") + extension->cString();
    return file;
}

std::string stockPath(VDomain::webInterface which, const ZTString* subfolder, std::string_view file)
{
    std::string path;
    path.reserve(256);
    path = ApplicationDirectoryName != nullptr ? ApplicationDirectoryName->cString() : ".";
    path += '/';
    path += VDomainWebFiles::WebDirectoryNames[which];
    if (subfolder != nullptr) {
        path += '/';
        path += subfolder->cString();
    }
    if (!file.empty()) {
        path += '/';
        path += file;
    }
    return path;
}

bool recognisedFolder(const char* folder, unsigned int length, VDomain::webInterface which)
{
    auto same = [&](const char* name) {
        return std::strlen(name) == length && strncasecmp(name, folder, length) == 0;
    };
    if (which == VDomain::webUserInterface)
        return same(VDomainWebFiles::WebUserAccountDirectoryName.cString()) ||
               same(VDomainWebFiles::WebUserListsDirectoryName.cString());
    for (const char* name : webAdminFolders) {
        if (same(name)) return true;
    }
    return false;
}

}  // namespace

// The stock caches, server-wide, by cacheIndex.
VDomainWebFiles::WebCaches::FileCache defaultWebUserFilesCache;
VDomainWebFiles::WebCaches::FileCache defaultWebUserAccountFilesCache;
VDomainWebFiles::WebCaches::FileCache defaultWebUserListFilesCache;
VDomainWebFiles::WebCaches::FileCache* const stockCaches[3] = {
    &defaultWebUserFilesCache, &defaultWebUserAccountFilesCache, &defaultWebUserListFilesCache};

VDomainWebFiles::WebCaches::~WebCaches() { ZTObject::release(strings.exchange(nullptr)); }

VDomainWebFiles::VDomainWebFiles(VDomain& owner) : domain(owner) {}

VDomainWebFiles::~VDomainWebFiles() = default;

VDomainWebFiles::WebCaches& VDomainWebFiles::webCaches() const
{
    return caches;
}

bool VDomainWebFiles::checkWebInterfaceSimpleFileName(const char* name)
{
    if (name == nullptr || name[0] == 0 || name[0] == '.') return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

ZTError VDomainWebFiles::appendWebInterfaceFile(const char* path, ZBMutableData& out, unsigned int room)
{
    // Static files are served from here on every request: one status when the bytes are kept,
    // else one open, one status and one read.
    size_t before = out.length();
    // The bytes and the room fit in one allocation.
    auto reserve = [&](size_t more) { out.reserve(before + more + room); };
    std::shared_ptr<const std::string> kept = UseWebPageCache ? trustedBytes(path) : nullptr;
    if (kept) {
        reserve(kept->size());
        out.appendBytes(kept->data(), kept->size());
        return nullptr;
    }
    bool watched = UseWebPageCache && watchHere(path);
    struct stat named;
    bool keeping = UseWebPageCache && ::stat(path, &named) == 0 && S_ISREG(named.st_mode) &&
                   named.st_size <= keptFileLimit;
    if (keeping) {
        if ((kept = keptBytes(path, named))) {
            if (watched) trustHere(path, kept);
            reserve(kept->size());
            out.appendBytes(kept->data(), kept->size());
            return nullptr;
        }
    }
    int fd = ZTOpenCloseOnExec(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return ZTUnixError(errno);
    struct stat status;
    ZTError error = nullptr;
    if (::fstat(fd, &status) != 0) {
        error = ZTUnixError(errno);
    } else if (!S_ISREG(status.st_mode)) {
        error = ZTUnixError(EISDIR);
    } else if (status.st_size > off_t(maxWebInterfaceFile)) {
        // Bigger than any template: refused whole, never served cut.
        error = &WebFileTooLargeError;
    } else {
        reserve(size_t(status.st_size));
        char piece[16384];
        for (;;) {
            ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) error = ZTUnixError(errno);
                break;
            }
            // A file that grew while it was read is held to the same limit.
            if (out.length() - before + size_t(n) > maxWebInterfaceFile) {
                error = &WebFileTooLargeError;
                break;
            }
            out.appendBytes(piece, size_t(n));
        }
        if (error != nullptr) {
            out.setLength(before);
        } else if (keeping && named.st_dev == status.st_dev && named.st_ino == status.st_ino &&
                   off_t(out.length() - before) == status.st_size) {
            keepBytes(path, status, out.bytes() + before, out.length() - before);
        }
    }
    ::close(fd);
    return error;
}

ZTMutableData* VDomainWebFiles::readWebInterfaceFile(const char* path, ZTError& error)
{
    auto* data = new ZTMutableData(0u, ZTObject::plainObject);
    if (ZTError failed = appendWebInterfaceFile(path, *data, 0)) {
        error = failed;
        data->release();
        return nullptr;
    }
    return data;
}

ZTMutableData* VDomainWebFiles::getDefaultWebInterfaceFile(const char* name, const ZTString* subfolder,
                                                           VDomain::webInterface which)
{
    ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(new ZTMutableData(0u, ZTObject::plainObject));
    if (!appendDefaultWebInterfaceFile(name, subfolder, which, *data, 0)) return nullptr;
    return data.pass();
}

bool VDomainWebFiles::appendDefaultWebInterfaceFile(const char* name, const ZTString* subfolder,
                                                    VDomain::webInterface which, ZBMutableData& out,
                                                    unsigned int room)
{
    if (!checkWebInterfaceSimpleFileName(name)) return false;
    std::string path = stockPath(which, subfolder, name);
    ZTError error = appendWebInterfaceFile(path.c_str(), out, room);
    if (error == nullptr) return true;
    if (error == ZTUnixError(ENOENT) || error == ZTUnixError(ENOTDIR))
        ServerLog(3, "Web file '%s' does not exist", path.c_str());
    else
        ServerLog(0, "failed to read Web file '%s'. %X", path.c_str(), error);
    return false;
}

std::shared_ptr<const std::string> VDomainWebFiles::keptDefaultWebInterfaceFile(const char* name,
                                                                             const ZTString* subfolder,
                                                                             VDomain::webInterface which)
{
    if (!UseWebPageCache || !checkWebInterfaceSimpleFileName(name)) return nullptr;
    std::string path = stockPath(which, subfolder, name);
    if (std::shared_ptr<const std::string> trusted = trustedBytes(path)) return trusted;
    bool watched = watchHere(path);
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_size > keptFileLimit)
        return nullptr;
    std::shared_ptr<const std::string> kept = keptBytes(path.c_str(), named);
    if (kept && watched) trustHere(path, kept);
    return kept;
}

ZTDictionary* VDomainWebFiles::listDefaultWebInterfaceFiles(const ZTString* subfolder, VDomain::webInterface which)
{
    return ZTFileManager::directoryContent(stockPath(which, subfolder, "").c_str(),
                                           ZTObject::plainObject);
}

ZTMutableData* VDomainWebFiles::getDefaultWebUserCachedFile(const char* name, const ZTString* extension,
                                                            const ZTString* subfolder, ZTError* refusal)
{
    std::string file = fileName(name, extension);
    if (!checkWebInterfaceSimpleFileName(file.c_str())) return nullptr;
    int index = cacheIndex(subfolder);
    bool cached = UseWebPageCache && index >= 0;
    if (cached) {
        ZBLockHolder holder(webCacheLock);
        auto found = stockCaches[index]->find(file);
        if (found != stockCaches[index]->end()) return ZBRef<ZTMutableData>(found->second).pass();
    }
    std::string path = stockPath(VDomain::webUserInterface, subfolder, file);
    ZTError error = nullptr;
    ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(readWebInterfaceFile(path.c_str(), error));
    if (!data && (error == ZTUnixError(ENOENT) || error == ZTUnixError(ENOTDIR))) {
        ServerLog(3, "WebUser file '%s' is not found.", file.c_str());
        return nullptr;
    }
    if (!data) {
        ServerLog(3, "failed to read WebUser file '%s'. %X", path.c_str(), error);
        if (refusal != nullptr) *refusal = error;
        return nullptr;
    }
    if (cached) {
        ZBLockHolder holder(webCacheLock);
        // Another thread may have read it meanwhile: one copy stays.
        auto entry = stockCaches[index]->emplace(file, data);
        return ZBRef<ZTMutableData>(entry.first->second).pass();
    }
    return data.pass();
}

int VDomainWebFiles::domainCacheIndex(const ZTString* subfolder) const
{
    int index = cacheIndex(subfolder);
    if (!UseWebPageCache || index < 0 || !domain.settings().getBooleanSetting(&VDomain::keyWebUserCache))
        return -1;
    return index;
}

ZTMutableData* VDomainWebFiles::getWebUserCachedFile(const char* name, const ZTString* extension,
                                                     const ZTString* subfolder, ZTError* refusal)
{
    std::string file = fileName(name, extension);
    if (!checkWebInterfaceSimpleFileName(file.c_str())) return nullptr;
    int index = domainCacheIndex(subfolder);
    if (index >= 0) {
        ZBLockHolder holder(webCacheLock);
        WebCaches::FileCache& files = webCaches().files[index];
        auto found = files.find(file);
        if (found != files.end()) {
            if (found->second) return ZBRef<ZTMutableData>(found->second).pass();
            holder.unlock();
            return getDefaultWebUserCachedFile(file.c_str(), nullptr, subfolder, refusal);
        }
    }
    ZTError error = nullptr;
    ZBRef<ZTMutableData> own = ZBRef<ZTMutableData>::adopt(
        domain.getWebInterfaceFile(file.c_str(), subfolder, error, VDomain::webUserInterface));
    if (own) {
        if (index >= 0) {
            ZBLockHolder holder(webCacheLock);
            webCaches().files[index][file] = own;
        }
        return own.pass();
    }
    if (error == &WebFileTooLargeError) {
        // The domain's own version exists but is refused: the stock one does not stand in.
        domain.log(1, "WebUser file '%s' is too large", file.c_str());
        if (refusal != nullptr) *refusal = error;
        return nullptr;
    }
    ZTMutableData* stock = getDefaultWebUserCachedFile(file.c_str(), nullptr, subfolder, refusal);
    if (stock != nullptr && index >= 0) {
        ZBLockHolder holder(webCacheLock);
        webCaches().files[index].emplace(file, nullptr);
    }
    return stock;
}

ZTMutableData* VDomainWebFiles::getWebUserPrototype(VDomain* domain, const char* name,
                                                    const ZTString* extension, const ZTString* subfolder)
{
    ZBRef<ZTMutableData> cached = ZBRef<ZTMutableData>::adopt(
        domain != nullptr ? domain->webFiles().getWebUserCachedFile(name, extension, subfolder)
                          : getDefaultWebUserCachedFile(name, extension, subfolder));
    if (!cached) return nullptr;
    return new ZTMutableData(cached->bytes(), cached->length(), ZTObject::plainObject);
}

void VDomainWebFiles::flushWebUserCacheDirectory(const ZTString* subfolder)
{
    int index = cacheIndex(subfolder);
    if (index < 0) return;
    WebCaches::FileCache emptied;
    {
        ZBLockHolder holder(webCacheLock);
        emptied.swap(webCaches().files[index]);
    }
    // The texts go once the lock is free; a thread that took one holds its own reference.
}

void VDomainWebFiles::flushLocalWebUserCache()
{
    flushWebUserCacheDirectory(&WebUserAccountDirectoryName);
    flushWebUserCacheDirectory(&WebUserListsDirectoryName);
    flushWebUserCacheDirectory(nullptr);
    if (webCaches().strings.load() != nullptr) loadWebUserStrings();
}

void VDomain::flushWebUserCache() { webFiles().flushLocalWebUserCache(); }

void VDomainWebFiles::unCacheWebUserInterfaceFile(const char* name, const ZTString* subfolder)
{
    int index = cacheIndex(subfolder);
    if (index >= 0 && name != nullptr) {
        ZBRef<ZTMutableData> taken;
        ZBLockHolder holder(webCacheLock);
        WebCaches::FileCache& files = webCaches().files[index];
        auto found = files.find(name);
        if (found != files.end()) {
            taken = std::move(found->second);
            files.erase(found);
        }
        holder.unlock();
    }
    if (subfolder == nullptr && name != nullptr && strcasecmp(name, stringsFileName) == 0)
        loadWebUserStrings();
}

void VDomainWebFiles::loadWebUserStrings()
{
    ZBAutoreleasePool pool;
    DelayedRelease(webCaches().strings.exchange(nullptr));
    ZTError error = nullptr;
    ZBRef<ZTMutableData> own = ZBRef<ZTMutableData>::adopt(
        domain.getWebInterfaceFile(stringsFileName, nullptr, error, VDomain::webUserInterface));
    if (!own) return;
    own->appendSymbol(0);
    const char* cursor = own->bytes();
    error = nullptr;
    ZTDictionary* strings = ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject);
    if (strings == nullptr) {
        domain.log(1, "failed to read %s. %X", stringsFileName, error);
        return;
    }
    webCaches().strings.store(strings);
}

const ZTString* VDomainWebFiles::getWebUserString(const char* key) const
{
    if (ZTDictionary* own = webCaches().strings.load()) {
        if (ZTString* text = own->stringForKey(key)) return text;
    }
    if (VDomain::defaultWebUserStrings != nullptr) {
        if (ZTString* text = VDomain::defaultWebUserStrings->stringForKey(key)) return text;
    }
    return &notFoundString;
}

ZTArray* VDomainWebFiles::getWebUserStringArray(const char* key) const
{
    if (ZTDictionary* own = webCaches().strings.load()) {
        if (ZTArray* array = own->arrayForKey(key)) return array;
    }
    return VDomain::defaultWebUserStrings != nullptr ? VDomain::defaultWebUserStrings->arrayForKey(key) : nullptr;
}

ZTMutableData* VDomain::getWebInterfaceFile(const char*, const ZTString*, ZTError&, webInterface)
{
    return nullptr;
}

ZTDictionary* VDomain::listWebInterfaceFiles(const ZTString*, ZTError& error, webInterface)
{
    error = &VDomainWebFiles::IllegalWebFileNameError;
    return nullptr;
}

std::string VDomainWebFiles::webInterfaceFolder(const std::string& domainFolder, const ZTString* folder,
                                                const char*& file, VDomain::webInterface which, ZTError& error)
{
    std::string path = domainFolder + "/" + WebDirectoryNames[which];
    if (folder != nullptr) {
        path += std::string("/") + folder->cString();
    } else if (const char* slash = std::strchr(file, '/')) {
        // "Account/name": a leading subfolder the interface knows.
        if (!recognisedFolder(file, unsigned(slash - file), which)) return {};
        path += "/" + std::string(file, size_t(slash - file));
        file = slash + 1;
    }
    if (!checkWebInterfaceSimpleFileName(file)) return {};
    error = nullptr;
    return path + "/" + file;
}

bool VDomainWebFiles::webInterfaceSubfolderAllowed(const ZTString* folder, VDomain::webInterface which)
{
    if (folder == nullptr || folder->cString()[0] == 0) return true;
    return recognisedFolder(folder->cString(), unsigned(std::strlen(folder->cString())), which);
}

bool VDomainWebFiles::isWebInterfaceFolder(const char* name, VDomain::webInterface which)
{
    return name != nullptr && recognisedFolder(name, unsigned(std::strlen(name)), which);
}

void VDomainWebFiles::retireWebCaches()
{
    WebCaches::FileCache emptied[3];
    ZBLockHolder holder(webCacheLock);
    for (int i = 0; i < 3; i++) emptied[i].swap(*stockCaches[i]);
}

ZTMutableData* VDomainLocal::getWebInterfaceFile(const char* file, const ZTString* folder,
                                                 ZTError& error, webInterface which)
{
    if (file == nullptr || folderPath == nullptr) return nullptr;
    std::string path = VDomainWebFiles::webInterfaceFolder(folderPath->cString(), folder, file, which, error);
    if (path.empty()) return nullptr;
    return VDomainWebFiles::readWebInterfaceFile(path.c_str(), error);
}

ZTDictionary* VDomainLocal::listWebInterfaceFiles(const ZTString* folder, ZTError& error,
                                                  webInterface which)
{
    if (!VDomainWebFiles::webInterfaceSubfolderAllowed(folder, which) || folderPath == nullptr) {
        error = &VDomainWebFiles::IllegalWebFileNameError;
        return nullptr;
    }
    error = nullptr;
    std::string path = std::string(folderPath->cString()) + "/" + VDomainWebFiles::WebDirectoryNames[which];
    if (folder != nullptr && folder->cString()[0] != 0) path += std::string("/") + folder->cString();
    return ZTFileManager::directoryContent(path.c_str(), ZTObject::plainObject);
}
