// Fuzzes the command-line readers and string functions of the line protocols against models:
// keywords (CheckKey, CheckKeyNoSpaces), words cut to any buffer size, caret-marker and star
// substitution (bounded by the buffer, a plain value replacing every marker when it fits),
// bad-symbol removal, case changes and caseless filters. Input: the keyword, a NUL, then the
// command line.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

// mailformats
#include "mailformats/TextProtocol.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Folds only ASCII A-Z, so bytes above 127 must match exactly wherever the models compare without
// case.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return s;
}

void fuzzKeywords(const std::string& keyword, const std::string& line)
{
    // CheckKey: blanks, the keyword in any case, no letter after it, then blanks.
    size_t at = 0;
    while (at < line.size() && isBlank(line[at])) ++at;
    // The byte after the keyword is read only once the comparison has succeeded, so the index is
    // at most line.size(), where c_str() holds the NUL.
    bool matches = !keyword.empty() && lower(line.substr(at, keyword.size())) == lower(keyword) &&
                   !isLetter(line.c_str()[at + keyword.size()]);
    size_t after = at + keyword.size();
    while (matches && after < line.size() && isBlank(line[after])) ++after;
    const char* cursor = line.c_str();
    bool found = CheckKey(&cursor, keyword.c_str());
    if (!keyword.empty()) {
        check(found == matches);
        // A failed match must leave the cursor at the start, even past leading blanks. With
        // keyword "to", the line "  TO  x" moves it to 6, and "  top" leaves it at 0.
        check(cursor == line.c_str() + (found ? after : 0));
    }
    cursor = line.c_str();
    // Here blanks are not skipped and a following letter is allowed; an empty keyword matches and
    // moves nothing.
    bool exact = CheckKeyNoSpaces(&cursor, keyword.c_str());
    check(exact == (lower(line.substr(0, keyword.size())) == lower(keyword)));
    check(cursor == line.c_str() + (exact ? keyword.size() : 0));

    // Words: each read consumes one whole word, stores its start cut to the buffer.
    for (unsigned size : {1u, 2u, 8u, 300u}) {
        cursor = line.c_str();
        size_t pos = 0;
        for (int words = 0; words < 64; ++words) {
            while (pos < line.size() && isBlank(line[pos])) ++pos;
            size_t end = pos;
            while (end < line.size() && !isBlank(line[end])) ++end;
            std::string word = line.substr(pos, end - pos);
            std::vector<char> buffer(size + 1, '#');
            bool stored = ReadStringFromString(&cursor, buffer.data(), size);
            check(buffer[size] == '#');
            // A one-byte buffer has room for the NUL only, so nothing counts as stored, yet the
            // cursor must still pass the word.
            check(stored == (!word.empty() && size > 1));
            if (stored) check(std::string(buffer.data()) == word.substr(0, size - 1));
            check(cursor == line.c_str() + end);
            pos = end;
            if (word.empty()) break;
        }
    }
}

void fuzzSubstitution(const std::string& value, const std::string& line)
{
    // The tightest size holds just the line and its NUL, so a substitution that lengthens the text
    // has no spare room.
    for (unsigned size : {unsigned(line.size() + 1), unsigned(line.size() + 3), 4096u}) {
        std::vector<char> buffer(size + 16, '#');
        std::memcpy(buffer.data(), line.c_str(), line.size() + 1);
        SubstString(buffer.data(), size, 1, value.c_str());
        check(std::strlen(buffer.data()) < size);
        for (size_t i = size; i < buffer.size(); ++i) check(buffer[i] == '#');
        // At most 127 markers fit in 255 bytes, so 7-byte values give at most 890 bytes. A value
        // with its own "^" is left out because it could form new markers.
        if (size == 4096u && value.find('^') == std::string::npos && value.size() < 8 && line.size() < 256) {
            // Room enough: every "^1" replaced, nothing else touched.
            std::string expected;
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '^' && i + 1 < line.size() && line[i + 1] == '1') {
                    expected += value;
                    ++i;
                } else {
                    expected += line[i];
                }
            }
            check(std::string(buffer.data()) == expected);
        }
        // Starts again from the original line; the three calls below then each work on the result
        // of the one before, so only the bounds are checked.
        std::memcpy(buffer.data(), line.c_str(), line.size() + 1);
        SubstNumber(buffer.data(), size, 2, 4294967295u);
        SubstPercent(buffer.data(), size, 3, int(size), int(line.size()));
        SubstStar(buffer.data(), size, value.c_str());
        check(std::strlen(buffer.data()) < size);
        for (size_t i = size; i < buffer.size(); ++i) check(buffer[i] == '#');
    }
}

void fuzzFilters(const std::string& filter, const std::string& line)
{
    std::string copy = line;
    bool removed = RemoveBadSymbols(copy.data(), filter.c_str());
    std::string expected;
    // Without the unsigned cast, bytes above 127 would be negative where char is signed and would
    // be dropped as control characters.
    for (char c : line)
        if ((unsigned char)c >= 32 && filter.find(c) == std::string::npos) expected += c;
    check(std::string(copy.c_str()) == expected);
    check(removed == (expected.size() != line.size()));
    check(HasBadSymbols(line.c_str(), filter.c_str()) == removed);

    // An empty filter is found in every line, even an empty one.
    check(MatchFilter(line.c_str(), filter.c_str()) == (lower(line).find(lower(filter)) != std::string::npos));
    copy = line;
    ToUpperCase(copy.data());
    // The copy is already in upper case, so it lacks capitals only if the line had no letters:
    // "12-3" has none, while "a1" became "A1".
    check(!HasCapitalLetters(copy.c_str()) == (lower(line) == line && copy == line));
    ToLowerCase(copy.data());
    check(copy == lower(line));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A non-empty line follows a NUL, so it has at most 4095 bytes and fits the 4096-byte buffer
    // with its terminator.
    if (size > 4096) return 0;
    ZBAutoreleasePool pool;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string keyword = input.substr(0, split);
    std::string line = split == std::string::npos ? std::string() : input.substr(split + 1);
    // The models go by size() and the tested functions stop at a NUL, so a second NUL must end the
    // line for both to see the same text.
    line = line.substr(0, line.find('\0'));
    fuzzKeywords(keyword, line);
    fuzzSubstitution(keyword, line);
    fuzzFilters(keyword, line);
    return 0;
}
