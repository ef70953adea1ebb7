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

std::vector<unsigned char> kindsOf(const unsigned char* sample, unsigned m, char starByte,
                                   bool percentWild)
{
    std::vector<unsigned char> kind(m);
    for (unsigned j = 0; j < m; ++j) {
        if (sample[j] == (unsigned char)starByte)
            kind[j] = anyRun;
        else if (percentWild && sample[j] == '%')
            kind[j] = runWithoutSlash;
        else
            kind[j] = literal;
    }
    return kind;
}

// Steps the live sample positions over the text; false as soon as none is left.
bool stepOver(std::vector<unsigned char>& live, const std::vector<unsigned char>& kind,
              const unsigned char* text, unsigned length, const unsigned char* sample, bool noCase)
{
    const unsigned m = unsigned(kind.size());
    std::vector<unsigned char> next(m + 1, 0);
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
    return true;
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
    std::vector<unsigned char> kind = kindsOf(sample, m, starByte, percentWild);
    std::vector<unsigned char> live(m + 1, 0);
    reach(live, kind, 0);
    return stepOver(live, kind, text, length, sample, noCase) && live[m] != 0;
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
    if (name == nullptr || *name == 0 || sample == nullptr)
        return true;
    // An inferior is the name followed by at least one more byte, the first not "/" (the
    // name carries its own separator). Once the name is consumed, any live position that can
    // take such a byte leads on to a match: the rest of the sample can always be completed.
    const auto* s = reinterpret_cast<const unsigned char*>(sample);
    const unsigned m = unsigned(std::strlen(sample));
    std::vector<unsigned char> kind = kindsOf(s, m, '*', true);
    std::vector<unsigned char> live(m + 1, 0);
    reach(live, kind, 0);
    if (!stepOver(live, kind, reinterpret_cast<const unsigned char*>(name),
                  unsigned(std::strlen(name)), s, false))
        return false;
    for (unsigned j = 0; j < m; ++j)
        if (live[j] && (kind[j] != literal || s[j] != '/'))
            return true;
    return false;
}
