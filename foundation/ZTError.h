// Error results: ZTError (null for success, else a pointer to an immortal ZTConstantString
// compared by identity), ZT_TRY, and the constant string class the error objects are made of.
// Declare an error constant as
//   constinit const ZTConstantString SomethingFailedError{"something failed"};
// in the source file and as `extern const ZTConstantString SomethingFailedError;` in its header.
#pragma once

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"
