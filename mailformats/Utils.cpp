// Comparisons, buffer writers and prefixes.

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

bool EqualStringsNoCase(char const* a, char const* b)
{
    for (;; ++a, ++b) {
        if (lower(*a) != lower(*b)) return false;
        if (*a == 0) return true;
    }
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

int SortStringsNoCase(char const* a, char const* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = lower(*a), cb = lower(*b);
        if (ca == 0) return cb == 0 ? 0 : -1;
        if (ca != cb) return int(ca) - int(cb);
    }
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

char* PutStringIntoBuffer(const char* text, char* p, char* end)
{
    if (text == nullptr) return p;
    while (*text != 0 && p < end) *p++ = *text++;
    return p;
}

char* PutSymbolIntoBuffer(char c, char* p, char* end)
{
    if (p < end) *p++ = c;
    return p;
}

char* PutNumberIntoBuffer(unsigned int n, char* p, char* end)
{
    char digits[12];
    int d = sizeof(digits);
    digits[--d] = 0;
    do {
        digits[--d] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    return PutStringIntoBuffer(digits + d, p, end);
}

char* PutFixedNumberIntoBuffer(unsigned int n, char* p, unsigned int width)
{
    for (unsigned int i = width; i > 0; --i) {
        p[i - 1] = char('0' + n % 10);
        n /= 10;
    }
    return p + width;
}

char* PutQuotedStringIntoBuffer(const char* text, char* p, char* end)
{
    if (end - p < 3) return p;
    *p++ = '"';
    // One byte stays free for the closing quote.
    char* last = end - 1;
    for (; text != nullptr && *text != 0; ++text) {
        bool escaped = *text == '"' || *text == '\\';
        if (last - p < (escaped ? 2 : 1)) break;
        if (escaped) *p++ = '\\';
        *p++ = *text;
    }
    *p++ = '"';
    return p;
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
