// Comparisons of strings with counted text, prefixes and exact lengths, and the removal of
// known path prefixes, for the line protocols and page handlers.
// Case folding is ASCII only; bytes of 128 and above compare exactly.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// Comparisons ----------------------------------------------------------------------------------
// Equality and order of whole strings without case are the foundation's ZTEqualStringsNoCase
// and ZTCompareStringsNoCase; the bounded buffer writers are its ZTPut...IntoBuffer.

// Exactly n bytes are compared, NULs included (the caller guarantees n readable bytes).
bool CmpStringsNoCase(char const* a, char const* b, unsigned int n);
bool CmpStringsWithCase(char const* a, char const* b, unsigned int n);
bool EqualStringsWithCase(char const* a, char const* b);
// True when `text` begins with `prefix` (no case); an empty prefix always matches.
bool EqualStringBegNoCase(char const* text, char const* prefix);
// True when the string equals the counted text (no case), lengths included.
bool EqualStringAndTextNoCase(char const* string, char const* text, unsigned int count);
// Case-sensitive order of a string against counted text (see the .cpp for the exact rule).
int CompareStringAndText(char const* string, char const* text, unsigned int count);

// Prefixes -------------------------------------------------------------------------------------

// When text begins with prefix (no case): removes it in place and returns true.
bool DoesBeginWithNoCase(char* text, const char* prefix);
// When text is prefix (no case), "/" and more: removes prefix and "/" and returns true.
bool DoesBeginWithPathComponent(char* text, const char* prefix);
bool DoesBeginWithRealm(char* text, const char* prefix);
// The same test as DoesBeginWithRealm, without changing the text.
bool StartsWithRealm(char const* text, char const* prefix);
