// The ACAP command arguments over a text: SEARCH's dataset, modifiers and criteria (each
// criterion and comparator, the nesting limit), STORE's lists (values, NIL, DEFAULT, lists,
// metadata, the refusals), the limits on a command's literals, and the strings and values
// written in replies, read back by the same readers.

// system
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDataSet.h"

// this folder
#include "access/VACAPCommandReader.h"
#include "access/VACAPSyntax.h"

namespace {

using namespace std::string_literals;

struct Parsed {
    ZTError error = nullptr;
    VACAPSyntax::SearchRequest search;
    std::string tree;
};

Parsed parseSearch(const std::string& text)
{
    ZBAutoreleasePool pool;
    VACAPTextSource source(text);
    VACAPCommandReader reader(source.line(), source.lineLength(), 0, source);
    Parsed parsed;
    parsed.error = VACAPSyntax::readSearch(reader, parsed.search);
    if (parsed.search.criteria) parsed.tree = parsed.search.criteria->description()->cString();
    return parsed;
}

std::string errorText(ZTError error) { return error != nullptr ? error->cString() : "ok"; }

TEST(VACAPSyntax, SearchCriteria)
{
    struct Case {
        std::string arguments;
        const char* result;  // the tree, or the error's text
    } cases[] = {
        {"\"/addressbook/~/\"", ""},
        {"\"/addressbook/~/\" ALL", "ALL"},
        {"\"/addressbook/~/\" NOT ALL", "NOT (ALL)"},
        {"\"/addressbook/~/\" OR EQUAL \"a\" \"i;octet\" \"x\" EQUAL b \"i;octet\" NIL",
         "(a is equal x) OR (b is equal <NIL>)"},
        {"\"/addressbook/~/\" AND COMPARE \"a\" \"i;ascii-casemap\" \"m\" COMPARESTRICT \"a\" "
         "\"en-nocase\" \"q\"",
         "(a is greater or equal m) AND (a is greater q)"},
        // Entry names are kept in lower case, or as another user of the set wrote them; other
        // values as given.
        {"\"/addressbook/~/\" EQUAL \"Entry\" \"i;octet\" \"FRED\"", "(Entry is equal fred) OR (Entry is equal FRED)"},
        {"\"/addressbook/~/\" EQUAL \"entry\" \"i;octet\" \"fred\"", "entry is equal fred"},
        {"\"/addressbook/~/\" COMPARE \"entry\" \"i;octet\" \"FRED\"", "entry is greater or equal fred"},
        {"\"/addressbook/~/\" EQUAL \"name\" \"+i;octet\" \"FRED\"", "name is equal FRED"},
        {"\"/addressbook/~/\" EQUAL \"name\" \"-I;OCTET\" {4}\r\nFR\"D", "name is equal FR\"D"},
        {"\"/addressbook/~/\" COMPARE \"a\" \"i;unknown\" \"x\"", "unknown comparator"},
        {"\"/addressbook/~/\" COMPARE \"a\" ", "unknown comparator"},
        {"\"/addressbook/~/\" EQUAL \"a\" \"i;octet\"", "syntax error"},
        {"\"/addressbook/~/\" EQUAL", "syntax error"},
        {"\"/addressbook/~/\" EQUAL \"a\" \"i;octet\" {3}\r\na\0b"s, "syntax error"},
        {"\"/addressbook/~/\" SORT (a)", "unknown search criteria"},
        {"\"/addressbook/~/\" AND ALL", "unknown search criteria"},
        {"/addressbook/~/ ALL", "syntax error"},
        {"", "syntax error"},
        {"\"/addressbook\" ALL", "failed to parse the dataset name"},
        {"\"/addressbook/user/../x/\" ALL", "failed to parse the dataset name"},
        // Modifiers, in any order, change nothing but what they name.
        {"\"/addressbook/~/\" LIMIT 5 10 HARDLIMIT 3 NOINHERIT MAKECONTEXT ENUMERATE NOTIFY \"c\" ALL", "ALL"},
        {"\"/addressbook/~/\" MAKECONTEXT", "bad context name"},
        {"\"/addressbook/~/\" MAKECONTEXT c MAKECONTEXT ALL", "ALL"},
        {"\"/addressbook/~/\" RETURN a ALL", "failed to parse metadata-list"},
        {"\"/addressbook/~/\" RETURN (a (\"value\" \"size\")", "failed to parse metadata-list"},
    };
    for (const Case& c : cases) {
        Parsed parsed = parseSearch(std::string(c.arguments));
        EXPECT_EQ(parsed.error != nullptr ? errorText(parsed.error) : parsed.tree, c.result) << c.arguments;
    }
    Parsed parsed = parseSearch("\"/addressbook/~/friends\" DEPTH 3 RETURN (\"name\" (\"value\") email* \"\") ALL");
    ASSERT_EQ(parsed.error, nullptr);
    EXPECT_EQ(parsed.search.depth, 3);
    EXPECT_EQ(parsed.search.returns, (std::vector<std::string>{"name", "email*", ""}));
    EXPECT_EQ(parsed.search.dataSet->path, (std::vector<std::string>{"addressbook", "friends"}));
    EXPECT_EQ(parseSearch("\"/addressbook/~/\"").search.depth, -1);
}

TEST(VACAPSyntax, CriteriaNestingIsBounded)
{
    auto nested = [](unsigned int levels) {
        std::string text = "\"/addressbook/~/\"";
        for (unsigned int i = 0; i < levels; i++) text += " NOT";
        return text + " ALL";
    };
    EXPECT_EQ(parseSearch(nested(VACAPSyntax::maxNesting - 1)).error, nullptr);
    EXPECT_EQ(parseSearch(nested(VACAPSyntax::maxNesting)).error, &VACAPSyntax::NestedTooDeepError);
    EXPECT_EQ(parseSearch(nested(100000)).error, &VACAPSyntax::NestedTooDeepError);
    std::string ors = "\"/addressbook/~/\"";
    for (int i = 0; i < 100000; i++) ors += " OR ALL";
    EXPECT_EQ(parseSearch(ors).error, &VACAPSyntax::NestedTooDeepError);
}

struct Stored {
    ZTError error = nullptr;
    std::vector<VACAPSyntax::StoreList> lists;
};

Stored parseStore(const std::string& text)
{
    VACAPTextSource source(text);
    VACAPCommandReader reader(source.line(), source.lineLength(), 0, source);
    Stored stored;
    do {
        stored.lists.emplace_back();
        stored.error = VACAPSyntax::parseStoreAttributes(reader, stored.lists.back());
    } while (stored.error == nullptr && !reader.atEnd());
    return stored;
}

// The attributes as "key=value;" with lists in parentheses and the markers by name.
std::string attributes(const ZBDictionary& d)
{
    std::string text;
    for (unsigned int i = 0; i < d.count(); i++) {
        ZBMutableData value;
        const ZTObject* object = d.objectAtIndex(i);
        if (object == &NILMetaData) value.appendCString("<NIL>");
        else if (object == &DEFAULTMetaData) value.appendCString("<DEFAULT>");
        else VACAPSyntax::appendValue(value, object);
        text += std::string(d.keyAtIndex(i)) + "=" + std::string(value.bytes(), value.length()) + ";";
    }
    return text;
}

TEST(VACAPSyntax, StoreLists)
{
    ZBAutoreleasePool pool;
    struct Case {
        std::string text;
        const char* result;  // the last list's attributes, or the error's text
    } cases[] = {
        {"(\"/addressbook/~/fred\" \"a\" \"1\" b NIL \"c\" DEFAULT \"d\" (\"x\" \"y\") \"e\" ())",
         "a=\"1\";b=<NIL>;c=<DEFAULT>;d=(\"x\" \"y\");e=();"},
        {"(\"/addressbook/~/fred\" \"a\" (\"value\" \"1\" \"acl\" (\"ann rw\")) \"a\" \"2\")",
         "#acl.a=(\"ann rw\");a=\"2\";"},
        {"(\"/addressbook/~/fred\" \"a\" (\"value\" (\"p\" \"q\")) \"n\" \"NIL\")", "a=(\"p\" \"q\");n=\"NIL\";"},
        {"(\"/addressbook/~/fred\" NOCREATE UNCHANGEDSINCE \"19970320162338\" \"entry\" NIL)", "entry=<NIL>;"},
        {"(\"/addressbook/~/fred\")", ""},
        {"(\"/addressbook/~/fred\" \"v\" {7}\r\na\r\nb\"\\c)", "v={7}\r\na\r\nb\"\\c;"},
        {"\"/addressbook/~/fred\" \"a\" \"1\"", "syntax error"},
        {"(/addressbook/~/fred \"a\" \"1\")", "syntax error"},
        {"(\"/addressbook/~/fr(ed\" \"a\" \"1\")", "failed to parse the entry name"},
        {"(\"/addressbook/~/fred\" \"a\" \"1\"", "failed to parse attribute name"},
        {"(\"/addressbook/~/fred\" \"#subset\" \"1\")", "failed to parse attribute name"},
        {"(\"/addressbook/~/fred\" {3}\r\na\0b \"1\")"s, "failed to parse attribute name"},
        {"(\"/addressbook/~/fred\" \"a\" (\"value\" \"1\" \"size\" \"3\"))", "Unknown metadata-write"},
        {"(\"/addressbook/~/fred\" \"a\" (\"value\"", "failed to read meta value"},
        {"(\"/addressbook/~/fred\" \"a\")", "failed to read meta value"},
        {"(\"/addressbook/~/fred\" \"a\" {3}\r\na\0b)"s, "failed to read meta value"},
        {"(\"/addressbook/~/fred\" UNCHANGEDSINCE \"a\" \"1\")", "failed to read meta value"},
        {"(\"/addressbook/~/fred\" UNCHANGEDSINCE)", "syntax error"},
        // Two lists; the second one's error is the command's.
        {"(\"/addressbook/~/a\" \"x\" \"1\") (\"/addressbook/~/b\" \"y\" \"2\")", "y=\"2\";"},
        {"(\"/addressbook/~/a\" \"x\" \"1\") (\"/addressbook/~/b\" \"y\" (\"acl\"", "failed to read meta value"},
    };
    for (const Case& c : cases) {
        Stored stored = parseStore(c.text);
        std::string got = stored.error != nullptr ? errorText(stored.error) : attributes(stored.lists.back().attributes);
        EXPECT_EQ(got, c.result) << c.text;
    }
    Stored stored = parseStore("(\"/addressbook/~/Friends/Fred\" NOCREATE UNCHANGEDSINCE \"20260101000000\" \"a\" \"1\")");
    ASSERT_EQ(stored.error, nullptr);
    const VACAPSyntax::StoreList& list = stored.lists.back();
    EXPECT_FALSE(list.create);
    EXPECT_EQ(list.unchangedSince.value_or(""), "20260101000000");
    EXPECT_EQ(*list.entryPath->entry, "fred");
    EXPECT_EQ(list.entryPath->path, (std::vector<std::string>{"addressbook", "friends"}));
}

TEST(VACAPSyntax, CommandLiteralsHaveALimit)
{
    // A literal past the limit is refused before anything is read, whatever it announces.
    for (std::string head : {"{65537}", "{4294967296}", "{99999999999999999999+}"}) {
        Stored stored = parseStore("(" + head + "\r\n");
        EXPECT_EQ(stored.error, &VACAPCommandReader::LiteralTooLargeError) << head;
    }
    // Many literals in one command: the command's count is spent, across its lists.
    std::string many;
    for (unsigned int i = 0; i < VACAPCommandReader::maxCommandLiterals / 2 + 1; i++)
        many += "(\"/addressbook/~/e\" {1}\r\na {1}\r\nb) ";
    EXPECT_EQ(parseStore(many).error, &VACAPCommandReader::CommandLiteralsTooLargeError);
    // Together the bytes are bounded too: literals of the largest size up to the command's
    // bytes are read, one more is not.
    std::string big(VACAPCommandReader::maxLiteral, 'x');
    std::string full = "(\"/addressbook/~/e\"";
    for (unsigned int i = 0; i < VACAPCommandReader::maxCommandLiteralBytes / big.size(); i++)
        full += " \"a" + std::to_string(i) + "\" {" + std::to_string(big.size()) + "}\r\n" + big;
    EXPECT_EQ(parseStore(full + ")").error, nullptr);
    EXPECT_EQ(parseStore(full + " \"b\" {1}\r\ny)").error, &VACAPCommandReader::CommandLiteralsTooLargeError);
    // A literal whose bytes never come.
    EXPECT_EQ(parseStore("(\"/addressbook/~/e\" \"a\" {10}\r\nabc").error, &VACAPCommandReader::LiteralLostError);
}

TEST(VACAPSyntax, StringsAndValuesReadBack)
{
    ZBAutoreleasePool pool;
    const std::string texts[] = {"plain", "", "with \"quotes\" and \\", "a\r\nb", std::string("n\0l", 3),
                                 "caf\xC3\xA9", "x\ry", "{3}", "NIL", std::string(1024, 'q'),
                                 std::string(1025, 'l'), std::string(1023, 'l') + "\\",
                                 std::string(1022, 'q') + "\\"};
    for (const std::string& text : texts) {
        ZBMutableData out;
        out.appendCString("(\"/addressbook/~/e\" \"a\" ");
        VACAPSyntax::appendString(out, text);
        std::string written(out.bytes(), out.length());
        bool literal = written.find('{') != std::string::npos && text != "{3}";
        // Over 1024 octets between the quotes, escapes counted, goes as a literal too.
        EXPECT_EQ(literal, text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
                               text.find('\xC3') != std::string::npos || text[0] == 'l')
            << written.substr(0, 40);
        if (text.find('\0') != std::string::npos) continue;  // no value holds a NUL
        Stored stored = parseStore(written + ")");
        ASSERT_EQ(stored.error, nullptr) << written;
        const ZTObject* value = stored.lists.back().attributes.objectForKey("a");
        ASSERT_TRUE(value != nullptr && ZTString::inClass(value)) << written;
        EXPECT_EQ(static_cast<const ZTString*>(value)->cString(), text);
    }
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    list->addObjectNoRetain(new ZTString("a", ZTObject::plainObject));
    list->addObjectNoRetain(new ZTString("b\nc", ZTObject::plainObject));
    ZBMutableData out;
    VACAPSyntax::appendValue(out, list.get());
    out.appendSymbol(' ');
    VACAPSyntax::appendValue(out, nullptr);
    out.appendSymbol(' ');
    ZBRef<ZTDictionary> other = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    VACAPSyntax::appendValue(out, other.get());
    EXPECT_EQ(std::string(out.bytes(), out.length()), "(\"a\" {3}\r\nb\nc) NIL <<UnknownDataType>>");
}

}  // namespace
