// Wildcard matching. A sample whose only wildcard is the any-run byte is matched run by run,
// each literal run found by one linear search, so it costs O(text + sample); one with "%"
// steps a set of live sample positions over the text (an NFA simulation, O(text x sample)).
// Neither backtracks, and a sample of usual length allocates nothing: rules test every line
// of a large header against each of their patterns.

// system
#include <cstring>
#include <utility>
#include <vector>

// this folder
#include "mailformats/WildcardMatch.h"

namespace {

enum SampleByte : unsigned char { literal, anyRun, runWithoutSlash };

inline unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

struct Sample {
    const unsigned char* bytes;
    unsigned length;
    unsigned char star;
    bool percentWild;
    bool noCase;

    SampleByte kind(unsigned j) const
    {
        if (bytes[j] == star)
            return anyRun;
        return percentWild && bytes[j] == '%' ? runWithoutSlash : literal;
    }
    bool same(unsigned char c, unsigned j) const
    {
        return noCase ? fold(c) == fold(bytes[j]) : c == bytes[j];
    }
};

// Whether text[0, count) equals the sample bytes from j on.
bool sameRun(const unsigned char* text, unsigned count, const Sample& s, unsigned j)
{
    for (unsigned k = 0; k < count; ++k)
        if (!s.same(text[k], j + k))
            return false;
    return true;
}

// The sample's border table (Knuth-Morris-Pratt) for one run of literal bytes, on the stack
// unless the run is long.
class Borders {
public:
    Borders(const Sample& s, unsigned from, unsigned count) : table(fixed)
    {
        if (count > sizeof fixed / sizeof fixed[0]) {
            spill.resize(count);
            table = spill.data();
        }
        table[0] = 0;
        for (unsigned q = 1, k = 0; q < count; ++q) {
            while (k > 0 && !same(s, from + q, from + k))
                k = table[k - 1];
            if (same(s, from + q, from + k))
                ++k;
            table[q] = k;
        }
    }
    Borders(const Borders&) = delete;
    Borders& operator=(const Borders&) = delete;

    unsigned* table;

private:
    static bool same(const Sample& s, unsigned a, unsigned b) { return s.same(s.bytes[a], b); }
    unsigned fixed[256];
    std::vector<unsigned> spill;
};

// Where the sample's literal run [from, from + count) first lies in text[0, length), or length.
unsigned findRun(const unsigned char* text, unsigned length, const Sample& s, unsigned from, unsigned count)
{
    Borders borders(s, from, count);
    for (unsigned i = 0, q = 0; i < length; ++i) {
        while (q > 0 && !s.same(text[i], from + q))
            q = borders.table[q - 1];
        if (s.same(text[i], from + q) && ++q == count)
            return i + 1 - count;
    }
    return length;
}

// A sample whose only wildcard is the star: its first run of literal bytes must start the
// text, its last end it, and each run between is best taken where it first lies after the run
// before (a later place only leaves less text for the rest). Each run is searched once, so the
// match is linear in the text and the sample.
bool matchGreedy(const unsigned char* text, unsigned length, const Sample& s)
{
    unsigned head = 0;
    while (head < s.length && s.bytes[head] != s.star)
        ++head;
    if (head == s.length)
        return length == s.length && sameRun(text, length, s, 0);
    unsigned tail = s.length;
    while (s.bytes[tail - 1] != s.star)
        --tail;
    const unsigned tailCount = s.length - tail;
    if (head + tailCount > length || !sameRun(text, head, s, 0) ||
        !sameRun(text + length - tailCount, tailCount, s, tail))
        return false;
    unsigned i = head;
    const unsigned end = length - tailCount;
    for (unsigned j = head + 1; j < tail;) {
        if (s.bytes[j] == s.star) {
            ++j;
            continue;
        }
        unsigned runEnd = j;
        while (s.bytes[runEnd] != s.star)
            ++runEnd;
        const unsigned found = findRun(text + i, end - i, s, j, runEnd - j);
        if (found == end - i)
            return false;
        i += found + (runEnd - j);
        j = runEnd;
    }
    return true;
}

// The live positions and the next step's, on the stack unless the sample is long.
class PositionSets {
public:
    explicit PositionSets(unsigned sampleLength) : size(sampleLength + 1)
    {
        if (2 * size > sizeof fixed)
            spill.resize(2 * size);
        live = 2 * size > sizeof fixed ? spill.data() : fixed;
        next = live + size;
        std::memset(live, 0, size);
    }
    PositionSets(const PositionSets&) = delete;
    PositionSets& operator=(const PositionSets&) = delete;

    unsigned char* live;
    unsigned char* next;
    const unsigned size;

private:
    unsigned char fixed[512];
    std::vector<unsigned char> spill;
};

// Adds position j and, through wildcards (which may match nothing), the positions after it.
inline void reach(unsigned char* live, const Sample& s, unsigned j)
{
    while (!live[j]) {
        live[j] = 1;
        if (j == s.length || s.kind(j) == literal)
            return;
        ++j;
    }
}

// Steps the live sample positions over the text; false as soon as none is left.
bool stepOver(PositionSets& sets, const Sample& s, const unsigned char* text, unsigned length)
{
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char c = text[i];
        std::memset(sets.next, 0, sets.size);
        bool any = false;
        for (unsigned j = 0; j < s.length; ++j) {
            if (!sets.live[j])
                continue;
            const SampleByte kind = s.kind(j);
            if (kind == anyRun || (kind == runWithoutSlash && c != '/')) {
                reach(sets.next, s, j);
                any = true;
            } else if (kind == literal && s.same(c, j)) {
                reach(sets.next, s, j + 1);
                any = true;
            }
        }
        if (!any)
            return false;
        std::swap(sets.live, sets.next);
    }
    return true;
}

bool matchCounted(const unsigned char* text, unsigned length, const unsigned char* sample,
                  bool noCase, char starByte, bool percentWild)
{
    const Sample s{sample, unsigned(std::strlen(reinterpret_cast<const char*>(sample))),
                   (unsigned char)starByte, percentWild, noCase};
    const bool percent = percentWild && (unsigned char)starByte != '%' &&
                         std::memchr(sample, '%', s.length) != nullptr;
    if (!percent)
        return matchGreedy(text, length, s);
    PositionSets sets(s.length);
    reach(sets.live, s, 0);
    return stepOver(sets, s, text, length) && sets.live[s.length] != 0;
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
    const Sample s{reinterpret_cast<const unsigned char*>(sample), unsigned(std::strlen(sample)), '*',
                   true, false};
    PositionSets sets(s.length);
    reach(sets.live, s, 0);
    if (!stepOver(sets, s, reinterpret_cast<const unsigned char*>(name), unsigned(std::strlen(name))))
        return false;
    for (unsigned j = 0; j < s.length; ++j)
        if (sets.live[j] && (s.kind(j) != literal || s.bytes[j] != '/'))
            return true;
    return false;
}
