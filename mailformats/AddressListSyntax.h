// The syntax check of an address list as a person types it into To, Cc or Bcc: RFC 5322's
// address-list (mailboxes, display names, angle addresses, groups, comments, quoted strings,
// domain literals, and the obsolete forms a receiver accepts: empty members, dots in phrases,
// source routes), with UTF-8 or other 8-bit bytes in words (RFC 6532) and a local part
// without "@domain", which the sender's own domain completes. Only checks; no state, no errors.
#pragma once

// system
#include <cstddef>
#include <string>
#include <string_view>

// The offset of the first byte at which text stops being an address list, or npos when the
// whole text is one (an empty text or blanks and commas only are a list without members).
// Shifted text of a seven-bit charset reads as 8-bit bytes (ShiftedTextMasked).
std::size_t FindAddressListFault(std::string_view text);

// The text with every run of ISO-2022 shifted text (from an escape sequence to the one that
// returns to ASCII, or SO to SI) as bytes 0x80 of the same length: its pairs hold '"', '<',
// ',' and '\\', which are letters there, and readers of address syntax see only words.
std::string ShiftedTextMasked(std::string_view text);

// A dot-atom of seven-bit atext (RFC 5322 3.2.3): atext runs joined by single dots. Without
// routeMarks, '%' and '!' count as no atext, for a local part where they would name a relay.
bool IsDotAtom(std::string_view text, bool routeMarks);
