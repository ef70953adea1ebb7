// TAB-separated fields and small line helpers.

// system
#include <cstring>

// this folder
#include "mailformats/TabbedFields.h"

namespace {

// Walks TAB-separated lines in place and copies out single fields, next to a blank trimmer and a
// keyword lookup. Reading and finding a field share one walk, which treats NUL, CR and LF alike as
// the line's end, so a field is never looked for on the next line.
inline bool endsLine(char c)
{
    return c == 0 || c == '\r' || c == '\n';
}

inline char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

} // namespace

bool RemoveSurroundingSpacesAndTabs(char* text)
{
    if (text == nullptr)
        return false;
    char* start = text;
    while (*start == ' ' || *start == '\t')
        ++start;
    size_t n = std::strlen(start);
    while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t'))
        --n;
    // The ranges overlap when leading blanks are dropped, hence memmove.
    std::memmove(text, start, n);
    text[n] = 0;
    return n > 0;
}

const char* FindConstTabbedField(const char* line, int n)
{
    if (line == nullptr)
        return nullptr;
    for (; n > 0; --n) {
        while (!endsLine(*line) && *line != '\t')
            ++line;
        // An empty field still exists: in "a", TAB, line end, field 1 is found and empty, while
        // field 2 is null.
        if (*line != '\t')
            return nullptr;
        ++line;
    }
    return line;
}

char* FindTabbedField(char* line, int n)
{
    return const_cast<char*>(FindConstTabbedField(line, n));
}

int CountTabbedFields(const char* line)
{
    if (line == nullptr)
        return 0;
    int count = 1;
    for (; *line != 0 && *line != '\n'; ++line)
        if (*line == '\t')
            ++count;
    return count;
}

bool ReadTabbedField(const char* line, int n, char* buffer, unsigned int size)
{
    const char* field = FindConstTabbedField(line, n);
    if (field == nullptr) {
        if (size > 0)
            buffer[0] = 0;
        return false;
    }
    // The field exists, but there is no room even for a NUL.
    if (size == 0)
        return true;
    unsigned int i = 0;
    while (i + 1 < size && !endsLine(field[i]) && field[i] != '\t') {
        buffer[i] = field[i];
        ++i;
    }
    buffer[i] = 0;
    return true;
}

int FindKeyInArray(const char* key, const char* const* array)
{
    if (key == nullptr || array == nullptr)
        return -1;
    for (int i = 0; array[i] != nullptr; ++i) {
        const char* a = array[i];
        const char* k = key;
        while (*a && fold(*a) == fold(*k)) {
            ++a;
            ++k;
        }
        // Both must end together, so neither "LIS" nor "LISTS" finds "LIST".
        if (*a == 0 && *k == 0)
            return i;
    }
    return -1;
}
