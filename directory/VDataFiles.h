// Creating the file of a new data set or data base: the file appears whole or not at all, and
// only when nothing exists at its path yet (two racing creators: one wins, the other fails).
// No state, no lock. Errors: the file layer's; an existing file gives ZTUnixError(EEXIST).
#pragma once

// foundation
#include "foundation/ZTError.h"

[[nodiscard]] ZTError CreateFileWhole(const char* path, const void* bytes, unsigned int length);
