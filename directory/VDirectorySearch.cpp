// VDirectorySearch: filter trees, their reader from filter text and their text form for logs.

// system
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/Utils.h"

// this folder
#include "directory/VDirectorySearch.h"

namespace {

// Where the first occurrence of a substring part at or past from ends, or 0 when there is none.
// A long part is sought by a finder that goes on from its partial match: comparing from every
// start cost the part's length at each, a second of CPU for one 60 KB value and one request.
size_t endOfPart(const char* text, size_t length, size_t from, const char* part, size_t n)
{
    if (n > 16) {
        TextFinder finder(part, unsigned(n));
        for (size_t at = from; at < length; at++)
            if (finder.feed(text + at, 1)) return at + 1;
        return 0;
    }
    for (size_t at = from; at + n <= length; at++)
        if (CmpStringsNoCase(text + at, part, unsigned(n))) return at + n;
    return 0;
}

// Blanks are spaces and TABs; line ends are not blanks.
void skipBlanks(const char*& cursor)
{
    while (*cursor == ' ' || *cursor == '\t') cursor++;
}

bool isLogical(VDirectorySearch::opCode code)
{
    return code == VDirectorySearch::searchAnd || code == VDirectorySearch::searchOr ||
           code == VDirectorySearch::searchNot;
}

// Every byte is looked at only after the ones before it were found not to be the NUL, so no
// read goes past the text's end.
VDirectorySearch* readFilter(const char*& cursor, int depth)
{
    if (depth > VDirectorySearch::maxDepth) return nullptr;
    skipBlanks(cursor);
    if (*cursor != '(') return nullptr;
    cursor++;
    skipBlanks(cursor);

    if (*cursor == '&' || *cursor == '|') {
        VDirectorySearchPtr node(new VDirectorySearch(*cursor == '&' ? VDirectorySearch::searchAnd
                                                                     : VDirectorySearch::searchOr));
        cursor++;
        VDirectorySearch* last = nullptr;
        for (;;) {
            skipBlanks(cursor);
            if (*cursor == ')') {
                cursor++;
                return node.release();
            }
            VDirectorySearch* operand = readFilter(cursor, depth + 1);
            if (operand == nullptr) return nullptr;
            if (last == nullptr) node->setChild(operand);
            else last->setNext(operand);
            last = operand;
        }
    }

    if (*cursor == '!') {
        cursor++;
        VDirectorySearchPtr operand(readFilter(cursor, depth + 1));
        if (!operand) return nullptr;
        skipBlanks(cursor);
        if (*cursor != ')') return nullptr;
        cursor++;
        VDirectorySearch* node = new VDirectorySearch(VDirectorySearch::searchNot);
        node->setChild(operand.release());
        return node;
    }

    const char* name = cursor;
    while (*cursor != 0 && *cursor != '=' && *cursor != ' ' && *cursor != '\t' && *cursor != ':' &&
           *cursor != '<' && *cursor != '>' && *cursor != '~')
        cursor++;
    uint32_t nameLength = uint32_t(cursor - name);
    skipBlanks(cursor);
    VDirectorySearch::opCode comparison = VDirectorySearch::searchEqual;
    if ((*cursor == '>' || *cursor == '<' || *cursor == '~') && cursor[1] == '=') {
        comparison = *cursor == '>'   ? VDirectorySearch::searchGreaterOrEqual
                     : *cursor == '<' ? VDirectorySearch::searchLessOrEqual
                                      : VDirectorySearch::searchApprox;
        cursor++;
    }
    if (*cursor != '=') return nullptr;  // extensible match, or the end
    cursor++;
    if (comparison == VDirectorySearch::searchEqual && *cursor == '*') {
        const char* after = cursor + 1;
        skipBlanks(after);
        if (*after == ')') {
            cursor = after + 1;
            VDirectorySearch* node = new VDirectorySearch(VDirectorySearch::searchPresent);
            node->setName(name, nameLength);
            return node;
        }
    }
    skipBlanks(cursor);
    bool quoted = *cursor == '"';
    if (quoted) cursor++;
    const char* value = cursor;
    while (*cursor != 0 && *cursor != (quoted ? '"' : ')')) cursor++;
    const char* valueEnd = cursor;
    if (quoted && *cursor == '"') cursor++;
    skipBlanks(cursor);
    if (*cursor != ')') return nullptr;
    cursor++;
    if (quoted) {
        VDirectorySearch* node = new VDirectorySearch(comparison);
        node->setName(name, nameLength);
        node->setData(value, uint32_t(valueEnd - value));
        return node;
    }
    // The parts between unescaped stars: one part is an equality (or ordering) value, more are
    // the initial, any and final parts of a substring test.
    std::vector<std::pair<const char*, const char*>> parts;
    const char* start = value;
    for (const char* p = value; p < valueEnd; p++)
        if (*p == '*' && comparison == VDirectorySearch::searchEqual) {
            parts.emplace_back(start, p);
            start = p + 1;
        }
    parts.emplace_back(start, valueEnd);
    auto test = [&](VDirectorySearch::opCode code, const char* from, const char* to) -> VDirectorySearch* {
        VDirectorySearchPtr node(new VDirectorySearch(code));
        node->setName(name, nameLength);
        if (std::memchr(from, '\\', size_t(to - from)) == nullptr) {
            node->setData(from, uint32_t(to - from));
            return node.release();
        }
        std::string decoded;
        for (const char* p = from; p < to; p++) {
            if (*p != '\\') {
                decoded.push_back(*p);
                continue;
            }
            int high = p + 1 < to ? ZTHexDigit(p[1]) : -1, low = p + 2 < to ? ZTHexDigit(p[2]) : -1;
            if (high < 0 || low < 0) return nullptr;
            decoded.push_back(char(high << 4 | low));
            p += 2;
        }
        node->setOwnedData(std::move(decoded));
        return node.release();
    };
    if (parts.size() == 1) return test(comparison, value, valueEnd);
    VDirectorySearchPtr all(new VDirectorySearch(VDirectorySearch::searchAnd));
    all->setSubstrings(true);
    for (size_t i = 0; i < parts.size(); i++) {
        bool first = i == 0, last = i + 1 == parts.size();
        if (parts[i].first == parts[i].second) continue;
        VDirectorySearch* part = test(first  ? VDirectorySearch::searchInitial
                                      : last ? VDirectorySearch::searchFinal
                                             : VDirectorySearch::searchAny,
                                      parts[i].first, parts[i].second);
        if (part == nullptr) return nullptr;
        all->addChild(part);
    }
    VDirectorySearch* only = all->getChildren();
    if (only == nullptr) {
        // Nothing but stars: any value at all.
        VDirectorySearch* node = new VDirectorySearch(VDirectorySearch::searchPresent);
        node->setName(name, nameLength);
        return node;
    }
    // Several parts stand one level down, under their AND: past the limit at the deepest level.
    if (only->getNext() != nullptr) return depth < VDirectorySearch::maxDepth ? all.release() : nullptr;
    all->setChild(nullptr);
    return only;
}

void appendEscaped(ZBMutableData& out, const char* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        // A quote too: one that opens a value would make the reader take the rest as quoted.
        if (byte < 0x20 || byte == '(' || byte == ')' || byte == '*' || byte == '\\' || byte == '"') {
            char escape[3] = {'\\', ZTHexDigitsUpperCase[byte >> 4], ZTHexDigitsUpperCase[byte & 15]};
            out.appendBytes(escape, 3);
        } else {
            out.appendSymbol(char(byte));
        }
    }
}

}  // namespace

VDirectorySearch::VDirectorySearch(opCode operation) : operation(operation) {}

// The chain is deleted whatever the node's kind: a unit may have turned a logical node into a
// constant while preparing a search, and its operands must not leak.
VDirectorySearch::~VDirectorySearch()
{
    VDirectorySearch* child = firstChild;
    while (child != nullptr) {
        VDirectorySearch* following = child->next;
        delete child;
        child = following;
    }
}

void VDirectorySearch::setName(const char* text)
{
    name = text;
    nameLength = text != nullptr ? uint32_t(std::strlen(text)) : 0;
}

void VDirectorySearch::setStringData(const char* text)
{
    data = text;
    dataLength = text != nullptr ? uint32_t(std::strlen(text)) : 0;
}

void VDirectorySearch::setOwnedData(std::string value)
{
    ownedData = std::move(value);
    data = ownedData.data();
    dataLength = uint32_t(ownedData.size());
}

VDirectorySearch::Truth VDirectorySearch::negate(Truth value)
{
    return value == Truth::undefined ? value : value == Truth::yes ? Truth::no : Truth::yes;
}

namespace {

// The attributes with an ordering rule: the server's own counts, levels and time stamps.
constexpr const char* integerOrdered[] = {"alertTimeStamp", "RPOPLimit",        "accountsLimit", "listsLimit",
                                          "maxWebFiles",    "accountsLogLevel", "mailboxesLogLevel"};

// A decimal integer with an optional sign, at most 18 digits; false for anything else.
bool readInteger(const char* text, size_t length, long long& value)
{
    size_t i = 0;
    bool negative = length > 0 && (text[0] == '-' || text[0] == '+');
    if (negative) i = 1;
    negative = negative && text[0] == '-';
    if (i == length || length - i > 18) return false;
    value = 0;
    for (; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative) value = -value;
    return true;
}

}  // namespace

VDirectorySearch::Ordering VDirectorySearch::orderingOf(const char* name, uint32_t length)
{
    for (const char* known : integerOrdered)
        if (std::strlen(known) == length && CmpStringsNoCase(known, name, length)) return Ordering::integer;
    return Ordering::none;
}

VDirectorySearch::Truth VDirectorySearch::orderingTruth(opCode operation, Ordering ordering, const char* text,
                                                        size_t length, const char* value, uint32_t valueLength)
{
    long long stored = 0, asserted = 0;
    if (ordering != Ordering::integer || !readInteger(text, length, stored) ||
        !readInteger(value, valueLength, asserted))
        return Truth::undefined;
    bool holds = operation == searchGreaterOrEqual ? stored >= asserted : stored <= asserted;
    return holds ? Truth::yes : Truth::no;
}

bool VDirectorySearch::substringsMatch(const char* text, size_t length) const
{
    // Each part is looked for past the end of the one before it.
    size_t from = 0;
    for (const VDirectorySearch* part = firstChild; part != nullptr; part = part->next) {
        size_t n = part->dataLength;
        if (n > length - from) return false;
        switch (part->operation) {
        case searchInitial:
            if (from != 0 || !CmpStringsNoCase(text, part->data, unsigned(n))) return false;
            from = n;
            break;
        case searchFinal:
            if (!CmpStringsNoCase(text + length - n, part->data, unsigned(n))) return false;
            from = length;
            break;
        case searchAny: {
            if (n == 0) break;
            size_t end = endOfPart(text, length, from, part->data, n);
            if (end == 0) return false;
            from = end;
            break;
        }
        default: return false;
        }
    }
    return true;
}

void VDirectorySearch::addChild(VDirectorySearch* child)
{
    if (firstChild == nullptr) {
        firstChild = child;
        return;
    }
    VDirectorySearch* last = firstChild;
    while (last->next != nullptr) last = last->next;
    last->next = child;
}

VDirectorySearch* VDirectorySearch::readFromString(const char*& cursor)
{
    if (cursor == nullptr) return nullptr;
    return readFilter(cursor, 1);
}

void VDirectorySearch::dumpAsText(ZBMutableData& out) const
{
    out.appendSymbol('(');
    switch (operation) {
    case searchFalse: out.appendCString("FALSE"); break;
    case searchTrue: out.appendCString("TRUE"); break;
    case searchAnd:
        if (isSubstrings()) {
            // One item, as the filter was written: a star between parts, and at an open end.
            out.appendBytes(firstChild->name, firstChild->nameLength);
            out.appendSymbol('=');
            const VDirectorySearch* part = firstChild;
            for (; part != nullptr; part = part->next) {
                if (part->operation != searchInitial) out.appendSymbol('*');
                appendEscaped(out, part->data, part->dataLength);
                if (part->next == nullptr && part->operation != searchFinal) out.appendSymbol('*');
            }
            break;
        }
        [[fallthrough]];
    case searchOr:
    case searchNot:
        out.appendSymbol(operation == searchAnd ? '&' : operation == searchOr ? '|' : '!');
        dumpChildrenAsText(out);
        break;
    case searchPresent:
        out.appendBytes(name, nameLength);
        out.appendCString("=*");
        break;
    case searchEqual:
    case searchInitial:
    case searchAny:
    case searchFinal:
        out.appendBytes(name, nameLength);
        out.appendCString(operation == searchAny || operation == searchFinal ? "=*" : "=");
        appendEscaped(out, data, dataLength);
        if (operation == searchInitial || operation == searchAny) out.appendSymbol('*');
        break;
    case searchGreaterOrEqual:
    case searchLessOrEqual:
    case searchApprox:
        out.appendBytes(name, nameLength);
        out.appendCString(operation == searchGreaterOrEqual ? ">=" : operation == searchLessOrEqual ? "<=" : "~=");
        appendEscaped(out, data, dataLength);
        break;
    }
    out.appendSymbol(')');
}

void VDirectorySearch::dumpChildrenAsText(ZBMutableData& out) const
{
    for (const VDirectorySearch* child = firstChild; child != nullptr; child = child->next)
        child->dumpAsText(out);
}

void VDirectorySearch::addSearchAttributeNames(ZBArray& names) const
{
    if (isLogical(operation)) {
        for (const VDirectorySearch* child = firstChild; child != nullptr; child = child->next)
            child->addSearchAttributeNames(names);
        return;
    }
    if (operation < searchPresent || operation > lastCode) return;
    for (int i = 0; i < names.count(); i++) {
        const ZTString* known = names.stringAtIndex(i);
        if (known != nullptr && known->length() == nameLength &&
            CmpStringsNoCase(known->cString(), name, nameLength))
            return;
    }
    names.addObjectNoRetain(
        new ZTString(ZTCopyCString(name != nullptr ? name : "", nameLength), ZTObject::plainObject, adoptBytes));
}
