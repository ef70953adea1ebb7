// Keywords, caret markers, case and filters of the line protocols.

// system
#include <cstdlib>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

namespace {

// Parses words and keywords of a command line through a caller's cursor, fills "^digit" and "*"
// markers in buffers of fixed size, and searches text without regard to case. The Subst functions
// all end in one template, which keeps the result within the buffer. The filter matches end in
// MatchTextFilterText, which hands long filters to TextFinder. Case folding covers ASCII letters
// only, so other bytes must match exactly.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline bool isControl(char c) { return (unsigned char)c < 32; }

// Matches the keyword at text without reading past the text's NUL.
bool matchesNoCase(const char* text, const char* keyword, const char** after)
{
    while (*keyword != 0) {
        // A text that ends early fails here, as its NUL differs from the keyword's next character.
        if (lower(*text) != lower(*keyword)) return false;
        ++text;
        ++keyword;
    }
    *after = text;
    return true;
}

// Replaces every occurrence of a marker of markerLength bytes found by `isMarker`.
template <typename IsMarker>
void substitute(char* text, unsigned int size, unsigned int markerLength, IsMarker isMarker,
                const char* bytes, unsigned int count)
{
    // Signed lengths let the room below go negative, when the text already fills more than size
    // allows, instead of wrapping.
    long length = long(std::strlen(text));
    for (long i = 0; i + long(markerLength) <= length;) {
        if (!isMarker(text + i)) {
            ++i;
            continue;
        }
        // New length = length - markerLength + count must stay below size.
        long room = long(size) - 1 - length + long(markerLength);
        if (room < 0) room = 0;
        // With size 10, "a^0b" (length 4) has room for 9 - 4 + 2 = 7 bytes, so a 9-byte value is
        // cut to 7 and the new length is 9, leaving one byte for the NUL.
        if (long(count) > room) count = unsigned(room);
        // The tail moves first, with its NUL (the + 1), because a value longer than the marker
        // would overwrite it.
        std::memmove(text + i + count, text + i + markerLength,
                     size_t(length - i - long(markerLength) + 1));
        std::memcpy(text + i, bytes, count);
        length += long(count) - long(markerLength);
        // Stepping over the inserted bytes keeps a marker inside the value from being replaced in
        // turn, which could otherwise go on until the buffer is full.
        i += count;
    }
}

} // namespace

// The keyword must not run on into another letter: "TO" is refused in "TOP" but accepted in "TO:"
// or "TO 1". The cursor moves, past the blanks on both sides, only on a match.
bool CheckKey(const char** cursor, const char* keyword)
{
    const char* p = *cursor;
    while (isBlank(*p)) ++p;
    const char* after;
    if (!matchesNoCase(p, keyword, &after) || isLetter(*after)) return false;
    while (isBlank(*after)) ++after;
    *cursor = after;
    return true;
}

// Matches a bare prefix at the cursor: no blanks are skipped and a letter may follow, so "TO" is
// accepted in "TOP".
bool CheckKeyNoSpaces(const char** cursor, const char* keyword)
{
    const char* after;
    if (!matchesNoCase(*cursor, keyword, &after)) return false;
    *cursor = after;
    return true;
}

bool ReadStringFromString(const char** cursor, char* buffer, unsigned int size)
{
    const char* p = *cursor;
    while (isBlank(*p)) ++p;
    unsigned int stored = 0;
    // A word too long for the buffer is cut, yet the cursor still passes all of it, so the next
    // read starts at the next word.
    for (; *p != 0 && !isBlank(*p); ++p)
        if (stored + 1 < size) buffer[stored++] = *p;
    if (size > 0) buffer[stored] = 0;
    *cursor = p;
    return stored > 0;
}

// Needs exactly count digits and ignores what follows them. On failure the value holds the digits
// read so far: "12x4" with a count of 4 leaves 12.
bool ReadFixedNumber(short* value, const char* text, int count)
{
    *value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *value = short(*value * 10 + (text[i] - '0'));
    }
    return true;
}

bool RemoveBadSymbols(char* text, const char* bad)
{
    char* out = text;
    const char* in = text;
    // Filtering in place works because out never gets ahead of in. TAB, CR and LF go as control
    // bytes; 127 and the bytes above it stay unless listed in bad.
    for (; *in != 0; ++in)
        if (!isControl(*in) && (bad == nullptr || std::strchr(bad, *in) == nullptr)) *out++ = *in;
    *out = 0;
    // Each dropped byte leaves out one further behind, so a difference means that something was
    // removed.
    return out != in;
}

bool HasBadSymbols(char const* text, char const* bad)
{
    for (; *text != 0; ++text)
        if (isControl(*text) || (bad != nullptr && std::strchr(bad, *text) != nullptr)) return true;
    return false;
}

void SubstText(char* text, unsigned int size, int digit, const char* bytes, unsigned int count)
{
    // One character is made from the digit, so only 0 to 9 give a "^0" to "^9" marker.
    const char markerDigit = char('0' + digit);
    substitute(
        text, size, 2, [markerDigit](const char* p) { return p[0] == '^' && p[1] == markerDigit; },
        bytes, count);
}

void SubstString(char* text, unsigned int size, int digit, const char* value)
{
    // A null value simply deletes the marker.
    if (value == nullptr) value = "";
    SubstText(text, size, digit, value, unsigned(std::strlen(value)));
}

void SubstNumber(char* text, unsigned int size, int digit, unsigned int value)
{
    // The largest 32-bit number has 10 digits, which fit with the NUL.
    char digits[12];
    *ZTPutNumberIntoBuffer(value, digits, digits + sizeof(digits) - 1) = 0;
    SubstString(text, size, digit, digits);
}

// Puts a whole percentage, rounded down, in place of the marker: part 50 of total 200 gives 5000 /
// 200, "25%". A part outside 0 to total is clamped.
void SubstPercent(char* text, unsigned int size, int digit, int total, int part)
{
    // Without a positive total there is nothing to divide by.
    if (total <= 0) {
        SubstString(text, size, digit, "???%");
        return;
    }
    if (part < 0) part = 0;
    if (part > total) part = total;
    // The second form keeps part * 100 within 32 bits.
    unsigned int percent = part <= 21474835 ? unsigned(part) * 100 / unsigned(total)
                                            : unsigned(part) / unsigned(total / 100);
    char buffer[16];
    char* end = ZTPutNumberIntoBuffer(percent, buffer, buffer + sizeof(buffer) - 1);
    *end++ = '%';
    SubstText(text, size, digit, buffer, unsigned(end - buffer));
}

void SubstStar(char* text, unsigned int size, const char* value)
{
    if (value == nullptr) value = "";
    substitute(
        text, size, 1, [](const char* p) { return *p == '*'; }, value, unsigned(std::strlen(value)));
}

void ToLowerCase(char* text)
{
    for (; *text != 0; ++text) *text = lower(*text);
}

void ToUpperCase(char* text)
{
    for (; *text != 0; ++text) *text = upper(*text);
}

void ToLowerCase(char* text, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) text[i] = lower(text[i]);
}

void ToUpperCase(char* text, unsigned int count)
{
    for (unsigned int i = 0; i < count; ++i) text[i] = upper(text[i]);
}

// An empty text passes and a leading dot does not; dots elsewhere, even doubled or last, are
// accepted. The length bounds the scan, so no NUL is needed.
bool IsDomainNameText(const char* text, size_t length)
{
    if (length != 0 && text[0] == '.') return false;
    for (size_t i = 0; i < length; i++)
        if (!ZTIsAlphaDigit(text[i]) && text[i] != '.' && text[i] != '_' && text[i] != '-') return false;
    return true;
}

bool HasCapitalLetters(const char* text)
{
    for (; *text != 0; ++text)
        if (*text >= 'A' && *text <= 'Z') return true;
    return false;
}

const char* StrChar(const char* text, char c, bool noCase)
{
    if (!noCase) return std::strchr(text, c);
    // The folded search finds no NUL, while strchr above returns the terminator's position for it.
    if (c == 0) return nullptr;
    const char folded = lower(c);
    for (; *text != 0; ++text)
        if (lower(*text) == folded) return text;
    return nullptr;
}

const char* MemChar(const char* bytes, char c, unsigned int count, bool noCase)
{
    if (!noCase) return static_cast<const char*>(std::memchr(bytes, c, count));
    const char folded = lower(c);
    for (unsigned int i = 0; i < count; ++i)
        if (lower(bytes[i]) == folded) return bytes + i;
    return nullptr;
}

// border[i] is the length of the longest proper prefix of the text that also ends at i; "abab"
// gives 0, 0, 1, 2. It tells feed how much of a broken match still stands.
TextFinder::TextFinder(const char* text, unsigned int length) : folded(text, length), border(length, 0)
{
    for (char& c : folded) c = lower(c);
    for (unsigned int i = 1, k = 0; i < length; ++i) {
        while (k > 0 && folded[i] != folded[k]) k = border[k - 1];
        if (folded[i] == folded[k]) ++k;
        border[i] = k;
    }
}

// matched survives between calls, so a text split over two pieces is found. On a match the rest of
// the piece is left unread.
bool TextFinder::feed(const char* bytes, unsigned int count)
{
    const unsigned int length = unsigned(folded.size());
    if (length == 0) return true;
    for (unsigned int i = 0; i < count; ++i) {
        const char c = lower(bytes[i]);
        while (matched > 0 && folded[matched] != c) matched = border[matched - 1];
        if (folded[matched] == c) ++matched;
        if (matched == length) {
            // Falling back to the border keeps matched below length, so folded[matched] stays in
            // range on the next call.
            matched = border[length - 1];
            return true;
        }
    }
    return false;
}

bool MatchTextFilterText(char const* text, unsigned int textLength, char const* filter,
                         unsigned int filterLength)
{
    if (filterLength == 0) return true;
    // Keeps the loop and TextFinder from running on a text that cannot hold the filter.
    if (filterLength > textLength) return false;
    // Comparing from every start costs up to the filter's length at each: a SEARCH text of
    // 64 KB against a long line of its first letter took minutes.
    if (filterLength > 16) return TextFinder(filter, filterLength).feed(text, textLength);
    const char first = lower(filter[0]);
    for (unsigned int i = 0; i + filterLength <= textLength; ++i) {
        if (lower(text[i]) != first) continue;
        unsigned int k = 1;
        while (k < filterLength && lower(text[i + k]) == lower(filter[k])) ++k;
        if (k == filterLength) return true;
    }
    return false;
}

bool MatchFilterText(char const* text, unsigned int textLength, char const* filter)
{
    if (filter == nullptr) return true;
    return MatchTextFilterText(text, textLength, filter, unsigned(std::strlen(filter)));
}

bool MatchFilter(char const* text, char const* filter)
{
    if (filter == nullptr) return true;
    // A null text counts as empty, so only a null or empty filter matches it.
    if (text == nullptr) text = "";
    return MatchFilterText(text, unsigned(std::strlen(text)), filter);
}

void* vrealloc(void* block, unsigned int size)
{
    // What realloc does with size 0 varies between libraries; here the block is always freed, and
    // the result may be null without meaning failure. For other sizes a null result leaves the old
    // block allocated.
    if (block != nullptr && size == 0) {
        std::free(block);
        return std::malloc(0);
    }
    return std::realloc(block, size);
}
