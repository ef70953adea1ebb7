// ZTFileAttributes: one file's attributes as a dictionary: "ZTModified" (ZTDate, modification
// time), "ZTCreated" (ZTDate, last status change) and, except for folders, "ZTFileSize"
// (ZTNumber). Made by ZTFileManager::readFileAttributesAtPath; no lock (one owner at a time).
#pragma once

// foundation
#include "foundation/ZTDictionary.h"

class ZTFileAttributes : public ZTDictionary {
public:
    explicit ZTFileAttributes(autoreleaseMode mode);
    ~ZTFileAttributes() override;

    // The "ZTModified" seconds: a date's value, or a property-list date string parsed; 0 when
    // absent or of another kind.
    unsigned int fileModificationDate() const;
    // The "ZTFileSize" value; 0 when absent (folders).
    unsigned int fileSize() const;

    static const ZTConstantString modificationDateAttribute;
    static const ZTConstantString creationDateAttribute;
    static const ZTConstantString sizeAttribute;
};
