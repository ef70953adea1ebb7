// The text property list: byte-exact round trips of the three written forms, the error of each
// malformed input, the two reader families' differences, layout limits and the file forms.

// system
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZBSharedKeys.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"

// this folder
#include "TempFolderTest.h"

namespace {

// Tests the text property list from both ends: texts are read into strings, arrays and
// dictionaries, and objects are written back and compared byte by byte. Small helpers give the
// compact, one-level and pretty forms, and others read a whole text and leave the result to the
// open pool. Fixtures hold the same content in all three forms, and tables pair bad input with its
// expected error. Random objects are compared with a second, slower layout kept in the tests, and
// the last test takes the fixtures through files.
std::string bytesOf(const ZBMutableData& out)
{
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

std::string compact(const ZTObject* object)
{
    ZBMutableData out;
    object->dumpAsText(out);
    return bytesOf(out);
}

// Takes an array or a dictionary only: whatever is not an array is cast to a dictionary without a
// check.
std::string oneLevel(const ZTObject* object)
{
    ZBMutableData out;
    if (ZTArray::inClass(object)) static_cast<const ZTArray*>(object)->dumpOneLevel(out);
    else static_cast<const ZTDictionary*>(object)->dumpOneLevel(out);
    return bytesOf(out);
}

std::string pretty(const ZTObject* object)
{
    return object->description()->cString();
}

// Reads a whole text; the result is autoreleased so tests need not release it.
ZTObject* read(const std::string& text, ZTError& error)
{
    // The reader returns an object the caller owns, and autorelease hands that reference to the
    // current pool, so a pool must be open. On failure the result is null and error says why.
    ZTObject* object = ZTPropertyList::readFromCStringWhole(text.c_str(), error);
    if (object != nullptr) object->autorelease();
    return object;
}

// A failure is recorded but the null is still returned, so a caller has to check the result before
// using it.
ZTObject* readOK(const std::string& text)
{
    ZTError error = nullptr;
    ZTObject* object = read(text, error);
    EXPECT_EQ(error, nullptr) << text << ": " << (error != nullptr ? error->cString() : "");
    return object;
}

std::string longText(std::size_t lines, std::size_t width)
{
    std::string text;
    for (std::size_t i = 0; i < lines; i++) {
        // Line i is filled with one letter that moves on from a to z and starts over, so misplaced
        // lines show up in a comparison.
        text.append(width, char('a' + i % 26));
        // No newline follows the last line, so the size is lines * width + lines - 1: two lines of
        // 499 make 999 bytes.
        if (i + 1 < lines) text += '\n';
    }
    return text;
}

using TempDir = TempFolderTest;

struct Fixture {
    const char* name;
    std::string compact;
    std::string oneLevel;
    std::string pretty;
};

// The order matters: FilesRoundTrip picks entries by position, 1 for the array and 5 for the
// nested dictionary. New fixtures belong at the end.
std::vector<Fixture> fixtures()
{
    std::vector<Fixture> list;
    // Compact has no spaces at all. One-level puts each entry on its own line but keeps nested
    // values compact, and pretty goes on one line while it is short enough.
    list.push_back({"flat", "{a=b;list=(x,y);}", "{\n a = b;\n list = (x,y);\n}",
                    "{ a = b; list = (x, y);}"});
    list.push_back({"array", "(a,\"\",(b,c),{k=v;})", "(\na,\n\"\",\n(b,c),\n{k=v;}\n)",
                    "(a, \"\", (b, c), { k = v;})"});
    list.push_back({"empty", "{}", "{\n}", "{}"});
    list.push_back({"emptyArray", "()", "(\n)", "()"});
    // An empty text, a space, a leading minus or a slash calls for quotes; bytes above ASCII do
    // not. By the rule that each pair costs key + value + 5, the entries add up to 7 + 12 + 18 +
    // 27 + 12 = 76, over the 69 that fit, so pretty breaks into lines.
    list.push_back({"quoting",
                    R"PL({""="";"a b"="-5";"q\"uote\\"="\001";"tab\there"="line1\eline2";"x/y"=)PL"
                    "\xC3\xA9t\xE9;}",
                    R"PL({
 "" = "";
 "a b" = "-5";
 "q\"uote\\" = "\001";
 "tab\there" = "line1\eline2";
 "x/y" = )PL" "\xC3\xA9t\xE9;\n}",
                    R"PL({
  "" =  "";
  "a b" =  "-5";
  "q\"uote\\" =  "\001";
  "tab\there" =  "line1\eline2";
  "x/y" =  )PL" "\xC3\xA9t\xE9;\n}"});
    // Each container decides for itself whether to break. The inner dictionary of c-nested stays
    // on one line inside a broken parent, while d-list needs 72 bytes of items plus 8 * 2 for
    // separators, 88 in all, and is split.
    list.push_back({"nesting",
                    "{a-empty=();b-map={};c-nested={inner=(a,b,c);};d-list=(item-one,item-two,"
                    "item-three,item-four,item-five,item-six,item-seven,item-eight);e-deep=({text="
                    "\"this value is long enough to push its dictionary onto several lines\";},x);}",
                    "{\n a-empty = ();\n b-map = {};\n c-nested = {inner=(a,b,c);};\n d-list = "
                    "(item-one,item-two,item-three,item-four,item-five,item-six,item-seven,item-"
                    "eight);\n e-deep = ({text=\"this value is long enough to push its dictionary "
                    "onto several lines\";},x);\n}",
                    R"PL({
  a-empty =  ();
  b-map =  {};
  c-nested =  { inner = (a, b, c);};
  d-list =  (
    item-one,
    item-two,
    item-three,
    item-four,
    item-five,
    item-six,
    item-seven,
    item-eight
  );
  e-deep =  (
    {
      text =  "this value is long enough to push its dictionary onto several lines";
    },
    x
  );
})PL"});
    // A long multi-line value: one quoted part per line in the pretty form, indented with it.
    std::string block = longText(30, 40);
    // The block has 30 * 40 + 29 = 1229 bytes, above the 1000 from which the pretty form splits a
    // text into quoted parts.
    std::string escaped = block;
    // A newline is written as the two bytes \e, so the search goes on two bytes later.
    for (std::size_t at = 0; (at = escaped.find('\n', at)) != std::string::npos; at += 2)
        escaped.replace(at, 1, "\\e");
    std::string parts = block;
    // The seven inserted bytes contain a newline of their own at offset 3. A step of 6 lands on
    // the last quote, beyond it; a shorter step could find that newline again and never finish.
    for (std::size_t at = 0; (at = parts.find('\n', at)) != std::string::npos; at += 6)
        parts.replace(at, 1, "\\e\"\n  \"");
    list.push_back({"textBlock", "{k=v;text=\"" + escaped + "\";}",
                    "{\n k = v;\n text = \"" + escaped + "\";\n}",
                    "{\n  k =  v;\n  text =  \"" + parts + "\";\n}"});
    return list;
}

}  // namespace

TEST(ZTPropertyList, EachFormRoundTripsByteForByte)
{
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        // One pool per fixture, so the objects of one round are gone before the next is read.
        ZBAutoreleasePool pool;
        ZTObject* fromCompact = readOK(f.compact);
        ZTObject* fromOneLevel = readOK(f.oneLevel);
        ZTObject* fromPretty = readOK(f.pretty);
        ASSERT_NE(fromCompact, nullptr);
        ASSERT_NE(fromOneLevel, nullptr);
        ASSERT_NE(fromPretty, nullptr);
        EXPECT_TRUE(fromCompact->isEqualTo(fromOneLevel));
        EXPECT_TRUE(fromCompact->isEqualTo(fromPretty));
        // The object written is mostly one read from another form, so a reader that kept traces of
        // the source layout would be caught.
        EXPECT_EQ(compact(fromPretty), f.compact);
        EXPECT_EQ(oneLevel(fromCompact), f.oneLevel);
        EXPECT_EQ(pretty(fromOneLevel), f.pretty);
        EXPECT_EQ(compact(fromCompact), f.compact);
        EXPECT_EQ(pretty(fromPretty), f.pretty);
    }
}

TEST(ZTPropertyList, MalformedInputGetsItsError)
{
    // The error comes from the innermost reader that gave up: in "{a=(b;}" the array misses its
    // comma before the dictionary can look for a semicolon. Number escapes are three decimal
    // digits up to 255, so \256, \25x and \2 all fail. 100000 opening braces give a key error, not
    // a depth error, because a dictionary wants a key first and stops at the second brace.
    struct Case {
        std::string text;
        const ZTConstantString* error;
    } cases[] = {
        {"", &ZTStringReadNonAtomError},
        {"   \n", &ZTStringReadNonAtomError},
        {"abc def", &ZTObjectReadTrailingDataError},
        {"{a=b;}}", &ZTObjectReadTrailingDataError},
        {"\xFF\"", &ZTObjectReadTrailingDataError},
        {"(a,)", &ZTStringReadNonAtomError},
        {"(", &ZTStringReadNonAtomError},
        {")", &ZTStringReadNonAtomError},
        {"a/b", &ZTObjectReadTrailingDataError},
        {"/", &ZTStringReadNonAtomError},
        {"[ZTData length=2]", &ZTStringReadNonAtomError},
        {"(a", &ZTArrayReadNoCommaError},
        {"(a b)", &ZTArrayReadNoCommaError},
        {"(a;b)", &ZTArrayReadNoCommaError},
        {"{a=(b;}", &ZTArrayReadNoCommaError},
        {"{a=b}", &ZTDictionaryReadNoSemicolonError},
        {"{a=b,c=d;}", &ZTDictionaryReadNoSemicolonError},
        {"{a b;}", &ZTDictionaryReadNoEqualsError},
        {"{a;}", &ZTDictionaryReadNoEqualsError},
        {"{=b;}", &ZTDictionaryReadKeyError},
        {"{\"a\\q\"=b;}", &ZTDictionaryReadKeyError},
        {"{a=b;", &ZTDictionaryReadKeyError},
        {"{(a)=b;}", &ZTDictionaryReadKeyError},
        {"{a=\"b;}", &ZTStringReadNonTextError},
        {"\"abc", &ZTStringReadNonTextError},
        {"\"a\rb\"", &ZTStringReadNonTextError},
        {"\"a\tb\"", &ZTStringReadNonTextError},
        {"\"a\x01" "b\"", &ZTStringReadNonTextError},
        {"\"\\256\"", &ZTStringReadBadNumberError},
        {"\"\\999\"", &ZTStringReadBadNumberError},
        {"\"\\25x\"", &ZTStringReadBadNumberError},
        {"\"\\2\"", &ZTStringReadBadNumberError},
        // A NUL would end the string there: "a\000b" is no "a".
        {"\"a\\000b\"", &ZTStringReadNonTextError},
        {"\"\\q\"", &ZTStringReadUnknownEscapeError},
        {"\"abc\\", &ZTStringReadUnknownEscapeError},
        {"\"a\" \"b", &ZTStringReadNonTextError},
        {std::string(ZTPropertyListMaxDepth + 1, '(') + std::string(ZTPropertyListMaxDepth + 1, ')'),
         &ZTObjectReadTooDeepError},
        {std::string(100000, '('), &ZTObjectReadTooDeepError},
        {std::string(100000, '{'), &ZTDictionaryReadKeyError},
    };
    std::string deepDictionary;
    // The loop includes the limit itself, so the text opens one dictionary more than allowed. Each
    // "{a=" supplies the key, so that the depth check is reached.
    for (int i = 0; i <= ZTPropertyListMaxDepth; i++) deepDictionary += "{a=";
    for (const Case& c : cases) {
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        EXPECT_EQ(read(c.text, error), nullptr) << c.text.substr(0, 40);
        // Errors are single constant objects, so comparing addresses is enough to tell them apart.
        EXPECT_EQ(error, c.error) << c.text.substr(0, 40) << " gave "
                                  << (error != nullptr ? error->cString() : "no error");
    }
    ZTError error = nullptr;
    ZBAutoreleasePool pool;
    EXPECT_EQ(read(deepDictionary + "b;", error), nullptr);
    EXPECT_EQ(error, &ZTObjectReadTooDeepError);
}

TEST(ZTPropertyList, NestingUpToTheLimitIsRead)
{
    ZBAutoreleasePool pool;
    // Exactly the allowed number of arrays, the counterpart of the table entry above with one
    // more. Writing it back shows that no level was lost.
    std::string text = std::string(ZTPropertyListMaxDepth, '(') + "x" +
                       std::string(ZTPropertyListMaxDepth, ')');
    ZTObject* object = readOK(text);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(compact(object), text);
}

TEST(ZTPropertyList, CursorStringReader)
{
    ZBAutoreleasePool pool;
    // Quoted parts are joined across spaces and newlines, as the pretty form needs for split
    // texts, but not across a tab: "ab", tab, "cd" gives ab and leaves the rest. \e and \n both
    // stand for a newline, and a raw newline inside quotes is accepted by this reader.
    struct Case {
        const char* text;
        std::string value;
        const char* rest;  // where the cursor is left
    } cases[] = {
        {"  abc def", "abc", " def"},
        {"\"ab\" \n  \"cd\"x", "abcd", "x"},
        {"\"ab\"\t\"cd\"", "ab", "\t\"cd\""},
        {"\"a\nb\"", "a\nb", ""},
        {"\"\\255\\e\\r\\n\\t\\\\\\\"\"", "\xFF\n\r\n\t\\\"", ""},
        {"\"\"", "", ""},
        {"a.b-c_d@\x80\xFF+", "a.b-c_d@\x80\xFF", "+"},
        {"\"x\";", "x", ";"},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        // Starts as a real error, so the check below proves that a successful read sets it back to
        // null.
        ZTError error = &ZTStringReadNonAtomError;
        ZTString* string = ZTString::readFromCString(&cursor, error, ZTObject::autoreleasedObject);
        ASSERT_NE(string, nullptr) << c.text;
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(std::string(string->cString()), c.value) << c.text;
        EXPECT_STREQ(cursor, c.rest) << c.text;
    }
}

TEST(ZTPropertyList, BoundedReaders)
{
    ZBAutoreleasePool pool;
    // No byte at or after end is read: the text lives in a vector without a NUL.
    auto readBounded = [](const std::string& text, std::size_t stop, ZTError& error,
                          std::size_t* used) -> ZTObject* {
        std::vector<char> bytes(text.begin(), text.end());
        const char* cursor = bytes.data();
        // stop may fall in the middle of the text, which makes the reader meet its end there
        // although more bytes follow in the buffer.
        ZTObject* object = ZTPropertyList::readFromText(cursor, bytes.data() + stop, error,
                                                        ZTObject::autoreleasedObject);
        *used = std::size_t(cursor - bytes.data());
        return object;
    };
    // used is the distance the cursor moved, on failure too, so it shows where reading stopped.
    // "(a,b)" cut at 3 ends after the comma and lacks an item; cut at 2 it lacks the comma itself.
    // Unlike the cursor reader, this family refuses a raw newline inside quotes, with the cursor
    // left on it at 2. Bytes after a complete object are no error: both limits, 20 and 25, use 20.
    struct Case {
        std::string text;
        std::size_t stop;
        const char* compact;  // null: fails with error
        const ZTConstantString* error;
        std::size_t used;
    } cases[] = {
        {"{a = b; c = (x, y);} tail", 20, "{a=b;c=(x,y);}", nullptr, 20},
        {"{a = b; c = (x, y);} tail", 25, "{a=b;c=(x,y);}", nullptr, 20},
        {"  \"a\" \"b\"", 9, "a", nullptr, 5},  // no concatenation
        {"abcdef", 3, "abc", nullptr, 3},
        {"(a,b)", 3, nullptr, &ZTStringReadNonAtomError, 3},
        {"(a,b)", 2, nullptr, &ZTArrayReadNoCommaError, 2},
        {"{a=b;}", 4, nullptr, &ZTDictionaryReadNoSemicolonError, 4},
        {"\"a\nb\"", 5, nullptr, &ZTStringReadNonTextError, 2},
        {"\"a\tb\"", 5, nullptr, &ZTStringReadNonTextError, 2},
        {"\"ab\"", 3, nullptr, &ZTStringReadNonTextError, 3},
        {"\"ab\\", 4, nullptr, &ZTStringReadNonTextError, 4},
        {"\"\\12", 4, nullptr, &ZTStringReadBadNumberError, 4},
        {"\"\\123\"", 5, nullptr, &ZTStringReadNonTextError, 5},
        {std::string("\"\\\0\"", 4), 4, nullptr, &ZTStringReadUnknownEscapeError, 2},
        {"\t(a)", 4, nullptr, &ZTStringReadNonAtomError, 0},
        {"", 0, nullptr, &ZTStringReadNonAtomError, 0},
    };
    for (const Case& c : cases) {
        ZTError error = nullptr;
        std::size_t used = 0;
        ZTObject* object = readBounded(c.text, c.stop, error, &used);
        if (c.compact != nullptr && c.error == nullptr) {
            ASSERT_NE(object, nullptr) << c.text;
            EXPECT_EQ(compact(object), c.compact) << c.text;
        } else {
            EXPECT_EQ(object, nullptr) << c.text;
            EXPECT_EQ(error, c.error) << c.text << " gave "
                                      << (error != nullptr ? error->cString() : "no error");
        }
        EXPECT_EQ(used, c.used) << c.text;
    }

    // An empty array is made in the caller's mode, a non-empty one plain.
    const char* text = "()";
    ZTError error = nullptr;
    ZTArray* constant = ZTArray::readFromText(text, text + 2, error, ZTObject::constantObject);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->retainCount(), ZTObject::constantCount);
    text = "(a)";
    ZTArray* plain = ZTArray::readFromText(text, text + 3, error, ZTObject::constantObject);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->retainCount(), 1);
    plain->release();
}

TEST(ZTPropertyList, ReaderModesAndRepeatedKeys)
{
    ZBAutoreleasePool pool;
    const char* text = " {b=1;a=2;b=3;c=(x);}  rest";
    ZTError error = nullptr;
    ZTDictionary* dictionary = ZTDictionary::readFromCString(&text, error, ZTObject::plainObject);
    ASSERT_NE(dictionary, nullptr);
    // Spaces before the object are skipped, those after it are left for the caller.
    EXPECT_STREQ(text, "  rest");
    EXPECT_EQ(dictionary->retainCount(), 1);
    // b appears twice in the text: the later value replaces the earlier one, and the entries come
    // out in key order, not reading order.
    EXPECT_EQ(compact(dictionary), "{a=2;b=3;c=(x);}");
    EXPECT_FALSE(dictionary->isCaseInsensitive());
    EXPECT_EQ(dictionary->objectForKey("c")->retainCount(), 1);  // held once by its container
    // Read with room for its entries alone: later inserts still grow it.
    for (const char* key : {"aa", "d", "0"}) dictionary->setCStringForKey(key, key);
    // The three new keys land in the middle, at the end and at the front, so each kind of
    // insertion is tried on a full dictionary.
    EXPECT_EQ(compact(dictionary), "{0=0;a=2;aa=aa;b=3;c=(x);d=d;}");
    dictionary->release();

    // Reverse order input is put in key order once.
    std::string reversed = "{";
    // Produces k1999 down to k1000, each with its number less 1000 as the value, so k1999 holds
    // 999.
    for (int i = 999; i >= 0; i--) reversed += "k" + std::to_string(1000 + i) + "=" + std::to_string(i) + ";";
    reversed += "k2500=first;k1500=again;k2500=last;}";
    ZTDictionary* many = static_cast<ZTDictionary*>(readOK(reversed));
    ASSERT_NE(many, nullptr);
    // 1000 keys from the loop plus k2500. Its repetition and that of k1500 replace values and add
    // no entry.
    ASSERT_EQ(many->count(), 1001u);
    EXPECT_STREQ(many->keyAtIndex(0), "k1000");
    EXPECT_STREQ(many->cStringForKey("k1999"), "999");
    EXPECT_STREQ(many->cStringForKey("k2500"), "last");
    EXPECT_STREQ(many->cStringForKey("k1500"), "again");

    text = "(a, b)";
    ZTArray* array = ZTArray::readFromCString(&text, error, ZTObject::autoreleasedObject);
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(ZBAutoreleasePool::isInThreadPools(array));
    text = "x";
    EXPECT_EQ(ZTArray::readFromCString(&text, error, ZTObject::plainObject), nullptr);
    // Asked for one kind of container, the reader checks the opening character and reports a
    // no-open error of its own, not a string error.
    EXPECT_EQ(error, &ZTArrayReadNoOpenError);
    text = "(x)";
    EXPECT_EQ(ZTDictionary::readFromCString(&text, error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, &ZTDictionaryReadNoOpenError);

    for (const char* empty : {"( )", "{ }", "(\n)", " {\t} "}) {
        ZTObject* container = readOK(empty);
        ASSERT_NE(container, nullptr) << empty;
        // Whatever white space stood between the brackets, the result writes back as the two
        // brackets alone.
        EXPECT_EQ(compact(container).size(), 2u) << empty;
    }
    EXPECT_EQ(compact(readOK("{a=b;a=c;}")), "{a=c;}");

    ZTObject* number = readOK("-12");
    ASSERT_NE(number, nullptr);
    // The reader makes no number objects: the text stays a string and intValue converts it on
    // demand. An unquoted leading minus is accepted here, although the writer puts quotes around
    // such a string.
    EXPECT_TRUE(ZTString::inClass(number));
    EXPECT_EQ(number->intValue(), -12);
    ZTObject* huge = readOK("99999999999999999999999");
    ASSERT_NE(huge, nullptr);
    // A value too large for an int is held at the largest one rather than wrapped.
    EXPECT_EQ(huge->intValue(), 2147483647);

    ZTString* whole = ZTString::stringWithCString("  (a)\n\n");
    // Newlines after the object are not trailing data, so a text that ends in blank lines reads
    // well. The caller owns the result.
    ZTObject* object = ZTPropertyList::readFromString(whole, error);
    ASSERT_NE(object, nullptr);
    object->release();
}

// Shared keys point into one table and survive every way a dictionary drops, copies or
// re-sorts its keys (a wrong free shows under the sanitizers); strings on either side of the
// inline length read and write back as they were.
TEST(ZTPropertyList, SharedKeysAndShortStringsKeepWhatWasRead)
{
    ZBAutoreleasePool pool;
    // The table tells case apart: these are two entries, each with its own address.
    ZBShareKey("SharedTestKey");
    ZBShareKey("sharedtestkey");
    const char* shared = ZBFindSharedKey("SharedTestKey", 13);
    ASSERT_NE(shared, nullptr);
    // The length given has to match the whole key; the first 10 bytes of a 13-byte key are not
    // enough.
    EXPECT_EQ(ZBFindSharedKey("SharedTest", 10), nullptr);
    const std::string longest(255, 'x'), longer(256, 'y');
    const std::string text = "{SharedTestKey=1;a=\"\";b=\"tab\\there\";c=" + longest + ";d=" + longer +
                             ";sharedtestkey=2;}";
    ZTDictionary* read = static_cast<ZTDictionary*>(readOK(text));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(compact(read), text);
    // Compares addresses, not text: the dictionary refers to the table's own bytes instead of
    // holding a copy.
    EXPECT_EQ(read->keyAtIndex(0), shared);
    EXPECT_STREQ(read->cStringForKey("b"), "tab\there");
    EXPECT_EQ(read->stringForKey("c")->length(), 255u);
    EXPECT_TRUE(ZTString::inClass(read->objectForKey("d")));

    ZTDictionary* copy = new ZTDictionary(*read);
    EXPECT_EQ(copy->keyAtIndex(0), shared);
    // Caseless: the two spellings meet, the later one is dropped.
    copy->setCaseInsensitive();
    // Without case, SharedTestKey and sharedtestkey are one key. The first in order stays with its
    // value 1, and the entry holding 2 goes.
    EXPECT_EQ(copy->count(), read->count() - 1);
    EXPECT_STREQ(copy->cStringForKey("SHAREDTESTKEY"), "1");
    // The object leaves the dictionary together with its reference, so the holder adopts it
    // without a retain and gives it up at the end of the test.
    ZBRef<ZTObject> passed = ZBRef<ZTObject>::adopt(copy->passObjectForKey("SharedTestKey"));
    EXPECT_EQ(passed->intValue(), 1);
    copy->setCStringForKey("3", "SharedTestKey");
    // A key added again after its removal is looked up in the shared table once more and gets the
    // same address, not a fresh copy.
    EXPECT_EQ(copy->keyAtIndex(unsigned(copy->findKey("SharedTestKey"))), shared);
    copy->removeObjectForKey("SharedTestKey");
    copy->release();
    read->removeAllKeys();
    // Two dictionaries have dropped this key in different ways by now; had either freed it, this
    // read would touch released memory.
    EXPECT_STREQ(shared, "SharedTestKey");
}

TEST(ZTPropertyList, CommandLineWords)
{
    ZBAutoreleasePool pool;
    const char* line = "  /usr/bin/prog \"two words\" a=b:c\t";
    std::vector<std::string> words;
    // Each call moves line past one word. The end of the text is reported as a missing atom, which
    // is the normal way out of this loop.
    for (;;) {
        ZTError error = nullptr;
        ZTString* word = ZTString::readParameterFromCString(&line, error, ZTObject::autoreleasedObject);
        if (word == nullptr) {
            EXPECT_EQ(error, &ZTStringReadNonAtomError);
            break;
        }
        words.push_back(word->cString());
    }
    // A command-line word may contain "/", "=" and ":" without quotes, all of which end an atom in
    // a property list. Quotes are taken off, and the tab at the end makes no extra word.
    EXPECT_EQ(words, (std::vector<std::string>{"/usr/bin/prog", "two words", "a=b:c"}));
}

TEST(ZTPropertyList, CompactFormOfEveryKind)
{
    ZBAutoreleasePool pool;
    ZTArray* array = new ZTArray(0, ZTObject::autoreleasedObject);
    // Of these ten texts only a.b-c_d and the high bytes go without quotes. A minus is fine inside
    // a word but not in front, a newline becomes \e, and byte 1 becomes \001.
    for (const char* text : {"", "-x", "-5", "a b", "a/b", "a.b-c_d", "\x80\xFF", "l\nf", "\x01", " x"})
        array->addCString(text);
    EXPECT_EQ(compact(array),
              "(\"\",\"-x\",\"-5\",\"a b\",\"a/b\",a.b-c_d,\x80\xFF,\"l\\ef\",\"\\001\",\" x\")");

    ZTDictionary* dictionary = new ZTDictionary(ZTObject::autoreleasedObject);
    dictionary->setObjectForKey(new ZTNumber(-12, ZTObject::autoreleasedObject), "number");
    dictionary->setObjectForKey(new ZTDate(0, ZTObject::autoreleasedObject), "date");
    dictionary->setObjectForKey(new ZTData("xy", 2, ZTObject::autoreleasedObject), "data");
    // Keys are in order, data before date before number. The number -12 is bare, where the string
    // "-5" above was quoted.
    EXPECT_EQ(compact(dictionary), "{data=[ZTData length=2];date=\"01-01-1970 00:00:00\";number=-12;}");

    // Numbers read back as strings; data blocks do not read back at all.
    ZTError error = nullptr;
    EXPECT_EQ(read(compact(dictionary), error), nullptr);
    EXPECT_EQ(error, &ZTStringReadNonAtomError);
    // The data block opens with "[", which no reader accepts, so it has to go before the rest can
    // be read back.
    dictionary->removeObjectForKey("data");
    ZTDictionary* back = static_cast<ZTDictionary*>(readOK(compact(dictionary)));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->cStringForKey("number"), "-12");
    EXPECT_STREQ(back->cStringForKey("date"), "01-01-1970 00:00:00");

    // Other objects take the generic form, in the pretty form too.
    ZTArray* mixed = new ZTArray(0, ZTObject::autoreleasedObject);
    ZTNumber* number = new ZTNumber(1, ZTObject::autoreleasedObject);
    mixed->addObject(number);
    std::string generic = number->description()->cString();
    // The pretty form shows a number as class and address, although the compact form writes its
    // value.
    EXPECT_EQ(generic.rfind("<ZTNumber ", 0), 0u);
    EXPECT_EQ(pretty(mixed), "(" + generic + ")");
}

TEST(ZTPropertyList, PrettyLayoutLimits)
{
    ZBAutoreleasePool pool;
    auto arrayOf = [](int n, std::size_t width) {
        ZTArray* array = new ZTArray(0, ZTObject::autoreleasedObject);
        for (int i = 0; i < n; i++) array->addCString(std::string(width, 'a').c_str());
        return array;
    };
    EXPECT_EQ(pretty(arrayOf(3, 1)), "(a, a, a)");
    // Every item costs its length plus 2 for the separator: 23 * 3 = 69 still fits one line, while
    // 7 * 10 = 70 does not.
    EXPECT_EQ(pretty(arrayOf(23, 1)).find('\n'), std::string::npos);  // total 69
    EXPECT_NE(pretty(arrayOf(7, 8)).find('\n'), std::string::npos);   // total 70

    auto dictionaryOf = [](std::size_t keyLength, std::size_t valueLength, const char* keyByte) {
        ZTDictionary* dictionary = new ZTDictionary(ZTObject::autoreleasedObject);
        // The value comes first and the key second, the reverse of the lambda's own parameters.
        dictionary->setCStringForKey(std::string(valueLength, 'v').c_str(),
                                     std::string(keyLength, keyByte[0]).c_str());
        return dictionary;
    };
    EXPECT_EQ(pretty(dictionaryOf(1, 1, "k")), "{ k = v;}");
    // A pair costs key + value + 5: 30 + 34 + 5 = 69 stays on one line, and one more byte of value
    // makes 70 and breaks it.
    EXPECT_EQ(pretty(dictionaryOf(30, 34, "k")).find('\n'), std::string::npos);  // total 69
    EXPECT_EQ(pretty(dictionaryOf(30, 35, "k")),
              "{\n  " + std::string(30, 'k') + " =  " + std::string(35, 'v') + ";\n}");
    // The layout counts the raw key, so quotes around it do not push it over the limit.
    EXPECT_EQ(pretty(dictionaryOf(30, 34, " ")),
              "{ \"" + std::string(30, ' ') + "\" = " + std::string(34, 'v') + ";}");

    // A text splits into quoted parts from 1000 bytes on.
    std::string short999 = longText(2, 499);
    // One byte more than the 999 above. It goes on the second line, so the number of lines stays
    // 2.
    std::string long1000 = longText(2, 499) + "x";
    ASSERT_EQ(short999.size(), 1000u - 1);
    EXPECT_EQ(ZTString::stringWithCString(short999.c_str())->description()->isMultiLine(), false);
    const ZTString* split = ZTString::stringWithCString(long1000.c_str())->description();
    // The split follows the text's own newline, giving one quoted part per line; reading joins the
    // parts to the original 1000 bytes.
    EXPECT_EQ(split->calcLines(), 2u);
    ZTObject* joined = readOK(split->cString());
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(std::string(static_cast<ZTString*>(joined)->cString()), long1000);
}

namespace {

// The pretty form composed the slow way: every item's description built on its own, then
// indented as a whole, exactly as the layout rules read.
std::string composedDescription(const ZTObject* object)
{
    // Indents every line of the finished text by two spaces, so deeper levels gain their full
    // indentation step by step as each parent indents its children.
    auto indented = [](const std::string& text) {
        ZTString* string = ZTString::stringWithCString(text.c_str());
        return std::string(string->stringByIndentingWithCString("  ")->cString());
    };
    if (ZTString::inClass(object))
        return ZTString::stringWithPresentation(static_cast<const ZTString*>(object)->cString())->cString();
    if (ZTArray::inClass(object)) {
        const ZTArray* array = static_cast<const ZTArray*>(object);
        std::vector<std::string> items;
        bool oneLine = true;
        std::size_t total = 0;
        // Every item is built before the layout is chosen, because one long or multi-line item
        // late in the list changes how the first is written.
        for (int i = 0; i < array->count(); i++) {
            items.push_back(composedDescription(array->objectAtIndex(i)));
            total += items.back().size() + 2;
            // Totals of 70 and more break the line, the same limit the dictionary branch writes as
            // >= 70. A newline inside an item breaks it at any size.
            if (total > 69 || items.back().find('\n') != std::string::npos) oneLine = false;
        }
        std::string out = "(";
        for (std::size_t i = 0; i < items.size(); i++) {
            if (oneLine) out += (i > 0 ? ", " : "") + items[i];
            else out += "\n" + indented(items[i]) + (i + 1 < items.size() ? "," : "");
        }
        return out + (oneLine ? ")" : "\n)");
    }
    if (ZTDictionary::inClass(object)) {
        const ZTDictionary* dictionary = static_cast<const ZTDictionary*>(object);
        std::vector<std::string> values;
        bool oneLine = true;
        std::size_t total = 0;
        for (unsigned int i = 0; i < dictionary->count(); i++) {
            values.push_back(composedDescription(dictionary->objectAtIndex(i)));
            // The extra 5 bytes are 3 for " = " and 2 for the leading space and the semicolon. The
            // key counts in its raw length, without the quotes or escapes it may get when written.
            total += 3 + values.back().size() + std::strlen(dictionary->keyAtIndex(i)) + 2;
            if (total >= 70 || values.back().find('\n') != std::string::npos) oneLine = false;
        }
        std::string out = "{";
        for (unsigned int i = 0; i < dictionary->count(); i++) {
            std::string key = ZTString::stringWithPresentation(dictionary->keyAtIndex(i))->cString();
            // On several lines the value's own indentation follows the equals sign directly, which
            // is where the two spaces in "k =  v" come from.
            if (oneLine) out += " " + key + " = " + values[i] + ";";
            else out += "\n  " + key + " =" + indented(values[i]) + ";";
        }
        return out + (oneLine ? "}" : "\n}");
    }
    // Any other object, such as a number, has no layout here and falls back to its own
    // description.
    return object->description()->cString();
}

ZTObject* randomObject(std::mt19937& random, int depth, bool allowOther)
{
    // Below depth 3 only kind 0 is left, so nesting always ends in a string. Otherwise 1 and 2
    // make arrays, 3 and 4 dictionaries, and 5 a number or, when those are not wanted, a string.
    int kind = int(random() % (depth > 3 ? 1 : 6));
    if (kind == 5 && allowOther) return new ZTNumber(int(random() % 100), ZTObject::autoreleasedObject);
    if (kind == 0 || kind == 5) {
        static const char alphabet[] = "ab-. _\"\\\n\t\x01/\xC3\xA9=;";
        // One text in eight has 990 to 1019 bytes, on both sides of the 1000 where splitting
        // starts; the others have 0 to 23.
        std::size_t length = random() % 8 == 0 ? 990 + random() % 30 : random() % 24;
        std::string text;
        // sizeof counts the closing NUL, which must not be drawn: it would end the string early.
        for (std::size_t i = 0; i < length; i++) text += alphabet[random() % (sizeof alphabet - 1)];
        return ZTString::stringWithCString(text.c_str());
    }
    int n = int(random() % 7);
    if (kind <= 2) {
        ZTArray* array = new ZTArray(0, ZTObject::autoreleasedObject);
        for (int i = 0; i < n; i++) array->addObject(randomObject(random, depth + 1, allowOther));
        return array;
    }
    ZTDictionary* dictionary = new ZTDictionary(ZTObject::autoreleasedObject);
    for (int i = 0; i < n; i++) {
        // Depth 99 forces a string, which makes the cast below valid. Drawing the key in its own
        // statement also fixes the order of the random draws; between call arguments that order is
        // up to the compiler.
        ZTObject* key = randomObject(random, 99, false);
        dictionary->setObjectForKey(randomObject(random, depth + 1, allowOther),
                                    static_cast<ZTString*>(key)->cString());
    }
    return dictionary;
}

}  // namespace

TEST(ZTPropertyList, PrettyFormEqualsTheComposedLayout)
{
    // The fixed seed gives the same draws on each run, so a round number in a failure message is
    // enough to find the object again.
    std::mt19937 random(2024);
    for (int round = 0; round < 400; round++) {
        ZBAutoreleasePool pool;
        // Every fourth round may contain numbers. Their generic form is not meant to be read back,
        // so those rounds compare the layout only and skip the round trip.
        bool allowOther = round % 4 == 0;
        ZTObject* object = randomObject(random, 0, allowOther);
        std::string text = pretty(object);
        ASSERT_EQ(text, composedDescription(object)) << "round " << round;
        if (allowOther) continue;
        ZTObject* back = readOK(text);
        ASSERT_NE(back, nullptr) << text;
        // Equality is checked on the objects and again on their compact text.
        EXPECT_TRUE(back->isEqualTo(object)) << text;
        EXPECT_EQ(compact(back), compact(object));
    }
}

TEST_F(TempDir, FilesRoundTrip)
{
    ZBAutoreleasePool pool;
    ZTDictionary* settings = static_cast<ZTDictionary*>(readOK(fixtures()[5].compact));
    ASSERT_NE(settings, nullptr);
    std::string oneLevelPath = path("OneLevel");
    ASSERT_EQ(settings->writeToFileOneLevel(oneLevelPath.c_str(), writeAtomically), nullptr);
    ZTError error = nullptr;
    ZTString* text = ZTString::readContentsOfFile(oneLevelPath.c_str(), error, ZTObject::autoreleasedObject);
    ASSERT_NE(text, nullptr);
    // The file holds the one-level text plus a closing newline, which the dictionary reader below
    // accepts.
    EXPECT_EQ(std::string(text->cString()), fixtures()[5].oneLevel + "\n");
    ZTDictionary* back = ZTDictionary::readContentsOfFile(oneLevelPath.c_str(), error,
                                                          ZTObject::autoreleasedObject);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqualTo(settings));

    std::string prettyPath = path("Pretty");
    ASSERT_EQ(settings->writeToFile(prettyPath.c_str(), writeAtomically), nullptr);
    back = ZTDictionary::readContentsOfFile(prettyPath.c_str(), error, ZTObject::autoreleasedObject);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqualTo(settings));

    ZTArray* list = static_cast<ZTArray*>(readOK(fixtures()[1].compact));
    std::string listPath = path("List");
    ASSERT_EQ(list->writeToFileOneLevel(listPath.c_str(), writeInPlace), nullptr);
    // plainObject leaves the caller with the one reference, so it is released by hand, unlike the
    // autoreleased results above.
    ZTArray* listBack = ZTArray::readContentsOfFile(listPath.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(listBack, nullptr);
    EXPECT_TRUE(listBack->isEqualTo(list));
    EXPECT_EQ(listBack->retainCount(), 1);
    listBack->release();

    // The wrong kind, trailing bytes and a missing file each fail.
    EXPECT_EQ(ZTDictionary::readContentsOfFile(listPath.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, &ZTDictionaryReadNoOpenError);
    ZTString* trailing = ZTString::stringWithCString("(a)\n(b)\n");
    // Replaces the list file with two complete arrays: the first one reads well, and the second
    // makes the whole file an error.
    ASSERT_EQ(trailing->writeToFile(listPath.c_str(), writeInPlace), nullptr);
    EXPECT_EQ(ZTArray::readContentsOfFile(listPath.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, &ZTObjectReadTrailingDataError);
    std::string missing = path("Missing");
    EXPECT_EQ(ZTArray::readContentsOfFile(missing.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(ZTString::readContentsOfFile(missing.c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_NE(error, nullptr);
}
