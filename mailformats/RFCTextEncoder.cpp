// Wire encoding of stored message text.

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTReadableSource.h"

// this folder
#include "mailformats/RFCTextEncoder.h"

bool RFCTextEncoder::encode(const char* bytes, unsigned int count, ZBMutableData& out)
{
    const char* p = bytes;
    const char* const end = bytes + count;
    // The next LF at or after p, or end; kept across lines so that many CRs before one LF
    // do not search the same bytes again.
    const char* nextLF = nullptr;
    while (p < end) {
        if (afterCR) {
            afterCR = false;
            if (*p == '\n') {
                p++;
                continue;
            }
        }
        if (atLineStart && *p == 0) {
            heldNULs++;
            p++;
            continue;
        }
        if (atLineStart && heldNULs > 0) {
            if (*p == '.') out.appendSymbol('.');
            releaseNULs(out);
            atLineStart = false;
        }
        if (atLineStart && *p == '.') out.appendSymbol('.');
        if (nextLF == nullptr || nextLF < p) {
            nextLF = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
            if (nextLF == nullptr) nextLF = end;
        }
        const char* stop = nextLF;
        if (crEndsLine)
            if (const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(stop - p))))
                stop = cr;
        if (stop == end) {
            out.appendBytes(p, size_t(end - p));
            atLineStart = false;
            return false;
        }
        if (atLineStart && stop == p) inBody = true;
        out.appendBytes(p, size_t(stop - p));
        out.appendBytes("\r\n", 2);
        atLineStart = true;
        afterCR = *stop == '\r';
        // The blank line after the header counts as the first.
        if (linesLeft >= 0 && inBody && --linesLeft < 0) return true;
        p = stop + 1;
    }
    return false;
}

void RFCTextEncoder::releaseNULs(ZBMutableData& out)
{
    static constexpr char zeros[256] = {};
    while (heldNULs > 0) {
        unsigned int n = heldNULs < sizeof zeros ? heldNULs : unsigned(sizeof zeros);
        out.appendBytes(zeros, n);
        heldNULs -= n;
    }
}

void RFCTextEncoder::finish(ZBMutableData& out)
{
    if (heldNULs > 0) {
        releaseNULs(out);
        atLineStart = false;
    }
    if (!atLineStart) out.appendBytes("\r\n", 2);
    out.appendBytes(".\r\n", 3);
}

namespace {
// The line-start state while held NULs go out: the byte behind them is read again after.
constexpr char nulsGoingOut = 3;
}  // namespace

unsigned int EncodeFileOutput(const char* text, unsigned int* position, unsigned int length,
                              char* output, unsigned int size, char* lineStart,
                              bool* headerPassed, int* lineCounter, unsigned int* heldNULs)
{
    if (lineCounter != nullptr && *lineCounter < 1) return 0;
    unsigned int n = 0;
    // At most 2 bytes are written after the test, so the output never passes its size.
    while (n + 1 < size) {
        if (*lineStart == nulsGoingOut) {
            n += ReleaseHeldNULs(output + n, size - 1 - n, heldNULs, lineStart);
            if (*heldNULs > 0) break;
            // The NULs may have filled the room the test above left for a line end.
            continue;
        }
        if (*position >= length) break;
        const char c = text[(*position)++];
        // A CR went out as a whole line end (2): the LF of a stored CR LF is already sent.
        if (*lineStart == 2 && c == '\n') {
            *lineStart = 1;
            continue;
        }
        if (heldNULs != nullptr && *lineStart != 0) {
            if (c == 0) {
                ++*heldNULs;
                *lineStart = 1;
                continue;
            }
            if (*heldNULs > 0) {
                // The line's first other byte: a dot makes the NULs and it a stuffed line.
                if (c == '.') output[n++] = '.';
                --*position;
                *lineStart = nulsGoingOut;
                continue;
            }
        }
        if (*lineStart && c == '.') {
            output[n++] = '.';
            output[n++] = '.';
            *lineStart = 0;
        } else if (c != '\n' && c != '\r') {
            output[n++] = c;
            *lineStart = 0;
        } else {
            // No bare CR on the wire: a receiver may take one for a line end, and a dot
            // behind it for the end of the text. So a CR ends the line, for the counts too.
            if (*lineStart && headerPassed != nullptr && !*headerPassed) *headerPassed = true;
            output[n++] = '\r';
            output[n++] = '\n';
            *lineStart = c == '\r' ? 2 : 1;
            if (lineCounter != nullptr && (headerPassed == nullptr || *headerPassed) &&
                --*lineCounter == 0)
                break;
        }
    }
    return n;
}

unsigned int ReleaseHeldNULs(char* output, unsigned int room, unsigned int* heldNULs, char* lineStart)
{
    const unsigned int n = *heldNULs < room ? *heldNULs : room;
    std::memset(output, 0, n);
    *heldNULs -= n;
    if (*heldNULs == 0) *lineStart = 0;
    return n;
}

ZTError WriteWireMessage(const ZTReadableSource& source, int bodyLines, RFCWriteProc write,
                         void* context)
{
    constexpr unsigned int chunk = 4096;
    RFCTextEncoder encoder(bodyLines);
    ZBMutableData input(chunk);
    ZBMutableData wire(2 * chunk + 8);
    const unsigned int size = source.size();
    for (unsigned int offset = 0; offset < size;) {
        input.setLength(0);
        ZT_TRY(source.read(0, input, offset, chunk));
        // A source that shrank under us (its size is taken anew) is a short message.
        if (input.length() == 0) return &ZTEndOfFileError;
        offset += input.length();
        wire.setLength(0);
        const bool limitReached = encoder.encode(input.bytes(), input.length(), wire);
        ZT_TRY(write(context, wire.bytes(), wire.length()));
        if (limitReached) break;
    }
    wire.setLength(0);
    encoder.finish(wire);
    return write(context, wire.bytes(), wire.length());
}
