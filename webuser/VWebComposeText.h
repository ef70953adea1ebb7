// VWebComposeText: the text rules of a composed message: header fields as the user typed them
// turned into folded lines (RFC 2047 words where asked or where a run of text is too long for
// a line), reply quoting and the wrapping of a sent body. Pure functions; no state, no locks.
// Errors: HeaderLineBreakError (a CR, LF or NUL in an address field), HeaderTooLongError.
#pragma once

// system
#include <functional>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZTError.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MailUtils.h"

namespace VWebComposeText {

extern const ZTConstantString HeaderLineBreakError;  // "address fields cannot hold line breaks"
extern const ZTConstantString HeaderTooLongError;    // "an address is too long for a header line"

// Lines are folded before this length where a blank allows it, and never pass the hard limit.
constexpr unsigned int foldLength = headerFoldLength;
constexpr unsigned int lineLimit = 998;

// An address list field ("To", "Cc", "Bcc", "From"): refused when it holds CR, LF or NUL;
// with a charset, display names holding 8-bit text become RFC 2047 words. Appends
// "Name: value" and LF, folded at blanks (a blank is put after every comma between addresses).
[[nodiscard]] ZTError AppendAddressField(std::string& out, const char* name, std::string_view value,
                                         const char* charset);
// An unstructured field ("Subject"): CR, LF and NUL become blanks; with a charset, words
// holding 8-bit text become RFC 2047 words; a run of text too long for a line is always
// encoded (in the charset, else "us-ascii" or "unknown-8bit") so that it can be folded.
void AppendTextField(std::string& out, const char* name, std::string_view value, const char* charset);

// Widths count characters: bytes, or UTF-8 characters when utf8 is set.
// The reply body: every line quoted with prefix and cut at blanks to the quoting width (the
// mailer width less the prefix, at least 40); line ends become LF.
std::string QuoteText(std::string_view body, std::string_view prefix, int mailerWidth, bool utf8);
// A sent body: lines longer than width cut at a blank (the run of blanks becomes one LF).
std::string WrapText(std::string_view body, int width, bool utf8);

// A text part may go as 8bit only when no line passes the line limit (RFC 5322); otherwise it is
// sent quoted-printable (QuotedPrintableLines of mailformats/MailUtils.h).
bool HasOverlongLine(std::string_view text);

// A file name for a Content-Disposition: the last path component, control bytes dropped; the
// name is written as an RFC 2231 "filename*" parameter when it is not plain ASCII or holds a quote,
// and in RFC 2231 pieces on folded lines when the line "Content-Disposition: attachment; " and
// the parameter would pass the fold length.
constexpr unsigned int dispositionPrefix = 33;
std::string DispositionParameter(std::string_view fileName, const char* charset);

// An address list read from a message, its RFC 2047 words decoded by decode, for a field the
// user sends again: a display name whose decoded text holds a comma, quote or other special is
// written as a quoted string, so that it stays one name of one address.
std::string DecodeAddressList(std::string_view list, const std::function<std::string(const std::string&)>& decode);

// Addresses without a domain completed (mailformats/AddressPhrases.h).
using ::QualifyAddresses;

// Text in ISO-2022-JP or ISO-2022-KR for a page: the same characters as EUC-JP or EUC-KR,
// whose two-byte characters hold no byte below 0xA1, so that none is taken for markup or a
// marker and none is broken by escaping; shown is set to that charset's name. A line end
// returns to ASCII, as browsers read these charsets. Any other charset: the text as it
// stands, and shown is the charset.
std::string WithoutShifts(std::string_view text, const char* charset, const char*& shown);

}  // namespace VWebComposeText
