// Arrays: growth, index checks, retain semantics, reverse searches and removal.

// system
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"

// this folder
#include "DestructionProbe.h"

namespace {

std::vector<std::string> texts(const ZBArray& array)
{
    std::vector<std::string> out;
    for (int i = 0; i < array.count(); i++) {
        const char* text = array.cStringAtIndex(i);
        out.push_back(text != nullptr ? text : "<null>");
    }
    return out;
}

void addStrings(ZBArray& array, std::initializer_list<const char*> items)
{
    for (const char* item : items) array.addCString(item);
}

}  // namespace

TEST(ZTArray, GrowsByAtLeastTenOrHalfTheCount)
{
    ZBArray array(0);
    EXPECT_EQ(array.capacity(), 0);
    std::vector<int> seen;
    for (int i = 1; i <= 31; i++) {
        array.addNumber(i);
        if (i == 1 || i == 11 || i == 21 || i == 31) seen.push_back(array.capacity());
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 45}));
    array.removeAllObjects();
    EXPECT_EQ(array.count(), 0);
    EXPECT_EQ(array.capacity(), 45);  // removing never shrinks
}

TEST(ZTArray, BadIndexesGiveNullOrThrowAndChangeNothing)
{
    ZBArray array;
    addStrings(array, {"a", "b"});
    EXPECT_EQ(array.objectAtIndex(-1), nullptr);
    EXPECT_EQ(array.objectAtIndex(2), nullptr);
    EXPECT_EQ(array[5], nullptr);
    EXPECT_EQ(array.numberAtIndex(9), 0);
    EXPECT_EQ(array.cStringAtIndex(-3), nullptr);

    ZTString* x = new ZTString("x", ZTObject::plainObject);
    auto throwsOutOfRange = [](auto&& call) {
        try {
            call();
        } catch (const char* text) {
            return std::strcmp(text, "index is out of range") == 0 && text == ZTOutOfRange;
        }
        return false;
    };
    EXPECT_TRUE(throwsOutOfRange([&] { array.removeObjectAtIndex(2); }));
    EXPECT_TRUE(throwsOutOfRange([&] { array.removeObjectAtIndex(-1); }));
    EXPECT_TRUE(throwsOutOfRange([&] { (void)array.passObjectAtIndex(2); }));
    EXPECT_TRUE(throwsOutOfRange([&] { array.setObjectForIndex(x, 3); }));
    EXPECT_TRUE(throwsOutOfRange([&] { array.setCStringForIndex("y", -1); }));
    EXPECT_TRUE(throwsOutOfRange([&] { array.insertObjectAtIndex(x, 3); }));
    EXPECT_TRUE(throwsOutOfRange([&] { array.insertObjectAtIndex(x, -1); }));
    EXPECT_EQ(texts(array), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(x->retainCount(), 1);

    array.setObjectForIndex(x, 2);  // count appends
    array.insertObjectAtIndex(x, 0);
    array.insertObjectAtIndex(x, array.count());
    EXPECT_EQ(texts(array), (std::vector<std::string>{"x", "a", "b", "x", "x"}));
    EXPECT_EQ(x->retainCount(), 4);
    array.setCStringForIndex("z", 1);
    EXPECT_EQ(texts(array), (std::vector<std::string>{"x", "z", "b", "x", "x"}));
    x->release();
}

TEST(ZTArray, HoldsOneReferencePerSlotAndReleasesLastFirst)
{
    std::vector<int> log;
    {
        ZBArray array;
        Probe* one = new Probe(log, 1);
        Probe* two = new Probe(log, 2);
        array.addObject(one);
        array.addObject(one);  // held twice
        array.addObjectNoRetain(two);
        one->release();
        EXPECT_EQ(one->retainCount(), 2);
        EXPECT_EQ(two->retainCount(), 1);

        ZBArray copy(array);
        EXPECT_EQ(copy.capacity(), 3);
        EXPECT_EQ(one->retainCount(), 4);
        EXPECT_EQ(two->retainCount(), 2);
    }
    EXPECT_EQ(log, (std::vector<int>{2, 1}));  // the copy dies first, then the original, last first

    log.clear();
    ZBArray array;
    for (int i = 1; i <= 4; i++) array.addObjectNoRetain(new Probe(log, i));
    ZTObject* passed = array.passObjectAtIndex(1);
    EXPECT_TRUE(log.empty());
    passed->release();
    EXPECT_EQ(log, (std::vector<int>{2}));
    ZTObject* last = array.passLastObject();
    EXPECT_EQ(array.count(), 2);
    last->release();
    array.removeFirstObjects(0);
    array.removeLastObjects(0);
    EXPECT_EQ(array.count(), 2);
    array.removeAllObjects();
    EXPECT_EQ(log, (std::vector<int>{2, 4, 3, 1}));

    ZBArray empty;
    EXPECT_EQ(empty.passLastObject(), nullptr);
}

TEST(ZTArray, RemoveFirstAndLastClampToTheCount)
{
    std::vector<int> log;
    ZBArray array;
    for (int i = 1; i <= 5; i++) array.addObjectNoRetain(new Probe(log, i));
    array.removeFirstObjects(2);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));  // in index order
    array.removeLastObjects(2);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 5, 4}));  // last first
    array.removeLastObjects(100);
    EXPECT_EQ(array.count(), 0);
    for (int i = 6; i <= 7; i++) array.addObjectNoRetain(new Probe(log, i));
    array.removeFirstObjects(100);
    EXPECT_EQ(array.count(), 0);
    EXPECT_EQ(log, (std::vector<int>{1, 2, 5, 4, 3, 6, 7}));
}

TEST(ZTArray, SearchesFindTheLatestMatch)
{
    ZBArray array;
    addStrings(array, {"a", "b", "A", "a"});
    array.addNumber(7);
    EXPECT_EQ(array.indexForCString("a"), 3);
    EXPECT_EQ(array.indexForCString("c"), -1);
    EXPECT_EQ(array.indexForCStringNoCase("A"), 3);
    EXPECT_EQ(array.indexForCStringNoCase("B"), 1);
    EXPECT_EQ(array.indexForText("abc", 1), 3);
    EXPECT_EQ(array.indexForText("b", 0), -1);
    EXPECT_FALSE(array.containsCString("7"));  // numbers are not strings
    EXPECT_TRUE(array.containsCStringNoCase("b"));

    ZBAutoreleasePool pool;
    ZTString* a = ZTString::stringWithCString("a");
    EXPECT_EQ(array.indexForObject(a), 3);
    EXPECT_TRUE(array.containsObject(a));
    EXPECT_FALSE(array.containsObject(ZTString::stringWithCString("z")));
}

TEST(ZTArray, RemovingByText)
{
    ZBAutoreleasePool pool;
    ZBArray array;
    addStrings(array, {"a", "b", "a"});
    array.removeCString("a");  // only the highest-index match
    EXPECT_EQ(texts(array), (std::vector<std::string>{"a", "b"}));
    array.addCString("a");
    array.removeObject(ZTString::stringWithCString("a"));  // every match
    EXPECT_EQ(texts(array), (std::vector<std::string>{"b"}));
    addStrings(array, {"X", "x"});
    array.removeCStringNoCase("x");
    EXPECT_EQ(texts(array), (std::vector<std::string>{"b", "X"}));
    array.removeCString("nothing");
    EXPECT_EQ(array.count(), 2);
}

TEST(ZTArray, TypedAccessAndAdding)
{
    ZBAutoreleasePool pool;
    ZBArray array;
    array.addCString("42");
    array.addCString("abcdef", 3);
    array.addNumberString(-17);
    array.addNumber(5);
    ZTArray* inner = new ZTArray(0, ZTObject::autoreleasedObject);
    array.addObject(inner);
    ZTDictionary* dictionary = new ZTDictionary(ZTObject::autoreleasedObject);
    array.addObject(dictionary);

    EXPECT_EQ(array.numberAtIndex(0), 42);
    EXPECT_STREQ(array.cStringAtIndex(1), "abc");
    EXPECT_STREQ(array.cStringAtIndex(2), "-17");
    EXPECT_EQ(array.numberAtIndex(3), 5);
    EXPECT_EQ(array.stringAtIndex(3), nullptr);
    EXPECT_TRUE(ZTNumber::inClass(array.objectAtIndex(3)));
    EXPECT_EQ(array.arrayAtIndex(4), inner);
    EXPECT_EQ(array.dictionaryAtIndex(4), nullptr);
    EXPECT_EQ(array.dictionaryAtIndex(5), dictionary);
    EXPECT_EQ(array.objectAtIndexOfClass(5, &ZTDictionary::ID), dictionary);
    EXPECT_EQ(array.numberAtIndex(4), 0);

    ZBArray copy;
    copy.addArray(&array);
    copy.addArray(nullptr);
    EXPECT_EQ(copy.count(), 6);
    EXPECT_EQ(inner->retainCount(), 3);
    copy.addArray(&copy);  // its own elements, once
    EXPECT_EQ(copy.count(), 12);
}

TEST(ZTArray, SortingAndReversing)
{
    ZBArray array;
    addStrings(array, {"b", "\xE9", "B", "a", "ab"});
    array.sortStrings();
    EXPECT_EQ(texts(array), (std::vector<std::string>{"B", "a", "ab", "b", "\xE9"}));
    array.invertOrder();
    EXPECT_EQ(texts(array), (std::vector<std::string>{"\xE9", "b", "ab", "a", "B"}));
    array.sort([](const ZTObject* const* a, const ZTObject* const* b) {
        return int(static_cast<const ZTString*>(*a)->length()) -
               int(static_cast<const ZTString*>(*b)->length());
    });
    EXPECT_EQ(texts(array).back(), "ab");
}

TEST(ZTArray, ConvertKeepsNonNullResultsAlive)
{
    ZBArray array;
    addStrings(array, {"a", "skip", "b"});
    ZTArray* upper = array.convertArray([](ZTObject* item) -> ZTObject* {
        ZTString* text = static_cast<ZTString*>(item);
        if (text->isEqualToCString("skip")) return nullptr;
        return text->uppercaseString();  // autoreleased into the private pool
    });
    EXPECT_EQ(upper->retainCount(), 1);
    ASSERT_EQ(upper->count(), 2);
    EXPECT_STREQ(upper->cStringAtIndex(0), "A");
    EXPECT_EQ(upper->objectAtIndex(1)->retainCount(), 1);
    upper->release();
}

TEST(ZTArray, EqualityComparesElementsInOrder)
{
    ZBAutoreleasePool pool;
    ZTArray* a = new ZTArray(0, ZTObject::autoreleasedObject);
    ZTArray* b = new ZTArray(0, ZTObject::autoreleasedObject);
    addStrings(*a, {"x", "y"});
    addStrings(*b, {"x", "y"});
    EXPECT_TRUE(a->isEqualTo(b));
    EXPECT_FALSE(a->isEqualTo(nullptr));
    EXPECT_FALSE(a->isEqualTo(ZTString::stringWithCString("x")));
    b->invertOrder();
    EXPECT_FALSE(a->isEqualTo(b));
    b->removeLastObjects(1);
    EXPECT_FALSE(a->isEqualTo(b));

    // Numbers are equal only to themselves, so arrays of them are not equal either.
    ZTArray* n1 = new ZTArray(0, ZTObject::autoreleasedObject);
    ZTArray* n2 = new ZTArray(0, ZTObject::autoreleasedObject);
    n1->addNumber(5);
    n2->addNumber(5);
    EXPECT_FALSE(n1->isEqualTo(n2));
    EXPECT_TRUE(n1->isEqualTo(n1));

    ZTArray* copy = new ZTArray(*a, ZTObject::autoreleasedObject);
    EXPECT_TRUE(copy->isEqualTo(a));
    EXPECT_EQ(copy->classID(), &ZTArray::ID);
    EXPECT_TRUE(ZTArray::inClass(copy));
}

TEST(ZTArray, PathsMatchingExtensionsKeepOrderAndCase)
{
    ZBAutoreleasePool pool;
    ZTArray* paths = new ZTArray(4, ZTObject::autoreleasedObject);
    for (const char* path : {"a/x.settings", "b.data", "c.Settings", "d", "e.data"})
        paths->addObject(ZTString::stringWithCString(path));
    ZTArray* extensions = new ZTArray(2, ZTObject::autoreleasedObject);
    extensions->addObject(ZTString::stringWithCString("data"));
    extensions->addObject(ZTString::stringWithCString("settings"));
    ZTArray* found = paths->arrayWithPathsMatchingExtensions(extensions);
    ASSERT_EQ(found->count(), 3);
    EXPECT_STREQ(static_cast<ZTString*>(found->objectAtIndex(0))->cString(), "a/x.settings");
    EXPECT_STREQ(static_cast<ZTString*>(found->objectAtIndex(1))->cString(), "b.data");
    EXPECT_STREQ(static_cast<ZTString*>(found->objectAtIndex(2))->cString(), "e.data");
    found->release();
}
