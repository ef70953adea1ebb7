// Splits an external program's command line into its argument words: a word runs to the next
// space, TAB, CR or LF; a double-quoted text may hold blanks and the text property list's
// escapes, and quoted parts separated only by white space join into one word. Returns null or
// one of the string reader's error objects (their texts are those of the property-list reader).
#pragma once

// system
#include <string>
#include <vector>

// foundation
#include "foundation/ZTError.h"

[[nodiscard]] ZTError ZTSplitTaskCommandLine(const char* text, std::vector<std::string>& words);
