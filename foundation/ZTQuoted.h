// ZTAppendQuoted: a text written as a quoted string, the one quoting that the mutable data and
// the mutable string share. No state, no lock, no errors.
#pragma once

// system
#include <cstddef>

// Appends n bytes of text to out as a quoted string: in double quotes, with a backslash before
// each '"' and '\\'. Out has appendBytes(bytes, n) and appendSymbol(c).
template <typename Out>
void ZTAppendQuoted(Out& out, const char* text, std::size_t n)
{
    out.appendSymbol('"');
    const char* end = text + n;
    const char* run = text;
    for (const char* p = text; p < end; p++) {
        if (*p != '"' && *p != '\\') continue;
        out.appendBytes(run, std::size_t(p - run));
        out.appendSymbol('\\');
        out.appendSymbol(*p);
        run = p + 1;
    }
    out.appendBytes(run, std::size_t(end - run));
    out.appendSymbol('"');
}
