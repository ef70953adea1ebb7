// Helpers shared by the address-list sources: the zone list under "IP lists" and the data
// files of the lists in the settings folder.
#pragma once

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTError.h"

namespace VIPListsPrivate {

// Publishes a new zone list (retained); the old one dies with its last reader.
void publishRBLDomains(ZTArray* zones);
ZBRef<ZTArray> currentRBLDomains();
// Path of name.data in the settings folder (autoreleased).
ZTString* dataFilePath(const char* name);
// The file's text, empty when missing or unreadable (logged); a new plain string.
ZTMutableString* readDataFile(const char* name);
[[nodiscard]] ZTError writeDataFile(const char* name, const char* text);

} // namespace VIPListsPrivate
