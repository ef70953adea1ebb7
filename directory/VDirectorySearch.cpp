// VDirectorySearch: filter trees, their reader from filter text and their text form for logs.

// system
#include <cstring>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "directory/VDirectorySearch.h"

namespace {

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
    while (*cursor != 0 && *cursor != '=' && *cursor != ' ' && *cursor != '\t' && *cursor != ':')
        cursor++;
    uint32_t nameLength = uint32_t(cursor - name);
    skipBlanks(cursor);
    if (*cursor != '=') return nullptr;  // ordering, approximate, extensible, or the end
    if (cursor[1] == '*') {
        cursor += 2;
        skipBlanks(cursor);
        if (*cursor != ')') return nullptr;
        cursor++;
        VDirectorySearch* node = new VDirectorySearch(VDirectorySearch::searchPresent);
        node->setName(name, nameLength);
        return node;
    }
    cursor++;
    skipBlanks(cursor);
    bool quoted = *cursor == '"';
    if (quoted) cursor++;
    const char* value = cursor;
    while (*cursor != 0 && *cursor != (quoted ? '"' : ')')) cursor++;
    uint32_t valueLength = uint32_t(cursor - value);
    if (quoted && *cursor == '"') cursor++;
    skipBlanks(cursor);
    if (*cursor != ')') return nullptr;
    cursor++;
    VDirectorySearch* node = new VDirectorySearch(VDirectorySearch::searchEqual);
    node->setName(name, nameLength);
    node->setData(value, valueLength);
    return node;
}

void appendEscaped(ZBMutableData& out, const char* bytes, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        unsigned char byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x20 || byte == '(' || byte == ')' || byte == '*' || byte == '\\') {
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
    if (operation < searchPresent || operation > searchFinal) return;
    for (int i = 0; i < names.count(); i++) {
        const ZTString* known = names.stringAtIndex(i);
        if (known != nullptr && known->length() == nameLength &&
            CmpStringsNoCase(known->cString(), name, nameLength))
            return;
    }
    names.addObjectNoRetain(
        new ZTString(ZTCopyCString(name != nullptr ? name : "", nameLength), ZTObject::plainObject, adoptBytes));
}
