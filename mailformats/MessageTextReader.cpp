// Message text and header readers, both on one piece reader: it reads pieces of up to 32 KB and
// re-reads an unfinished line with the next piece; a piece without any line end is passed on
// whole, keeping back the bytes that could begin a two-byte line end.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MessageTextReader.h"
#include "mailformats/Utils.h"

namespace {

constexpr unsigned pieceSize = 32768;
constexpr unsigned firstHeaderPiece = 4096;

// The window of the two counters over the converted text.
struct Window {
    ZBMutableData& out;
    unsigned* skip;
    unsigned* limit;

    // Appends what of the bytes falls in the window; false once the limit is used up.
    bool put(const char* bytes, unsigned n)
    {
        if (skip != nullptr && *skip > 0) {
            unsigned dropped = n < *skip ? n : *skip;
            *skip -= dropped;
            bytes += dropped;
            n -= dropped;
        }
        if (limit != nullptr) {
            if (n > *limit)
                n = *limit;
            out.appendBytes(bytes, n);
            *limit -= n;
            return *limit > 0;
        }
        out.appendBytes(bytes, n);
        return true;
    }
};

// One line as the piece reader hands it on: its bytes without the line end. ended is false for
// the source's unfinished last line and for the part of a line longer than a piece; continued
// is true when the bytes go on a line begun in the piece before.
struct Line {
    const char* bytes;
    unsigned length;
    bool ended;
    bool continued;
};

// Reads the source from pos, the first piece firstPiece bytes and each further one twice as
// long up to pieceSize, and hands every line to take, which answers false to stop.
template <typename Take>
[[nodiscard]] ZTError ReadLines(const ZTReadableSource& source, unsigned pos,
                                unsigned firstPiece, const char* eol, Take take)
{
    const unsigned eolLength = unsigned(std::strlen(eol));
    const unsigned size = source.size();
    unsigned piece = firstPiece;
    bool midLine = false; // the last piece ended inside an over-long line
    ZBMutableData buffer(piece);
    for (;;) {
        buffer.setLength(0);
        ZT_TRY(source.read(0, buffer, pos, piece));
        piece = std::min(piece * 2, pieceSize);
        const unsigned length = buffer.length();
        if (length == 0)
            return nullptr;
        const char* base = buffer.bytes();
        const char* end = base + length;
        const bool lastPiece = pos + length >= size;
        unsigned next = pos + length;
        const char* p = base;
        while (p < end) {
            const char* e = eolLength == 1
                                ? static_cast<const char*>(std::memchr(p, *eol, size_t(end - p)))
                                : ZTFindEOL(p, end, eol);
            if (e == nullptr) {
                if (lastPiece || p == base) {
                    // The source's last line, or a line longer than a piece.
                    unsigned keep = lastPiece ? 0 : eolLength - 1;
                    if (!take(Line{p, unsigned(end - p) - keep, false, midLine}))
                        return nullptr;
                    if (!lastPiece) {
                        next = pos + length - keep;
                        midLine = true;
                    }
                } else {
                    next = pos + unsigned(p - base);
                }
                break;
            }
            if (!take(Line{p, unsigned(e - p), true, midLine}))
                return nullptr;
            midLine = false;
            p = e + eolLength;
        }
        if (lastPiece || next <= pos)
            return nullptr;
        pos = next;
    }
}

} // namespace

ZTError ReadMessageText(ZBMutableData& out, const ZTReadableSource* source, bool skipHeader,
                        const char* eol, unsigned int* skip, unsigned int* limit)
{
    out.setLength(0);
    if (source == nullptr)
        return nullptr;
    const char* sourceEOL = source->eolString();
    const unsigned size = source->size();
    if (!skipHeader && ZTEqualStringsNoCase(sourceEOL, eol)) {
        unsigned from = skip != nullptr ? *skip : 0;
        if (from > size)
            return nullptr;
        unsigned n = size - from;
        if (limit != nullptr && *limit < n)
            n = *limit;
        ZTError error = source->read(0, out, from, n);
        if (error != nullptr)
            out.setLength(0);
        return error;
    }

    const unsigned wantedLength = unsigned(std::strlen(eol));
    if (limit != nullptr && *limit == 0)
        return nullptr;
    Window window{out, skip, limit};
    bool skipping = skipHeader;
    ZTError error = ReadLines(*source, 0, pieceSize, sourceEOL, [&](const Line& line) {
        if (!line.ended)
            return skipping || window.put(line.bytes, line.length);
        if (skipping) {
            if (line.length == 0 && !line.continued)
                skipping = false;
            return true;
        }
        return window.put(line.bytes, line.length) && window.put(eol, wantedLength);
    });
    if (error != nullptr)
        out.setLength(0);
    return error;
}

ZTError ReadMessageHeaders(ZBMutableData& out, const ZTReadableSource* source, unsigned int offset,
                           MIMEheaderReadMode mode, const char* eol)
{
    out.setLength(0);
    if (source == nullptr)
        return nullptr;
    const unsigned wantedLength = unsigned(std::strlen(eol));
    bool written = false;
    // Headers are mostly short: the first read is small and each further one twice as long,
    // so a header-only read never copies most of a large message.
    ZTError error = ReadLines(*source, offset, firstHeaderPiece, "\n", [&](const Line& line) {
        if (!line.ended) {
            out.appendBytes(line.bytes, line.length);
            return true;
        }
        if (line.length == 0 && mode != unfoldedText && !line.continued)
            return false;
        const char first = line.length > 0 ? line.bytes[0] : '\n';
        if (mode != rawHeaders && written && !line.continued && (first == ' ' || first == '\t') &&
            out.length() >= wantedLength)
            out.setLength(out.length() - wantedLength);
        out.appendBytes(line.bytes, line.length);
        out.appendBytes(eol, wantedLength);
        written = true;
        return true;
    });
    if (error != nullptr) {
        out.setLength(0);
        return error;
    }
    out.appendBytes(eol, wantedLength);
    return nullptr;
}
