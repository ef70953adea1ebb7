// Address lists as header text: the scan that finds an address list's top level (outside
// quotes, comments and angle brackets), and one address cut into header pieces whose 8-bit
// display name, group label and comments are RFC 2047 words, since a header may not carry raw
// 8-bit bytes unless the message goes with SMTPUTF8 (RFC 6532). Pure; any thread. No errors.
#pragma once

// system
#include <string>
#include <string_view>
#include <vector>

// Where an address list's reading stands: inside a quoted text, a comment or angle brackets,
// or at its top level, where a comma ends one address. Fed one byte at a time.
struct AddressListScan {
    bool quoted = false, escaped = false;
    int comment = 0, angle = 0;

    bool atTopLevel() const { return !escaped && !quoted && comment == 0 && angle == 0; }
    void take(char c);
};

// True when the text holds a byte of 128 or more.
bool HasEightBitText(std::string_view text);

// One address of a list (a group's label and first member included) as pieces of header text.
// With a charset, a display name or group label holding 8-bit text becomes encoded words,
// unquoted, and so does every comment holding it; the address itself stays as written. Without
// one, the address is only cut. Every piece after the first starts with the blank before which
// the line may be folded.
void AppendAddressPieces(std::vector<std::string>& pieces, std::string_view address, const char* charset);
