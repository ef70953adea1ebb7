// Changes under watched folders, told by one inotify instance, so that bytes kept from a file
// are known current while no change is pending, without a status asked of the file each time.
// Not locked: one thread's own (a thread asks its own instance; the questions of threads sharing
// one contend in the kernel). Returns no error objects: a folder that cannot be watched leaves its
// files to the status check.

#pragma once

// system
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

class VFolderWatch {
public:
    VFolderWatch() = default;
    VFolderWatch(const VFolderWatch&) = delete;
    VFolderWatch& operator=(const VFolderWatch&) = delete;
    ~VFolderWatch();

    // Watches what a file's bytes depend on: its folder for any change, each folder above it for
    // its own move or removal, from the root down (so that a folder replaced while the watches
    // are added is told). False when the path is not absolute and free of links (a link target's changes
    // would go unseen) or a watch cannot be added.
    bool watchFileFolders(const std::string& path);

    // Whether the kernel holds changes not yet taken.
    [[nodiscard]] bool pending() const;

    // Takes every queued change and calls stale with the path of each entry changed; a folder's
    // path stands for everything under it, an empty path for everything. True when any was
    // taken (watches may have gone with it).
    bool takeChanges(const std::function<void(std::string_view)>& stale);

    // Whether the instance is open (the first watch opens it).
    [[nodiscard]] bool open() const { return instance >= 0; }

private:
    struct Watch {
        int descriptor;
        uint32_t mask;
    };
    bool openInstance();
    bool watchFolder(const std::string& folder, uint32_t mask);
    void forgetFrom(std::string_view path);

    int instance = -1;
    bool failed = false;
    std::unordered_map<std::string, Watch> watches;
    std::unordered_map<int, std::string> folders;
};
