// The lock and clock diagnostics go through the console log like every other console line.

// foundation
#include "foundation/ZTLog.h"

// this folder
#include "foundation/ZTLockConsole.h"

void ZTLockConsole(const char* format, const char* text) { ZTLog(format, text != nullptr ? text : ""); }

void ZTLockConsoleNumber(const char* format, int number) { ZTLog(format, number); }
