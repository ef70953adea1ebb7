// Message text and header readers. Both read 32 KB pieces and re-read an unfinished line with
// the next piece; a piece without any line end is passed on whole, keeping back the bytes that
// could begin a two-byte line end.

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

    const unsigned eolLength = unsigned(std::strlen(sourceEOL));
    const unsigned wantedLength = unsigned(std::strlen(eol));
    if (limit != nullptr && *limit == 0)
        return nullptr;
    Window window{out, skip, limit};
    bool skipping = skipHeader;
    bool midLine = false; // the last piece ended inside an over-long line
    ZBMutableData buffer(pieceSize);
    unsigned pos = 0;
    while (pos < size) {
        buffer.setLength(0);
        ZTError error = source->read(0, buffer, pos, pieceSize);
        if (error != nullptr) {
            out.setLength(0);
            return error;
        }
        const unsigned length = buffer.length();
        if (length == 0)
            break;
        const char* base = buffer.bytes();
        const char* end = base + length;
        const bool lastPiece = pos + length >= size;
        const char* p = base;
        unsigned next = pos + length;
        while (p < end) {
            const char* e = ZTFindEOL(p, end, sourceEOL);
            if (e == nullptr) {
                if (lastPiece || p == base) {
                    // The source's last line, or a line longer than a piece.
                    unsigned keep = lastPiece ? 0 : eolLength - 1;
                    if (!lastPiece) {
                        next = pos + length - keep;
                        midLine = true;
                    }
                    if (!skipping && !window.put(p, unsigned(end - p) - keep))
                        return nullptr;
                } else {
                    next = pos + unsigned(p - base);
                }
                break;
            }
            if (skipping) {
                if (e == p && !midLine)
                    skipping = false;
            } else if (!window.put(p, unsigned(e - p)) || !window.put(eol, wantedLength)) {
                return nullptr;
            }
            midLine = false;
            p = e + eolLength;
        }
        if (next <= pos)
            break;
        pos = next;
    }
    return nullptr;
}

ZTError ReadMessageHeaders(ZBMutableData& out, const ZTReadableSource* source, unsigned int offset,
                           MIMEheaderReadMode mode, const char* eol)
{
    out.setLength(0);
    if (source == nullptr)
        return nullptr;
    const unsigned wantedLength = unsigned(std::strlen(eol));
    const unsigned size = source->size();
    bool written = false;
    bool done = false;
    bool midLine = false; // the last piece ended inside an over-long line
    // Headers are mostly short: the first read is small and each further one twice as long,
    // so a header-only read never copies most of a large message.
    unsigned piece = firstHeaderPiece;
    ZBMutableData buffer(piece);
    unsigned pos = offset;
    while (!done) {
        buffer.setLength(0);
        ZTError error = source->read(0, buffer, pos, piece);
        piece = std::min(piece * 2, pieceSize);
        if (error != nullptr) {
            out.setLength(0);
            return error;
        }
        const unsigned length = buffer.length();
        if (length == 0)
            break;
        const char* base = buffer.bytes();
        const char* end = base + length;
        const bool lastPiece = pos + length >= size;
        unsigned next = pos + length;
        const char* p = base;
        while (p < end) {
            const char* e = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (e == nullptr) {
                if (lastPiece || p == base) {
                    out.appendBytes(p, size_t(end - p));
                    midLine = !lastPiece;
                } else {
                    next = pos + unsigned(p - base);
                }
                break;
            }
            if (e == p && mode != unfoldedText && !midLine) {
                done = true;
                break;
            }
            if (mode != rawHeaders && written && !midLine && (*p == ' ' || *p == '\t') &&
                out.length() >= wantedLength)
                out.setLength(out.length() - wantedLength);
            midLine = false;
            out.appendBytes(p, size_t(e - p));
            out.appendBytes(eol, wantedLength);
            written = true;
            p = e + 1;
        }
        if (lastPiece && !done && p >= end)
            break;
        if (next <= pos)
            break;
        pos = next;
    }
    out.appendBytes(eol, wantedLength);
    return nullptr;
}
