// Error results: ZTError is null for success, else a pointer to an immortal ZTConstantString,
// compared by identity and never released; ZT_TRY returns a non-null error of a call at once.
// Declare an error constant as
//   constinit const ZTConstantString SomethingFailedError{"something failed"};
// in the source file and as `extern const ZTConstantString SomethingFailedError;` in its header.
#pragma once

class ZTConstantString;

using ZTError = const ZTConstantString*;

#define ZT_TRY(call)                                                                           \
    do {                                                                                       \
        ZTError ztTryError_ = (call);                                                          \
        if (ztTryError_ != nullptr) return ztTryError_;                                        \
    } while (0)

// The constant string class the error objects are made of comes with the object header, which
// reads it once ZTObject is complete (this header's users have always had both).
#include "foundation/ZTObject.h"
