// Charset names as mail writes them: the known entries in any case, a few common aliases, and
// a language suffix ("utf-8*en", RFC 2231) dropped.

// system
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"

namespace {

struct Alias {
    const char* name;
    int entry; // index into KnownCharsets
};

// Names that mailers write for the same tables.
constexpr Alias aliases[] = {
    {"utf8", 24},         {"ascii", 0},          {"ansi_x3.4-1968", 0}, {"latin1", 1},
    {"latin-1", 1},       {"l1", 1},             {"iso8859-1", 1},      {"iso_8859-1", 1},
    {"latin2", 8},        {"iso8859-2", 8},      {"iso_8859-2", 8},     {"cp1250", 9},
    {"cp1251", 6},        {"cp1252", 2},         {"cp1253", 11},        {"cp1254", 15},
    {"cp1255", 13},       {"cp1256", 23},        {"cp1257", 17},        {"koi8r", 4},
    {"iso8859-5", 5},     {"iso8859-7", 10},     {"iso8859-8", 12},     {"iso8859-9", 14},
    {"latin5", 14},       {"iso8859-4", 16},     {"iso8859-6", 22},     {"ibm866", 7},
};

} // namespace

const char* FindKnownCharset(const char* name, unsigned int length)
{
    if (name == nullptr)
        return nullptr;
    const void* star = std::memchr(name, '*', length);
    if (star != nullptr)
        length = unsigned(static_cast<const char*>(star) - name);
    for (int i = 0; KnownCharsets[i] != nullptr; ++i)
        if (EqualStringAndTextNoCase(KnownCharsets[i], name, length))
            return KnownCharsets[i];
    for (const Alias& alias : aliases)
        if (EqualStringAndTextNoCase(alias.name, name, length))
            return KnownCharsets[alias.entry];
    return nullptr;
}

bool CharsetConvertsToUTF8(const char* charset)
{
    return charset != nullptr && (ZTEqualStringsNoCase(charset, "utf-8") ||
                                  ZTEqualStringsNoCase(charset, "us-ascii") ||
                                  UTF8Converter::hasTable(charset));
}
