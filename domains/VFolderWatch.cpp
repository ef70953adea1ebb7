// The kernel queues a change's event before the changing call returns, so a change made before a
// request was read is pending when the request asks; the owner takes changes before it looks,
// which makes the answer as exact as a status asked at that moment.

// system
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

// this folder
#include "domains/VFolderWatch.h"

namespace {

// A folder above a file changes what the path names only when it is itself moved or removed
// (a folder or link put in its place needs that first): the entries beside it, a busy /tmp's
// say, are no change of the path. A link is never followed: the folders watched are those the
// path names.
constexpr uint32_t folderChanges = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr uint32_t fileChanges = folderChanges | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
constexpr size_t watchesMost = 512;

bool within(std::string_view path, std::string_view prefix)
{
    if (prefix.empty()) return true;
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || prefix == "/";
}

}  // namespace

VFolderWatch::~VFolderWatch()
{
    if (instance >= 0) ::close(instance);
}

bool VFolderWatch::openInstance()
{
    if (instance >= 0) return true;
    if (failed) return false;
    instance = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    failed = instance < 0;
    return !failed;
}

bool VFolderWatch::watchFolder(const std::string& folder, uint32_t mask)
{
    auto found = watches.find(folder);
    if (found != watches.end() && (found->second.mask & mask) == mask) return true;
    if (found == watches.end() && watches.size() >= watchesMost) return false;
    uint32_t wanted = mask | (found != watches.end() ? found->second.mask : 0);
    int descriptor = inotify_add_watch(instance, folder.c_str(), wanted);
    if (descriptor < 0) return false;
    if (found != watches.end() && found->second.descriptor != descriptor) {
        // The path names another folder now; the old one's events no longer matter.
        (void)inotify_rm_watch(instance, found->second.descriptor);
        folders.erase(found->second.descriptor);
    }
    watches[folder] = Watch{descriptor, wanted};
    folders[descriptor] = folder;
    return true;
}

bool VFolderWatch::watchFileFolders(const std::string& path)
{
    if (path.empty() || path[0] != '/' || !openInstance()) return false;
    size_t last = path.rfind('/');
    for (size_t at = 0;; at = path.find('/', at + 1)) {
        std::string folder = at == 0 ? std::string("/") : path.substr(0, at);
        if (!watchFolder(folder, at == last ? fileChanges : folderChanges)) return false;
        if (at == last) break;
    }
    // Asked with the watches in place: a link put in later is told as a change.
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr && path == resolved;
}

bool VFolderWatch::pending() const
{
    if (instance < 0) return false;
    int queued = 0;
    // A failed question is answered as a change: the taking then finds out.
    return ::ioctl(instance, FIONREAD, &queued) != 0 || queued > 0;
}

// Watches at and below a path changed no longer stand for what the path names now.
void VFolderWatch::forgetFrom(std::string_view path)
{
    for (auto at = watches.begin(); at != watches.end();) {
        if (within(at->first, path)) {
            (void)inotify_rm_watch(instance, at->second.descriptor);
            folders.erase(at->second.descriptor);
            at = watches.erase(at);
        } else {
            ++at;
        }
    }
}

bool VFolderWatch::takeChanges(const std::function<void(std::string_view)>& stale)
{
    if (instance < 0) return false;
    bool took = false;
    alignas(struct inotify_event) char events[8192];
    for (;;) {
        ssize_t length = ::read(instance, events, sizeof events);
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) {
            if (length < 0 && errno != EAGAIN) {
                // Nothing more can be told: every kept file is read again.
                stale("");
                forgetFrom("");
                took = true;
            }
            return took;
        }
        took = true;
        // A read gives every whole event that fits: one that left room for the largest event
        // took the queue empty, and the read that would tell so is spared.
        bool drained = size_t(length) <= sizeof events - (sizeof(struct inotify_event) + NAME_MAX + 1);
        for (char* at = events; at < events + length;) {
            auto* event = reinterpret_cast<struct inotify_event*>(at);
            at += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                stale("");
                forgetFrom("");
                continue;
            }
            auto folder = folders.find(event->wd);
            if (folder == folders.end()) continue;
            std::string changed = folder->second;
            if (event->len > 0 && event->name[0] != 0) {
                if (changed != "/") changed += '/';
                changed += event->name;
            }
            stale(changed);
            // A folder renamed, removed or replaced: its watches name another folder now.
            // (A folder's own event, its removal's IN_IGNORED included, has no name.)
            if (event->len == 0 || (event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
                forgetFrom(changed);
        }
        if (drained) return took;
    }
}
