// VDirectorySearch: one node of a directory search filter, as in LDAP: a constant, an AND/OR/NOT
// over child nodes, or a test of one attribute (presence, equality, substring parts, ordering,
// approximate match). Names and values point into the builder's memory, which outlives the tree,
// or into the node's own copy of a value the text reader decoded; a node owns its children.
// Neither counted nor locked: the builder owns the root (VDirectorySearchPtr deletes it), and
// one search at a time uses a tree, since the unit writes into it. No error objects.
#pragma once

// system
#include <cstdint>
#include <string>

class ZBArray;
class ZBMutableData;

class VDirectorySearch {
public:
    // The numbers are the stored values.
    enum opCode : int32_t {
        searchFalse = 0,
        searchTrue = 1,
        searchAnd = 2,
        searchOr = 3,
        searchNot = 4,
        searchPresent = 5,
        searchEqual = 6,
        searchInitial = 7,
        searchAny = 8,
        searchFinal = 9,
        searchGreaterOrEqual = 10,
        searchLessOrEqual = 11,
        searchApprox = 12,
    };
    static constexpr opCode lastCode = searchApprox;

    // A test's outcome on a record: an ordering test of an attribute without an ordering rule,
    // or a value the rule cannot read, is neither true nor false. NOT keeps it undefined, AND
    // and OR combine it so; a record matches only a true filter.
    enum class Truth { no, yes, undefined };
    static Truth negate(Truth value);
    // An AND or OR node's truth from its children's (test gives each one's): false decides an
    // AND and true an OR; otherwise it is undefined when a child is.
    template <typename Test>
    Truth combineChildren(Test&& test) const
    {
        Truth deciding = operation == searchOr ? Truth::yes : Truth::no;
        Truth result = operation == searchOr ? Truth::no : Truth::yes;
        for (const VDirectorySearch* child = firstChild; child != nullptr; child = child->next) {
            Truth truth = test(child);
            if (truth == deciding) return deciding;
            if (truth == Truth::undefined) result = Truth::undefined;
        }
        return result;
    }
    // How values of an attribute order for >= and <=: not at all (those tests are undefined), or
    // as decimal integers.
    enum class Ordering { none, integer };
    static Ordering orderingOf(const char* name, uint32_t length);
    // An ordering test (>= or <=) of one stored value under the attribute's ordering.
    static Truth orderingTruth(opCode operation, Ordering ordering, const char* text, size_t length,
                               const char* value, uint32_t valueLength);
    // Filter text nested deeper than this is refused, so hostile text cannot exhaust the stack.
    static constexpr int maxDepth = 64;

    // An empty node: no sibling, name, value or children, an empty unit slot.
    explicit VDirectorySearch(opCode operation);
    // Deletes the child chain (each child its own children); siblings, names and values are
    // left alone.
    virtual ~VDirectorySearch();
    VDirectorySearch(const VDirectorySearch&) = delete;
    VDirectorySearch& operator=(const VDirectorySearch&) = delete;

    opCode getOperation() const { return operation; }
    // The evaluating unit may turn a test into another kind while it prepares a search.
    void setOperation(opCode code) { operation = code; }

    // The attribute name of a test node: not NUL-terminated, read with its length.
    void setName(const char* text, uint32_t length)
    {
        name = text;
        nameLength = length;
    }
    void setName(const char* text);
    void getName(const char*& text, uint32_t& length) const
    {
        text = name;
        length = nameLength;
    }
    const char* getPName() const { return name; }
    uint32_t getLName() const { return nameLength; }

    // The value bytes of a test node, not NUL-terminated.
    void setData(const char* bytes, uint32_t length)
    {
        data = bytes;
        dataLength = length;
    }
    // A null text gives length 0.
    void setStringData(const char* text);
    // The value becomes a copy the node keeps (a decoded value of the text reader).
    void setOwnedData(std::string value);
    const char* getPData() const { return data; }
    uint32_t getLData() const { return dataLength; }

    // An AND a reader made of one substring filter's parts (initial, any and final, in order, of
    // one attribute): they hold together in one value, in order and without overlap, which the
    // evaluators test; taken as a plain AND it is a wider test.
    void setSubstrings(bool value) { substrings = value; }
    bool isSubstrings() const { return substrings && operation == searchAnd && firstChild != nullptr; }
    // Whether one value holds the parts of a substrings AND, letters compared without case.
    bool substringsMatch(const char* text, size_t length) const;

    // The first operand of AND, OR and NOT; set replaces (the old chain is not deleted), add
    // appends at the end of the chain. The node owns what it holds.
    void setChild(VDirectorySearch* child) { firstChild = child; }
    void addChild(VDirectorySearch* child);
    VDirectorySearch* getChildren() const { return firstChild; }
    void setNext(VDirectorySearch* node) { next = node; }
    VDirectorySearch* getNext() const { return next; }

    // Belongs to the evaluating unit (the file unit keeps the node's schema attribute there).
    void* getUnitSlot() const { return unitSlot; }
    void setUnitSlot(void* value) { unitSlot = value; }

    // Reads one filter from the NUL-terminated text at the cursor, in the LDAP filter syntax, and
    // moves the cursor past it: a new tree for the caller, or null on a syntax error (the cursor
    // then stands where reading stopped, and nothing built is kept). A value with "*" is a
    // substring test; "\XX" escapes are decoded into the node's own copy; a value in double
    // quotes is taken as it stands, ")" and "*" included. Never reads past the NUL.
    static VDirectorySearch* readFromString(const char*& cursor);
    // The text form of the node and its subtree, for logs: values escaped as "\XX" for control
    // bytes, "(", ")", "*" and "\"; the TRUE/FALSE forms and escapes do not read back.
    void dumpAsText(ZBMutableData& out) const;
    // The text form of every node of the child chain, in order, with nothing between.
    void dumpChildrenAsText(ZBMutableData& out) const;
    // Appends every attribute name the tree tests (new strings), each once ignoring case.
    void addSearchAttributeNames(ZBArray& names) const;

private:
    VDirectorySearch* next = nullptr;
    const char* name = nullptr;
    uint32_t nameLength = 0;
    const char* data = nullptr;
    uint32_t dataLength = 0;
    VDirectorySearch* firstChild = nullptr;
    void* unitSlot = nullptr;
    opCode operation;
    bool substrings = false;
    std::string ownedData;
};

// The owner of one filter tree: deletes it when it goes (null allowed). Move-only.
class VDirectorySearchPtr {
public:
    explicit VDirectorySearchPtr(VDirectorySearch* node = nullptr) : node(node) {}
    ~VDirectorySearchPtr() { delete node; }
    VDirectorySearchPtr(const VDirectorySearchPtr&) = delete;
    VDirectorySearchPtr& operator=(const VDirectorySearchPtr&) = delete;
    VDirectorySearchPtr(VDirectorySearchPtr&& other) noexcept : node(other.node) { other.node = nullptr; }
    VDirectorySearchPtr& operator=(VDirectorySearchPtr&& other) noexcept
    {
        if (this != &other) {
            delete node;
            node = other.node;
            other.node = nullptr;
        }
        return *this;
    }

    VDirectorySearch& operator*() const { return *node; }
    VDirectorySearch* operator->() const { return node; }
    VDirectorySearch* get() const { return node; }
    explicit operator bool() const { return node != nullptr; }
    // Hands the tree to the caller, who deletes it.
    [[nodiscard]] VDirectorySearch* release()
    {
        VDirectorySearch* result = node;
        node = nullptr;
        return result;
    }

private:
    VDirectorySearch* node;
};
