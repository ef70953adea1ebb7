// The text property list: the one text form of settings, records and CLI arguments. Strings,
// arrays and dictionaries read back; the writers take any object. The readers of each class sit
// beside it (ZTString, ZTArray, ZTDictionary::readFrom...); this header adds the readers that
// take any of the three kinds and the error objects every reader returns (by identity).
// Readers recurse, so nesting deeper than ZTPropertyListMaxDepth is refused with an error,
// as is a string or container past the 32-bit sizes. Reentrant; no state, no lock.
#pragma once

// foundation
#include "foundation/ZTObject.h"

class ZTString;

extern const ZTConstantString ZTObjectReadTrailingDataError;     // non-space data after an object
extern const ZTConstantString ZTStringReadNonTextError;          // control byte or end in quotes
extern const ZTConstantString ZTStringReadBadNumberError;        // bad \ddd escape
extern const ZTConstantString ZTStringReadUnknownEscapeError;    // bad byte after a backslash
extern const ZTConstantString ZTStringReadNonAtomError;          // neither a quote nor an atom byte
extern const ZTConstantString ZTArrayReadNoOpenError;            // no leading '('
extern const ZTConstantString ZTArrayReadNoCommaError;           // no ',' after a value
extern const ZTConstantString ZTDictionaryReadNoOpenError;       // no leading '{'
extern const ZTConstantString ZTDictionaryReadKeyError;          // key not readable as a string
extern const ZTConstantString ZTDictionaryReadNoEqualsError;     // no '=' after a key
extern const ZTConstantString ZTDictionaryReadNoSemicolonError;  // no ';' after a value
// Refusals of input that would otherwise exhaust the stack or a 32-bit size.
extern const ZTConstantString ZTObjectReadTooDeepError;          // nesting too deep
extern const ZTConstantString ZTObjectReadTooLargeError;         // string or container too large

// Containers nested deeper than this are refused. Settings nest a handful of levels; the limit
// keeps the recursion far inside a thread's stack even under the sanitizers.
constexpr int ZTPropertyListMaxDepth = 128;

// The text after a UTF-8 byte-order mark at its start, else the text: an editor that saves
// one in front of a settings file leaves the file readable. The file readers skip it.
inline const char* ZTSkipByteOrderMark(const char* text)
{
    return text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? text + 3 : text;
}

// The readers of any kind: "(" reads an array, "{" a dictionary, anything else a string.
class ZTPropertyList {
public:
    ZTPropertyList() = delete;

    // Cursor reader over a NUL-terminated text; skips white space (space, TAB, CR, LF) first
    // and returns a plain object (the caller releases it), advancing *cursor past it. On failure
    // null, error set and *cursor on the byte where the failure was found.
    static ZTObject* readFromCString(const char** cursor, ZTError& error);
    // One object from the whole text, white space around it allowed; plain.
    static ZTObject* readFromString(const ZTString* text, ZTError& error);
    static ZTObject* readFromCStringWhole(const char* text, ZTError& error);
    // Bounded reader over [cursor, end) for one-line texts; skips spaces only. Nothing at or
    // after end is read. The mode applies as each kind's reader describes.
    static ZTObject* readFromText(const char*& cursor, const char* end, ZTError& error,
                                  ZTObject::autoreleaseMode mode);
};
