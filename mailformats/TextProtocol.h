// String functions of the line protocols: keywords and words of a command line, caret-marker
// templates ("^0".."^9"), ASCII case changes, byte search and caseless substring filters.
// Comparisons and path prefixes are in Utils.h; the bounded buffer writers are the
// foundation's (ZTStringConv.h).
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// system
#include <string>
#include <vector>

// Keywords and words -----------------------------------------------------------------------

// Skips blanks, matches the keyword (ASCII case folded) when no letter follows it, then moves
// *cursor past it and the blanks behind. On no match *cursor is left untouched.
bool CheckKey(const char** cursor, const char* keyword);
// Matches the keyword right at *cursor (no blanks skipped, the next byte not examined).
bool CheckKeyNoSpaces(const char** cursor, const char* keyword);
// Skips blanks and reads one word up to a blank or NUL: at most size - 1 bytes and a NUL are
// stored, the whole word is consumed. True when at least one byte was stored.
bool ReadStringFromString(const char** cursor, char* buffer, unsigned int size);
// Reads exactly `count` decimal digits; false at the first non-digit (partial value kept).
bool ReadFixedNumber(short* value, const char* text, int count);
// Deletes in place every control byte (below 32) and every byte listed in `bad` (may be null).
// True when anything was deleted.
bool RemoveBadSymbols(char* text, const char* bad);
// True when the text holds a control byte or a byte listed in `bad` (may be null).
bool HasBadSymbols(char const* text, char const* bad);

// Caret markers --------------------------------------------------------------------------------
// Each replaces every "^digit" in `text`, whose buffer holds `size` bytes (NUL included). A
// replacement is shortened so that the result always fits; once shortened it stays so for the
// remaining markers. Replacements are never scanned again.

void SubstText(char* text, unsigned int size, int digit, const char* bytes, unsigned int count);
// A null string deletes the markers.
void SubstString(char* text, unsigned int size, int digit, const char* value);
void SubstNumber(char* text, unsigned int size, int digit, unsigned int value);
// part * 100 / total as "N%", "???%" for a total of 0 or less; part is clamped to 0..total.
void SubstPercent(char* text, unsigned int size, int digit, int total, int part);
// Replaces every "*" (one-byte marker) by the string.
void SubstStar(char* text, unsigned int size, const char* value);

// Case (ASCII letters only) --------------------------------------------------------------------

void ToLowerCase(char* text);
void ToUpperCase(char* text);
// Over exactly `count` bytes, NULs included.
void ToLowerCase(char* text, unsigned int count);
void ToUpperCase(char* text, unsigned int count);
bool HasCapitalLetters(const char* text);
// The bytes a domain name of ours may have: ASCII letters, digits, ".", "-" and "_", not first a ".".
bool IsDomainNameText(const char* text, size_t length);

// Search and filters ---------------------------------------------------------------------------

// First occurrence of c, or null. With noCase the other case of a letter matches too, and NUL
// is never found; without it, c = NUL finds the terminator (as strchr).
const char* StrChar(const char* text, char c, bool noCase);
const char* MemChar(const char* bytes, char c, unsigned int count, bool noCase);
// True when the filter occurs anywhere in the text, ASCII case folded. An empty filter (and, for
// MatchFilter, a null one) always matches.
bool MatchTextFilterText(char const* text, unsigned int textLength, char const* filter,
                         unsigned int filterLength);
bool MatchFilterText(char const* text, unsigned int textLength, char const* filter);
bool MatchFilter(char const* text, char const* filter);

// Finds a text, ASCII case folded, in bytes fed piece by piece, as if the pieces since the last
// restart were one text: each byte is looked at a bounded number of times on average, so a long
// text sought through long lines costs what the lines cost, not their product with its length.
class TextFinder {
public:
    TextFinder(const char* text, unsigned int length);
    // True when the text ends within these bytes; an empty text is always found.
    bool feed(const char* bytes, unsigned int count);
    void restart() { matched = 0; }

private:
    std::string folded;
    // For each prefix of the text, the length of its longest proper prefix that is also its end.
    std::vector<unsigned int> border;
    unsigned int matched = 0;
};

// Memory ---------------------------------------------------------------------------------------

// As realloc; a non-null block resized to 0 is freed and a fresh zero-size block returned.
void* vrealloc(void* block, unsigned int size);
