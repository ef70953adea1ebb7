// VCentralDirectory: start-up and shutdown calls.

// this folder
#include "directory/VCentralDirectory.h"
#include "directory/VDirectory.h"
#include "directory/VDirectoryFile.h"

// The file unit is the local kind; the LDAP unit, the remote one, joins it here.
void VCentralDirectory::init()
{
    VDirectory::setUnitKinds(&VDirectoryFile::kind, nullptr);
    VDirectory::init();
}

void VCentralDirectory::retire()
{
    VDirectory::retire();
    VDirectory::setUnitKinds(nullptr, nullptr);
}
