// File attribute dictionaries and the file manager's listings built on them.

// system
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// this folder
#include "foundation/ZTDescriptorIO.h"
#include "foundation/ZTDirectoryEnumerator.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"

// Turns the result of stat or lstat into a dictionary of dates and size, and builds folder
// listings and totals. readFileAttributesAtPath fills the dictionary, and fileSize and
// fileModificationDate read it back through the same key constants. calculateContentsSize and
// directoryContent both drive an enumerator, the first through the tree and the second through the
// top level only, each with a local autorelease pool for its temporary objects.
constinit const ZTConstantString ZTFileAttributes::modificationDateAttribute{"ZTModified"};
constinit const ZTConstantString ZTFileAttributes::creationDateAttribute{"ZTCreated"};
constinit const ZTConstantString ZTFileAttributes::sizeAttribute{"ZTFileSize"};
constinit const ZTConstantString ZTFileManager::directoryFlag{"directory"};

ZTFileAttributes::ZTFileAttributes(autoreleaseMode mode) : ZTDictionary(mode) {}

ZTFileAttributes::~ZTFileAttributes() = default;

unsigned int ZTFileAttributes::fileModificationDate() const
{
    ZTObject* value = objectForKey(&modificationDateAttribute);
    if (value == nullptr) return 0;
    if (ZTDate::inClass(value)) return static_cast<ZTDate*>(value)->sysTime();
    if (ZTString::inClass(value)) return ZTStringToTime(static_cast<ZTString*>(value)->cString());
    return 0;
}

unsigned int ZTFileAttributes::fileSize() const
{
    ZTObject* value = objectForKey(&sizeAttribute);
    return value != nullptr ? static_cast<unsigned int>(value->intValue()) : 0;
}

namespace {

// The size as the int that fileSize() reads back as unsigned; past 4 GiB it stays at the
// largest 32-bit size instead of wrapping to a small one.
int sizeAsNumber(off_t size)
{
    // A size of 3 GiB, 3221225472, is stored as -1073741824 and comes back unchanged through the
    // cast in fileSize(); 5 GiB is stored as -1 and comes back as 4294967295.
    unsigned int clipped = size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<unsigned int>(size);
    return static_cast<int>(clipped);
}

void setOwned(ZTDictionary* dictionary, ZTObject* value, const ZTString* key)
{
    // The temporary reference takes over the one from new and drops it at the end of the
    // statement. From then on the value lives only through the dictionary, so callers must not go
    // on using their pointer.
    dictionary->setObjectForKey(ZBRef<ZTObject>::adopt(value).get(), key);
}

} // namespace

ZTFileAttributes* ZTFileManager::readFileAttributesAtPath(const char* path, bool traverseLink,
                                                          ZTObject::autoreleaseMode mode)
{
    struct stat status;
    // stat describes the target of a link and lstat the link itself, so a dangling link gives null
    // only when links are followed.
    int rc = traverseLink ? ::stat(path, &status) : ::lstat(path, &status);
    if (rc != 0) return nullptr;
    ZTFileAttributes* attributes = new ZTFileAttributes(mode);
    setOwned(attributes, new ZTDate(static_cast<unsigned int>(status.st_mtime), ZTObject::plainObject),
             &ZTFileAttributes::modificationDateAttribute);
    setOwned(attributes, new ZTDate(static_cast<unsigned int>(status.st_ctime), ZTObject::plainObject),
             &ZTFileAttributes::creationDateAttribute);
    // With no size stored, fileSize() gives 0 for a folder, so folders add nothing to the total in
    // calculateContentsSize.
    if (!S_ISDIR(status.st_mode))
        setOwned(attributes, new ZTNumber(sizeAsNumber(status.st_size), ZTObject::plainObject),
                 &ZTFileAttributes::sizeAttribute);
    return attributes;
}

ZTFileAttributes* ZTFileManager::fileAttributesAtPath(const char* path, bool traverseLink)
{
    return readFileAttributesAtPath(path, traverseLink, ZTObject::autoreleasedObject);
}

ZTArray* ZTFileManager::readContentsOfDirectory(const char* path, ZTObject::autoreleaseMode mode)
{
    ZTArray* names = nullptr;
    // One level, every name but "." and ".." (hidden names stay in this list).
    DIR* dir = ZTOpenFolder(path);
    // A null result means the folder could not be opened; an empty folder gives an empty array.
    if (dir != nullptr) {
        names = new ZTArray(20, mode);
        while (dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            ZBRef<ZTString> name =
                ZBRef<ZTString>::adopt(new ZTString(entry->d_name, ZTObject::plainObject));
            names->addObject(name.get());
        }
        closedir(dir);
    }
    return names;
}

ZTDirectoryEnumerator* ZTFileManager::enumeratorAtPath(const char* path)
{
    return new ZTUnixDirectoryEnumerator(path, ZTObject::autoreleasedObject);
}

unsigned long long ZTFileManager::calculateContentsSize(const char* path, unsigned int* count)
{
    // Takes the enumerator and the attributes of the entries; only plain numbers leave the
    // function, so nothing returned depends on the pool.
    ZBAutoreleasePool pool;
    unsigned long long total = 0;
    unsigned int entries = 0;
    ZTDirectoryEnumerator* walk = enumeratorAtPath(path);
    ZBMutableData relative(256);
    while (walk->nextObject(relative)) {
        // Folders are counted although they add no bytes, and so is an entry whose attributes
        // cannot be read.
        entries++;
        if (ZTFileAttributes* attributes = walk->fileAttributes()) total += attributes->fileSize();
    }
    if (count != nullptr) *count = entries;
    return total;
}

ZTDictionary* ZTFileManager::directoryContent(const char* path, ZTObject::autoreleaseMode mode)
{
    ZTDictionary* result = new ZTDictionary(mode);
    // The pool must start after result is made: an autoreleased result created inside it would be
    // released on return, before the caller could use it.
    ZBAutoreleasePool pool;
    ZTDirectoryEnumerator* walk = enumeratorAtPath(path);
    ZBMutableData relative(256);
    ZTObject* flag = const_cast<ZTConstantString*>(&directoryFlag);
    // A path that cannot be opened ends the loop at once and gives an empty dictionary, unlike
    // readContentsOfDirectory, which gives null.
    while (walk->nextObject(relative)) {
        // The buffer carries no terminating NUL, so the name is copied by its length before
        // c_str() is used.
        std::string name(relative.bytes(), relative.length());
        if (!walk->isDirectory()) {
            // Null (a file that vanished) stores nothing.
            result->setObjectForKey(walk->fileAttributes(), name.c_str());
        } else {
            // A folder is told from a file by this one-entry dictionary, in which the flag
            // constant is both key and value.
            ZTDictionary* marker = new ZTDictionary(ZTObject::plainObject);
            marker->setObjectForKey(flag, &directoryFlag);
            setOwned(result, marker, ZTString::stringWithCString(name.c_str()));
            // Without this the next call would enter the folder and add keys such as "sub/file" to
            // a listing meant for one level.
            walk->skipDescendents();
        }
    }
    return result;
}
