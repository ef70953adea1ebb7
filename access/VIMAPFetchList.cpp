// Parsing the FETCH attribute list.

// system
#include <memory>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Headers.h"

// this folder
#include "access/VACAPIMAPInput.h"
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPFetchList.h"

namespace {

// Turns the attribute list of a FETCH command into a fetchList by recursive descent over a reader.
// parseFetchList takes a macro, a parenthesized list or a single attribute; parseFetchAttribute
// appends an item and then fills its section or header names in place. The reader's cursor is
// never moved back, so longer words must be tried before their prefixes. A failed parse may leave
// a half-filled item in the list, which parseFetchList discards by answering null. The flags
// setsSeen and needsMessage gather over all items and are never cleared here.
void addFetchItem(fetchList& list, fetchItemKind kind, bool needsMessage)
{
    fetchItem item;
    item.kind = kind;
    list.items.push_back(std::move(item));
    if (needsMessage) list.needsMessage = true;
}

// A word matched without a boundary test (RFC822..., BODY...) must still end there.
bool endsItem(const VIMAPCommandReader& reader)
{
    // Refuses leftovers such as the "X" of "RFC822X" or the ".FOO" of "RFC822.FOO"; a blank, a ")"
    // or the end of the line passes.
    char c = reader.peek();
    return !ZTIsAlphaDigit(c) && c != '.';
}

// Whether a section as the client wrote it may go back in the response (its case kept): the
// response grammar has one blank before the name list and one between names, and no other.
bool echoable(const std::string& text)
{
    if (text.empty()) return false;
    bool quoted = false, inList = false;
    // Follows quoted strings, so that blanks and parentheses inside a quoted name are not judged
    // as layout.
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (quoted) {
            // Steps over the escaped byte, so that an escaped quote does not end the string.
            if (c == '\\') i++;
            else if (c == '"') quoted = false;
            continue;
        }
        const char before = i > 0 ? text[i - 1] : 0, after = i + 1 < text.size() ? text[i + 1] : 0;
        if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            // The list must open right after a blank and cannot nest.
            if (before != ' ' || inList) return false;
            inList = true;
        } else if (c == ')') {
            inList = false;
        } else if (c == ' ') {
            const bool beforeList = !inList && after == '(';
            // "[HEADER.FIELDS (DATE FROM)]" passes; a second blank between the names, or one just
            // inside a parenthesis, fails.
            const bool betweenNames = inList && before != '(' && before != ' ' && after != ')' && after != ' ';
            if (!beforeList && !betweenNames) return false;
        }
    }
    return true;
}

// The section as we understood it, for a section that read a literal (its text is on two
// lines) or one the response cannot echo.
std::string composeSection(const fetchSection& s)
{
    // Indexed by fetchTextKind, so the order must follow that enum's values 0 to 5.
    static const char* const words[] = {"", "HEADER", "TEXT", "HEADER.FIELDS", "HEADER.FIELDS.NOT",
                                        "MIME"};
    std::string text = "[";
    for (size_t i = 0; i < s.parts.size(); i++) {
        if (i > 0) text += '.';
        text += std::to_string(s.parts[i]);
    }
    // The dot joins part numbers to a section word: parts 1 and 2 with MIME give "[1.2.MIME]",
    // while part 1 alone gives "[1]".
    if (!s.parts.empty() && s.textKind != sectionNone) text += '.';
    text += words[s.textKind];
    if (!s.names.empty()) {
        text += " (";
        for (size_t i = 0; i < s.names.size(); i++) {
            ZBMutableData name;
            VACAPIMAPInput::addAString(&name, s.names[i].c_str(), i == 0 ? 0 : ' ');
            text.append(name.bytes(), name.length());
        }
        text += ')';
    }
    return text + "]";
}

}  // namespace

fetchList* parseFetchList(VIMAPCommandReader& reader)
{
    auto list = std::make_unique<fetchList>();
    // FAST, ALL and FULL: the first three, four or five of these items.
    static const fetchItemKind macro[] = {fetchFlagsItem, fetchInternalDate, fetchRFC822Size,
                                          fetchEnvelope, fetchBody};
    // Macros are recognized only here, so one inside parentheses, such as "(FAST)", is refused.
    int count = reader.checkKey("FULL") ? 5 : reader.checkKey("ALL") ? 4 : reader.checkKey("FAST") ? 3 : 0;
    if (count > 0) {
        for (int i = 0; i < count; i++) addFetchItem(*list, macro[i], false);
        // Every macro includes the size item, which needs the message when asked for by name too;
        // the loop passes false and the flag is set once here.
        list->needsMessage = true;
        return list.release();
    }
    if (reader.checkSymbol('(')) {
        // An unclosed list ends as well: at the end of the line no attribute matches, and the
        // answer is null.
        while (!reader.checkSymbol(')'))
            if (!parseFetchAttribute(reader, *list)) return nullptr;
        // Ownership passes to the caller; on the failing paths the unique_ptr frees the list.
        return list.release();
    }
    return parseFetchAttribute(reader, *list) ? list.release() : nullptr;
}

bool parseFetchAttribute(VIMAPCommandReader& reader, fetchList& list)
{
    reader.scanSpaces();
    if (reader.checkKey("ENVELOPE")) {
        addFetchItem(list, fetchEnvelope, true);
        return true;
    }
    if (reader.checkKey("FLAGS")) {
        addFetchItem(list, fetchFlagsItem, false);
        return true;
    }
    if (reader.checkKey("UID")) {
        addFetchItem(list, fetchUID, false);
        return true;
    }
    if (reader.checkKey("INTERNALDATE")) {
        addFetchItem(list, fetchInternalDate, false);
        return true;
    }
    // Matched without a boundary test because the suffixes follow directly, each tried in turn
    // from here.
    if (reader.checkKeyNoSpace("RFC822")) {
        if (reader.checkKeyNoSpace(".SIZE")) {
            addFetchItem(list, fetchRFC822Size, true);
        } else if (reader.checkKeyNoSpace(".HEADER")) {
            if (reader.checkKeyNoSpace(".LINES")) {
                fetchItemKind kind = reader.checkKeyNoSpace(".NOT") ? fetchHeaderLinesNot : fetchHeaderLines;
                // Checked before the names are read, so that "RFC822.HEADER.LINES.NOTX" is refused
                // at the suffix.
                if (!endsItem(reader)) return false;
                addFetchItem(list, kind, true);
                return parseHeaderFieldsList(reader, list.items.back().names);
            }
            addFetchItem(list, fetchRFC822Header, true);
        } else {
            fetchItemKind kind = reader.checkKeyNoSpace(".TEXT") ? fetchRFC822Text : fetchRFC822;
            bool peek = reader.checkKeyNoSpace(".PEEK");
            addFetchItem(list, kind, true);
            // The whole message and its text mark it seen unless ".PEEK" follows; the size and
            // header forms never do.
            if (!peek) list.setsSeen = true;
        }
        return endsItem(reader);
    }
    // Must come before "BODY", which would match the first four letters and then fail on the "S".
    if (reader.checkKey("BODYSTRUCTURE")) {
        addFetchItem(list, fetchBody, true);
        list.items.back().extended = true;
        return true;
    }
    if (reader.checkKeyNoSpace("BODY")) {
        bool peek = reader.checkKeyNoSpace(".PEEK");
        // peek skips no blanks, so the "[" must directly follow "BODY" or ".PEEK" to make a
        // section item.
        if (reader.peek() == '[') {
            addFetchItem(list, fetchBodySection, true);
            if (!peek) list.setsSeen = true;
            return parseSectionWithRange(reader, list.items.back().section);
        }
        if (!endsItem(reader)) return false;
        addFetchItem(list, fetchBody, true);
        return true;
    }
    return false;
}

bool parseSection(VIMAPCommandReader& reader, fetchSection& section)
{
    if (reader.scanSpaces() != '[') return false;
    // Both are taken at the "[" so that the client's own text can be copied once the closing
    // bracket is read.
    const unsigned int start = reader.position(), line = reader.lineNumber();
    reader.checkSymbol('[');
    // Cleared when a part number is not followed by a dot. "[1.2]" may then only close, while
    // "[1.2.TEXT]" leaves the loop after its second dot with a section word still due.
    bool textMayFollow = true;
    if (ZTIsDigit(reader.scanSpaces())) {
        for (;;) {
            // Any 32-bit number, any depth (the line's length bounds them): one that no
            // message has addresses no part, and the walk stops at the first missing one.
            unsigned int n = 0;
            if (!reader.readNumber(n) || n < 1) return false;
            section.parts.push_back(n);
            if (reader.peek() != '.') {
                textMayFollow = false;
                break;
            }
            reader.checkSymbol('.');
            if (!ZTIsDigit(reader.peek())) break;
        }
    }
    if (textMayFollow) {
        reader.scanSpaces();
        if (reader.checkKey("TEXT")) {
            // With no part numbers and no word, as in "[]", the section stays sectionNone and is
            // accepted.
            section.textKind = sectionText;
        } else if (reader.checkKeyNoSpace("HEADER.FIELDS")) {
            // Tried before plain "HEADER", whose boundary test accepts a following dot and would
            // leave ".FIELDS" unread.
            section.textKind = reader.checkKeyNoSpace(".NOT") ? sectionHeaderFieldsNot : sectionHeaderFields;
            if (!parseHeaderFieldsList(reader, section.names)) return false;
        } else if (reader.checkKey("HEADER")) {
            section.textKind = sectionHeader;
        } else if (!section.parts.empty() && reader.checkKey("MIME")) {
            section.textKind = sectionMIME;
        } else if (!section.parts.empty()) {
            return false;  // "1." without a section text
        }
    }
    if (!reader.checkSymbol(']')) return false;
    // A literal inside the section moves the reader to another line, where start no longer
    // applies; the empty text then fails echoable and the section is composed.
    section.text = reader.lineNumber() == line ? reader.textSince(start) : std::string();
    if (!echoable(section.text)) section.text = composeSection(section);
    return true;
}

bool parseSectionWithRange(VIMAPCommandReader& reader, fetchSection& section)
{
    if (!parseSection(reader, section)) return false;
    if (reader.peek() != '<') return true;
    reader.checkSymbol('<');
    section.partial = true;
    // The digit tests come first because readNumber would skip blanks. "<0.512>" gives start 0 and
    // length 512; "<0.0>" is refused for its zero length.
    if (ZTIsDigit(reader.peek()) && reader.readNumber(section.start) && reader.checkSymbol('.') &&
        ZTIsDigit(reader.peek()) && reader.readNumber(section.length) && section.length >= 1)
        return reader.checkSymbol('>');
    return false;
}

bool parseHeaderFieldsList(VIMAPCommandReader& reader, std::vector<std::string>& names)
{
    if (!reader.checkSymbol('(')) return false;
    for (;;) {
        std::string name;
        // A quoted or literal astring can hold bytes no header name may have, hence the second
        // test. A name is read before any ")" is looked for.
        if (!reader.readAString(name) || !IsRFCFieldName(name.data(), name.size())) return false;
        names.push_back(std::move(name));
        if (reader.checkSymbol(')')) return true;
    }
}
