// The forward tables of the 8-bit charsets the converter knows, in lookup order.
// Constant data; UTF8Converter builds its reverse pages from it. Internal to this folder.
#pragma once

struct UTF8CharsetTable {
    const char* name;
    const unsigned short* codePoints; // 128 entries, for the bytes 0x80-0xFF
};

inline constexpr int UTF8CharsetTableCount = 18;
extern const UTF8CharsetTable UTF8CharsetTables[UTF8CharsetTableCount];
