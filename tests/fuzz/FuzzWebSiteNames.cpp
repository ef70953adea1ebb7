// Fuzzes the names clients give the personal sites and the preference stores: a MOVE's
// Destination (first line) under a site prefix (second line), and a "Prefs" path (the whole
// input). Checks: an accepted destination yields a plain name (no "/", "\", NUL or control byte,
// no leading ".", never "index.html"); an accepted Prefs path yields only plain components,
// at most the limit of them; the body-tag scan stays inside the text.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// web
#include "web/VHTMLBodyStart.h"

// webuser
#include "webuser/VPersonalWebSite.h"
#include "webuser/VPrefsPath.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

void plain(const std::string& name, bool mayBeEmpty)
{
    check(mayBeEmpty || !name.empty());
    check(name.empty() || name[0] != '.');
    for (unsigned char c : name) check(c >= 0x20 && c != 0x7F && c != '/' && c != '\\');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    check(FindHTMLBodyStart(input.data(), input.size()) <= input.size());
    std::string text = input.substr(0, std::strlen(input.c_str()));

    size_t newline = text.find('\n');
    std::string destination = text.substr(0, newline);
    std::string prefix = newline == std::string::npos ? "~user" : text.substr(newline + 1);
    char name[VHTTPInput::maxPath + 1];
    if (VPersonalWebSite::destinationName(destination.c_str(), "host.test", prefix.c_str(), &name)) {
        plain(name, false);
        check(strcasecmp(name, "index.html") != 0);
        // Only this server's absolute URI stands for a path.
        std::string path = destination;
        for (const char* scheme : {"http://host.test", "https://host.test"}) {
            if (strncasecmp(path.c_str(), scheme, std::strlen(scheme)) == 0) path = path.substr(std::strlen(scheme));
        }
        std::string start = prefix.empty() ? "/" : "/" + prefix + "/";
        check(path.compare(0, start.size(), start) == 0);
    }

    VPrefsPath path;
    if (VPrefsPath::split(text.c_str(), path)) {
        check(path.sets.size() + 2 <= VPrefsPath::maxComponents);
        for (const std::string& set : path.sets) plain(set, false);
        plain(path.entry, false);
        plain(path.attribute, path.sets.empty());
    }
    return 0;
}
