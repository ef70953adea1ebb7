// Directory search filters: filter text read and written back, hostile texts refused without a
// read past their end, values escaped in the log form, attribute names collected once.

// system
#include <strings.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDirectorySearch.h"

namespace {

// Exercises filter trees in both directions and in use. readFromString() turns text into nodes and
// moves the caller's cursor past the filter, while dumpAsText() writes a tree in one normal form,
// so comparing the dump shows how the text was understood. Nodes read from text may point into it,
// which means the text has to outlive its tree; trees built by hand take the same dump path.
// Matching of substring parts is checked against a slow but simple search written here.
std::string dump(const VDirectorySearch* node)
{
    ZBMutableData out;
    node->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

struct ReadCase {
    const char* label;
    // A string with its own length, because two of the cases hold a NUL byte in the middle.
    std::string text;
    // Left empty, it means that the dump must repeat the input text exactly, and the cursor is
    // then not checked. The long chains use this.
    const char* dumped;  // null: refused
    size_t consumed;     // bytes the cursor moved on success
};

// Builds a filter with the given number of levels, the leaf being the last: a depth of 3 gives
// (&(&(a=1))).
std::string andChain(int depth, const char* leaf = "(a=1)")
{
    std::string text;
    for (int i = 1; i < depth; i++) text += "(&";
    text += leaf;
    for (int i = 1; i < depth; i++) text += ")";
    return text;
}

// Each text is either refused, leaving no tree, or read into a tree whose dump is the normal form:
// blanks around the operator are gone, quotes are replaced by escapes, and hexadecimal digits are
// in upper case, so \2a comes back as \2A.
TEST(VDirectorySearchTest, FilterTextReadsAndDumps)
{
    // The consumed count includes blanks before the filter but nothing after it: for "  (a=1)
    // (b=2)" it is 2 + 5 = 7. A quote that opens a value is dumped as \22, since a bare one would
    // be read back as the start of a quoted value. A value with two parts needs a node above them,
    // which is why it fails at the 64th level where a single part still fits.
    const std::vector<ReadCase> cases = {
        {"plain equality", "(cn=John Smith)", "(cn=John Smith)", 15},
        {"blanks around =", "(cn = John)", "(cn=John)", 11},
        {"blank after = skipped", "(cn= John)", "(cn=John)", 10},
        {"blank before ) kept", "(cn=John )", "(cn=John )", 10},
        {"blanks inside the parenthesis", "( cn=x)", "(cn=x)", 7},
        {"quoted value holds )", "(cn=\"a)b\")", "(cn=a\\29b)", 10},
        {"quoted then blank", "(cn=\"ab\" )", "(cn=ab)", 10},
        {"presence", "(cn=*)", "(cn=*)", 6},
        {"presence with blanks", "(cn=* )", "(cn=*)", 7},
        {"final part", "(cn=*x)", "(cn=*x)", 7},
        {"initial part", "(cn=Ann*)", "(cn=Ann*)", 9},
        {"initial, any and final parts", "(cn=a*b*c)", "(cn=a*b*c)", 10},
        {"any parts alone", "(cn=*a*b*)", "(cn=*a*b*)", 10},
        {"empty parts dropped", "(cn=**b**)", "(cn=*b*)", 10},
        {"stars alone are presence", "(cn=**)", "(cn=*)", 7},
        {"quoted stars are the value", "(cn=\"a*\")", "(cn=a\\2A)", 9},
        {"empty value", "(cn=)", "(cn=)", 5},
        {"ordering with blanks", "(cn >= 5)", "(cn>=5)", 9},
        {"greater or equal", "(cn>=5)", "(cn>=5)", 7},
        {"less or equal, a star is its value", "(cn<=5*)", "(cn<=5\\2A)", 8},
        {"approximate", "(cn~=x)", "(cn~=x)", 7},
        {"lone < refused", "(cn<5)", nullptr, 0},
        {"extensible match refused", "(cn:dn:=x)", nullptr, 0},
        {"four levels", "(&(a=1)(|(b=2)(!(c=*))))", "(&(a=1)(|(b=2)(!(c=*))))", 24},
        {"empty AND", "(&)", "(&)", 3},
        {"empty OR with blanks", "(| )", "(|)", 4},
        {"NOT without )", "(!(a=1)", nullptr, 0},
        {"NOT of two", "(!(a=1)(b=2))", nullptr, 0},
        {"escape decoded", "(a=x\\2Ay)", "(a=x\\2Ay)", 9},
        {"escaped star in a part", "(a=x\\2a*)", "(a=x\\2A*)", 9},
        {"bad escape refused", "(a=x\\zz)", nullptr, 0},
        {"cut escape refused", "(a=x\\2)", nullptr, 0},
        {"open parenthesis in a value", "(a=(b)", "(a=\\28b)", 6},
        {"escaped quote opening a part", "(a=\\22*A)", "(a=\\22*A)", 9},
        {"text after the filter is left", "  (a=1) (b=2)", "(a=1)", 7},
        {"empty text", "", nullptr, 0},
        {"no parenthesis", "cn=a", nullptr, 0},
        {"unbalanced AND", "(&(a=1)", nullptr, 0},
        {"unbalanced operand", "(&(a=1)(b=2)", nullptr, 0},
        {"an opening parenthesis is part of a name", "((a=1))", "((a=1)", 6},
        {"unterminated value", "(a=1", nullptr, 0},
        {"unterminated quote", "(a=\"xyz", nullptr, 0},
        {"quote closed, no )", "(a=\"xyz\"", nullptr, 0},
        {"NUL ends the text", std::string("(a=1\0)", 6), nullptr, 0},
        {"NUL in a name", std::string("(a\0=1)", 6), nullptr, 0},
        {"line end is no blank", "(a=1)\n", "(a=1)", 5},
        {"line end before name", "(\na=1)", "(\na=1)", 6},
        {"64 levels", andChain(64), "", 0},
        {"65 levels refused", andChain(65), nullptr, 0},
        {"one part at the 64th level", andChain(64, "(a=x*)"), "", 0},
        {"two parts at the 64th level would make a 65th", andChain(64, "(a=x*y)"), nullptr, 0},
        {"deep opening refused", std::string(100000, '('), nullptr, 0},
    };
    for (const ReadCase& c : cases) {
        // A copy with nothing after its end, so a read past it shows under the sanitizers.
        std::vector<char> text(c.text.begin(), c.text.end());
        // The reader gets a pointer and no length, so this NUL is its only sign of where the text
        // ends.
        text.push_back(0);
        const char* cursor = text.data();
        VDirectorySearchPtr tree(VDirectorySearch::readFromString(cursor));
        // The cursor may reach the closing NUL but not pass it, and this is required for refused
        // texts as well.
        EXPECT_LE(cursor, text.data() + text.size() - 1) << c.label;
        if (c.dumped == nullptr) {
            EXPECT_FALSE(tree) << c.label;
            continue;
        }
        ASSERT_TRUE(tree) << c.label;
        if (*c.dumped != 0) {
            EXPECT_EQ(dump(tree.get()), c.dumped) << c.label;
            EXPECT_EQ(size_t(cursor - text.data()), c.consumed) << c.label;
        } else {
            EXPECT_EQ(dump(tree.get()), c.text) << c.label;
        }
    }
}

// Shows which parts of a node are borrowed from the filter text and which are its own.
TEST(VDirectorySearchTest, ReadNodesPointIntoTheText)
{
    const char* text = "(cn=John Smith)";
    const char* cursor = text;
    VDirectorySearchPtr tree(VDirectorySearch::readFromString(cursor));
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->getOperation(), VDirectorySearch::searchEqual);
    // The same address, not just the same letters: the name was not copied. It has no NUL behind
    // it, so it is usable only together with its length.
    EXPECT_EQ(tree->getPName(), text + 1);
    EXPECT_EQ(tree->getLName(), 2u);
    EXPECT_EQ(std::string(tree->getPData(), tree->getLData()), "John Smith");

    // A decoded value is the node's own; an undecoded one points into the text.
    const char* escaped = "(cn=a\\28b*)";
    cursor = escaped;
    VDirectorySearchPtr decoded(VDirectorySearch::readFromString(cursor));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getOperation(), VDirectorySearch::searchInitial);
    // The five bytes a\28b stand for three, a(b, which appear nowhere in the text in that form, so
    // the node cannot point to them there.
    EXPECT_EQ(std::string(decoded->getPData(), decoded->getLData()), "a(b");

    cursor = "(!(c=*))";
    VDirectorySearchPtr negation(VDirectorySearch::readFromString(cursor));
    ASSERT_TRUE(negation);
    EXPECT_EQ(negation->getOperation(), VDirectorySearch::searchNot);
    ASSERT_NE(negation->getChildren(), nullptr);
    EXPECT_EQ(negation->getChildren()->getOperation(), VDirectorySearch::searchPresent);
    // A NOT holds exactly one operand, so its child has no neighbour.
    EXPECT_EQ(negation->getChildren()->getNext(), nullptr);
}

TEST(VDirectorySearchTest, BuiltTreesDumpEscapedValues)
{
    // The length 14 counts the bytes after the compiler has read the escapes: nine printable ones,
    // three control bytes and the two of a UTF-8 letter.
    const std::string hostile = std::string("a(b)c*d\\e\x01\x1f\x7f\xc3\xa9", 14);
    struct Case {
        VDirectorySearch::opCode code;
        // Parentheses, star, backslash and bytes below 0x20 are escaped, while 0x7f and the UTF-8
        // bytes go out unchanged. The four kinds differ only in the stars around the value, which
        // stay bare and so cannot be confused with the escaped star inside it.
        const char* dumped;
    } cases[] = {
        {VDirectorySearch::searchEqual, "(cn=a\\28b\\29c\\2Ad\\5Ce\\01\\1F\x7f\xc3\xa9)"},
        {VDirectorySearch::searchInitial, "(cn=a\\28b\\29c\\2Ad\\5Ce\\01\\1F\x7f\xc3\xa9*)"},
        {VDirectorySearch::searchAny, "(cn=*a\\28b\\29c\\2Ad\\5Ce\\01\\1F\x7f\xc3\xa9*)"},
        {VDirectorySearch::searchFinal, "(cn=*a\\28b\\29c\\2Ad\\5Ce\\01\\1F\x7f\xc3\xa9)"},
    };
    for (const Case& c : cases) {
        VDirectorySearch node(c.code);
        node.setName("cn");
        node.setData(hostile.data(), uint32_t(hostile.size()));
        EXPECT_EQ(dump(&node), c.dumped) << c.code;
    }
    VDirectorySearch nul(VDirectorySearch::searchEqual);
    nul.setName("x");
    // The length 3 carries the value past its NUL, which is dumped as \00 and does not end the
    // text.
    nul.setData("a\0b", 3);
    EXPECT_EQ(dump(&nul), "(x=a\\00b)");

    VDirectorySearchPtr tree(new VDirectorySearch(VDirectorySearch::searchOr));
    // Children are created with new and handed to the tree; nothing in the test deletes them
    // afterwards.
    tree->addChild(new VDirectorySearch(VDirectorySearch::searchTrue));
    tree->addChild(new VDirectorySearch(VDirectorySearch::searchFalse));
    VDirectorySearch* present = new VDirectorySearch(VDirectorySearch::searchPresent);
    present->setName("mail");
    tree->addChild(present);
    EXPECT_EQ(dump(tree.get()), "(|(TRUE)(FALSE)(mail=*))");
    ZBMutableData children;
    // Writes the operands alone, without the parentheses and operator of the node itself.
    tree->dumpChildrenAsText(children);
    EXPECT_EQ(std::string(children.bytes(), children.length()), "(TRUE)(FALSE)(mail=*)");

    VDirectorySearch empty(VDirectorySearch::searchEqual);
    empty.setName("cn");
    // A null string gives an empty value. The dump is (cn=), an equality with nothing, and not the
    // presence test (cn=*).
    empty.setStringData(nullptr);
    EXPECT_EQ(dump(&empty), "(cn=)");
}

TEST(VDirectorySearchTest, AttributeNamesCollectedOnce)
{
    ZBAutoreleasePool pool;
    const char* cursor = "(&(CN=a)(cn=b)(mail=*)(!(|(Mail=x)(c=y))))";
    VDirectorySearchPtr tree(VDirectorySearch::readFromString(cursor));
    ASSERT_TRUE(tree);
    ZBArray names;
    tree->addSearchAttributeNames(names);
    // Five comparisons give three names. CN and cn count as one, as do mail and Mail; the first
    // spelling met is kept, the order is that of the text, and names below NOT and OR are
    // collected too.
    ASSERT_EQ(names.count(), 3);
    EXPECT_STREQ(names.cStringAtIndex(0), "CN");
    EXPECT_STREQ(names.cStringAtIndex(1), "mail");
    EXPECT_STREQ(names.cStringAtIndex(2), "c");

    ZBArray none;
    // A constant node has no attribute, so nothing is added for it.
    VDirectorySearch constant(VDirectorySearch::searchTrue);
    constant.addSearchAttributeNames(none);
    EXPECT_EQ(none.count(), 0);
}

// The parts in their order, each found past the end of the one before, from every start.
bool partsFoundInOrder(const std::string& text, const std::vector<std::string>& parts)
{
    // Taking the earliest place for each part is enough, because it leaves the most room for the
    // parts that follow. Parts may not share bytes: in "aba" the parts "ab" and "ba" fail, as only
    // one byte is left after the first.
    size_t from = 0;
    for (const std::string& part : parts) {
        size_t at = from;
        while (at + part.size() <= text.size() && strncasecmp(text.data() + at, part.data(), part.size()) != 0) at++;
        // The loop above stops either at a match or when too few bytes remain; this tells the two
        // apart.
        if (at + part.size() > text.size()) return false;
        from = at + part.size();
    }
    return true;
}

// The nodes point into the filter text, which the caller keeps.
VDirectorySearchPtr anyParts(const std::vector<std::string>& parts, std::string& filter)
{
    // The parts "ab" and "c" give (d=*ab*c*), with stars at both ends, so no part is tied to the
    // start or end of the value. Refilling this string leaves an earlier tree pointing at text
    // that is gone, so that tree must not be used afterwards.
    filter = "(d=*";
    for (const std::string& part : parts) filter += part + "*";
    filter += ")";
    const char* cursor = filter.c_str();
    return VDirectorySearchPtr(VDirectorySearch::readFromString(cursor));
}

// Compares the tree's matching with partsFoundInOrder() on 300 generated values, then tries very
// long parts whose results are known.
TEST(VDirectorySearchTest, SubstringPartsMatchInOrderWhateverTheirLength)
{
    // Parts over a small alphabet repeat their own beginnings; those over 16 bytes go through
    // the finder that goes on from a partial match.
    unsigned seed = 11;
    // The fixed seed makes each run produce the same rounds, so a failure can be repeated.
    // Unsigned arithmetic wraps without harm, and the shift drops the low bits, which vary least
    // in such a generator.
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    std::string filter;
    for (int round = 0; round < 300; ++round) {
        std::string text;
        // Odd rounds draw only from a and A, which compare as equal, so nearly every place is a
        // match or close to one. Even rounds add b, which lets parts fail late.
        for (unsigned i = 0, n = next() % 200; i < n; ++i) text += "aAb"[next() % (round % 2 ? 2 : 3)];
        std::vector<std::string> parts(2 + next() % 2);
        for (std::string& part : parts) {
            unsigned n = 1 + next() % 30;
            // Every third round cuts the part out of the value, since long random parts would
            // seldom be found. The size check also keeps the divisor above zero.
            if (round % 3 == 0 && text.size() > n) part = text.substr(next() % (text.size() - n), n);
            else
                for (unsigned i = 0; i < n; ++i) part += "aAb"[next() % (round % 2 ? 2 : 3)];
        }
        VDirectorySearchPtr tree = anyParts(parts, filter);
        ASSERT_TRUE(tree && tree->isSubstrings());
        EXPECT_EQ(tree->substringsMatch(text.data(), text.size()), partsFoundInOrder(text, parts))
            << text << " / " << parts[0] << " / " << parts[1];
    }
    // A long part that is nearly there at every start, against a long value of one letter:
    // comparing from every start would take minutes.
    std::string value(1000000, 'a');
    // The part needs a b that the value lacks. Trying 500000 starts with 500000 equal letters each
    // would take 2.5 * 10^11 comparisons.
    VDirectorySearchPtr tree = anyParts({std::string(500000, 'a') + "b", "x"}, filter);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->substringsMatch(value.data(), value.size()));
    // The second part ends with the value, or would need a byte more than is left.
    value[999999] = 'b';
    // The lengths add up exactly: 500000 bytes for the first part and 500000 for the second make
    // the million of the value, so the second part starts right behind the first.
    tree = anyParts({std::string(500000, 'a'), std::string(499999, 'a') + "b"}, filter);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->substringsMatch(value.data(), value.size()));
    // One more letter in the first part makes 1000001 bytes, one too many, although each part
    // alone could be found.
    tree = anyParts({std::string(500001, 'a'), std::string(499999, 'a') + "b"}, filter);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->substringsMatch(value.data(), value.size()));
}

}  // namespace
