// Address lists as header text: the scan that finds an address list's top level (outside
// quotes, comments and angle brackets), and one address cut into header pieces whose 8-bit
// display name, group label and comments are RFC 2047 words, since a header may not carry raw
// 8-bit bytes unless the message goes with SMTPUTF8 (RFC 6532); and a list's addresses that
// lack a domain completed. Pure; any thread. No errors.
#pragma once

// system
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Where an address list's reading stands: inside a quoted text, a comment or angle brackets,
// or at its top level, where a comma ends one address. Fed one byte at a time. The bytes of a
// two-byte set shifted in by ISO-2022 escapes (or SO) are text: their pairs hold '"', '<', ','
// and '\\' as often as letters.
struct AddressListScan {
    bool quoted = false, escaped = false;
    int comment = 0, angle = 0;
    bool shifted = false;
    int designation = 0;  // bytes of an escape sequence read so far

    bool inText() const { return shifted || designation > 0; }
    bool atTopLevel() const { return !escaped && !quoted && comment == 0 && angle == 0 && !inText(); }
    void take(char c);
};

// Quoted text or a comment's inside without its backslash escapes.
std::string Unescaped(std::string_view text);

// True when the text holds a byte of 128 or more.
bool HasEightBitText(std::string_view text);

// True when a header may carry the text only as encoded words: it holds 8-bit bytes, or the
// escape and shift bytes of a seven-bit charset (ISO-2022-JP, ISO-2022-KR).
bool NeedsEncodedWords(std::string_view text);

// One address of a list (a group's label and first member included) as pieces of header text.
// With a charset, a display name or group label holding such text becomes encoded words,
// unquoted, and so does every comment holding it; the address itself stays as written. Without
// one, the address is only cut. Every piece after the first starts with the blank before which
// the line may be folded. firstWord: the room for the first encoded word (AppendEncodedWords).
void AppendAddressPieces(std::vector<std::string>& pieces, std::string_view address, const char* charset,
                         size_t firstWord = 75);

// An address list for a sent header: every address without a domain ("bob", "Bob <bob>", a
// group's members) gets "@" and domain, the domain the router takes it in, so that a
// recipient's reply reaches the same mailbox. Names, comments, groups and the blanks and line
// ends of a folded field stay as written.
std::string QualifyAddresses(std::string_view list, std::string_view domain);
