// Pieces shared by the messages the list subsystem writes itself (service messages, listserver
// replies): the envelope of a message that no report may answer, and header text made safe
// from outside input. Plain functions; any thread. Errors: the queue file's write errors.
#pragma once

// system
#include <cstddef>
#include <string>

// foundation
#include "foundation/ZTError.h"

class VTempFile;

// The empty return path, one recipient with no notification flags, headers-only returns, and
// the line end that closes the envelope.
[[nodiscard]] ZTError WriteServiceEnvelope(VTempFile* file, const char* recipient);
// A header comment or value made of the text's safe bytes (at most limit of them): no line end,
// no control byte, no parenthesis or backslash that would end or escape a comment.
std::string HeaderSafeText(const char* text, std::size_t limit);
// A field whose value is followed by a comment, as writeRFCField writes it, with the comment's
// 8-bit words written as RFC 2047 words in the charset: raw 8-bit bytes in a header are not
// mail, and mail programs show them garbled.
[[nodiscard]] ZTError WriteFieldWithComment(VTempFile* file, const char* name, const char* value,
                                            const char* comment, const char* charset);
