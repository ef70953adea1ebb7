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

namespace {

// The source's own line end is wanted and the header kept: the window selects raw bytes.
bool rawCopy(const ZTReadableSource& source, bool skipHeader, const char* eol)
{
    return !skipHeader && ZTEqualStringsNoCase(source.eolString(), eol);
}

} // namespace

MessageTextPieces::MessageTextPieces(bool skipHeader, const char* eol, unsigned int skip,
                                     unsigned int limit)
    : skipHeader(skipHeader), eol(eol), skip(skip), limit(limit), skipping(skipHeader)
{
}

bool MessageTextPieces::take(const char* bytes, unsigned int n,
                             const std::function<void(const char*, unsigned int)>& put)
{
    if (skip > 0) {
        unsigned dropped = n < skip ? n : skip;
        skip -= dropped;
        bytes += dropped;
        n -= dropped;
    }
    if (limit != noLimit) {
        if (n > limit)
            n = limit;
        limit -= n;
    }
    if (n > 0)
        put(bytes, n);
    return limit > 0;
}

ZTError MessageTextPieces::run(const ZTReadableSource& source,
                               const std::function<void(const char*, unsigned int)>& put,
                               const std::function<bool()>& pause)
{
    if (finished)
        return nullptr;
    const unsigned size = source.size();
    if (rawCopy(source, skipHeader, eol)) {
        const unsigned from = skip < size ? skip : size;
        const unsigned end = limit == noLimit || limit >= size - from ? size : from + limit;
        if (position < from)
            position = from;
        ZBMutableData buffer(pieceSize);
        while (position < end) {
            buffer.setLength(0);
            ZT_TRY(source.read(0, buffer, position, std::min(pieceSize, end - position)));
            if (buffer.length() == 0)
                break;
            put(buffer.bytes(), buffer.length());
            position += buffer.length();
            if (position < end && pause())
                return nullptr;
        }
        finished = true;
        return nullptr;
    }
    if (limit == 0) {
        finished = true;
        return nullptr;
    }
    const char* sourceEOL = source.eolString();
    const unsigned wantedLength = unsigned(std::strlen(eol));
    const unsigned sourceLength = unsigned(std::strlen(sourceEOL));
    unsigned at = position;
    bool paused = false;
    ZT_TRY(ReadLines(source, position, pieceSize, sourceEOL, [&](const Line& line) {
        at += line.length + (line.ended ? sourceLength : 0);
        bool more = true;
        if (!line.ended)
            more = skipping || take(line.bytes, line.length, put);
        else if (skipping && line.length == 0 && !line.continued)
            skipping = false;
        else if (!skipping)
            more = take(line.bytes, line.length, put) && take(eol, wantedLength, put);
        // A stop only between lines: the next run starts a line, as the first did.
        if (more && line.ended && at < size && pause())
            paused = true;
        return more && !paused;
    }));
    if (paused)
        position = at;
    else
        finished = true;
    return nullptr;
}

ZTError ReadMessageText(ZBMutableData& out, const ZTReadableSource* source, bool skipHeader,
                        const char* eol, unsigned int* skip, unsigned int* limit)
{
    out.setLength(0);
    if (source == nullptr)
        return nullptr;
    if (rawCopy(*source, skipHeader, eol)) {
        // One read into the buffer; the counters stay as they were.
        const unsigned size = source->size();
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
    MessageTextPieces pieces(skipHeader, eol, skip != nullptr ? *skip : 0,
                             limit != nullptr ? *limit : MessageTextPieces::noLimit);
    ZTError error = pieces.run(
        *source, [&out](const char* bytes, unsigned n) { out.appendBytes(bytes, n); },
        [] { return false; });
    if (error != nullptr) {
        out.setLength(0);
        return error;
    }
    if (skip != nullptr)
        *skip = pieces.skipLeft();
    if (limit != nullptr)
        *limit = pieces.limitLeft();
    return nullptr;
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
