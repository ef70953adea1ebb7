// Stored text (lines ending in one LF) to wire text: CR LF line ends, a leading dot doubled,
// an optional limit on body lines and the final dot line. RFCTextEncoder appends to a growing
// buffer, EncodeFileOutput fills a fixed one, WriteWireMessage sends a whole stored source.
// The state lives in the caller's object or variables; safe from any thread.
// Errors: only WriteWireMessage fails, with the source's read error or the writer's error.
#pragma once

// foundation
#include "foundation/ZTError.h"

class ZBMutableData;
class ZTReadableSource;

class RFCTextEncoder {
public:
    // bodyLines < 0: no limit. A limit of n lets through the header, the blank line after it
    // and n body lines. With crEndsLine a CR is sent as a line end (the LF of a CR LF with it)
    // and counts as one; else it is copied, which keeps the text byte for byte where the
    // reader at the other end is this server's own.
    explicit RFCTextEncoder(int bodyLines, bool crEndsLine = false)
        : linesLeft(bodyLines), crEndsLine(crEndsLine)
    {
    }

    // Appends the wire form of the bytes, which may come in pieces cut anywhere. True when
    // the body-line limit has been reached and no more text is to be fed.
    bool encode(const char* bytes, unsigned int count, ZBMutableData& out);
    // CR LF when the text did not end with a line end, then "." CR LF.
    void finish(ZBMutableData& out);

    bool atLineStart = true;
    bool inBody = false;
    int linesLeft;
    const bool crEndsLine;
    // The last piece ended with a CR sent as a line end: an LF that follows belongs to it.
    bool afterCR = false;
    // NULs that start the current line, held back as EncodeFileOutput holds them.
    unsigned int heldNULs = 0;

private:
    void releaseNULs(ZBMutableData& out);
};

// Encodes from text[*position] (advanced) into output (at most size bytes, no NUL) and returns
// the bytes written; 0 when all is done. A CR is sent as a line end, the LF of a CR LF with
// it. *lineStart (initially 1; non-zero at a line start) is kept by the caller;
// headerPassed and lineCounter may be null (null counter: no limit). With a counter of n the
// header, the blank line and n - 1 body lines are written. The caller writes the final dot
// line itself, after a CR LF when the text did not end with a line end.
// With heldNULs (initially 0, kept by the caller) the NULs that start a line are held back
// until the line shows its first other byte, and the line gets a leading dot when that is a
// dot: a receiver that drops NULs would else find a lone dot line there. Held NULs left when
// the text is done are the caller's to write before its final line end.
unsigned int EncodeFileOutput(const char* text, unsigned int* position, unsigned int length,
                              char* output, unsigned int size, char* lineStart,
                              bool* headerPassed, int* lineCounter,
                              unsigned int* heldNULs = nullptr);
// Writes held NULs into output, at most room bytes, and returns the bytes written; once none
// is left the line has begun (*lineStart 0). Serves EncodeFileOutput and the caller's end.
unsigned int ReleaseHeldNULs(char* output, unsigned int room, unsigned int* heldNULs, char* lineStart);

// Writes count bytes to the peer; null or an error.
using RFCWriteProc = ZTError (*)(void* context, const char* bytes, unsigned int count);

// Sends a stored message in wire form, dot line included, through write. Returns null only
// when every byte was read and written: a read error of the source or a failed write is
// returned, so that a short message is never taken for a complete one.
[[nodiscard]] ZTError WriteWireMessage(const ZTReadableSource& source, int bodyLines,
                                       RFCWriteProc write, void* context);
