// A fuzz target's check: a condition that does not hold aborts, so the fuzzer keeps the input
// that broke it (and the file-reading shim exits non-zero on it).
#pragma once

// system
#include <cstdlib>

inline void check(bool condition)
{
    if (!condition) std::abort();
}
