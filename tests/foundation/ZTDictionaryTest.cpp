// Dictionaries: key order, exact and caseless keys, retain semantics, integer keys.

// system
#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"

// this folder
#include "DestructionProbe.h"

namespace {

std::vector<std::string> keysOf(const ZBDictionary& dictionary)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < dictionary.count(); i++) out.push_back(dictionary.keyAtIndex(i));
    return out;
}

}  // namespace

TEST(ZTDictionary, KeysStayInByteOrderAndLastSetWins)
{
    ZBDictionary dictionary;
    for (const char* key : {"b", "a", "\xC3\xA9", "B", "ab", "a"}) dictionary.setCStringForKey(key, key);
    dictionary.setCStringForKey("second", "b");
    EXPECT_EQ(keysOf(dictionary), (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
    EXPECT_STREQ(dictionary.cStringForKey("b"), "second");
    EXPECT_EQ(dictionary.cStringForKey("A"), nullptr);
    EXPECT_EQ(dictionary.findKey("a"), 1);

    ZBDictionary empty;
    EXPECT_EQ(empty.findKey("x"), -1);
    EXPECT_EQ(dictionary.findKey("\xFF"), ~5);  // after every key: ~count
    EXPECT_EQ(dictionary.findKey("A"), ~0);
    EXPECT_EQ(dictionary.findKey("C"), ~1);
    EXPECT_EQ(dictionary.keyAtIndex(5), nullptr);
    EXPECT_EQ(dictionary.objectAtIndex(unsigned(dictionary.findKey("A"))), nullptr);
}

TEST(ZTDictionary, LookupsAgreeWithAnOrderedMapOnRandomKeys)
{
    std::mt19937 random(7);
    ZBDictionary dictionary;
    std::vector<std::string> model;
    for (int i = 0; i < 3000; i++) {
        std::string key = std::to_string(random() % 2000);
        if (random() % 4 == 0) {
            dictionary.removeObjectForKey(key.c_str());
            model.erase(std::remove(model.begin(), model.end(), key), model.end());
        } else {
            dictionary.setCStringForKey(key.c_str(), key.c_str());
            if (std::find(model.begin(), model.end(), key) == model.end()) model.push_back(key);
        }
    }
    std::sort(model.begin(), model.end());
    EXPECT_EQ(keysOf(dictionary), model);
    for (unsigned int i = 0; i < dictionary.count(); i++)
        EXPECT_STREQ(dictionary.cStringAtIndex(i), dictionary.keyAtIndex(i));
}

TEST(ZTDictionary, CaselessKeysKeepTheFirstSpelling)
{
    ZBAutoreleasePool pool;
    ZBDictionary dictionary;
    dictionary.setCaseInsensitive();
    EXPECT_TRUE(dictionary.isCaseInsensitive());
    dictionary.setCStringForKey("one", "Host");
    EXPECT_STREQ(dictionary.cStringForKey("HOST"), "one");
    dictionary.setCStringForKey("two", "HOST");
    EXPECT_EQ(dictionary.count(), 1u);
    EXPECT_STREQ(dictionary.keyAtIndex(0), "Host");
    EXPECT_STREQ(dictionary.cStringForKey("host"), "two");
    ZTArray* keys = dictionary.allKeys(ZTObject::autoreleasedObject);
    ASSERT_EQ(keys->count(), 1);
    EXPECT_STREQ(keys->cStringAtIndex(0), "Host");

    // Only ASCII letters fold: [ and { differ, and so do bytes above 127.
    dictionary.setCStringForKey("x", "[");
    dictionary.setCStringForKey("y", "{");
    dictionary.setCStringForKey("z", "\xC9");
    EXPECT_EQ(dictionary.objectForKey("\xE9"), nullptr);
    EXPECT_EQ(dictionary.count(), 4u);
    // Caseless order folds a-z onto A-Z, so "_" (0x5F) sorts after every letter.
    dictionary.setCStringForKey("u", "_");
    dictionary.setCStringForKey("v", "a");
    EXPECT_EQ(keysOf(dictionary), (std::vector<std::string>{"a", "Host", "[", "_", "{", "\xC9"}));
    dictionary.removeObjectForKey("hOsT");
    EXPECT_EQ(dictionary.objectForKey("Host"), nullptr);
}

TEST(ZTDictionary, SwitchingToCaselessDropsLaterDuplicates)
{
    std::vector<int> log;
    ZBDictionary dictionary;
    const char* keys[] = {"a", "A", "b", "B", "c"};
    for (int i = 0; i < 5; i++) {
        Probe* probe = new Probe(log, i);
        dictionary.setObjectForKey(probe, keys[i]);
        probe->release();
    }
    EXPECT_EQ(keysOf(dictionary), (std::vector<std::string>{"A", "B", "a", "b", "c"}));
    dictionary.setCaseSensitivity(true);
    // A was first in the old order, so it stays; a goes. Likewise B and b.
    EXPECT_EQ(keysOf(dictionary), (std::vector<std::string>{"A", "B", "c"}));
    EXPECT_EQ(log, (std::vector<int>{0, 2}));
    dictionary.setCaseSensitivity(false);
    EXPECT_EQ(keysOf(dictionary), (std::vector<std::string>{"A", "B", "c"}));
    EXPECT_EQ(dictionary.objectForKey("a"), nullptr);
}

TEST(ZTDictionary, RetainsValuesAndReleasesOnRemoval)
{
    std::vector<int> log;
    ZBDictionary dictionary;
    Probe* one = new Probe(log, 1);
    dictionary.setObjectForKey(one, "one");
    EXPECT_EQ(one->retainCount(), 2);
    one->release();
    dictionary.setObjectForKey(one, "one");  // the same value again: no change
    EXPECT_EQ(one->retainCount(), 1);

    Probe* two = new Probe(log, 2);
    dictionary.setObjectForKey(two, "one");  // replaced: the old one goes
    two->release();
    EXPECT_EQ(log, (std::vector<int>{1}));

    dictionary.setObjectAtIndex(nullptr, 0);
    dictionary.setObjectAtIndex(two, 7);
    EXPECT_EQ(dictionary.objectAtIndex(0), two);

    ZTObject* passed = dictionary.passObjectForKey("one");
    EXPECT_EQ(passed, two);
    EXPECT_EQ(dictionary.count(), 0u);
    EXPECT_EQ(dictionary.passObjectForKey("one"), nullptr);
    EXPECT_EQ(dictionary.passObjectAtIndex(0), nullptr);
    dictionary.setObjectForKey(passed, "again");
    passed->release();
    dictionary.setObjectForKey(nullptr, "again");  // null removes
    EXPECT_EQ(log, (std::vector<int>{1, 2}));

    dictionary.removeObjectForKey("absent");
    dictionary.removeObjectAtIndex(dictionary.count());
    for (int i = 3; i <= 5; i++) {
        Probe* probe = new Probe(log, i);
        dictionary.setObjectForKey(probe, std::to_string(i).c_str());
        probe->release();
    }
    {
        ZBDictionary copy(dictionary);
        EXPECT_EQ(copy.capacity(), 3u);
        EXPECT_EQ(keysOf(copy), keysOf(dictionary));
    }
    EXPECT_EQ(log.size(), 2u);
    dictionary.removeAllKeys();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 5, 4, 3}));
    EXPECT_EQ(dictionary.capacity(), 0u);
}

TEST(ZTDictionary, CapacityGrowsInStepsOfSixteen)
{
    ZBDictionary dictionary;
    EXPECT_EQ(dictionary.capacity(), 0u);
    for (int i = 0; i < 17; i++) {
        dictionary.setCStringForKey("v", std::to_string(100 + i).c_str());
        if (i == 0) {
            EXPECT_EQ(dictionary.capacity(), 16u);
        }
    }
    EXPECT_EQ(dictionary.capacity(), 32u);
    dictionary.setCapacity(10);
    EXPECT_EQ(dictionary.capacity(), 32u);
    dictionary.setCapacity(100);
    EXPECT_EQ(dictionary.capacity(), 100u);
}

TEST(ZTDictionary, PrefixSearch)
{
    ZBDictionary dictionary;
    for (const char* key : {"a", "abc", "b"}) dictionary.setCStringForKey("", key);
    EXPECT_EQ(dictionary.indexForKeyStartingWith("ab"), 1);
    EXPECT_EQ(dictionary.indexForKeyStartingWith("b"), 2);
    EXPECT_LT(dictionary.indexForKeyStartingWith("abd"), 0);
    ZBDictionary twoKeys;
    for (const char* key : {"a", "b"}) twoKeys.setCStringForKey("", key);
    EXPECT_LT(twoKeys.indexForKeyStartingWith("ab"), 0);

    // The prefix test is byte-exact even when keys are caseless.
    ZBDictionary caseless;
    caseless.setCaseInsensitive();
    caseless.setCStringForKey("", "ABC");
    EXPECT_EQ(caseless.indexForKeyStartingWith("AB"), 0);
    EXPECT_LT(caseless.indexForKeyStartingWith("ab"), 0);
}

TEST(ZTDictionary, TypedGettersAndMerging)
{
    ZBAutoreleasePool pool;
    ZBDictionary dictionary;
    dictionary.setCStringForKey("12", "number");
    dictionary.setCStringWithLengthForKey("abcdef", 2, "short");
    dictionary.setObjectForKey(new ZTArray(0, ZTObject::autoreleasedObject), "list");
    dictionary.setObjectForKey(new ZTDictionary(ZTObject::autoreleasedObject), "map");
    dictionary.setObjectForKey(new ZTData("xy", 2, ZTObject::autoreleasedObject), "data");
    dictionary.setObjectForKey(new ZTMutableData(4, ZTObject::autoreleasedObject), "mutable");
    dictionary.setObjectForKey(new ZTNumber(9, ZTObject::autoreleasedObject), "nine");

    ZTString* key = ZTString::stringWithCString("number");
    EXPECT_EQ(dictionary.numberAtKey(key), 12);
    EXPECT_EQ(dictionary.numberAtKey("nine"), 9);
    EXPECT_EQ(dictionary.numberAtKey("absent"), 0);
    EXPECT_STREQ(dictionary.cStringForKey("short"), "ab");
    EXPECT_NE(dictionary.arrayForKey("list"), nullptr);
    EXPECT_EQ(dictionary.arrayForKey("map"), nullptr);
    EXPECT_NE(dictionary.dictionaryForKey("map"), nullptr);
    EXPECT_NE(dictionary.dataForKey("data"), nullptr);
    EXPECT_EQ(dictionary.dataForKey("mutable"), nullptr);  // not in class ZTData
    EXPECT_EQ(dictionary.stringForKey("nine"), nullptr);
    EXPECT_EQ(dictionary.objectForKey(static_cast<const char*>(nullptr)), nullptr);

    ZBDictionary other;
    other.setCStringForKey("replaced", "short");
    other.setCStringForKey("new", "zzz");
    dictionary.setDictionary(&other);
    dictionary.setDictionary(nullptr);
    EXPECT_STREQ(dictionary.cStringForKey("short"), "replaced");
    EXPECT_STREQ(dictionary.cStringForKey("zzz"), "new");
    EXPECT_EQ(dictionary.count(), 8u);
}

TEST(ZTDictionary, EqualityComparesKeysAndValuesByIndex)
{
    ZBAutoreleasePool pool;
    ZTDictionary* a = new ZTDictionary(ZTObject::autoreleasedObject);
    ZTDictionary* b = new ZTDictionary(ZTObject::autoreleasedObject);
    a->setCStringForKey("1", "Key");
    b->setCStringForKey("1", "KEY");
    EXPECT_FALSE(a->isEqualTo(b));
    a->setCaseInsensitive();
    EXPECT_FALSE(a->isEqualTo(b));  // only when both are caseless
    b->setCaseInsensitive();
    EXPECT_TRUE(a->isEqualTo(b));
    EXPECT_TRUE(b->isEqualTo(a));
    b->setCStringForKey("2", "key");
    EXPECT_FALSE(a->isEqualTo(b));
    EXPECT_FALSE(a->isEqualTo(nullptr));

    ZTDictionary* copy = new ZTDictionary(*a);
    EXPECT_EQ(copy->retainCount(), 1);
    EXPECT_TRUE(copy->isCaseInsensitive());
    EXPECT_TRUE(copy->isEqualTo(a));
    copy->release();
    ZTDictionary* fromPlain = new ZTDictionary(*static_cast<ZBDictionary*>(a),
                                               ZTObject::autoreleasedObject);
    EXPECT_TRUE(fromPlain->isEqualTo(a));
    EXPECT_TRUE(ZTDictionary::inClass(fromPlain));
}

TEST(ZTIntDictionary, KeysSortAsSignedNumbers)
{
    std::vector<int> log;
    ZBIntDictionary dictionary;
    for (int key : {7, INT_MIN, 0, -5, INT_MAX}) dictionary.setCStringForKey("v", key);
    std::vector<int> keys;
    for (unsigned int i = 0; i < dictionary.count(); i++) keys.push_back(dictionary.keyAtIndex(i));
    EXPECT_EQ(keys, (std::vector<int>{INT_MIN, -5, 0, 7, INT_MAX}));
    EXPECT_EQ(dictionary.keyAtIndex(99), 0);
    EXPECT_EQ(dictionary.findKey(1), ~3);
    EXPECT_EQ(dictionary.findKey(INT_MAX), 4);

    Probe* probe = new Probe(log, 1);
    dictionary.setObjectForKey(probe, 0);
    probe->release();
    EXPECT_EQ(dictionary.objectForKey(0), probe);
    EXPECT_EQ(dictionary.cStringForKey(0), nullptr);
    EXPECT_STREQ(dictionary.cStringForKey(-5), "v");
    EXPECT_EQ(dictionary.arrayForKey(-5), nullptr);

    ZBIntDictionary copy(dictionary);
    EXPECT_EQ(copy.capacity(), 16u);
    EXPECT_EQ(probe->retainCount(), 2);
    ZBIntDictionary merged;
    merged.setCStringForKey("old", 0);
    merged.setIntDictionary(copy);
    EXPECT_EQ(merged.objectForKey(0), probe);

    dictionary.setObjectForKey(nullptr, 0);
    copy.removeObjectForKey(0);
    merged.removeObjectAtIndex(unsigned(merged.findKey(0)));
    EXPECT_EQ(log, (std::vector<int>{1}));

    unsigned int capacity = dictionary.capacity();
    dictionary.removeAllKeys();
    EXPECT_EQ(dictionary.count(), 0u);
    EXPECT_EQ(dictionary.capacity(), capacity);  // the arrays stay
    dictionary.setCStringForKey("back", 3);
    EXPECT_STREQ(dictionary.cStringForKey(3), "back");
}
