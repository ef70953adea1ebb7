// The command bodies of the interpreter, by family, and the index that orders their words.
// Each body reads its arguments from the commander's cursor, checks the end of the line, then
// the right, then calls one operation. Stateless; run on the calling session's thread.
// Errors: the interpreter's (VAdminCommander) and those of the operations called.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZTObject;
class VAdminCommander;

using VCLIBody = ZTError (*)(VAdminCommander& commander, ZTObject*& result);

struct VCLICommand {
    const char* word;
    // Null when the command has no short form.
    const char* alias;
    VCLIBody body;
};

// The commands in the order their words are tried; count receives their number.
const VCLICommand* VCLICommandIndex(int& count);

// Server, module, rules and routing commands.
namespace VCLIServerCommands {
ZTError shutdown(VAdminCommander& commander, ZTObject*& result);
ZTError getModule(VAdminCommander& commander, ZTObject*& result);
ZTError setModule(VAdminCommander& commander, ZTObject*& result);
ZTError updateModule(VAdminCommander& commander, ZTObject*& result);
ZTError getServerRules(VAdminCommander& commander, ZTObject*& result);
ZTError setServerRules(VAdminCommander& commander, ZTObject*& result);
ZTError route(VAdminCommander& commander, ZTObject*& result);
}  // namespace VCLIServerCommands
