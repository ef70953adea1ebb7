// The files of one record file set, named by the base path, a dot and an extension: the paths,
// the moves that reach the disk (each followed by an fsync of the folder), and the recovery of
// an interrupted merge at opening. For DIRDataFile's own sources; no state, no lock.
// Errors: the file layer's.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZTString;

class DIRDataFileFiles {
public:
    static constexpr const char* tmpExtension = "tmp";
    static constexpr const char* newUpdatesExtension = "newupd";
    static constexpr const char* newDataExtension = "newdata";
    static constexpr const char* oldUpdatesExtension = "oldupd";
    static constexpr const char* oldDataExtension = "olddata";

    // base.extension (autoreleased).
    static ZTString* path(const ZTString* base, const char* extension);
    static bool exists(const ZTString* base, const char* extension);
    // A missing file is no error.
    [[nodiscard]] static ZTError remove(const ZTString* base, const char* extension);
    [[nodiscard]] static ZTError move(const ZTString* base, const char* from, const char* to);
    [[nodiscard]] static ZTError syncFolder(const ZTString* base);
    // Finishes a merge whose new pair is complete, or removes what an unfinished one left.
    static void recover(const ZTString* base);
};
