// A set of attribute names compared as the directory compares them, ignoring ASCII case, in
// constant time per name: requests may name thousands, and a plain list scanned once per name
// made their work grow with the square of the count. A plain value owned by one thread.
#pragma once

// system
#include <string>
#include <unordered_set>

// foundation
#include "foundation/ZTStringConv.h"

class VAttributeNameSet {
public:
    // True when the name was not in the set yet.
    bool insert(const char* name) { return names.insert(folded(name)).second; }
    bool contains(const char* name) const { return names.count(folded(name)) > 0; }

private:
    static std::string folded(const char* name)
    {
        std::string text(name != nullptr ? name : "");
        for (char& c : text) c = ZTToLower(c);
        return text;
    }

    std::unordered_set<std::string> names;
};
