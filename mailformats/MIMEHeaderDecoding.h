// RFC 2047 encoded words in header fields ("=?charset?Q?...?=" and "=?charset?B?...?="),
// decoded into the bytes of one charset. Words in a charset outside KnownCharsets stay as
// they are, unless that charset is the one asked for by name. Pure functions on their arguments; safe from any thread. No error objects.
#pragma once

// system
#include <string>

class ZBMutableData;

// The charset given to raw 8-bit header text without encoded words.
extern const char* const MIMEUnknown8bitCharset; // "unknown8bit"

// Decodes the header text (pointer, length) into `out`, which holds at least `length` bytes,
// and returns the output length. `charset` is in/out: when null it becomes the charset of the
// first decoded word (or "unknown8bit" for raw 8-bit text); a word in another charset is left
// undecoded. Blanks between two decoded words are dropped.
unsigned int DecodeMIMEHeaderField(const char* text, unsigned int length, char* out,
                                   const char*& charset);

// Only the words in the named charset, whether known here or not (Shift_JIS, GB2312), decoded
// into its bytes; words in other charsets and the text between stay as written, and blanks
// between two decoded words are dropped. A name may carry a language ("shift_jis*ja").
std::string DecodeMIMEWordsOfCharset(const char* text, unsigned int length, const char* named);

// The same with the output over the input; decoding never lengthens the text.
unsigned int DecodeMIMEHeaderFieldInPlace(char* text, unsigned int length, const char*& charset);

// Whether the text holds raw 8-bit bytes that make valid UTF-8: internationalised mail writes
// its fields so, and careless senders too.
bool HasRawUTF8(const std::string& text);

// Decodes the data in place. When `charset` is "utf-8" the result is UTF-8: each word is
// converted from its own charset and raw 8-bit text from `fallback`, or as UTF-8 when it makes
// that (HasRawUTF8); a word whose charset has no table stays as written. Otherwise `charset`
// becomes the charset the words name (in place of "unknown8bit": "utf-8" for raw UTF-8, else
// `fallback`). Charset names may be aliases ("utf8", "latin1") and carry a language ("utf-8*en").
void DecodeMIMEHeaderFieldWithUTF8(ZBMutableData& data, const char*& charset, const char* fallback);
