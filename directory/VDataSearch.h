// VDataSearch: one node of a condition tree over named attributes (data-set entries, data-base
// records): a constant, an AND/OR/NOT over child nodes, or a test of one field against a text.
// A tree belongs to the thread that built it and is not locked; its owner deletes the root,
// which deletes the children. The data-base scanners write the fieldIndex cache while they
// evaluate, so one tree is evaluated by one thread at a time. No error objects.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZBRef.h"

class ZTString;
class ZTMutableString;

class VDataSearch {
public:
    // The numbers are fixed: callers and stored forms use them.
    enum opCode : int32_t {
        opNone = 0,
        opAll = 1,
        opAnd = 2,
        opOr = 3,
        opNot = 4,
        opEqual = 5,
        opGreater = 6,
        opLess = 7,
        opGreaterOrEqual = 8,
        opEqualOrLess = 9,
        opStartsWith = 10,
        opContains = 11,
        opEndsWith = 12,
        opExists = 13,
        opStartsWithDepth = 14,
    };
    // fieldIndex before a data-base scanner has looked the field up.
    static constexpr int32_t fieldIndexUnknown = -100;

    explicit VDataSearch(opCode code);
    // Deletes the child list of AND/OR/NOT nodes (never the own next sibling), frees an owned
    // value, drops the field name.
    virtual ~VDataSearch();
    VDataSearch(const VDataSearch&) = delete;
    VDataSearch& operator=(const VDataSearch&) = delete;

    // An opEqual test of field (retained) against value, which is referred to, not copied: it
    // must outlive the node. The caller deletes the node.
    static VDataSearch* searchForField(const ZTString* field, const char* value);
    // The same, adopting value (a ZTAlloc'd block the node frees).
    static VDataSearch* searchForFieldWithString(const ZTString* field, char* value);
    // An opStartsWithDepth test holding its own copy of prefix; a negative slashLimit is none.
    static VDataSearch* searchForFieldStart(const ZTString* field, const char* prefix,
                                            int32_t slashLimit);
    // Number of "/" among the first length bytes (NUL bytes do not stop the count).
    static unsigned int countSlashes(const char* text, unsigned int length);

    // Retains the new name and drops the old one.
    void setFieldName(const ZTString* name);
    // Appends a child at the end of an AND/OR/NOT node's list; the node takes it over.
    void addChild(VDataSearch* child);
    VDataSearch* firstChild() const;

    // The readable form, e.g. "(uid is equal a) AND (cn is equal b)"; autoreleased.
    ZTMutableString* description() const;

    // Whether a tree holds: the constants and AND/OR/NOT are taken here, each field test is
    // answered by test(node). A null tree always holds.
    template <typename Node, typename Test>
    static bool holds(Node* search, const Test& test)
    {
        if (search == nullptr) return true;
        switch (search->code) {
        case opNone: return false;
        case opAll: return true;
        case opAnd:
            for (Node* child = search->firstChild(); child != nullptr; child = child->next)
                if (!holds(child, test)) return false;
            return true;
        case opOr:
            for (Node* child = search->firstChild(); child != nullptr; child = child->next)
                if (holds(child, test)) return true;
            return false;
        case opNot: return !holds(search->firstChild(), test);
        default: return test(search);
        }
    }

    opCode code;
    // Position of fieldName in a data base's field list, cached by its scanners.
    int32_t fieldIndex = fieldIndexUnknown;
    VDataSearch* next = nullptr;
    ZBRef<const ZTString> fieldName;
    // AND/OR/NOT: the first child (VDataSearch*); field tests: the value text.
    const void* operand = nullptr;
    uint32_t operandLength = 0;
    // opStartsWithDepth: most "/" allowed after the prefix; negative for no limit.
    int32_t slashLimit = -1;
    // Data-set comparisons: ASCII letters compare without regard to case (a casemap comparator).
    bool caseMap = false;

protected:
    // The value is freed by the destructor.
    bool ownsOperand = false;

private:
    void describeInto(ZTMutableString& out) const;
};

// A node that owns its value text.
class VDataSearchWithString : public VDataSearch {
public:
    // Adopts value (a ZTAlloc'd block or null); operandLength is its length.
    VDataSearchWithString(opCode code, char* value);
};
