// Part paths of a message and the bytes they name.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>
#include <unistd.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTFileHandle.h"

// mailformats
#include "mailformats/MailUtils.h"

// web
#include "web/VWebForms.h"

// this folder
#include "webuser/VWebMIMEParts.h"

namespace VWebMIMEParts {

namespace {

// Positions count from 1 along the sibling list: 1 gives the first child, 3 follows next twice.
// Null comes back when the list is shorter or the part has no children. A position of 0 would also
// give the first child, so FindSubPart turns it away first.
const MIMEBodyElem* Child(const MIMEBodyElem* part, unsigned long position)
{
    const MIMEBodyElem* child = part->subParts;
    for (unsigned long i = 1; child != nullptr && i < position; i++) child = child->next;
    return child;
}

// Where the part's bytes lie in the message for the mode: [first, second).
std::pair<uint32_t, uint32_t> StoredSpan(const MIMEBodyElem* part, Mode mode)
{
    // With partStart 100, bodyStart 180 and partEnd 500, header gives [100, 180), body [180, 500)
    // and whole [100, 500). Nothing is checked here, so callers must test the order of the two
    // ends, and the source size before reading.
    return {mode == Mode::body ? part->bodyStart : part->partStart,
            mode == Mode::header ? part->bodyStart : part->partEnd};
}

}  // namespace

// Takes one token per turn: "2-1-P" goes to the root's second child, then to that child's first,
// and returns it with mode whole. An empty path names the root. A missing child makes part null,
// which ends the loop and is the result.
const MIMEBodyElem* FindSubPart(const MIMEBodyElem* root, char* path, Mode& mode)
{
    // Set before any token is read, because digits alone, "B" and a Content-ID all mean the body.
    mode = Mode::body;
    const MIMEBodyElem* part = root;
    char* token = path;
    while (part != nullptr && token != nullptr && *token != 0) {
        if (token[0] == 'B') return part;
        if (token[0] == 'P') {
            mode = Mode::whole;
            return part;
        }
        if (token[0] == 'H') {
            mode = Mode::header;
            return part;
        }
        if (token[0] == 'R' && token[1] == '/') {
            // The rest of the path is the ID, "-" and all.
            const MIMEBodyElem* parent = part->parent;
            // The ID is looked up from the parent, so the root, or a part inside another kind of
            // multipart, has no siblings to search and gives null.
            if (parent == nullptr || parent->type != MIMETypeMultipart || parent->subtype == nullptr ||
                strcasecmp(parent->subtype, "related") != 0)
                return nullptr;
            char* id = token + 2;
            if (!RemoveURLEscapes(id)) return nullptr;
            return parent->findSubPartByContentID(id, unsigned(std::strlen(id)));
        }
        if (token[0] < '0' || token[0] > '9') return nullptr;
        unsigned long position = 0;
        char* at = token;
        for (; *at >= '0' && *at <= '9'; at++) {
            position = position * 10 + unsigned(*at - '0');
            // Tested after each digit, so a long run of digits is refused before position can
            // overflow.
            if (position > 1000000) return nullptr;
        }
        if (*at != 0 && *at != '-' && *at != '.' && *at != '/') return nullptr;
        if (position == 0) return nullptr;
        part = Child(part, position);
        // A "-" leads to the next token. After "." or "/" the rest is not looked at, so "2.html"
        // and "2/report.pdf" both name the body of child 2.
        token = *at == '-' ? at + 1 : nullptr;
    }
    return part;
}

bool retrievePartAndDecode(const ZTReadableSource& source, const MIMEBodyElem* part, Mode mode,
                           ZBMutableData& out)
{
    out.setLength(0);
    if (part == nullptr) return false;
    const auto [start, end] = StoredSpan(part, mode);
    // The lengths are unsigned, so a backward range has to be refused before end - start is
    // formed. An empty range passes, skips the read and succeeds with out empty.
    if (start > end || end > source.size()) return false;
    if (end > start && source.read(0, out, start, end - start) != nullptr) return false;
    if (mode != Mode::body) return true;
    if (part->encoding == MIMEEncodingQuotedPrintable) {
        // Decoding writes over its own input, which works because neither encoding grows when
        // decoded: "=41" becomes one byte, four Base64 letters become three. The returned count
        // then cuts off the stale tail.
        out.setLength(DecodeQuotedPrintable(out.bytes(), unsigned(out.length()), out.mutableBytes(), unsigned(out.length())));
    } else if (part->encoding == MIMEEncodingBase64) {
        out.setLength(DecodeBase64(out.bytes(), unsigned(out.length()), out.mutableBytes(), unsigned(out.length())));
    }
    return true;
}

uint32_t StoredSize(const MIMEBodyElem* part, Mode mode)
{
    const auto [start, end] = StoredSpan(part, mode);
    return start < end ? end - start : 0;
}

std::unique_ptr<ZTReadableSource> SpoolPart(const ZTReadableSource& source, const MIMEBodyElem* part, Mode mode)
{
    const auto [start, end] = StoredSpan(part, mode);
    if (start > end || end > source.size()) return nullptr;
    FILE* file = tmpfile();
    if (file == nullptr) return nullptr;
    // fclose closes the stream's own descriptor, and an unlinked file disappears with its last
    // one, so the duplicate keeps the file alive for the handle.
    const int descriptor = dup(fileno(file));
    fclose(file);
    if (descriptor < 0) return nullptr;
    ZBRef<ZTFileHandle> handle = ZBRef<ZTFileHandle>::adopt(new ZTFileHandle(descriptor, ZTObject::plainObject));
    const bool base64 = mode == Mode::body && part->encoding == MIMEEncodingBase64;
    const bool quoted = mode == Mode::body && part->encoding == MIMEEncodingQuotedPrintable;
    constexpr uint32_t piece = 1048576;
    ZBMutableData in, out(piece);
    unsigned int carried = 0, written = 0;
    for (uint32_t at = start; at < end;) {
        const uint32_t want = std::min(piece, end - at);
        // New bytes land at offset carried, behind what the last turn kept. A short read fails the
        // whole call, so a truncated part is not passed off as complete.
        if (source.read(carried, in, at, want) != nullptr || in.length() != carried + want) return nullptr;
        at += want;
        const bool last = at == end;
        bool ended = false;
        unsigned int usable = in.length();
        // A piece can end inside a Base64 group or a quoted-printable escape, so just the usable
        // front is decoded. The last piece is decoded whole, as nothing follows that could
        // complete it.
        if (base64 && !last) usable = Base64WholeGroups(in.bytes(), in.length(), ended);
        if (quoted && !last) usable = QuotedPrintableWholeEscapes(in.bytes(), in.length());
        unsigned int n = usable;
        const char* bytes = in.bytes();
        if (base64 || quoted) {
            out.setLength(usable);
            n = base64 ? DecodeBase64(in.bytes(), usable, out.mutableBytes(), usable)
                       : DecodeQuotedPrintable(in.bytes(), usable, out.mutableBytes(), usable);
            bytes = out.bytes();
        }
        if (n > 0 && handle->writeData(written, bytes, n) != nullptr) return nullptr;
        written += n;
        if (ended) break;
        // The rest goes in front of the next piece; of Base64 only its letters (at most three).
        char* rest = in.mutableBytes();
        carried = 0;
        for (unsigned int i = usable; i < in.length(); i++) {
            // Compacts the tail to the front of the same buffer; carried cannot overtake i, so no
            // byte is overwritten before it is read. A Base64 tail of "R" and a line end leaves
            // "R", and the next read starts at offset 1.
            if (!base64 || Base64DecodeTable[(unsigned char)rest[i]] != Base64Skip) rest[carried++] = rest[i];
        }
    }
    return std::make_unique<ZTReadableFileSource>(handle.get());
}

uint64_t DecodedSize(const ZTReadableSource& source, const MIMEBodyElem* part)
{
    const uint32_t start = part->bodyStart, end = part->partEnd;
    if (start >= end || end > source.size()) return 0;
    if (part->encoding == MIMEEncodingQuotedPrintable && end - start <= maxDecodedForSize) {
        ZBMutableData decoded;
        // If decoding fails, the stored size stands in, since the page needs some number to show.
        return retrievePartAndDecode(source, part, Mode::body, decoded) ? decoded.length() : end - start;
    }
    if (part->encoding != MIMEEncodingBase64) return end - start;
    // Past a few megabytes the page need not read it all: lines of 76 characters and a line
    // end (the source's own: a mailbox keeps LF alone) hold 57 bytes, and the size is shown
    // rounded anyway.
    if (end - start > maxCountedForSize)
        return uint64_t(end - start) * 57 / (76 + std::strlen(source.eolString()));
    // Read in pieces: an attachment may be far larger than any page.
    constexpr uint32_t piece = 65536;
    uint64_t characters = 0;
    for (uint32_t at = start; at < end;) {
        ZBMutableData chunk;
        const uint32_t want = std::min(piece, end - at);
        // A failed or empty read ends the count, and the size is then worked out from the
        // characters seen so far.
        if (source.read(0, chunk, at, want) != nullptr || chunk.length() == 0) break;
        for (unsigned int i = 0; i < chunk.length(); i++) {
            const unsigned char c = static_cast<unsigned char>(chunk.bytes()[i]);
            if ((c | 32) >= 'a' && (c | 32) <= 'z') characters++;
            else if ((c >= '0' && c <= '9') || c == '+' || c == '/') characters++;
        }
        at += unsigned(chunk.length());
    }
    // Line ends and "=" were not counted, so padding falls out by rounding down: "QUI=" has 3
    // characters, 9 / 4 gives 2 bytes; "QQ==" gives 1.
    return characters * 3 / 4;
}

bool ServedInline(const MIMEBodyElem* part, Mode mode)
{
    if (mode != Mode::body) return true;  // served as text/plain
    // GIF and JPEG are matched by pointer, so the subtype must be the shared constant itself and
    // not a copy of its text; PNG is matched by its text. Other image types, such as SVG, which
    // can carry scripts, become downloads.
    if (part->type == MIMETypeImage && part->subtype != nullptr)
        return part->subtype == MIMESubtypeGIF || part->subtype == MIMESubtypeJPEG || strcasecmp(part->subtype, "png") == 0;
    return part->type == MIMETypeText && part->subtype == MIMESubtypePlain;
}

std::string AttachmentDisposition(const char* name)
{
    std::string plain, extended;
    // A name with 8-bit bytes, a "%" or a quote gets the extended form too, which browsers
    // prefer: Chromium reads "%41" in the plain one as an escape and saves "A", and a quote
    // fits only the extended one.
    bool wide = false;
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name != nullptr ? name : ""); *p != 0; p++) {
        // A CR or LF in the name would otherwise end the header line early.
        if (*p < 32 || *p == 127) continue;
        if (*p >= 128 || *p == '%' || *p == '"' || *p == '\\') wide = true;
        if (*p >= 128) {
            plain += '_';
        } else if (*p != '"' && *p != '\\') {
            plain += char(*p);
        }
        // These characters may stand unescaped in the extended form; others become "%" and two hex
        // digits. The two bytes C3 A9 turn into "%C3%A9" there and "__" in the plain form.
        if (std::strchr("!#$&+-.^_`|~", *p) != nullptr || (*p >= '0' && *p <= '9') || ((*p | 32) >= 'a' && (*p | 32) <= 'z')) {
            extended += char(*p);
        } else {
            extended += '%';
            extended += hex[*p >> 4];
            extended += hex[*p & 15];
        }
    }
    if (extended.empty()) return "attachment";
    // Reached when the name held nothing but quotes, backslashes and control bytes, so no plain
    // form is left.
    if (plain.empty()) return "attachment; filename*=UTF-8''" + extended;
    std::string value = "attachment; filename=\"" + plain + "\"";
    // The name a"b gives filename="ab"; filename*=UTF-8''a%22b. A space alone does not set wide,
    // so "my file" is sent in the plain form only.
    if (wide) value += "; filename*=UTF-8''" + extended;
    return value;
}

bool BlanksDocument(const char* charset)
{
    if (charset == nullptr) return false;
    // The whole label must match, in any letter case: "ISO-2022-KR" does, "iso-2022-jp" does not.
    for (const char* label : {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"})
        if (strcasecmp(charset, label) == 0) return true;
    return false;
}

}  // namespace VWebMIMEParts
