// Byte buffers: growth, edits, hand-over, paths and the object forms.

// system
#include <gtest/gtest.h>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

namespace {

std::string bytes(const ZBData& data)
{
    return std::string(data.bytes() ? data.bytes() : "", data.length());
}

TEST(ZBMutableData, GrowthRule)
{
    ZBMutableData data(100);
    data.setLength(100);
    EXPECT_EQ(data.capacity(), 100u);
    data.appendSymbol('x');
    EXPECT_EQ(data.capacity(), 125u);
    ZBMutableData empty;
    empty.appendBytes("abcdefg", 7);
    EXPECT_EQ(empty.capacity(), 7u);
    empty.setLength(3);
    EXPECT_EQ(empty.capacity(), 7u);
    EXPECT_EQ(bytes(empty), "abc");
}

TEST(ZBMutableData, Appenders)
{
    ZBMutableData data;
    data.appendQuotedString(nullptr);
    data.appendQuotedString("a\"b\\c");
    data.appendNumber(-12);
    data.appendEOL();
    data.appendCString(nullptr);
    data.appendData(static_cast<const ZBData*>(nullptr));
    data.appendAddress(reinterpret_cast<void*>(0x1F));
    EXPECT_EQ(bytes(data), "\"\"\"a\\\"b\\\\c\"-12\n1F");
    data.setString("abc");
    data.appendBytes(data.bytes(), data.length());  // its own bytes, across a reallocation
    EXPECT_EQ(bytes(data), "abcabc");
}

TEST(ZBMutableData, InsertAndRemove)
{
    ZBMutableData data("hello", 5);
    data.insertBytes(nullptr, 3, 0, 0);
    EXPECT_EQ(bytes(data), "   hello");
    data.setString("hello");
    data.removeBytes(2, 10);
    EXPECT_EQ(bytes(data), "hello");
    data.removeBytes(2, 3);
    EXPECT_EQ(bytes(data), "he");
    data.setString("abcdef");
    data.insertCString("XYZ", 1, 2);  // bc -> XYZ
    EXPECT_EQ(bytes(data), "aXYZdef");
    data.insertCString("", 1, 3);
    EXPECT_EQ(bytes(data), "adef");
    data.insertCString("Q", 4, 0);  // at the very end
    EXPECT_EQ(bytes(data), "adefQ");
    data.insertCString("Q", 5, 1);  // past the end: ignored
    EXPECT_EQ(bytes(data), "adefQ");
    data.insertBytes(data.bytes() + 1, 4, 0, 0);  // a piece of itself, across a reallocation
    EXPECT_EQ(bytes(data), "defQadefQ");
}

TEST(ZBMutableData, PassAndClean)
{
    ZBMutableData wide(100);
    wide.setString("0123456789");
    char* block = wide.passBuffer();
    EXPECT_EQ(wide.length(), 0u);
    EXPECT_EQ(wide.capacity(), 0u);
    EXPECT_EQ(std::string(block, 10), "0123456789");
    ZTFreeMem(&block);
    ZBMutableData snug(12);
    snug.setString("0123456789");
    const char* storage = snug.bytes();
    block = snug.passBuffer();
    EXPECT_EQ(block, storage);
    ZTFreeMem(&block);
    EXPECT_EQ(snug.passBuffer(), nullptr);

    ZBMutableData kept(64);
    kept.setString("abc");
    kept.clean(0);
    EXPECT_EQ(kept.length(), 0u);
    EXPECT_EQ(kept.capacity(), 1u);
    kept.appendCString("again");
    EXPECT_EQ(bytes(kept), "again");
}

TEST(ZBData, CopiesAndEquality)
{
    ZBData empty;
    ZBData copy(empty);
    EXPECT_EQ(copy.length(), 0u);
    EXPECT_TRUE(copy == empty);
    ZBMutableData big(64);
    big.setString("abc");
    ZBMutableData exact(big);
    EXPECT_EQ(exact.capacity(), 3u);
    EXPECT_TRUE(exact == big);
    exact.appendSymbol('d');
    EXPECT_EQ(bytes(exact), "abcd");
    EXPECT_FALSE(exact == big);
    char* heap = ZTCopyCString("xy");
    ZBData adopted(heap, 2, adoptBytes);
    EXPECT_EQ(adopted.bytes(), heap);
}

TEST(ZBMutableData, Paths)
{
    ZBMutableData path;
    path.appendPathComponent("a");
    path.appendPathComponent("b.c");
    EXPECT_EQ(bytes(path), "a/b.c");
    char ext[2];
    EXPECT_TRUE(path.getPathExtension(ext, sizeof ext));
    EXPECT_STREQ(ext, "c");
    path.replacePathExtension("txt");
    EXPECT_EQ(bytes(path), "a/b.txt");
    path.setString("d.x/file");
    path.deletePathExtension();
    EXPECT_EQ(bytes(path), "d.x/file");
    EXPECT_FALSE(path.getPathExtension(ext, sizeof ext));
    EXPECT_STREQ(ext, "");
    path.deleteLastPathComponent();
    EXPECT_EQ(bytes(path), "d.x");
    path.deleteLastPathComponent();
    EXPECT_EQ(bytes(path), "");
    path.setString("a/b/c");
    path.deleteFirstPathComponent();
    EXPECT_EQ(bytes(path), "b/c");
    path.appendPathComponentAndExtension("", "e");
    EXPECT_EQ(bytes(path), "b/c.e");
    path.appendCStringWithSeparator("z", ';');
    EXPECT_EQ(bytes(path), "b/c.e;z");
}

TEST(ZTData, ObjectForms)
{
    ZBAutoreleasePool pool;
    ZTData* data = new ZTData("abc", 3, ZTObject::autoreleasedObject);
    EXPECT_TRUE(ZTData::inClass(data));
    char expected[64];
    snprintf(expected, sizeof expected, "<ZTData %lX>(3)",
             (unsigned long)(uintptr_t)static_cast<ZTObject*>(data));
    EXPECT_STREQ(data->description()->cString(), expected);
    ZBMutableData dump;
    data->dumpAsText(dump);
    EXPECT_EQ(bytes(dump), "[ZTData length=3]");

    ZTMutableData* mutableData = new ZTMutableData(*data, ZTObject::autoreleasedObject);
    EXPECT_FALSE(ZTData::inClass(mutableData));
    EXPECT_EQ(mutableData->classID(), &ZTObject::ID);
    mutableData->appendCString("de");
    EXPECT_EQ(bytes(*mutableData), "abcde");
    EXPECT_EQ(bytes(*data), "abc");
}

}  // namespace
