// VAccountLocal Web Site and roaming files: plain files in the account's "web" and "roaming"
// folders, with a name check that keeps every name inside its folder and the Web Site limits.

// system
#include <atomic>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTStringConv.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "accounts/VAccountLocal.h"

// Stores, reads, lists, renames and deletes the files of two per-account folders, the Web Site and
// the roaming one, whose paths come from serviceFileName. A name from a caller has to pass
// checkWebFileName before inFolder joins it to a folder, since nothing after that looks at it
// again. Both kinds of upload end in storeFile with their own size cap, but only Web Site uploads
// are measured against the account's total size and file count. The roaming index page is produced
// by a builder installed at run time, the one piece of state shared between accounts here.
constinit const ZTConstantString VAccountLocal::IllegalWebFileNameError{
    "illegal name for a web site file"};
constinit const ZTConstantString VAccountLocal::NoWebSpaceError{"no Web Site space available"};
constinit const ZTConstantString VAccountLocal::TooManyWebFilesError{
    "too many files in the Web Site"};
constinit const ZTConstantString VAccountLocal::WebSiteDisabledError{"Web Site is not enabled"};
constinit const ZTConstantString VAccountLocal::WebFileTooLargeError{"the file is too large"};

namespace {

// Atomic because it may be installed while requests load it; until then it is null and
// getWebRoaming answers null for the index.
std::atomic<VAccountLocal::FolderIndexBuilder> roamingIndexBuilder{nullptr};

// Largest single upload in bytes, compared with the source's size: 4 MiB for a site file, 1 MiB
// for a roaming one. They apply whatever the account's own limits are.
constexpr unsigned int maxWebFile = 4194304, maxRoamingFile = 1048576;

// Joins without checking, so the name must already have passed checkWebFileName.
std::string inFolder(const ZTString* folder, const char* name)
{
    return std::string(folder->cString()) + "/" + name;
}

ZTMutableData* readFile(const std::string& path, unsigned int* modificationTime)
{
    // Taken before the contents: if the file is replaced in between, newer data goes out with an
    // older time, not old data with a newer time.
    if (modificationTime != nullptr) *modificationTime = ZTFileManager::fileModDateAtPath(path.c_str(), true);
    ZTError error = nullptr;
    return ZTFileManager::readContentsOfFile(path.c_str(), error, ZTObject::plainObject);
}

// Sets stored only once the source has been read, so it means nothing to the caller after an
// earlier error.
[[nodiscard]] ZTError storeFile(const ZTString* folder, const char* name, const ZTReadableSource& source,
                                unsigned int limit, unsigned int* stored)
{
    if (!ZTFileManager::fileExistsAtPath(folder->cString()))
        ZT_TRY(ZTFileManager::createDirectoryAtPath(folder->cString()));
    // A file over the limit is refused whole: a cut copy would pass for the upload.
    if (source.size() > limit) return &VAccountLocal::WebFileTooLargeError;
    // The cast cannot cut the size, as it was just found to be within a 32-bit limit.
    unsigned int size = (unsigned int)source.size();
    ZBMutableData data(size);
    ZT_TRY(source.read(0, data, 0, size));
    *stored = (unsigned int)data.length();
    return ZTFileManager::rewriteHidden(inFolder(folder, name).c_str(), data.bytes(), *stored);
}

// Takes the file about to be overwritten out of the totals. A missing file or a directory leaves
// them as they are.
void replacedFile(const std::string& path, unsigned long long* total, unsigned int* count)
{
    bool directory = false;
    if (!ZTFileManager::fileExistsAtPath(path.c_str(), &directory) || directory) return;
    ZBRef<ZTFileAttributes> attributes = ZBRef<ZTFileAttributes>::adopt(
        ZTFileManager::readFileAttributesAtPath(path.c_str(), false, ZTObject::plainObject));
    // The count is unsigned, so taking one from zero would wrap to a huge number and refuse the
    // upload.
    if (!attributes || *count == 0) return;
    // The file may have grown since the folder was summed, hence the floor at zero.
    unsigned long long size = attributes->fileSize();
    *total = size < *total ? *total - size : 0;
    (*count)--;
}

}  // namespace

void VAccountLocal::setRoamingIndexBuilder(FolderIndexBuilder builder)
{
    roamingIndexBuilder.store(builder);
}

// A leading dot is refused, which rules out ".." as well as the hidden names listWebFiles skips.
// "index.html" is refused in any letter case, because for roaming files that name means the
// generated listing.
ZTError VAccountLocal::checkWebFileName(const char* name)
{
    if (name == nullptr || name[0] == 0 || name[0] == '.' || strchr(name, '/') != nullptr ||
        strchr(name, '\\') != nullptr || ZTEqualStringsNoCase(name, "index.html"))
        return &IllegalWebFileNameError;
    for (const char* at = name; *at != 0; at++) {
        // Without the cast, a byte such as 0xC3 is -61 where char is signed, and names with UTF-8
        // letters would be refused as control characters.
        if ((unsigned char)*at < 0x20 || *at == 0x7F) return &IllegalWebFileNameError;
    }
    return nullptr;
}

ZTMutableData* VAccountLocal::getWebFile(const char* name, unsigned int* modificationTime) const
{
    ZBAutoreleasePool pool;
    // Has to come before the check, which refuses an empty name.
    if (name == nullptr || name[0] == 0) name = "default.html";
    if (checkWebFileName(name) != nullptr) return nullptr;
    return readFile(inFolder(serviceFileName(&WebSiteExtension), name), modificationTime);
}

ZTError VAccountLocal::putWebFile(const char* name, const ZTReadableSource& source) const
{
    ZBAutoreleasePool pool;
    ZT_TRY(checkWebFileName(name));
    ZTString* folder = serviceFileName(&WebSiteExtension);
    const int64_t sizeLimit = getLargeSizeSetting(&keyWebSiteSizeLimit);
    const int fileLimit = getIntSetting(&keyWebSiteFileLimit);
    unsigned long long total = 0;
    unsigned int count = 0;
    // With neither limit positive the folder need not be summed: a zero limit refuses below
    // whatever the totals are, and a negative one is no limit.
    if (sizeLimit >= 1 || fileLimit >= 1) {
        total = ZTFileManager::calculateContentsSize(folder->cString(), &count);
        // A file replaced gives back its place and its size, as a delete and a put would.
        replacedFile(inFolder(folder, name), &total, &count);
    }
    if (sizeLimit == 0) return &WebSiteDisabledError;
    // With a limit of 1000, 900 bytes stored and a 300-byte file being replaced, total is 600: an
    // upload of 400 fits exactly, 401 is refused.
    if (sizeLimit > 0 && (unsigned long long)source.size() + total > (unsigned long long)sizeLimit)
        return &NoWebSpaceError;
    // At a limit of 5 with 5 files present, replacing one leaves count at 4 and passes, while a
    // new name is refused.
    if (fileLimit >= 0 && count >= (unsigned int)fileLimit) return &TooManyWebFilesError;
    unsigned int stored = 0;
    ZTError error = storeFile(folder, name, source, maxWebFile, &stored);
    if (error != nullptr) log(1, "WebFile '%s' uploading failed. %X", name, error);
    else log(2, "WebFile '%s' uploaded (%dbytes)", name, (int)stored);
    return error;
}

ZTError VAccountLocal::deleteWebFile(const char* name) const
{
    ZBAutoreleasePool pool;
    ZTError error = checkWebFileName(name);
    if (error == nullptr)
        error = ZTFileManager::removeFileAtPath(inFolder(serviceFileName(&WebSiteExtension), name).c_str());
    // The name can be null here, as a null name is one of the errors logged; on success it cannot.
    if (error != nullptr) log(1, "WebFile '%s' deleting failed. %X", name != nullptr ? name : "", error);
    else log(2, "WebFile '%s' deleted", name);
    return error;
}

// Moves the file only if both names pass. No limits are consulted, since a rename adds no data.
ZTError VAccountLocal::renameWebFile(const char* oldName, const char* newName) const
{
    ZBAutoreleasePool pool;
    ZTError error = checkWebFileName(oldName);
    if (error == nullptr) error = checkWebFileName(newName);
    ZTString* folder = serviceFileName(&WebSiteExtension);
    if (error == nullptr)
        error = ZTFileManager::moveFile(inFolder(folder, oldName).c_str(), inFolder(folder, newName).c_str());
    const char* a = oldName != nullptr ? oldName : "";
    const char* b = newName != nullptr ? newName : "";
    if (error != nullptr) log(1, "WebFile '%s' cannot be renamed into '%s'. %X", a, b, error);
    else log(2, "WebFile '%s' renamed into '%s'", a, b);
    return error;
}

unsigned int VAccountLocal::infoWebFiles(unsigned int* fileCount) const
{
    ZBAutoreleasePool pool;
    unsigned int count = 0;
    unsigned long long size = ZTFileManager::calculateContentsSize(serviceFileName(&WebSiteExtension)->cString(), &count);
    if (fileCount != nullptr) *fileCount = count;
    // Shown in 32 bits: a larger site shows the largest size rather than a wrapped one.
    return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(size);
}

// The caller owns the returned dictionary of attributes keyed by file name. It is empty when the
// folder gives no listing.
ZTDictionary* VAccountLocal::listWebFiles() const
{
    ZBAutoreleasePool pool;
    ZTDictionary* result = new ZTDictionary(plainObject);
    ZTString* folder = serviceFileName(&WebSiteExtension);
    ZTArray* names = ZTFileManager::readContentsOfDirectory(folder->cString(), autoreleasedObject);
    for (int i = 0; names != nullptr && i < (int)names->count(); i++) {
        const char* name = names->stringAtIndex(i)->cString();
        // An upload under way: no site file has such a name.
        if (name[0] == '.') continue;
        std::string path = inFolder(folder, name);
        bool directory = false;
        if (!ZTFileManager::fileExistsAtPath(path.c_str(), &directory) || directory) continue;
        ZBRef<ZTFileAttributes> attributes = ZBRef<ZTFileAttributes>::adopt(
            ZTFileManager::readFileAttributesAtPath(path.c_str(), false, plainObject));
        // The file may have gone since the folder was read; it is left out and the listing goes
        // on.
        if (!attributes) continue;
        result->setObjectForKey(attributes.get(), name);
    }
    return result;
}

ZTMutableData* VAccountLocal::getWebRoaming(const char* name, unsigned int* modificationTime) const
{
    ZBAutoreleasePool pool;
    // Tested before checkWebFileName, which would refuse both an empty name and "index.html". This
    // path leaves modificationTime unset.
    if (name == nullptr || name[0] == 0 || ZTEqualStringsNoCase(name, "index.html")) {
        // The listing is a page of the web layer, which installs its builder.
        FolderIndexBuilder builder = roamingIndexBuilder.load();
        if (builder == nullptr) return nullptr;
        return builder(serviceFileName(&WebRoamingExtension)->cString(), "index.html");
    }
    if (checkWebFileName(name) != nullptr) return nullptr;
    return readFile(inFolder(serviceFileName(&WebRoamingExtension), name), modificationTime);
}

// Only the per-file cap applies here: the Web Site size and file limits are not looked at.
ZTError VAccountLocal::putWebRoaming(const char* name, const ZTReadableSource& source) const
{
    ZBAutoreleasePool pool;
    ZT_TRY(checkWebFileName(name));
    unsigned int stored = 0;
    return storeFile(serviceFileName(&WebRoamingExtension), name, source, maxRoamingFile, &stored);
}

ZTError VAccountLocal::deleteWebRoaming(const char* name) const
{
    ZBAutoreleasePool pool;
    ZT_TRY(checkWebFileName(name));
    return ZTFileManager::removeFileAtPath(inFolder(serviceFileName(&WebRoamingExtension), name).c_str());
}

ZTError VAccountLocal::renameWebRoaming(const char* oldName, const char* newName) const
{
    ZBAutoreleasePool pool;
    ZT_TRY(checkWebFileName(oldName));
    ZT_TRY(checkWebFileName(newName));
    ZTString* folder = serviceFileName(&WebRoamingExtension);
    return ZTFileManager::moveFile(inFolder(folder, oldName).c_str(), inFolder(folder, newName).c_str());
}
