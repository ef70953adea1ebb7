// VListChanges: the marker of a list rename or removal, a file in the domain's list folder
// written before the change's first step and removed after its last, and the finishing, at the
// domain's start, of a change a stop cut short: a rename moves on whatever was left under the
// old name (mailboxes, then the list's files), a removal deletes what is left.
// No lock of its own: a rename runs under the domain content lock, a removal in the last
// holder's release, the finishing before the domain's lists are registered.
// Errors: the file layer's, from writing a marker.
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class VDomain;
class ZTArray;

class VListChanges {
public:
    // The marker of the rename of listName into newName (null: of its removal), written and
    // synced; path is set to it on success and left empty on failure.
    [[nodiscard]] static ZTError mark(VDomain* domain, const char* listName, const char* newName,
                                      std::string& path);
    // Removes a marker mark wrote and clears path; nothing for an empty path.
    static void unmark(std::string& path);
    // Finishes the changes whose markers are among the entries of the domain's list folder,
    // logging each; true when there was one, so that the folder is to be read again.
    static bool finishInterruptedChanges(VDomain* domain, const std::string& folder, ZTArray* entries);
};
