// The Prefs path splitter: components decoded once and kept to plain names.

// system
#include <cstring>

// web
#include "web/VWebForms.h"

// this folder
#include "webuser/VPrefsPath.h"

namespace {

bool plainComponent(std::string& component)
{
    if (component.empty() || component.size() > 255) return false;
    std::vector<char> text(component.begin(), component.end());
    text.push_back(0);
    if (!RemoveURLEscapes(text.data())) return false;
    component = text.data();
    if (component.empty() || component[0] == '.') return false;
    for (unsigned char c : component)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

}  // namespace

bool VPrefsPath::split(const char* path, VPrefsPath& out)
{
    out = VPrefsPath();
    std::vector<std::string> parts;
    const char* start = path;
    for (;;) {
        const char* slash = std::strchr(start, '/');
        std::string part = slash != nullptr ? std::string(start, size_t(slash - start)) : std::string(start);
        if (!plainComponent(part) || parts.size() >= maxComponents) return false;
        parts.push_back(part);
        if (slash == nullptr) break;
        start = slash + 1;
    }
    if (parts.size() == 1) {
        out.entry = parts[0];
        return true;
    }
    out.attribute = parts.back();
    parts.pop_back();
    out.entry = parts.back();
    parts.pop_back();
    out.sets = std::move(parts);
    return true;
}
