// Comparisons and prefixes.

// system
#include <cstring>

// this folder
#include "mailformats/Utils.h"

namespace {

inline unsigned char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : (unsigned char)c;
}

// Length of the prefix when text begins with it (no case), else -1.
long prefixLength(const char* text, const char* prefix)
{
    long i = 0;
    for (; prefix[i] != 0; ++i)
        if (lower(text[i]) != lower(prefix[i])) return -1;
    return i;
}

} // namespace

bool CmpStringsNoCase(char const* a, char const* b, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool CmpStringsWithCase(char const* a, char const* b, unsigned int n)
{
    return std::memcmp(a, b, n) == 0;
}

bool EqualStringsWithCase(char const* a, char const* b) { return std::strcmp(a, b) == 0; }

bool EqualStringBegNoCase(char const* text, char const* prefix)
{
    return prefixLength(text, prefix) >= 0;
}

bool EqualStringAndTextNoCase(char const* string, char const* text, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i)
        if (string[i] == 0 || lower(string[i]) != lower(text[i])) return false;
    return string[count] == 0;
}

// Over the count: -1 as soon as the string ends, else the first byte difference (string minus
// text). After the count: 0 when the string ends there too, else 1.
int CompareStringAndText(char const* string, char const* text, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) {
        if (string[i] == 0) return -1;
        if (string[i] != text[i]) return int((unsigned char)string[i]) - int((unsigned char)text[i]);
    }
    return string[count] == 0 ? 0 : 1;
}

bool DoesBeginWithNoCase(char* text, const char* prefix)
{
    long n = prefixLength(text, prefix);
    if (n < 0) return false;
    std::memmove(text, text + n, std::strlen(text + n) + 1);
    return true;
}

bool StartsWithRealm(char const* text, char const* prefix)
{
    size_t n = std::strlen(prefix);
    return std::strlen(text) > n && text[n] == '/' && prefixLength(text, prefix) >= 0;
}

bool DoesBeginWithPathComponent(char* text, const char* prefix)
{
    if (!StartsWithRealm(text, prefix)) return false;
    size_t n = std::strlen(prefix) + 1;
    std::memmove(text, text + n, std::strlen(text + n) + 1);
    return true;
}

bool DoesBeginWithRealm(char* text, const char* prefix)
{
    return DoesBeginWithPathComponent(text, prefix);
}
