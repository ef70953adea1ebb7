// The parts of a message a WebUser page links to, by part path: tokens separated by "-", each
// a child's position (any number of digits, from 1), "B" (the decoded body; a "/" and file name
// or ".html" may follow), "P" (the whole part as stored), "H" (its header block as stored), or
// "R/" and a Content-ID (the part of that ID beside the current one inside a
// multipart/related). And how such a part is served: as a download unless its type is one a
// browser shows without running anything. Functions over a parsed tree; no lock, no errors
// (SpoolPart writes an unlinked temporary file).
#pragma once

// system
#include <memory>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/VMIME.h"

namespace VWebMIMEParts {

enum class Mode { body = 0, whole = 1, header = -1 };

// The part the path names (edited in place: URL escapes of a Content-ID removed), or null.
const MIMEBodyElem* FindSubPart(const MIMEBodyElem* root, char* path, Mode& mode);
// The part's bytes as the mode says (a body decoded from quoted-printable and Base64); false
// when its range is not readable.
bool retrievePartAndDecode(const ZTReadableSource& source, const MIMEBodyElem* part, Mode mode,
                           ZBMutableData& out);
// The stored bytes of the part the mode names; a part past spooledPartSize is sent from a file.
uint32_t StoredSize(const MIMEBodyElem* part, Mode mode);
constexpr uint32_t spooledPartSize = 1048576;
// The part's bytes as retrievePartAndDecode gives them, in an unlinked temporary file written
// a piece at a time; null when the part cannot be read or the file written.
std::unique_ptr<ZTReadableSource> SpoolPart(const ZTReadableSource& source, const MIMEBodyElem* part, Mode mode);
// The size of the part's decoded body: Base64 counted over the body (estimated from the
// stored size beyond maxCountedForSize), a quoted-printable body of up to maxDecodedForSize
// bytes decoded, anything else as stored.
constexpr unsigned int maxDecodedForSize = 1048576;
constexpr unsigned int maxCountedForSize = 8 * 1048576;
uint64_t DecodedSize(const ZTReadableSource& source, const MIMEBodyElem* part);
// Served inline: image/gif, image/jpeg, image/png and text/plain bodies only.
bool ServedInline(const MIMEBodyElem* part, Mode mode);
// The Content-Disposition value of a download: "attachment" and, with a name, its RFC 6266
// filename (control bytes removed, quotes and backslashes too in the plain "filename"; a
// name with bytes beyond ASCII, "%", quotes or backslashes also in "filename*").
std::string AttachmentDisposition(const char* name);
// A charset label browsers decode as one replacement character for the whole document (the
// WHATWG Encoding standard's "replacement": HZ, ISO-2022-CN, ISO-2022-KR): no page or part
// is labelled with one.
bool BlanksDocument(const char* charset);

}  // namespace VWebMIMEParts
