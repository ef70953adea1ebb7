// The schema's attribute and class types keep their own copies of what they are made from.

// system
#include <cstring>

#include <gtest/gtest.h>

// directory
#include "directory/VDataClass.h"

namespace {

// Makes attributes and classes from caller-owned arrays, then checks what they hold and how a
// class lists its required and optional attributes.
TEST(VDataClassTest, CopiesAndLists)
{
    uint32_t oid[] = {2, 5, 4, 3};
    char name[] = "cn";
    VDataAttribute cn(3, oid, 4, name);
    // Both sources are overwritten after construction, so an attribute that had kept the pointers
    // would now read back 99 and "xn".
    oid[3] = 99;
    name[0] = 'x';
    uint32_t count = 0;
    const uint32_t* components = cn.getObjectID(count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(components[3], 3u);
    EXPECT_STREQ(cn.getName(), "cn");
    EXPECT_EQ(cn.getID(), 3);
    VDataAttribute empty(0, nullptr, 0, "objectClass");
    EXPECT_EQ(empty.getObjectID(count), nullptr);
    EXPECT_EQ(count, 0u);

    VDataClass top(0, nullptr, 0, "top", nullptr);
    // The array now holds 2, 5, 4, 99, but only three components are passed, so index 2 gives 4.
    VDataClass person(2, oid, 3, "person", &top);
    EXPECT_EQ(person.getParent(), &top);
    EXPECT_EQ(top.getParent(), nullptr);
    EXPECT_EQ(person.getRequired(count), nullptr);
    EXPECT_EQ(count, 0u);
    person.appendRequired(&cn);
    person.appendOptional(&empty);
    person.appendOptional(&cn);
    VDataAttribute* const* optional = person.getOptional(count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(optional[0], &empty);
    EXPECT_EQ(optional[1], &cn);
    EXPECT_EQ(person.getRequired(count)[0], &cn);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(person.getObjectID(count)[2], 4u);
    EXPECT_EQ(count, 3u);
}

}  // namespace
