// ACAP dataset and entry paths: the grammar, the checks of each component, the full form.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "access/VDataSetName.h"

const char VDataSetName::locationSite[] = "site";
const char VDataSetName::locationHost[] = "host";
const char VDataSetName::locationGroup[] = "group";
const char VDataSetName::locationUser[] = "user";
const char VDataSetName::locationMine[] = "~";

namespace {

class NameCursor {
public:
    NameCursor(const char* text, unsigned int length) : text(text), length(length) {}

    bool atEnd() const { return pos >= length; }

    // The keyword (any case) when "/" or the end follows it; the "/" is consumed with it.
    bool keyword(const char* word)
    {
        unsigned int n = unsigned(std::strlen(word));
        if (length - pos < n) return false;
        for (unsigned int i = 0; i < n; i++)
            if (ZTToLower(text[pos + i]) != ZTToLower(word[i])) return false;
        if (pos + n < length && text[pos + n] != '/') return false;
        pos += n;
        if (pos < length) pos++;
        return true;
    }

    // The text up to the next "/" (consumed) or the end, lower-cased; typed: as written.
    // Refused: the ACAP specials, control bytes, and the empty, "." and ".." components, which
    // could only name something beside or above the set meant.
    bool component(std::string& out, std::string* typed = nullptr)
    {
        out.clear();
        if (typed != nullptr) typed->clear();
        while (pos < length && text[pos] != '/') {
            unsigned char c = (unsigned char)text[pos++];
            if (c < 0x20 || c == 0x7F || std::strchr("#()~\\", c) != nullptr) return false;
            out.push_back(ZTToLower(char(c)));
            if (typed != nullptr) typed->push_back(char(c));
        }
        if (pos < length) pos++;
        return !out.empty() && out != "." && out != "..";
    }

private:
    const char* text;
    unsigned int length;
    unsigned int pos = 0;
};

}  // namespace

VDataSetName::VDataSetName(const char* name, bool& ok, bool lastIsEntry)
    : VDataSetName(name, name != nullptr ? unsigned(std::strlen(name)) : 0, ok, lastIsEntry)
{
}

VDataSetName::VDataSetName(const char* name, unsigned int length, bool& ok, bool lastIsEntry)
{
    ok = name != nullptr && parse(name, length, lastIsEntry);
}

bool VDataSetName::parse(const char* name, unsigned int length, bool lastIsEntry)
{
    if (length == 0 || name[0] != '/') return false;
    NameCursor cursor(name + 1, length - 1);
    if (cursor.atEnd()) return true;
    // The class component ("addressbook") leads unless the name is in the by-owner form.
    std::optional<std::string> pending;
    std::string pendingTyped;
    bool pendingIsClass = false;
    if (!cursor.keyword("byowner")) {
        std::string dataSetClass;
        if (!cursor.component(dataSetClass, &pendingTyped) || cursor.atEnd()) return false;
        pending = dataSetClass;
        pendingIsClass = true;
    }
    static const char* const locations[] = {locationSite, locationHost, locationGroup,
                                            locationUser, locationMine};
    for (const char* location : locations)
        if (cursor.keyword(location)) {
            kind = location;
            break;
        }
    if (kind == nullptr) return false;
    bool takesOwner = kind == locationHost || kind == locationGroup || kind == locationUser;
    if (!cursor.atEnd() && takesOwner) {
        std::string name;
        if (!cursor.component(name)) return false;
        owner = name;
    }
    // Components are kept one behind, so that the last can become the entry.
    while (!cursor.atEnd()) {
        std::string next, nextTyped;
        if (!cursor.component(next, &nextTyped)) return false;
        if (pending) {
            path.push_back(*pending);
            typedPath.push_back(pendingTyped);
        }
        pending = next;
        pendingTyped = nextTyped;
        pendingIsClass = false;
        if (path.size() > maxComponents) return false;
    }
    // The class names a kind of data set, never an entry: "/addressbook/~/" as an entry path
    // names no entry.
    if (pending && lastIsEntry && !pendingIsClass) {
        entry = pending;
        typedEntry = pendingTyped;
    } else if (pending) {
        path.push_back(*pending);
        typedPath.push_back(pendingTyped);
    }
    return path.size() <= maxComponents;
}

std::string VDataSetName::fullEntryName(const char* entryName) const
{
    // A first set named "byowner" reads back only in the by-owner form.
    bool byOwner = path.empty() || path[0] == "byowner";
    std::string text = "/";
    text += byOwner ? "byowner" : path[0];
    text += '/';
    text += kind != nullptr ? kind : locationMine;
    if (owner) {
        text += '/';
        text += *owner;
    }
    for (size_t i = byOwner ? 0 : 1; i < path.size(); i++) {
        text += '/';
        text += path[i];
    }
    text += '/';
    text += entryName != nullptr ? entryName : "";
    return text;
}
