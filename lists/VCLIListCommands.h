// The mailing-list commands of the administration interface: LISTLISTS, CREATELIST, RENAMELIST,
// DELETELIST, GETLIST, UPDATELIST and LIST, added to the interpreter's command index at start-up.
// Stateless; each body runs on the session's thread and holds a list only while it works.
// Errors: the interpreter's, "Unknown Mailing List", "Unknown Distribution Mode" and those of
// the domain and list operations.
#pragma once

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

class ZTObject;
class VAdminCommander;

namespace VCLIListCommands {
extern const ZTConstantString UnknownDistributionModeError;  // "Unknown Distribution Mode"

void install();
void remove();

ZTError listLists(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError createList(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError renameList(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError deleteList(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError getList(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError updateList(VAdminCommander& commander, ZBRef<ZTObject>& result);
ZTError list(VAdminCommander& commander, ZBRef<ZTObject>& result);
}  // namespace VCLIListCommands
