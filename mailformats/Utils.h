// Comparisons of strings and counted text, bounded writers into fixed buffers and the removal
// of known path prefixes, for the line protocols and page handlers.
// Case folding is ASCII only; bytes of 128 and above compare exactly.
// Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// Comparisons ----------------------------------------------------------------------------------

// Exactly n bytes are compared, NULs included (the caller guarantees n readable bytes).
bool CmpStringsNoCase(char const* a, char const* b, unsigned int n);
bool CmpStringsWithCase(char const* a, char const* b, unsigned int n);
bool EqualStringsNoCase(char const* a, char const* b);
bool EqualStringsWithCase(char const* a, char const* b);
// True when `text` begins with `prefix` (no case); an empty prefix always matches.
bool EqualStringBegNoCase(char const* text, char const* prefix);
// True when the string equals the counted text (no case), lengths included.
bool EqualStringAndTextNoCase(char const* string, char const* text, unsigned int count);
// Order of both strings as if lower-cased: the difference at the first differing byte, 0 when
// equal, -1 when a ends first.
int SortStringsNoCase(char const* a, char const* b);
// Case-sensitive order of a string against counted text (see the .cpp for the exact rule).
int CompareStringAndText(char const* string, char const* text, unsigned int count);

// Buffer writers -------------------------------------------------------------------------------
// Each writes from p, never at or beyond end, writes no NUL and returns the new position.

char* PutStringIntoBuffer(const char* text, char* p, char* end);
char* PutSymbolIntoBuffer(char c, char* p, char* end);
// Decimal, no leading zeros, cut at end.
char* PutNumberIntoBuffer(unsigned int n, char* p, char* end);
// Exactly `width` digits with leading zeros (n modulo 10^width); the caller guarantees room.
char* PutFixedNumberIntoBuffer(unsigned int n, char* p, unsigned int width);
// A quoted string with "\" before '"' and '\'; nothing when fewer than 3 bytes are left. A text
// that does not fit is cut so that the closing quote is always written.
char* PutQuotedStringIntoBuffer(const char* text, char* p, char* end);

// Prefixes -------------------------------------------------------------------------------------

// When text begins with prefix (no case): removes it in place and returns true.
bool DoesBeginWithNoCase(char* text, const char* prefix);
// When text is prefix (no case), "/" and more: removes prefix and "/" and returns true.
bool DoesBeginWithPathComponent(char* text, const char* prefix);
bool DoesBeginWithRealm(char* text, const char* prefix);
// The same test as DoesBeginWithRealm, without changing the text.
bool StartsWithRealm(char const* text, char const* prefix);
