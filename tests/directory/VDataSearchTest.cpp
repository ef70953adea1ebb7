// Condition trees: their text form, slash counting and ownership of values.

// system
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTString.h"

// directory
#include "directory/VDataSearch.h"

// this folder
#include "DataTestSupport.h"

using S = VDataSearch;

// Builds condition trees with the node and test helpers and compares their printed text, then
// counts slashes in raw character ranges, and last follows the retain count of a field name shared
// by several nodes. Each tree belongs to a Tree object, so leaving that scope ends the nodes and
// what they hold.
TEST(VDataSearch, TextFormOfEveryCode)
{
    ZBAutoreleasePool pool;
    struct Case {
        VDataSearch* tree;
        const char* text;
    } cases[] = {
        {node(S::opNone), "NONE"},
        {node(S::opAll), "ALL"},
        {node(S::opAnd, {test(S::opEqual, "uid", "a"), test(S::opEqual, "cn", "b")}),
         "(uid is equal a) AND (cn is equal b)"},
        {node(S::opOr, {test(S::opLess, "x", "1"), node(S::opAll), test(S::opGreater, "y", "2")}),
         "(x is less 1) OR (ALL) OR (y is greater 2)"},
        {node(S::opAnd), ""},
        {node(S::opNot, {test(S::opEqualOrLess, "n", "5")}), "NOT (n is equal or less 5)"},
        {test(S::opGreaterOrEqual, "n", "5"), "n is greater or equal 5"},
        {test(S::opEqual, "n", nullptr), "n is equal <NIL>"},
        {test(S::opStartsWith, "cn", "Jo"), "cn starts with Jo"},
        {test(S::opContains, "cn", "oh"), "cn contains oh"},
        {test(S::opEndsWith, "cn", "hn"), "cn ends with hn"},
        {test(S::opExists, "cn", nullptr), "cn exists"},
        {test(S::opStartsWithDepth, "entry", "a/b", 2), "entry starts with a/b (2slashes)"},
        {test(S::opStartsWithDepth, "entry", "a/b", -1), "entry starts with a/b"},
        {node(S::opCode(15)), "<<UNKNOWN>>"},
    };
    for (const Case& c : cases) {
        Tree owner(c.tree);
        EXPECT_EQ(std::string(c.tree->description()->cString()), c.text);
    }
}

TEST(VDataSearch, CountsSlashesOverTheGivenLengthOnly)
{
    EXPECT_EQ(VDataSearch::countSlashes("a/b/c", 5), 2u);
    // The first three characters are "a/b"; the second slash sits at index 3, just outside the
    // length.
    EXPECT_EQ(VDataSearch::countSlashes("a/b/c", 3), 1u);
    // The length decides, not a terminating zero, so the slash after the zero byte counts too.
    EXPECT_EQ(VDataSearch::countSlashes("/\0/", 3), 2u);
}

TEST(VDataSearch, NodesDropFieldNamesAndOwnedValues)
{
    ZBRef<ZTString> field = str("uid");
    {
        // The second node gets a fresh copy of "x" to own, while the others get literals.
        Tree tree(node(S::opAnd, {VDataSearch::searchForField(field.get(), "john"),
                                  VDataSearch::searchForFieldWithString(field.get(), ZTCopyCString("x")),
                                  VDataSearch::searchForFieldStart(field.get(), "p", 0)}));
        // One reference is held here and one by each of the three nodes, which makes 4.
        EXPECT_EQ(field->retainCount(), 4);
        EXPECT_EQ(tree->firstChild()->operandLength, 4u);
        EXPECT_EQ(tree->firstChild()->fieldIndex, VDataSearch::fieldIndexUnknown);
    }
    EXPECT_EQ(field->retainCount(), 1);
}
