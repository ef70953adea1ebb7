// Internal to the MIME parser: owned copies and the interning of known words, so that known
// types, subtypes, encodings and charsets are stored as shared constants.
#pragma once

// A malloc'ed, NUL-terminated copy (freed by the node's destructor).
char* MIMECopyText(const char* text, unsigned length);
// The built-in word equal to the text (ASCII case folded), or an owned copy as written.
const char* MIMEInternType(const char* text, unsigned length);
const char* MIMEInternSubtype(const char* text, unsigned length);
const char* MIMEInternEncoding(const char* text, unsigned length);
// The KnownCharsets entry, or an owned copy.
const char* MIMEInternCharset(const char* text, unsigned length);
