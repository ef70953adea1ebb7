// VPrefsPath: a path of the "Prefs" store split into the sub-sets to walk, the entry and the
// attribute. A pure function of the path; no state, no errors (false for a path it refuses).
#pragma once

// system
#include <string>
#include <vector>

struct VPrefsPath {
    static constexpr size_t maxComponents = 16;
    std::vector<std::string> sets;
    std::string entry;
    std::string attribute;  // empty for a path of one component

    // Split at "/", each component URL-decoded once; "", ".", "..", a leading ".", "/", "\" or a
    // control byte after decoding, or more than maxComponents components refuse the path.
    static bool split(const char* path, VPrefsPath& out);
};
