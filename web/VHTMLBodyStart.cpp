// The body-tag scan: tags and comments are walked, quoted attribute values passed over.

// system
#include <cstring>
#include <strings.h>

// this folder
#include "web/VHTMLBodyStart.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr size_t none = size_t(-1);

// Just behind the ">" ending the tag that starts at from (quoted values skipped), or none.
size_t tagEnd(const char* text, size_t length, size_t from)
{
    char quote = 0;
    for (size_t at = from; at < length; at++) {
        char c = text[at];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return at + 1;
        }
    }
    return none;
}

// Just behind "--", optional white space and ">", searched from from; length when none.
size_t commentEnd(const char* text, size_t length, size_t from)
{
    for (size_t at = from; at + 1 < length; at++) {
        if (text[at] != '-' || text[at + 1] != '-') continue;
        size_t next = at + 2;
        while (next < length && isBlank(text[next])) next++;
        if (next < length && text[next] == '>') return next + 1;
    }
    return length;
}

}  // namespace

size_t FindHTMLBodyStart(const char* text, size_t length)
{
    size_t at = 0;
    while (at < length && length - at > 10) {
        const void* found = std::memchr(text + at, '<', length - at);
        if (found == nullptr) return 0;
        size_t name = size_t(static_cast<const char*>(found) - text) + 1;
        while (name < length && isBlank(text[name])) name++;
        if (length - name >= 3 && std::memcmp(text + name, "!--", 3) == 0) {
            at = commentEnd(text, length, name + 3);
            continue;
        }
        if (length - name >= 4 && strncasecmp(text + name, "body", 4) == 0 &&
            (length - name == 4 || isBlank(text[name + 4]) || text[name + 4] == '>' || text[name + 4] == '/')) {
            size_t end = tagEnd(text, length, name + 4);
            return end == none ? 0 : end;
        }
        at = tagEnd(text, length, name);
        if (at == none) return 0;
    }
    return 0;
}
