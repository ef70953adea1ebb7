// File-system operations as class operations: create, remove, move and link files and folders,
// existence tests, listings, attributes, ownership, whole-file reads, and rewrite, the one routine
// through which every settings, info and data file is written. An atomic rewrite goes through a
// fresh temporary file beside the target (fsynced), a rename over it and an fsync of the folder.
// No state but the temporary-name counter; nothing here locks files (callers serialise).
// Errors: the ZTUnixError object of the failing call, "end of file error" (ZTEndOfFileError),
// "User Name is not found in the OS registry" (ZTFileManager::UserNotFoundError).
#pragma once

// foundation
#include "foundation/ZTObject.h"

class ZTArray;
class ZTDictionary;
class ZTMutableData;
class ZTFileAttributes;
class ZTDirectoryEnumerator;

class ZTFileManager {
public:
    ZTFileManager() = delete;

    static bool fileSystemIsCaseSensitive(const char* path);
    static bool fileSystemIsThreadSafe(const char* path);

    // A new empty file, made exclusively with FileCreateMask.
    [[nodiscard]] static ZTError createFileAtPath(const char* path);
    [[nodiscard]] static ZTError createDirectoryAtPath(const char* path);
    // Missing parents first; an existing folder itself gives "file already exists".
    [[nodiscard]] static ZTError createDirectoryAtPathWithIntermediate(const char* path);
    [[nodiscard]] static ZTError removeFileAtPath(const char* path);
    [[nodiscard]] static ZTError removeFileAtPathIfExists(const char* path);
    [[nodiscard]] static ZTError removeDirectoryAtPath(const char* path, bool recursive);
    [[nodiscard]] static ZTError removeDirectoryAtPathIfExists(const char* path, bool recursive);
    // Removes everything inside the folder; symbolic links are removed, never followed.
    [[nodiscard]] static ZTError removeDirectoryContentsAtPath(const char* path);
    [[nodiscard]] static ZTError moveFile(const char* from, const char* to);
    [[nodiscard]] static ZTError moveFileIfExists(const char* from, const char* to);
    // A rename that never replaces a file at to (EEXIST); where the file system lacks such a
    // rename, a link and an unlink, which refuse one too.
    [[nodiscard]] static ZTError moveFileNoReplace(const char* from, const char* to);
    [[nodiscard]] static ZTError moveFileWithExtension(const char* from, const char* to, const char* ext);
    [[nodiscard]] static ZTError moveFileWithExtensionIfExists(const char* from, const char* to,
                                                               const char* ext);
    [[nodiscard]] static ZTError linkFile(const char* existing, const char* newPath);
    [[nodiscard]] static ZTError changeCurrentDirectoryPath(const char* path);

    static bool fileExistsAtPath(const char* path, bool* isDirectory = nullptr);
    static bool fileExistsAtPathStrictCase(const char* path, bool* isDirectory = nullptr);
    // Modification time in GMT seconds; 0 when the status cannot be read.
    static unsigned int fileModDateAtPath(const char* path, bool traverseLink);

    // "ZTModified", "ZTCreated" and (not for folders) "ZTFileSize"; null when stat fails.
    static ZTFileAttributes* readFileAttributesAtPath(const char* path, bool traverseLink,
                                                      ZTObject::autoreleaseMode mode);
    static ZTFileAttributes* fileAttributesAtPath(const char* path, bool traverseLink);
    // Entry names (ZTString) in listing order without "." and ".."; null when not openable.
    static ZTArray* readContentsOfDirectory(const char* path, ZTObject::autoreleaseMode mode);
    // True when the folder holds no entry whose name does not begin with ".".
    static bool directoryIsEmpty(const char* path);
    [[nodiscard]] static ZTError setFileOwner(const char* path, const char* userName, bool flag);

    // The whole file into the buffer (buffer left alone on an open failure). A file of
    // 0xFFFFFFFF bytes or more gives ZTUnixError(EFBIG), never a short read.
    [[nodiscard]] static ZTError readContentsOfFile(ZBMutableData& buffer, const char* path);
    static ZTMutableData* readContentsOfFile(const char* path, ZTError& error,
                                             ZTObject::autoreleaseMode mode);

    // Writes the whole file. In place: open with truncate and write. Atomically (any other
    // mode): a temporary file named path + "." + digits, fsynced, renamed over the path, then
    // the folder fsynced; on failure the old file is untouched and no temporary file stays.
    // writeAtomicallyOwnerOnly makes the new file mode 0600 before anything is written.
    [[nodiscard]] static ZTError rewrite(const char* path, const void* bytes, unsigned int length,
                                         atomicWriteMode mode);
    // The atomic rewrite of a secret: the file is the owner's alone from its creation on.
    [[nodiscard]] static ZTError rewritePrivate(const char* path, const void* bytes,
                                                unsigned int length);
    // Deletes the temporary files of atomic rewrites a killed process left in the folder:
    // regular files named as a rewrite names them (a file of the folder + "." + digits), or
    // as CreateFileWhole names its copy (any name + ".new" + digits + "-" + digits), and last
    // changed no later than notAfter (seconds since 1970), so a rewrite under way now is left
    // alone. Returns how many went.
    static int removeRewriteLeftovers(const char* folder, unsigned int notAfter);
    // The atomic rewrite for a folder of names users choose, none beginning with ".": the
    // temporary file is "." + the file's name + "." + digits, so that a leftover can be told
    // from a user's file, and swept by removeHiddenRewriteLeftovers even where the file it was
    // to replace never came to be.
    [[nodiscard]] static ZTError rewriteHidden(const char* path, const void* bytes, unsigned int length);
    static int removeHiddenRewriteLeftovers(const char* folder, unsigned int notAfter);
    // fsync of the folder holding path, so a rename or creation in it survives a crash.
    [[nodiscard]] static ZTError syncParentFolder(const char* path);

    // A depth-first walk of the tree below the path (autoreleased).
    static ZTDirectoryEnumerator* enumeratorAtPath(const char* path);
    // Total size of the files of the tree (64-bit: a tree passes 4 GB); the number of entries
    // through count.
    static unsigned long long calculateContentsSize(const char* path, unsigned int* count);
    // One level: file name -> attributes, folder name -> { directory = directory }.
    static ZTDictionary* directoryContent(const char* path, ZTObject::autoreleaseMode mode);

    static const ZTConstantString directoryFlag;
    static const ZTConstantString UserNotFoundError;
};
