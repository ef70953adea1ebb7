// A stored text (an administrator's alert) as the text of one protocol reply line, for replies
// that are 7-bit ASCII and end at the first line end: IMAP's resp-text, a POP reply. No state,
// no lock, no errors.
#pragma once

// system
#include <string>

// Control bytes become blanks and each character beyond ASCII a "?": a valid UTF-8 text counts
// its characters, any other text (a single-byte charset) its bytes. ASCII stays byte for byte.
std::string ASCIIReplyText(const char* text);
