// VTempFileSync: the fsync of the "Queue" folder that makes a submitted file's new name
// durable, shared among submitters: a thread that arrives while a sync runs waits for the
// next one, which then covers every rename made before it started (VGroupSync guards the
// counts). Errors: the system's, from fsync.
#pragma once

// foundation
#include "foundation/ZTError.h"

class VTempFileSync {
public:
    static void open(const char* folder);
    static void close();
    // Returns once a folder sync that started after the call has ended.
    [[nodiscard]] static ZTError syncFolder();
    // Number of fsync calls made (statistics and the benchmark).
    static unsigned long long syncCount();
};
