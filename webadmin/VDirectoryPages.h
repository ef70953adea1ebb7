// The WebAdmin "Directory" realm: the storage unit list with unit creation, a unit's removal
// behind its own confirmation form, the directory's access-right list and one element's page,
// the record browser, and each unit's own pages under its base DN (the file unit's settings,
// schema and class pages, the LDAP unit's settings and schema pages); and the central
// directory's settings page of the Domains realm. Pages run on the WebAdmin session threads
// and keep no state; the rights list changes only through VDirectory::setAccessRights.
// Errors: the directory's.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VDirectory;
class VDirectoryFile;
class VDirectoryLDAP;
class VMutableData;
class VWebSettings;

// Form keys the directory unit pages share.
extern const ZTConstantString keyNewLocation;  // "NewLocation"
extern const ZTConstantString keyRelocate;     // "Relocate"

class VDirectoryPages {
public:
    // Installs the realm with the WebAdmin site, and takes it away.
    static void init();
    static void retire();

    // The realm: path is what follows "Directory/", without ".html". A new page (+1), or null
    // when there is no such page.
    static VMutableData* webMasterProcessor(VWebSettings* request, char* path);
};

// The Domains realm's "DomainsDirectory" page (the central directory's settings), put into the
// domain pages' slot and taken out.
void InstallDomainsDirectoryPage(bool install);

// A file unit's pages: "Settings", "Schema" and "Class/name" (any case). +1 or null.
VMutableData* WebDirectoryFilePages(VWebSettings* request, VDirectoryFile* unit, char* path);

// A unit's settings page: the move to the base DN posted in "NewLocation" (the result code),
// and the mount point shown (the portion ^t...^t kept for a unit below the root, ^T, and the
// "NewLocation" field at ^O).
[[nodiscard]] ZTError WebRelocateUnit(const VWebSettings* request, const VDirectory* unit);
void WebPutUnitMountPoint(VMutableData* page, const VDirectory* unit);

// An LDAP unit's pages: "Settings" and "Schema" (any case). +1 or null.
VMutableData* WebDirectoryLDAPPages(VWebSettings* request, VDirectoryLDAP* unit, const char* path);
