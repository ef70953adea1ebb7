// VDataSearch: building, destroying and printing condition trees.

// system
#include <cstring>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// this folder
#include "directory/VDataSearch.h"

// Builds condition trees, frees them and prints them. The code of a node decides how its operand
// is read: AND, OR and NOT keep their first child there, with the others linked through next,
// while field tests keep their value text. The destructor, firstChild and describeInto all rely on
// this, so code must not be switched between the two kinds once operand is set. The factory
// functions differ in who owns the value: the caller, or the node.
VDataSearch::VDataSearch(opCode code) : code(code) {}

VDataSearch::~VDataSearch()
{
    if (code == opAnd || code == opOr || code == opNot) {
        VDataSearch* child = const_cast<VDataSearch*>(static_cast<const VDataSearch*>(operand));
        while (child != nullptr) {
            // The link is read first because the child is gone after the delete. Each child's own
            // destructor frees the levels below it.
            VDataSearch* following = child->next;
            delete child;
            child = following;
        }
    } else if (ownsOperand || code == opStartsWithDepth) {
        char* value = const_cast<char*>(static_cast<const char*>(operand));
        ZTFreeMem(&value);
    }
    operand = nullptr;
}

// The code must be a field test: with AND, OR or NOT the destructor would take the text for a
// child node.
VDataSearchWithString::VDataSearchWithString(opCode code, char* value) : VDataSearch(code)
{
    operand = value;
    operandLength = value != nullptr ? uint32_t(std::strlen(value)) : 0;
    ownsOperand = true;
}

VDataSearch* VDataSearch::searchForField(const ZTString* field, const char* value)
{
    VDataSearch* node = new VDataSearch(opEqual);
    node->setFieldName(field);
    // ownsOperand stays false here, so the destructor leaves the caller's text alone.
    node->operand = value;
    node->operandLength = value != nullptr ? uint32_t(std::strlen(value)) : 0;
    return node;
}

VDataSearch* VDataSearch::searchForFieldWithString(const ZTString* field, char* value)
{
    VDataSearch* node = new VDataSearchWithString(opEqual, value);
    node->setFieldName(field);
    return node;
}

// The prefix is copied, so the caller may free its own text at once.
VDataSearch* VDataSearch::searchForFieldStart(const ZTString* field, const char* prefix,
                                              int32_t slashLimit)
{
    VDataSearch* node = new VDataSearch(opStartsWithDepth);
    node->setFieldName(field);
    node->operand = ZTCopyCString(prefix != nullptr ? prefix : "");
    node->operandLength = uint32_t(std::strlen(static_cast<const char*>(node->operand)));
    node->slashLimit = slashLimit;
    return node;
}

// For example, "a/b/c" gives 2 with length 5, but 1 with length 3.
unsigned int VDataSearch::countSlashes(const char* text, unsigned int length)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < length; i++)
        if (text[i] == '/') count++;
    return count;
}

void VDataSearch::setFieldName(const ZTString* name) { fieldName.set(name); }

VDataSearch* VDataSearch::firstChild() const
{
    // For other codes operand is text, not a node, so it must not be cast.
    if (code != opAnd && code != opOr && code != opNot) return nullptr;
    return const_cast<VDataSearch*>(static_cast<const VDataSearch*>(operand));
}

// Walks to the end of the list, so children keep the order in which they were added. A child may
// be in one list only, since each list's owner deletes it, and a child that already has next
// siblings brings them along.
void VDataSearch::addChild(VDataSearch* child)
{
    if (child == nullptr) return;
    VDataSearch* last = firstChild();
    if (last == nullptr) {
        operand = child;
        return;
    }
    while (last->next != nullptr) last = last->next;
    last->next = child;
}

ZTMutableString* VDataSearch::description() const
{
    ZTMutableString* out = new ZTMutableString(ZTObject::autoreleasedObject);
    describeInto(*out);
    return out;
}

// Appends to one shared string while descending the tree. An OR over an ALL node and a NOT of a
// NONE node comes out as "(ALL) OR (NOT (NONE))"; an AND or OR without children adds nothing.
void VDataSearch::describeInto(ZTMutableString& out) const
{
    static const char* const comparisonWords[] = {"equal", "greater", "less",
                                                  "greater or equal", "equal or less"};
    const char* name = fieldName != nullptr ? fieldName->cString() : "";
    const char* value = static_cast<const char*>(operand);
    switch (code) {
    case opNone: out.appendCString("NONE"); return;
    case opAll: out.appendCString("ALL"); return;
    case opAnd:
    case opOr:
        for (const VDataSearch* child = firstChild(); child != nullptr; child = child->next) {
            out.appendSymbol('(');
            child->describeInto(out);
            out.appendSymbol(')');
            if (child->next != nullptr) out.appendCString(code == opAnd ? " AND " : " OR ");
        }
        return;
    case opNot:
        out.appendCString("NOT (");
        // Prints the first child alone, the same one that holds evaluates for NOT.
        if (firstChild() != nullptr) firstChild()->describeInto(out);
        out.appendSymbol(')');
        return;
    case opEqual:
    case opGreater:
    case opLess:
    case opGreaterOrEqual:
    case opEqualOrLess:
        out.appendCString(name);
        out.appendCString(" is ");
        // Relies on the five comparison codes being consecutive and in the order of the words:
        // opLess is 7, and 7 - 5 = 2 picks "less".
        out.appendCString(comparisonWords[code - opEqual]);
        out.appendSymbol(' ');
        out.appendCString(value != nullptr ? value : "<NIL>");
        return;
    case opStartsWith:
    case opContains:
    case opEndsWith:
        out.appendCString(name);
        out.appendCString(code == opStartsWith ? " starts with "
                          : code == opContains ? " contains "
                                               : " ends with ");
        // Written by length, so the text needs no closing NUL here, unlike the comparison values
        // above, which are printed as C strings.
        if (value != nullptr) out.appendBytes(value, operandLength);
        return;
    case opExists:
        out.appendCString(name);
        out.appendCString(" exists");
        return;
    case opStartsWithDepth:
        out.appendCString(name);
        out.appendCString(" starts with ");
        if (value != nullptr) out.appendCString(value);
        // A limit of 0 is a real limit and is printed; a negative one means none.
        if (slashLimit >= 0) {
            out.appendCString(" (");
            out.appendNumber(slashLimit);
            out.appendCString("slashes)");
        }
        return;
    }
    // Every case above returns, so this is reached just for a code outside the enum's named
    // values.
    out.appendCString("<<UNKNOWN>>");
}
