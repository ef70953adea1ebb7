// File-name suffixes and path components.

// system
#include <cstdio>
#include <cstring>

// this folder
#include "mailformats/FileSuffixes.h"

namespace {

inline char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c;
}

// The caller must make sure suffixLength does not exceed nameLength, or tail would point before
// the name; HasSuffix tests the lengths first.
bool endsWithNoCase(const char* name, size_t nameLength, const char* suffix, size_t suffixLength)
{
    const char* tail = name + nameLength - suffixLength;
    for (size_t i = 0; i < suffixLength; ++i)
        if (fold(tail[i]) != fold(suffix[i]))
            return false;
    return true;
}

// A size in the size-setting notation: multiples of 1024 with "K", of 1048576 with "M".
void putSize(uint64_t size, char* buffer)
{
    const char* unit = "";
    // Zero is a multiple of everything, so without the first test it would come out as "0M".
    // 3145728 becomes 3072 "K", then 3 "M"; 1536 stays "1536".
    if (size > 0 && size % 1024 == 0) {
        size /= 1024;
        unit = "K";
        if (size % 1024 == 0) {
            size /= 1024;
            unit = "M";
        }
    }
    // 24 bytes hold the 20 digits of the largest value, a unit and the NUL.
    std::snprintf(buffer, 24, "%llu%s", (unsigned long long)size, unit);
}

} // namespace

bool HasSuffix(char* name, const char* suffix)
{
    if (name == nullptr || suffix == nullptr)
        return false;
    size_t n = std::strlen(name), s = std::strlen(suffix);
    // The length test runs first and keeps the index in range; it also refuses a bare ".txt" for
    // "txt" (4 > 4 fails).
    return n > s + 1 && name[n - s - 1] == '.' && endsWithNoCase(name, n, suffix, s);
}

bool RemoveSuffix(char* name, const char* suffix)
{
    if (!HasSuffix(name, suffix))
        return false;
    name[std::strlen(name) - std::strlen(suffix) - 1] = 0;
    return true;
}

const char* GetSuffix(const char* name)
{
    if (name == nullptr)
        return nullptr;
    const char* dot = std::strrchr(name, '.');
    // The last dot of "dir.d/file" belongs to a directory, so there is no suffix.
    if (dot == nullptr || std::strpbrk(dot, "/\\") != nullptr)
        return nullptr;
    return dot + 1;
}

void GetSuffixInLowCase(const char* name, char* buffer, unsigned int size)
{
    if (size == 0)
        return;
    const char* suffix = GetSuffix(name);
    unsigned int i = 0;
    if (suffix != nullptr)
        for (; i + 1 < size && suffix[i] != 0; ++i)
            buffer[i] = fold(suffix[i]);
    buffer[i] = 0;
}

const char* SkipPathComponents(const char* path)
{
    if (path == nullptr)
        return nullptr;
    // "C:\dir\a.txt" shrinks to "\dir\a.txt", "dir\a.txt", then "a.txt".
    for (;;) {
        const char* sep = std::strchr(path, ':');
        if (sep == nullptr)
            sep = std::strchr(path, '\\');
        if (sep == nullptr)
            sep = std::strchr(path, '/');
        if (sep == nullptr || sep[1] == 0)
            return path;
        path = sep + 1;
    }
}

void SizeToStringRounded(uint64_t size, char (*buffer)[24])
{
    // 3500000 drops to 3145728, "3M"; 5000 drops to 4096, "4K"; 1500 stays exact.
    if (size > 2097152)
        size -= size % 1048576;
    else if (size > 2048)
        size -= size % 1024;
    putSize(size, *buffer);
}
