// Reading a stored message (or one part, through ReadableMIMEPortion) into a buffer with the
// line ends a protocol wants, optionally without its header or cut to a window; and reading
// just its header block. Uses only its arguments; safe from any thread while the source is.
// Errors: the source's read errors (ZTFileHandle::EOFReadError, the file layer's errors).
#pragma once

// system
#include <functional>

// foundation
#include "foundation/ZTError.h"

class ZBMutableData;
class ZTReadableSource;

enum MIMEheaderReadMode {
    rawHeaders = 0,      // header lines as stored, up to the empty line
    unfoldedHeaders = 1, // continuation lines joined to the line before
    unfoldedText = 2,    // as 1, and on through the empty line to the end
};

// Empties `out`, then copies the message with every line end replaced by `eol`; with
// skipHeader the lines up to and including the first empty line are left out. With skip and
// limit counters (either may be null) only that window of the converted text is kept, and the
// counters count down what was skipped and taken. When the source's own line end is wanted and
// the header is kept, the window selects the raw bytes and the counters stay unchanged.
// A null source leaves `out` empty and succeeds. A read error empties `out` and is returned.
[[nodiscard]] ZTError ReadMessageText(ZBMutableData& out, const ZTReadableSource* source,
                                      bool skipHeader, const char* eol, unsigned int* skip,
                                      unsigned int* limit);

// The text ReadMessageText gives, handed on in pieces instead of gathered: a large message
// goes out without a copy of it in memory. It may stop after a line end and go on later from
// another source holding the same message (the mailbox let go meanwhile).
class MessageTextPieces {
public:
    // skip and limit: the window of the converted text (noLimit: to the end).
    static constexpr unsigned int noLimit = ~0u;
    MessageTextPieces(bool skipHeader, const char* eol, unsigned int skip, unsigned int limit);

    // Hands what follows the last call's stop to put; stops early after a line end (or a
    // piece, when no line end is converted) where pause() answers true. A read error is
    // returned, and done() stays false.
    [[nodiscard]] ZTError run(const ZTReadableSource& source,
                              const std::function<void(const char*, unsigned int)>& put,
                              const std::function<bool()>& pause);
    bool done() const { return finished; }
    // What is left of the window's counters.
    unsigned int skipLeft() const { return skip; }
    unsigned int limitLeft() const { return limit; }

private:
    bool take(const char* bytes, unsigned int n,
              const std::function<void(const char*, unsigned int)>& put);

    const bool skipHeader;
    const char* eol;
    unsigned int skip;
    unsigned int limit;
    unsigned int position = 0; // in the source
    bool skipping;
    bool finished = false;
};

// Empties `out` and reads the header block starting at `offset` (lines split at LF), each line
// followed by `eol`, then one more `eol`. A read error empties `out` and is returned; a null
// source gives an empty `out` and success.
[[nodiscard]] ZTError ReadMessageHeaders(ZBMutableData& out, const ZTReadableSource* source,
                                         unsigned int offset, MIMEheaderReadMode mode,
                                         const char* eol);
