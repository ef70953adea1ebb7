// Wildcard matching as a set of live sample positions stepped over the text (an NFA
// simulation), so many stars cost O(text x sample), never backtracking.

// system
#include <cstring>
#include <vector>

// this folder
#include "mailformats/WildcardMatch.h"

namespace {

enum SampleByte : unsigned char { literal, anyRun, runWithoutSlash };

inline unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

// Adds position j and, through wildcards (which may match nothing), the positions after it.
inline void reach(std::vector<unsigned char>& live, const std::vector<unsigned char>& kind,
                  unsigned j)
{
    while (!live[j]) {
        live[j] = 1;
        if (j == kind.size() || kind[j] == literal)
            return;
        ++j;
    }
}

bool matchCounted(const unsigned char* text, unsigned length, const unsigned char* sample,
                  bool noCase, char starByte, bool percentWild)
{
    unsigned m = unsigned(std::strlen(reinterpret_cast<const char*>(sample)));
    // Literal samples (no wildcard at all) are a plain comparison.
    bool wild = std::memchr(sample, (unsigned char)starByte, m) != nullptr ||
                (percentWild && std::memchr(sample, '%', m) != nullptr);
    if (!wild) {
        if (length != m)
            return false;
        for (unsigned i = 0; i < m; ++i)
            if ((noCase ? fold(text[i]) : text[i]) != (noCase ? fold(sample[i]) : sample[i]))
                return false;
        return true;
    }
    std::vector<unsigned char> kind(m);
    for (unsigned j = 0; j < m; ++j) {
        if (sample[j] == (unsigned char)starByte)
            kind[j] = anyRun;
        else if (percentWild && sample[j] == '%')
            kind[j] = runWithoutSlash;
        else
            kind[j] = literal;
    }
    std::vector<unsigned char> live(m + 1, 0), next(m + 1, 0);
    reach(live, kind, 0);
    for (unsigned i = 0; i < length; ++i) {
        unsigned char c = text[i];
        unsigned char fc = noCase ? fold(c) : c;
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (unsigned j = 0; j < m; ++j) {
            if (!live[j])
                continue;
            if (kind[j] == anyRun || (kind[j] == runWithoutSlash && c != '/')) {
                reach(next, kind, j);
                any = true;
            } else if (kind[j] == literal && (noCase ? fold(sample[j]) : sample[j]) == fc) {
                reach(next, kind, j + 1);
                any = true;
            }
        }
        if (!any)
            return false;
        live.swap(next);
    }
    return live[m] != 0;
}

} // namespace

bool CheckAgainstSample(char const* text, char const* sample, bool percentWild, bool noCase)
{
    if (sample == nullptr)
        return true;
    if (text == nullptr)
        text = "";
    return matchCounted(reinterpret_cast<const unsigned char*>(text), unsigned(std::strlen(text)),
                        reinterpret_cast<const unsigned char*>(sample), noCase, '*', percentWild);
}

bool CheckTextAndSample(char const* text, unsigned int length, char const* sample, bool percentWild,
                        bool noCase)
{
    if (sample == nullptr)
        return true;
    if (text == nullptr)
        length = 0;
    return matchCounted(reinterpret_cast<const unsigned char*>(text), length,
                        reinterpret_cast<const unsigned char*>(sample), noCase, '*', percentWild);
}

bool CheckAgainstWildSample(char const* text, char const* sample, char wild)
{
    if (sample == nullptr)
        return true;
    if (text == nullptr)
        text = "";
    return matchCounted(reinterpret_cast<const unsigned char*>(text), unsigned(std::strlen(text)),
                        reinterpret_cast<const unsigned char*>(sample), false, wild, false);
}

bool CanMatchInferiors(char const* name, char const* sample)
{
    if (name == nullptr || *name == 0)
        return true;
    if (sample == nullptr)
        return true;
    const char* p = sample;
    const char* n = name;
    for (;; ++p, ++n) {
        if (*p == 0)
            return false;
        if (*p == '*')
            return true;
        if (*p == '%')
            break;
        if (*p != *n)
            return false;
    }
    ++p;
    if (std::strchr(p, '*') != nullptr || std::strchr(p, '/') != nullptr)
        return true;
    return std::strchr(n, '/') == nullptr;
}
