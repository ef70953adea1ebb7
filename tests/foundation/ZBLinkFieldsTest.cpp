// The named-field list helpers: order after appends, prepends and removals from either end or
// the middle, and an element in no list (or in another one) left alone by an unlink.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZBLinkFields.h"

namespace {

struct Item {
    char name;
    Item* prev = nullptr;
    Item* next = nullptr;
    Item* otherPrev = nullptr;
    Item* otherNext = nullptr;
};

struct Items {
    Item* first = nullptr;
    Item* last = nullptr;
    void append(Item* i) { ZBLinkAppend<&Item::prev, &Item::next>(first, last, i); }
    void prepend(Item* i) { ZBLinkPrepend<&Item::prev, &Item::next>(first, last, i); }
    void unlink(Item* i) { ZBLinkUnlink<&Item::prev, &Item::next>(first, last, i); }
    // The names front to back, then back to front, so both directions are checked.
    std::string order() const
    {
        std::string forward, backward;
        for (Item* i = first; i != nullptr; i = i->next) forward += i->name;
        for (Item* i = last; i != nullptr; i = i->prev) backward += i->name;
        return forward + "/" + backward;
    }
};

TEST(ZBLinkFields, KeepOrderThroughAppendPrependAndUnlink)
{
    Item a{'a'}, b{'b'}, c{'c'}, d{'d'};
    Items list;
    list.append(&b);
    list.append(&c);
    list.prepend(&a);
    list.append(&d);
    EXPECT_EQ(list.order(), "abcd/dcba");
    list.unlink(&b);
    EXPECT_EQ(list.order(), "acd/dca");
    list.unlink(&a);
    list.unlink(&d);
    EXPECT_EQ(list.order(), "c/c");
    list.unlink(&c);
    EXPECT_EQ(list.order(), "/");
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    list.prepend(&d);
    EXPECT_EQ(list.order(), "d/d");
}

TEST(ZBLinkFields, UnlinkingAnUnlistedElementChangesNothing)
{
    Item a{'a'}, b{'b'}, loose{'x'};
    Items list;
    list.append(&a);
    list.append(&b);
    Item* otherFirst = nullptr;
    Item* otherLast = nullptr;
    ZBLinkAppend<&Item::otherPrev, &Item::otherNext>(otherFirst, otherLast, &b);
    list.unlink(&loose);
    ZBLinkUnlink<&Item::otherPrev, &Item::otherNext>(otherFirst, otherLast, &a);
    EXPECT_EQ(list.order(), "ab/ba");
    EXPECT_EQ(otherFirst, &b);
    EXPECT_EQ(otherLast, &b);
}

} // namespace
