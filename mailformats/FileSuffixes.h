// File-name suffixes (the text after the last "." with no "/" or "\" behind it), path
// components of uploaded file names, and rounded size texts.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// system
#include <cstdint>

// True when name is longer than suffix + 1, ends with "." and the suffix (ASCII case folded).
bool HasSuffix(char* name, const char* suffix);
// When HasSuffix holds, cuts the name at that dot and returns true.
bool RemoveSuffix(char* name, const char* suffix);
// Text after the last ".", or null when there is none or a "/" or "\" follows it.
const char* GetSuffix(const char* name);
// GetSuffix copied into buffer (at most size - 1 bytes and a NUL) in lower case; empty when none.
void GetSuffixInLowCase(const char* name, char* buffer, unsigned int size);
// Last component of a path written with ":", "\" or "/" separators; a trailing one stays.
const char* SkipPathComponents(const char* path);
// Rounds a byte count down to whole megabytes above 2 MB, else whole kilobytes above 2 KB,
// and writes it with the size suffixes ("4K", "2M").
void SizeToStringRounded(uint64_t size, char (*buffer)[24]);
