// TAB-separated data lines (list subscriber files and similar): fields counted from 0, a line
// ending at NUL, CR or LF. Also blank trimming and keyword lookup in a table.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// Removes spaces and TABs at both ends in place; true when something is left.
bool RemoveSurroundingSpacesAndTabs(char* text);

// Start of field n (after n TABs), or null when the line ends first or is null.
char* FindTabbedField(char* line, int n);
const char* FindConstTabbedField(const char* line, int n);

// 0 for a null line, else 1 plus the TABs before the first NUL or LF (a CR does not stop it).
int CountTabbedFields(const char* line);

// Copies field n (up to TAB, CR, LF or NUL) into buffer: at most size - 1 bytes and a NUL.
// False when the field does not exist; the buffer is then empty (size 0: nothing written).
bool ReadTabbedField(const char* line, int n, char* buffer, unsigned int size);

// Index of the first entry of a null-terminated array equal to key (ASCII case folded), or -1.
int FindKeyInArray(const char* key, const char* const* array);
