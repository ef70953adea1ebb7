// Strings: construction modes, comparison, factories, mutable edits, paths and text forms.

// system
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

namespace {

// Copying into std::string makes the checks compare contents instead of pointers. The copy ends at
// the first NUL.
std::string text(const ZTString* s)
{
    return s->cString();
}

TEST(ZTString, ConstructionModesAndAccess)
{
    // Objects made with autoreleasedObject, and those from the factories, belong to the pool, so
    // it must be declared before them and outlive their last use.
    ZBAutoreleasePool pool;
    // adopt takes over the reference that the new object starts with instead of adding one, so the
    // count stays 1.
    ZBRef<ZTString> plain = ZBRef<ZTString>::adopt(new ZTString("hello", ZTObject::plainObject));
    EXPECT_EQ(plain->retainCount(), 1);
    EXPECT_EQ(plain->length(), 5u);
    char small[4];
    // The copy is cut to the buffer's size less one and ended with a NUL: four bytes hold "hel".
    plain->getCString(small, sizeof small);
    EXPECT_STREQ(small, "hel");
    // With adoptBytes the string takes over the allocated block, so the test must not free it.
    ZTString* adopted = new ZTString(ZTCopyCString("abc\0def", 7), ZTObject::autoreleasedObject,
                                     adoptBytes);
    EXPECT_EQ(adopted->length(), 3u);  // the string ends at its first NUL
    ZTString copy(*adopted, ZTObject::constantObject);
    EXPECT_STREQ(copy.cString(), "abc");
    EXPECT_TRUE(ZTString::inClass(&ZTString::emptyString));
    ZTMutableString* mutableOne = new ZTMutableString(ZTObject::autoreleasedObject);
    EXPECT_TRUE(ZTString::inClass(mutableOne));
    // A mutable string reports the class ID of ZTString, so a class check cannot tell the two
    // apart.
    EXPECT_EQ(mutableOne->classID(), &ZTString::ID);
    EXPECT_FALSE(ZTString::inClass(new ZTData("x", 1, ZTObject::autoreleasedObject)));
    // Lines here are the pieces between LFs, so the empty rest after the last LF counts and two
    // LFs give 3. ZTForEachLine leaves that rest out.
    EXPECT_EQ(ZTString::stringWithCString("a\nb\n")->calcLines(), 3u);
    EXPECT_TRUE(ZTString::stringWithCString("a\nb")->isMultiLine());
    EXPECT_EQ(ZTString::stringWithCString(" 42x")->intValue(), 42);
    EXPECT_EQ(ZTString::stringWithCString("2K")->sizeValue(), 2048);
    EXPECT_EQ(ZTString::stringWithCString("2m")->timeDeltaValue(), 120);
}

TEST(ZTString, Comparison)
{
    ZBAutoreleasePool pool;
    ZTString* abc = ZTString::stringWithCString("abc");
    ZTString* ab = ZTString::stringWithCString("ab");
    // The length limits the argument, not the receiver: the whole receiver is compared with "ab",
    // so "abc" fails and "ab" matches.
    EXPECT_FALSE(abc->isEqualToText("abc", 2));
    EXPECT_TRUE(ab->isEqualToText("abc", 2));
    EXPECT_TRUE(ZTString::stringWithCString("A[")->isEqualToCStringNoCase("a["));
    EXPECT_FALSE(ZTString::stringWithCString("[")->isEqualToCStringNoCase("{"));
    EXPECT_FALSE(ZTString::stringWithCString("\xC9")->isEqualToCStringNoCase("\xE9"));
    EXPECT_FALSE(abc->isEqualToCString(nullptr));
    EXPECT_FALSE(abc->isEqualToCStringNoCase(nullptr));
    EXPECT_TRUE(abc->isEqualTo(ZTString::stringWithCString("abc")));
    EXPECT_FALSE(abc->isEqualTo(nullptr));
    // The bytes are the same, but an object of another class is not equal.
    EXPECT_FALSE(abc->isEqualTo(new ZTData("abc", 3, ZTObject::autoreleasedObject)));
    EXPECT_TRUE(abc->isEqualToStringNoCase(ZTString::stringWithCString("ABC")));
}

TEST(ZTString, Factories)
{
    ZBAutoreleasePool pool;
    ZTString* empty = ZTString::stringWithCString("");
    ZTString* a = ZTString::stringWithCString("a");
    // The separator is added even between two empty texts, unlike the slash in
    // stringByAppendingPathComponent, which is left out when either side is empty.
    EXPECT_EQ(text(empty->stringByAppendingCStringWithSeparator("", '/')), "/");
    EXPECT_EQ(text(a->stringByEnclosing('<', '>')), "<a>");
    EXPECT_EQ(text(empty->stringByEnclosing('<', '>')), "<>");
    // The prefix also goes before the empty line after the last LF, which matches the count from
    // calcLines.
    EXPECT_EQ(text(ZTString::stringWithCString("a\nb\n")->stringByIndentingWithCString("> ")),
              "> a\n> b\n> ");
    EXPECT_EQ(text(ZTString::stringWithInetAddress(0x7F000001)), "127.0.0.1");
    EXPECT_EQ(text(ZTString::stringWithInetAddress(0)), "0.0.0.0");
    EXPECT_EQ(text(ZTString::stringWithNumber(-2147483647 - 1)), "-2147483648");
    EXPECT_EQ(text(ZTString::stringWithAddress(reinterpret_cast<void*>(0xABC0))), "ABC0");
    EXPECT_EQ(text(ZTString::stringWithCString("hello", 3)), "hel");
    EXPECT_EQ(text(a->stringByAppendingString(ZTString::stringWithCString("bc"))), "abc");
    // Only ASCII letters change case. The byte \xC9 passes through both conversions, as does '[',
    // which directly follows 'Z'.
    EXPECT_EQ(text(ZTString::stringWithCString("aZ\xC9z")->uppercaseString()), "AZ\xC9Z");
    EXPECT_EQ(text(ZTString::stringWithCString("aZ\xC9[")->lowercaseString()), "az\xC9[");
    EXPECT_EQ(text(ZTString::stringWithCString("d/f.tar.gz")->stringWithPathExtension()), "gz");
}

TEST(ZTMutableString, Edits)
{
    ZBAutoreleasePool pool;
    ZTMutableString* s = new ZTMutableString("abcdefgh", ZTObject::autoreleasedObject);
    // The arguments are count and start. Start 8 is the text's length, so nothing is there to
    // remove.
    s->removeBytes(1, 8);
    EXPECT_EQ(text(s), "abcdefgh");
    s->removeBytes(5, 3);
    EXPECT_EQ(text(s), "abc");
    // The count is limited to what follows the start. Adding 0x7FFFFFFF and 1 as ints would
    // overflow, so the limit cannot rest on that sum.
    s->removeBytes(0x7FFFFFFF, 1);
    EXPECT_EQ(text(s), "a");
    // A position past the end is taken as the end, so 100 appends.
    s->insertCString("xy", 100);
    EXPECT_EQ(text(s), "axy");
    // A null source opens a gap of two bytes at position 1 and returns its address. The caller
    // must fill the gap before the text is read.
    char* gap = s->insertBytes(nullptr, 2, 1);
    gap[0] = '1';
    gap[1] = '2';
    EXPECT_EQ(text(s), "a12xy");
    s->appendQuotedString("a\"b\\c");
    EXPECT_EQ(text(s), "a12xy\"a\\\"b\\\\c\"");
    s->clean();
    s->appendNumber(-7);
    s->appendSymbol('|');
    s->appendEOL();
    s->appendCString(nullptr);
    s->appendBytes("zz", 1);
    EXPECT_EQ(text(s), "-7|\nz");
    s->clean();
    s->appendQuotedString("");
    EXPECT_EQ(text(s), "\"\"");
    s->appendCString(s->cString());  // its own text, across the reallocation
    // The source is the string's own buffer again. The text grows from two quotes to four by the
    // append and to six by this insertion.
    s->insertBytes(s->cString(), 2, 1);
    EXPECT_EQ(text(s), "\"\"\"\"\"\"");
    s->clean();
    s->appendCString("abcdefghijklmnopqrstuvwxyz");
    s->appendCString(s->cString() + 20);
    // The source "bcd" lies in the part that moves up by three to make room, so the original bytes
    // must be inserted, not what stands at the old address after the move.
    s->insertBytes(s->cString() + 1, 3, 0);
    EXPECT_EQ(text(s), "bcdabcdefghijklmnopqrstuvwxyzuvwxyz");
}

// Text built a piece at a time (a search's description, a listing) must cost memory linear in
// its length: a block resized to the exact length at every append is copied whole each time it
// cannot grow in place, which a neighbour block kept after each append forces.
TEST(ZTMutableString, AppendsMoveTheTextRarely)
{
    ZBAutoreleasePool pool;
    ZTMutableString* s = new ZTMutableString("", ZTObject::autoreleasedObject);
    // The blocks are kept until the test ends, so that they go on occupying the space behind the
    // text.
    std::vector<std::unique_ptr<char[]>> neighbours;
    const char* block = s->cString();
    int moves = 0;
    for (int i = 0; i < 4000; i++) {
        s->appendSymbol(char('a' + i % 26));
        if (s->cString() != block) moves++;
        block = s->cString();
        neighbours.push_back(std::make_unique<char[]>(24));
    }
    EXPECT_EQ(s->length(), 4000u);
    EXPECT_EQ(s->cString()[3999], char('a' + 3999 % 26));
    // Doubling up to 4000 bytes takes about 12 moves and growing by half about 20, so the limit
    // leaves the growth factor open. A fixed step of 24 bytes could need over 160 moves and would
    // fail.
    EXPECT_LT(moves, 40);
    s->insertBytes("xyz", 3, 0);
    // Inserting three bytes and removing two from position 1 turns "xyzabc" into "xabc" and 4000
    // into 4001 bytes.
    s->removeBytes(2, 1);
    EXPECT_EQ(std::string(s->cString(), 4), "xabc");
    EXPECT_EQ(s->length(), 4001u);
    s->clean();
    // Whatever room the long text used, appending after clean must start at the beginning again.
    s->appendCString("after");
    EXPECT_EQ(text(s), "after");
}

struct PathCase {
    // The tables share this row type. Where an operation takes no argument, that column is empty
    // and unread.
    const char* receiver;
    const char* argument;
    const char* expected;
};

TEST(ZTString, Paths)
{
    ZBAutoreleasePool pool;
    // A slash is added only when both sides have text and the receiver does not already end in
    // one. The component's own leading slash is not looked at, so "a" and "/b" give "a//b".
    const PathCase appendComponent[] = {
        {"a/", "b", "a/b"}, {"a", "b", "a/b"}, {"", "b", "b"}, {"a", "", "a"}, {"a", "/b", "a//b"},
    };
    for (const PathCase& c : appendComponent)
        EXPECT_EQ(text(ZTString::stringWithCString(c.receiver)->stringByAppendingPathComponent(
                      c.argument)),
                  c.expected)
            << c.receiver << " + " << c.argument;

    // The text is cut at its last slash, so "a/b/" loses only that slash and "/a" becomes empty. A
    // lone "/" is the exception and stays.
    const PathCase deleteLast[] = {
        {"a/b/c", "", "a/b"}, {"a/b/", "", "a/b"}, {"/", "", "/"}, {"", "", ""},
        {"/a", "", ""},       {"abc", "", ""},
    };
    for (const PathCase& c : deleteLast)
        EXPECT_EQ(text(ZTString::stringWithCString(c.receiver)->stringByDeletingLastPathComponent()),
                  c.expected)
            << c.receiver;

    // The dot is looked for in the last component only, so "dir.d/file" has no extension. A
    // leading dot counts: ".profile" is all extension, and deleting it below leaves an empty text.
    const PathCase extension[] = {
        {"dir.d/file", "", ""}, {"a/b.c.d", "", "d"}, {".profile", "", "profile"}, {"x.", "", ""},
    };
    for (const PathCase& c : extension)
        EXPECT_STREQ(ZTString::stringWithCString(c.receiver)->pathExtension(), c.expected)
            << c.receiver;

    ZTString* ext = ZTString::stringWithCString("txt");
    EXPECT_EQ(text(ZTString::stringWithCString("a")->stringByAppendingPathExtension(ext)), "a.txt");
    EXPECT_EQ(text(ZTString::stringWithCString(".profile")->stringByDeletingPathExtension()), "");
    EXPECT_EQ(text(ZTString::stringWithCString("a/b.c.d")->stringByDeletingPathExtension()),
              "a/b.c");
    EXPECT_EQ(text(ZTString::stringWithCString("a/b.c")->stringByReplacingPathExtension(ext)),
              "a/b.txt");
    EXPECT_EQ(text(ZTString::stringWithCString("a/b/")->stringWithLastPathComponent()), "");
    ZTString* bare = ZTString::stringWithCString("bare");
    // Without a slash the receiver itself is returned, which the pointer comparison checks, so a
    // caller must not assume a new object.
    EXPECT_EQ(bare->stringWithLastPathComponent(), bare);
    EXPECT_EQ(bare->stringWithFirstPathComponent(), bare);
    EXPECT_EQ(text(ZTString::stringWithCString("a/b/c")->stringWithFirstPathComponent()), "a");
    EXPECT_EQ(text(ZTString::stringWithCString("a/b/c")->stringByDeletingFirstPathComponent()),
              "b/c");
    EXPECT_EQ(text(bare->stringByDeletingFirstPathComponent()), "");
    EXPECT_EQ(text(ZTString::stringWithCString("d")->stringByAppendingPathComponentAndExtension(
                  "f", ext)),
              "d/f.txt");
    // The current directory is the empty text, so appending a component to it gives a plain
    // relative name with no slash.
    EXPECT_EQ(text(ZTString::stringForCurrentDirectory()), "");
    EXPECT_EQ(text(ZTString::stringForRootDirectory()), "/");

    ZTMutableString* m = new ZTMutableString("", ZTObject::autoreleasedObject);
    m->appendPathComponent("a");
    // An empty component adds neither text nor slash, so the next one follows with a single slash.
    m->appendPathComponent("");
    m->appendPathComponent("b");
    EXPECT_EQ(text(m), "a/b");
}

TEST(ZTString, TextForms)
{
    ZBAutoreleasePool pool;
    // A text is quoted when it is empty, starts with '-' or holds a character outside the plain
    // set; '-' later in the text needs no quotes. LF is written as \e and the byte 1 as octal
    // \001, while \xE9 stays as it is.
    const PathCase dumped[] = {
        {"abc", "", "abc"},           {"", "", "\"\""},
        {"-5", "", "\"-5\""},         {"a b", "", "\"a b\""},
        {"a\nb\r\t", "", "\"a\\eb\\r\\t\""}, {"q\"\\", "", "\"q\\\"\\\\\""},
        {"\x01", "", "\"\\001\""},    {"x@y.z_-", "", "x@y.z_-"},
        {"\xE9t\xE9", "", "\xE9t\xE9"},
    };
    for (const PathCase& c : dumped) {
        ZBMutableData out;
        ZTString::stringWithCString(c.receiver)->dumpAsText(out);
        EXPECT_EQ(std::string(out.bytes(), out.length()), c.expected) << c.receiver;
        EXPECT_EQ(text(ZTString::stringWithCString(c.receiver)->description()), c.expected);
    }
    ZTError error = nullptr;
    // The reader skips the spaces around the quoted text. The caller owns the object returned, so
    // it is adopted, not retained again.
    ZBRef<ZTObject> read = ZBRef<ZTObject>::adopt(
        ZTObject::readFromString(ZTString::stringWithCString(" \"a b\" "), error));
    ASSERT_NE(read.get(), nullptr);
    EXPECT_TRUE(read->isEqualTo(ZTString::stringWithCString("a b")));
    // The long text comes out as two quoted pieces on separate lines, the first ending with the
    // escaped LF after 999 letters.
    std::string longText(999, 'x');
    longText += "\ny";
    EXPECT_EQ(text(ZTString::stringWithPresentation(longText.c_str())),
              "\"" + std::string(999, 'x') + "\\e\"\n\"y\"");
}

TEST(ZTString, WritesItsBytes)
{
    ZBAutoreleasePool pool;
    char path[] = "/tmp/ztstringtestXXXXXX";
    // mkstemp fills in the name and creates the file. Only the path is needed afterwards, so the
    // descriptor is closed at once.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The write returns an error, so null means success.
    EXPECT_EQ(ZTString::stringWithCString("text")->writeToFile(path, writeAtomically), nullptr);
    ZTError error = nullptr;
    ZTMutableData* back = ZTMutableData::readContentsOfFile(path, error, ZTObject::autoreleasedObject);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back->bytes(), back->length()), "text");
    // The length is given explicitly because the first byte is NUL. Reading 2 bytes back shows
    // that data, unlike a string, does not end there.
    ZTData* data = new ZTData("\0\1", 2, ZTObject::autoreleasedObject);
    EXPECT_EQ(data->writeToFile(path, writeInPlace), nullptr);
    back = ZTMutableData::readContentsOfFile(path, error, ZTObject::autoreleasedObject);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->length(), 2u);
    ZTData* immutable = ZTData::readContentsOfFile(path, error, ZTObject::autoreleasedObject);
    ASSERT_NE(immutable, nullptr);
    EXPECT_TRUE(*immutable == *data);
    // A plain object writes its description.
    ZTObject* object = new ZTData("", 0, ZTObject::autoreleasedObject);
    // The qualified call bypasses the virtual call and runs the base class version, which writes
    // the description instead of the empty data.
    EXPECT_EQ(object->ZTObject::writeToFile(path, writeAtomically), nullptr);
    back = ZTMutableData::readContentsOfFile(path, error, ZTObject::autoreleasedObject);
    ASSERT_NE(back, nullptr);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the description open.
    EXPECT_EQ(std::string(back->bytes(), back->length()).rfind("<ZTData ", 0), 0u);
    unlink(path);
    // With the file gone the read must return null and also set the error.
    EXPECT_EQ(ZTData::readContentsOfFile(path, error, ZTObject::autoreleasedObject), nullptr);
    EXPECT_NE(error, nullptr);
}

}  // namespace
