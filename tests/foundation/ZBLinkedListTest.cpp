// The intrusive list: order after appends, prepends and removals from either end or the
// middle, and an element in no list (or in another one) left alone by remove.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZBLinkedList.h"

namespace {

struct Item {
    char name;
    ZBLinks<Item> links;
    ZBLinks<Item> otherLinks;
};
using Items = ZBLinkedList<Item, &Item::links>;
using OtherItems = ZBLinkedList<Item, &Item::otherLinks>;

// The names front to back, then back to front, so both directions are checked.
std::string order(const Items& list)
{
    std::string forward, backward;
    for (Item* i = list.first(); i != nullptr; i = Items::next(i)) forward += i->name;
    for (Item* i = list.last(); i != nullptr; i = Items::previous(i)) backward += i->name;
    return forward + "/" + backward;
}

TEST(ZBLinkedList, KeepsOrderThroughAppendPrependAndRemove)
{
    Item a{'a', {}, {}}, b{'b', {}, {}}, c{'c', {}, {}}, d{'d', {}, {}};
    Items list;
    EXPECT_TRUE(list.isEmpty());
    list.append(&b);
    list.append(&c);
    list.prepend(&a);
    list.append(&d);
    EXPECT_EQ(order(list), "abcd/dcba");
    list.remove(&b);
    EXPECT_EQ(order(list), "acd/dca");
    list.remove(&a);
    list.remove(&d);
    EXPECT_EQ(order(list), "c/c");
    list.remove(&c);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_EQ(order(list), "/");
    EXPECT_EQ(Items::next(&c), nullptr);
    EXPECT_EQ(Items::previous(&c), nullptr);
}

TEST(ZBLinkedList, RemovingAnUnlistedElementChangesNothing)
{
    Item a{'a', {}, {}}, b{'b', {}, {}}, loose{'x', {}, {}};
    Items list;
    OtherItems other;
    list.append(&a);
    list.append(&b);
    other.append(&b);
    list.remove(&loose);
    other.remove(&a);
    EXPECT_EQ(order(list), "ab/ba");
    EXPECT_EQ(other.first(), &b);
    EXPECT_EQ(other.last(), &b);
}

} // namespace
