// Charset names known to the mail code, and conversions between UTF-8 and the 8-bit charsets
// that have tables; also IMAP mailbox names between modified UTF-7 and UTF-8.
// The reverse pages exist from init() to retire() and are only read in between, so the
// conversions take no lock. No error objects: results are booleans.
#pragma once

// system
#include <cstddef>
#include <cstdint>
#include <string>

class ZBData;
class ZBMutableData;

// Null-terminated tables; a stored charset keeps the entry's pointer, so entries compare by
// identity. KnownCharsetsInformal holds the display names, in the same order.
extern const char* const KnownCharsets[26];
extern const char* const KnownCharsetsInformal[26];
extern const char* const TwoByteCharsets[6];

// The KnownCharsets entry a charset name (pointer, length) stands for: an entry in any case,
// or a common alias ("utf8", "latin1", "cp1252", ...); a language suffix after "*" is ignored.
// Null for any other name.
const char* FindKnownCharset(const char* name, unsigned int length);
// True for the charsets whose text can be shown as UTF-8: utf-8, us-ascii and those with a
// table.
bool CharsetConvertsToUTF8(const char* charset);
// A stored text in UTF-8: a valid UTF-8 one as it is, any other as the windows-1252 bytes the
// Western web pages posted it in.
std::string StoredTextAsUTF8(const char* text);
// A text cut to its buffer may end inside a UTF-8 character: when what comes before that piece
// is UTF-8 beyond ASCII, the piece goes (a text in a single-byte charset keeps its last byte).
void DropCutUTF8Character(char* text);
// The same for a text read into a buffer of size bytes, when it filled the buffer (was cut).
void DropCutUTF8CharacterIfFull(char* text, std::size_t size);
// Where a cut of text at byte `at` goes so that no UTF-8 character is split: `at` itself, or
// back to the first byte of the character it falls inside.
std::size_t UTF8CharacterCut(const std::string& text, std::size_t at);

class UTF8Converter {
public:
    // Builds the reverse pages; safe to call again.
    static void init();
    // Frees the reverse pages; safe to call twice.
    static void retire();
    // True when the named charset (any case) has a conversion table.
    static bool hasTable(const char* charset);

    // Replaces `out` by the UTF-8 form of `in`, read in the named charset (any case). Without a
    // table for the charset every byte from 0x80 becomes "?". `in` and `out` must differ.
    static void encode(const ZBData& in, const char* charset, ZBMutableData& out);
    // Replaces `out` by `in` (UTF-8) converted to the named charset. Characters without a
    // mapping, and invalid UTF-8 (overlong forms, surrogates, stray or missing continuation
    // bytes), become "?" and make the result false.
    static bool decode(const ZBData& in, const char* charset, ZBMutableData& out);
    // True when the NUL-ended text is valid UTF-8 (RFC 3629), as decode reads it.
    static bool isValid(const char* text);
    // Appends the UTF-8 form of a code point (at most U+10FFFF) to `out`.
    static void appendCodePoint(std::string& out, uint32_t code);

    // Replaces `out` by the UTF-8 form of an IMAP mailbox name. Returns true when the name held
    // at least one encoded section. A section that is not valid modified UTF-7 (bad Base64,
    // encoded printable ASCII, NUL, lone surrogates, no closing "-") is copied as it stands.
    static bool mailboxNameToUTF8(const char* name, ZBMutableData& out);
    // Replaces `out` by the IMAP form of a UTF-8 name. Invalid UTF-8 gives "-BAD-" followed by
    // the name, and false.
    static bool UTF8ToMailboxName(const char* name, ZBMutableData& out);
};
