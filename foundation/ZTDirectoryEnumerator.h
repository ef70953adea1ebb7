// Depth-first walks of a folder tree: each entry's path relative to the root, pre-order, in the
// operating system's listing order, hidden names (leading ".") skipped. At most 20 folders are
// open at once (the root and 19 levels); deeper folders are returned but never entered, which
// also ends link cycles. An enumerator belongs to the thread that made it. No errors: folders
// that cannot be opened are skipped.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTObject.h"

class ZTFileAttributes;

class ZTDirectoryEnumerator : public ZTObject {
public:
    explicit ZTDirectoryEnumerator(autoreleaseMode mode) : ZTObject(mode) {}

    // True with the next entry's relative path in path (not NUL-terminated); false at the end.
    virtual bool nextObject(ZBMutableData& path) = 0;
    // Attributes of the entry returned last (links followed), autoreleased; null when none.
    virtual ZTFileAttributes* fileAttributes() = 0;
    // The entry returned last is not entered.
    virtual void skipDescendents() = 0;
    // Whether the entry returned last is a folder (links followed).
    virtual bool isDirectory() = 0;
};

class ZTUnixDirectoryEnumerator : public ZTDirectoryEnumerator {
public:
    static constexpr int maxOpenFolders = 20;

    ZTUnixDirectoryEnumerator(const char* root, autoreleaseMode mode);
    ~ZTUnixDirectoryEnumerator() override;

    bool nextObject(ZBMutableData& path) override;
    ZTFileAttributes* fileAttributes() override;
    void skipDescendents() override { descend = false; }
    bool isDirectory() override;
    const ZTString* classID() const override;

    static const ZTConstantString ID;

private:
    struct Level {
        std::string relative;
        void* stream = nullptr;  // DIR*
    };

    std::string currentFullPath() const;
    std::string fullPathOf(const std::string& relative) const;

    Level levels[maxOpenFolders];
    int depth = 0;
    bool descend = true;
    bool finished = false;
    bool hasCurrent = false;
    std::string root;
    std::string currentName;
};
