// ACAP dataset and entry paths: what each name form gives, what is refused (the ACAP specials,
// the components that could reach beside or above a set, paths too deep to store), and the
// full form written back.

// system
#include <gtest/gtest.h>

// this folder
#include "access/VDataSetName.h"

namespace {

// Flattens a parsed name to one line that the table below can compare: the kind ("-" when null, as
// for "/"), then the owner, the path components and the entry. Owner and entry are printed only
// when set, so an absent entry leaves no trace, while an empty one would show as " entry=".
std::string describe(const VDataSetName& name)
{
    std::string text = name.kind != nullptr ? name.kind : "-";
    if (name.owner) text += " owner=" + *name.owner;
    for (const std::string& part : name.path) text += " " + part;
    if (name.entry) text += " entry=" + *name.entry;
    return text;
}

TEST(VDataSetName, FormsAndRefusals)
{
    struct Case {
        std::string name;
        // When true, the last component after the class becomes the entry instead of part of the
        // path: "/addressbook/~/Friends/FRED" gives the path addressbook, friends and the entry
        // fred.
        bool lastIsEntry;
        const char* result;  // null: refused
    } cases[] = {
        {"/", false, "-"},
        {"/addressbook/~/friends/", false, "~ addressbook friends"},
        {"/byowner/~/addressbook/friends", false, "~ addressbook friends"},
        {"/addressbook/user/Fred/personal", false, "user owner=fred addressbook personal"},
        {"/addressbook/~/fred", true, "~ addressbook entry=fred"},
        {"/addressbook/~/Friends/FRED", true, "~ addressbook friends entry=fred"},
        {"/AddressBook/~/Friends", false, "~ addressbook friends"},
        {"/addressbook/~", false, "~ addressbook"},
        {"/addressbook/~/", false, "~ addressbook"},
        // The class names a kind of set, never an entry.
        {"/addressbook/~/", true, "~ addressbook"},
        {"/ByOwner/~", false, "~"},
        {"/ByOwner/~", true, "~"},
        {"/addressbook/user", false, "user addressbook"},
        {"/addressbook/site/x", false, "site addressbook x"},
        {"/addressbook/group/staff/x", true, "group owner=staff addressbook entry=x"},
        {"/addressbook", false, nullptr},
        {"/addressbook/", false, nullptr},
        {"addressbook/~/", false, nullptr},
        {"", false, nullptr},
        {"/byowner", false, nullptr},
        {"/addressbook/everyone/x", false, nullptr},
        {"/addressbook/~x/", false, nullptr},
        {"/addressbook/~/a(b", false, nullptr},
        {"/addressbook/~/a#b", false, nullptr},
        {"/addressbook/~/a~b", false, nullptr},
        {"/addressbook/~/a\\b", false, nullptr},
        {"/addressbook/~/a)b", true, nullptr},
        // Empty, ".", ".." and control bytes are refused wherever they stand.
        {"/addressbook/~//x", false, nullptr},
        {"/addressbook/~/x//", false, nullptr},
        {"//~/x", false, nullptr},
        {"/addressbook/~/../bob", false, nullptr},
        {"/addressbook/~/./x", false, nullptr},
        {"/addressbook/~/x/..", true, nullptr},
        {"/addressbook/user//x", false, nullptr},
        {"/addressbook/user/../x", false, nullptr},
        {"/../~/x", false, nullptr},
        {"/addressbook/~/a\rb", false, nullptr},
        {"/addressbook/~/a\nb", true, nullptr},
        {std::string("/addressbook/~/a\0b", 18), true, nullptr},
        {"/addressbook/~/a\x7f", true, nullptr},
    };
    for (const Case& c : cases) {
        bool ok = false;
        // The length is passed explicitly so that the case with a NUL inside reaches the parser
        // whole, all 18 bytes of it; read as a C string it would end after "/a" and be accepted.
        VDataSetName name(c.name.data(), unsigned(c.name.size()), ok, c.lastIsEntry);
        EXPECT_EQ(ok, c.result != nullptr) << c.name;
        // Both conditions are needed: a null result cannot be compared with a string, and a
        // refused name has no parts worth describing. A mismatch between the two was already
        // reported above.
        if (ok && c.result != nullptr) {
            EXPECT_EQ(describe(name), c.result) << c.name;
        }
    }
}

TEST(VDataSetName, DepthIsBounded)
{
    std::string deep = "/addressbook/~";
    // The class counts as the first path component and "~" goes to the kind, so the loop starts at
    // 1. With a limit of 3 it would give "/addressbook/~/s/s", whose path is addressbook, s, s.
    for (unsigned int i = 1; i < VDataSetName::maxComponents; i++) deep += "/s";
    bool ok = false;
    EXPECT_EQ(VDataSetName(deep.c_str(), ok, false).path.size(), VDataSetName::maxComponents);
    EXPECT_TRUE(ok);
    // The entry is not a set: one component more is fine as an entry path only.
    (void)VDataSetName((deep + "/e").c_str(), ok, true);
    EXPECT_TRUE(ok);
    (void)VDataSetName((deep + "/s").c_str(), ok, false);
    // ok was true before this call, so the constructor itself must have cleared it for the set one
    // component too deep.
    EXPECT_FALSE(ok);
    (void)VDataSetName((deep + "/s/e").c_str(), ok, true);
    // Only the last component is taken as the entry; the set before it is still one too deep.
    EXPECT_FALSE(ok);
}

TEST(VDataSetName, FullEntryNames)
{
    bool ok = false;
    VDataSetName friends("/addressbook/~/friends", ok, false);
    ASSERT_TRUE(ok);
    // The entry is joined with a single slash to the form the set was named in.
    EXPECT_EQ(friends.fullEntryName("fred"), "/addressbook/~/friends/fred");
    VDataSetName root("/byowner/~/", ok, false);
    ASSERT_TRUE(ok);
    // With an empty path there is no class to put first, so the name stays in the "/byowner" form
    // and the class itself is the entry. The slash that ended the input is not doubled.
    EXPECT_EQ(root.fullEntryName("addressbook"), "/byowner/~/addressbook");
    VDataSetName other("/addressbook/user/bob/x", ok, false);
    ASSERT_TRUE(ok);
    // An owner has to come back between the kind and the rest of the path.
    EXPECT_EQ(other.fullEntryName("e"), "/addressbook/user/bob/x/e");
}

}  // namespace
