// The directory service on the in-memory unit kind: normal DNs, routing to mount points, unit
// management and its storage file, the access rights by requester and operation (a subtree
// search cannot probe what it may not search below its base), and the default list.

// system
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileManager.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectorySearch.h"
#include "directory/VDirectoryService.h"

// tests
#include "DataTestSupport.h"
#include "MemoryDirectory.h"

namespace {

// Gives the whole file as a string. A file that cannot be read gives an empty string, the same as
// an empty file.
std::string readFile(const std::string& path)
{
    ZTError error = nullptr;
    ZBRef<ZTMutableData> data = ZBRef<ZTMutableData>::adopt(ZTFileManager::readContentsOfFile(path.c_str(), error, ZTObject::plainObject));
    return data ? std::string(data->bytes(), data->length()) : std::string();
}

class DirectoryServiceTest : public MemoryDirectoryTest {
protected:
    // Stands for a new start of the process: init has to rebuild the mount points and the rights
    // from the files under Directory, so a test that calls this checks what was really written.
    void restart()
    {
        VDirectory::retire();
        VDirectory::init();
    }
    // Where the service sends a delete of the DN: "unit:delete:relative DN", or the error.
    std::string routeOf(const std::string& dn)
    {
        // The null requester passes the rights checks, so the delete reaches the unit. The record
        // need not exist, because the unit notes the call even when it finds nothing; one that
        // does exist is really deleted.
        ZTError error = VDirectory::deleteDirectoryRecordByDN(dn.c_str(), nullptr);
        // Must come before lastCall: no unit was reached, so lastCall would still hold the call of
        // an earlier operation.
        if (error == &StorageNotDefinedError) return "none";
        return MemoryDirectory::lastCall();
    }
    // Adds as the server, with a null requester, so the rights list in force does not matter. A
    // failed ASSERT leaves only this helper, and the test that called it goes on.
    void add(const char* dn, const char* attributes)
    {
        ASSERT_EQ(VDirectory::addDirectoryRecordForDN(dn, dict(attributes).get(), nullptr), nullptr) << dn;
    }
    void setRights(const char* text)
    {
        ASSERT_EQ(VDirectory::setAccessRights(list(text).get()), nullptr) << text;
    }
    static bool exists(const std::string& path) { return ZTFileManager::fileExistsAtPath(path.c_str()); }

    // Lives as long as the fixture, so autoreleased objects stay valid through the whole test,
    // restarts included.
    ZBAutoreleasePool pool;
};

TEST(VNormalDNTest, NormalFormsAndSeparators)
{
    // Attribute names go to lower case and values keep theirs; blanks around names, values and
    // separators are dropped unless escaped. Escapes are decoded and written again only where
    // needed: \2C becomes an escaped comma, \41 becomes a plain A, and the byte 1 becomes \01. A #
    // is escaped only at the start of a value, and a lone backslash at the end is doubled. Text
    // without a name and value, or with an empty component, passes through.
    struct Case {
        const char* dn;
        const char* normal;
    } cases[] = {
        {"uid=a, cn=b", "uid=a,cn=b"},
        {"UID=a,cn=b", "uid=a,cn=b"},
        {" uid = a , cn = b ", "uid=a,cn=b"},
        {"\tuid=a\t,\tcn=b", "uid=a,cn=b"},
        {"cn=Ann Smith", "cn=Ann Smith"},
        {"cn=a\\,b,o=x", "cn=a\\,b,o=x"},
        {"cn=a\\2Cb,o=x", "cn=a\\,b,o=x"},
        {"cn=a\\2cb", "cn=a\\,b"},
        {"cn=\\41bc", "cn=Abc"},
        {"cn=\\ a", "cn=\\ a"},
        {"cn=a\\ ", "cn=a\\ "},
        {"cn=a \\ ", "cn=a \\ "},
        {"cn=#x", "cn=\\#x"},
        {"cn=a\\#", "cn=a#"},
        {"CN=a + SN=b", "cn=a+sn=b"},
        {"cn=a\\+b", "cn=a\\+b"},
        {"cn=tab\\09", "cn=tab\\09"},
        {"cn=x\x01y", "cn=x\\01y"},
        {"cn=x\\", "cn=x\\\\"},
        {"cn=x\\\\,o=y", "cn=x\\\\,o=y"},
        {"cn=\xc3\xa9t\xc3\xa9", "cn=\xc3\xa9t\xc3\xa9"},
        {"cn=a=b", "cn=a=b"},
        {"anyone", "anyone"},
        {"", ""},
        {"   ", ""},
        {"a=1,,b=2", "a=1,,b=2"},
    };
    for (const Case& c : cases) {
        VNormalDN normal(c.dn);
        EXPECT_STREQ(normal.cString(), c.normal) << c.dn;
        // Normalizing a normal DN must change nothing. Otherwise a DN that passes through
        // VNormalDN twice would stop matching the mount point it matched before.
        EXPECT_STREQ(VNormalDN(normal.cString()).cString(), c.normal) << "twice: " << c.dn;
    }
    // A null DN is taken as the empty one.
    EXPECT_STREQ(VNormalDN(nullptr).cString(), "");

    // The comma at index 5 follows a backslash and belongs to the value, so the first separator is
    // the one at index 7.
    EXPECT_EQ(DNFirstSeparator("cn=a\\,b,o=x", 11), 7);
    // The only comma is escaped, which leaves no separator: the result is -1, not the length.
    EXPECT_EQ(DNFirstSeparator("cn=a\\,b", 7), -1);
    // An ancestor is a proper suffix that starts right after an unescaped separator, compared
    // without regard to case. So "b,o=x" fails because its comma is escaped, "x" fails because
    // "ox" has no separator before the x, and a DN is not its own ancestor. In the row with two
    // backslashes the first escapes the second, so the comma after them does separate. The empty
    // DN counts as no ancestor here, although the root unit is mounted there.
    struct Ancestor {
        const char* ancestor;
        const char* dn;
        bool expected;
    } ancestors[] = {
        {"o=x", "cn=a\\,b,o=x", true},
        {"b,o=x", "cn=a\\,b,o=x", false},
        {"O=X", "cn=a,o=x", true},
        {"o=x", "o=x", false},
        {"", "o=x", false},
        {"o=x", "cn=x\\\\,o=x", true},
        {"x", "cn=a,ox", false},
        {"cn=a,o=x", "uid=k,cn=a,o=x", true},
    };
    for (const Ancestor& a : ancestors)
        EXPECT_EQ(DNIsAncestor(a.ancestor, unsigned(strlen(a.ancestor)), a.dn, unsigned(strlen(a.dn))),
                  a.expected)
            << a.ancestor << " / " << a.dn;
}

TEST_F(DirectoryServiceTest, RoutesNormalDNsToMountPoints)
{
    ASSERT_EQ(VDirectory::addStore("Example", "CN=Example", false), nullptr);
    // Mounted below Example and written with a hex escape, a capital and a blank. DNs under it
    // match both mount points, and the longer one has to win.
    ASSERT_EQ(VDirectory::addStore("Sub", "ou=a\\2Cb, cn=example", false), nullptr);
    // The fixed text "cn=,cn=example" has 14 characters, so this value has 184 and the DN built
    // from it is exactly 198 long, the longest that is still routed.
    const std::string longValue(198 - strlen("cn=,cn=example"), 'x');
    struct Case {
        std::string dn;
        // The unit, the operation and the DN relative to the mount point. Null stands for the long
        // value routed to Example, whose text is only known at run time.
        const char* route;
    } cases[] = {
        {"uid=john,cn=example", "Example:delete:uid=john"},
        {"cn=example", "Example:delete:"},
        {"CN=Example", "Example:delete:"},
        {"uid=john, cn=example", "Example:delete:uid=john"},
        {"UID=john ,CN = example", "Example:delete:uid=john"},
        {"uid=john,cn=other", "Main:delete:uid=john,cn=other"},
        {"", "Main:delete:"},
        {"cn=example,o=top", "Main:delete:cn=example,o=top"},
        {"x=1,ou=a\\,b,cn=example", "Sub:delete:x=1"},
        {"x=1,ou=a\\2cb,CN=example", "Sub:delete:x=1"},
        {"ou=a,b,cn=example", "Example:delete:ou=a,b"},
        {"uid=a\\,cn=example", "Main:delete:uid=a\\,cn=example"},
        {"cn=" + longValue + ",cn=example", nullptr},
        {"cn=" + longValue + "y,cn=example", "none"},
        {"  cn=" + longValue + " , cn=example", nullptr},
        {"cn=" + longValue.substr(2) + "\x01,cn=example", "none"},
    };
    // A mount point matches whole components at the end of the DN: "cn=example,o=top" goes to
    // Main, and so does "uid=a\,cn=example", whose comma is part of the value. An unescaped
    // "ou=a,b" is two components and does not reach Sub.
    for (const Case& c : cases) {
        if (c.route == nullptr) {
            // The limit applies to the normal form, not to the text passed in. The padded row is
            // longer than 198 but normalizes to 198 and is routed. The last row is 197 characters
            // as written, but its control byte grows to the three characters \01, which makes 199,
            // and it is refused.
            ASSERT_EQ(VNormalDN(c.dn.c_str()).length(), 198u) << c.dn;
            EXPECT_EQ(routeOf(c.dn), "Example:delete:cn=" + longValue) << c.dn;
        } else {
            EXPECT_EQ(routeOf(c.dn), c.route) << c.dn;
        }
    }
}

TEST_F(DirectoryServiceTest, StoresAreAddedMovedAndRemoved)
{
    ASSERT_EQ(VDirectory::addStore("Example", "cn=example", false), nullptr);
    // The rows run in order against the same service. A name is refused when it is empty, starts
    // with a dot or a tilde, or holds a blank, a tab, a slash or a backslash. Names are compared
    // without regard to case, base DNs in normal form, and the empty base already belongs to Main.
    // New fails twice before it is added, so a refused add must not leave its name taken.
    struct Case {
        const char* name;
        const char* base;
        ZTError expected;
    } cases[] = {
        {"", "o=1", &IncorrectStoreNameError},
        {".hidden", "o=1", &IncorrectStoreNameError},
        {"~tmp", "o=1", &IncorrectStoreNameError},
        {"a b", "o=1", &IncorrectStoreNameError},
        {"a/b", "o=1", &IncorrectStoreNameError},
        {"a\\b", "o=1", &IncorrectStoreNameError},
        {"a\tb", "o=1", &IncorrectStoreNameError},
        {"main", "o=1", &StoreNameExistsError},
        {"EXAMPLE", "o=1", &StoreNameExistsError},
        {"New", "", &BaseDNExistsError},
        {"New", "CN = Example", &BaseDNExistsError},
        {"New", "cn=new", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(VDirectory::addStore(c.name, c.base, false), c.expected) << c.name;
    EXPECT_TRUE(exists("Directory/New.memory"));
    // The store name and base are both free, so the refusal comes from the third argument alone:
    // there is no unit kind to serve it.
    EXPECT_EQ(VDirectory::addStore("Remote", "cn=remote", true), &UnitKindMissingError);
    // A static switch that stays on until it is cleared, so it is reset before the operations that
    // follow.
    MemoryDirectory::failCreate = true;
    EXPECT_EQ(VDirectory::addStore("Broken", "cn=broken", false), &DirectoryNotFoundError);
    MemoryDirectory::failCreate = false;

    EXPECT_EQ(routeOf("uid=a,cn=new"), "New:delete:uid=a");
    // Neither a target already in use nor a source where nothing is mounted may change the table.
    // The routes checked below would show it.
    EXPECT_EQ(VDirectory::relocateStore("cn=new", "cn=example"), &BaseDNExistsError);
    EXPECT_EQ(VDirectory::relocateStore("cn=gone", "cn=other"), &StorageNotDefinedError);
    // The store is found by its normal DN, whatever the spelling. Only the mount point moves: the
    // store is still New, so its routes keep that name.
    ASSERT_EQ(VDirectory::relocateStore("CN=New", "o=moved"), nullptr);
    EXPECT_EQ(routeOf("uid=a,cn=new"), "Main:delete:uid=a,cn=new");
    EXPECT_EQ(routeOf("uid=a,o=moved"), "New:delete:uid=a");
    // This dictionary also holds the units. That matters further down, where the storage file of
    // New may go only after this reference is dropped.
    ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
    // The unit itself has to know its new mount point, not only the table that is keyed by it.
    ZBRef<ZTString> mount = static_cast<VDirectory*>(units->objectForKey("o=moved"))->copyMountPoint();
    EXPECT_STREQ(mount->cString(), "o=moved");

    restart();  // the storage file holds every change
    EXPECT_EQ(routeOf("uid=a,o=moved"), "New:delete:uid=a");
    EXPECT_EQ(routeOf("uid=a,cn=example"), "Example:delete:uid=a");
    ZBRef<VSettings> table = ZBRef<VSettings>::adopt(VDirectory::readStorageTable());
    // The table maps mount points to store names, and the root unit is listed as an ordinary entry
    // under the empty DN.
    EXPECT_EQ(compact(table.get()), "{\"\"=Main;\"cn=example\"=Example;\"o=moved\"=New;}");

    EXPECT_EQ(VDirectory::deleteStore("nothing"), &StorageNotDefinedError);
    // The name is matched without regard to case, so "new" removes New. It is unmounted at once,
    // but the unit lives on while units refers to it.
    ASSERT_EQ(VDirectory::deleteStore("new"), nullptr);
    units = nullptr;  // the last holder of the unit
    EXPECT_FALSE(exists("Directory/New.memory"));
    EXPECT_EQ(routeOf("uid=a,o=moved"), "Main:delete:uid=a,o=moved");
    // A second start shows that the removal reached the storage file and not just the routing in
    // memory.
    restart();
    EXPECT_EQ(routeOf("uid=a,o=moved"), "Main:delete:uid=a,o=moved");
}

TEST_F(DirectoryServiceTest, FailedStorageWritesChangeNothing)
{
    ASSERT_EQ(VDirectory::addStore("Example", "cn=example", false), nullptr);
    // A folder in the file's place makes every rewrite of it fail.
    ASSERT_EQ(ZTFileManager::removeFileAtPath("Directory/Storage.settings"), nullptr);
    // removeFileAtPath comes first because the folder needs the same path. The routing already in
    // memory is not touched by this, so the checks below see only what the failed calls do.
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath("Directory/Storage.settings"), nullptr);

    EXPECT_NE(VDirectory::addStore("Third", "cn=third", false), nullptr);
    // The storage file made for the new unit has to go again when the table cannot be written, or
    // a later add of the same name would meet a leftover.
    EXPECT_FALSE(exists("Directory/Third.memory"));
    EXPECT_EQ(routeOf("uid=a,cn=third"), "Main:delete:uid=a,cn=third");
    EXPECT_NE(VDirectory::deleteStore("Example"), nullptr);
    // The failed delete must leave both halves in place: the mount point still routes, and the
    // storage file is still there.
    EXPECT_EQ(routeOf("uid=a,cn=example"), "Example:delete:uid=a");
    EXPECT_TRUE(exists("Directory/Example.memory"));
    // A relocation that cannot be written keeps the old mount point in memory, so memory and file
    // do not drift apart.
    EXPECT_NE(VDirectory::relocateStore("cn=example", "cn=elsewhere"), nullptr);
    EXPECT_EQ(routeOf("uid=a,cn=example"), "Example:delete:uid=a");

    // The same for the rights file.
    ZBRef<ZTArray> before = VDirectory::readAccessRights();
    ASSERT_EQ(ZTFileManager::removeFileAtPath("Directory/AccessRights.settings"), nullptr);
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath("Directory/AccessRights.settings"), nullptr);
    // The list offered here would let everyone create anything. The check at the end can therefore
    // tell it from the list in force before, which grants no create.
    EXPECT_NE(VDirectory::setAccessRights(list("((All, \"*\", \"*\", Allow, (create), (\"*\"), (\"*\"), (\"*\")))").get()),
              nullptr);
    ZBRef<ZTArray> after = VDirectory::readAccessRights();
    EXPECT_EQ(compact(after.get()), compact(before.get()));
    EXPECT_FALSE(VDirectory::checkAccessRight("anyone", "cn=x", "create"));
}

TEST_F(DirectoryServiceTest, WithoutStoresNothingIsRouted)
{
    VDirectory::retire();
    // Written between retire and init, because init is what reads it. An empty table is a valid
    // one and is not replaced by a default, so even the root unit is absent.
    ASSERT_EQ(ZTFileManager::rewrite("Directory/Storage.settings", "{}", 2, writeInPlace), nullptr);
    VDirectory::init();
    // findDirectoryRecords returns the records, so it reports failure through this variable
    // together with a null result, where the other two calls return the error itself.
    ZTError error = nullptr;
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("cn=a", nullptr), &StorageNotDefinedError);
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("", dict("{}").get(), nullptr), &StorageNotDefinedError);
    EXPECT_EQ(VDirectory::findDirectoryRecords("", error, nullptr, false, nullptr, true, 0, nullptr), nullptr);
    EXPECT_EQ(error, &StorageNotDefinedError);
}

TEST_F(DirectoryServiceTest, WithoutALocalKindNoStoreIsWritten)
{
    VDirectory::retire();
    // The whole folder goes, so init starts with no files and has to decide for itself what to
    // write.
    ASSERT_EQ(ZTFileManager::removeDirectoryAtPath("Directory", true), nullptr);
    // Set while the service is retired, so that the next init finds no kind from which to make a
    // root store.
    VDirectory::setUnitKinds(nullptr, nullptr);
    VDirectory::init();
    // The rights list does not depend on a unit kind and is written all the same. The storage file
    // stays away, so no table names a store that was not made.
    EXPECT_TRUE(exists("Directory/AccessRights.settings"));
    EXPECT_FALSE(exists("Directory/Storage.settings"));
    EXPECT_EQ(routeOf("cn=a"), "none");
}

// The brackets make an empty key visible: the base of a relative search shows up as "[]". A null
// dictionary gives the same empty string as one without records, so callers that care test for
// null first.
std::string keysOf(const ZTDictionary* found)
{
    std::string keys;
    for (unsigned int i = 0; found != nullptr && i < found->count(); i++) keys += std::string("[") + found->keyAtIndex(i) + "]";
    return keys;
}

TEST_F(DirectoryServiceTest, SearchKeysNameFullOrRelativeDNs)
{
    ASSERT_EQ(VDirectory::addStore("Example", "cn=example", false), nullptr);
    add("cn=example", "{o = top;}");
    add("uid=john,cn=example", "{cn = John;}");
    add("uid=kid,uid=john,cn=example", "{cn = Kid;}");
    // No mount point matches o=root, so this record lands in Main and shows which unit a search at
    // the empty DN looks in.
    add("o=root", "{o = root;}");
    // Without subtree only the direct children are found, without the base; with it, the base and
    // everything below. Relative keys drop the base: under cn=example,
    // "uid=kid,uid=john,cn=example" becomes "uid=kid,uid=john" and the base itself gets the empty
    // key. A search at the empty DN stays in the root unit and does not go down into Example,
    // which is why only o=root appears.
    struct Case {
        const char* base;
        bool relative;
        bool subtree;
        const char* requester;
        const char* keys;
    } cases[] = {
        {"cn=example", false, true, nullptr, "[cn=example][uid=john,cn=example][uid=kid,uid=john,cn=example]"},
        {"cn=example", false, false, nullptr, "[uid=john,cn=example]"},
        {"cn=example", true, false, nullptr, "[uid=john]"},
        {"cn=example", true, true, "anyone", "[][uid=john][uid=kid,uid=john]"},
        {"uid=john,cn=example", false, false, "anyone", "[uid=kid,uid=john,cn=example]"},
        {"uid=john,cn=example", true, true, nullptr, "[][uid=kid]"},
        {"", false, false, nullptr, "[o=root]"},
        {"", true, true, "anyone", "[o=root]"},
    };
    for (const Case& c : cases) {
        ZTError error = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            c.base, error, nullptr, c.relative, nullptr, c.subtree, 0, c.requester));
        ASSERT_TRUE(found) << c.base << " " << (error != nullptr ? error->cString() : "");
        EXPECT_EQ(keysOf(found.get()), c.keys) << c.base << " relative " << c.relative << " subtree " << c.subtree;
    }

    add("uid=solo,cn=example", "{cn = Solo;}");
    // The new name is a full DN. "uid=solo" alone belongs to Main while the record is in Example,
    // and a rename does not carry a record from one unit to another.
    EXPECT_EQ(VDirectory::renameDirectoryRecordForDN("uid=solo,cn=example", "uid=solo", nullptr, true),
              &CrossUnitMoveError);
    EXPECT_EQ(VDirectory::renameDirectoryRecordForDN("uid=solo,cn=example", "uid=so, cn=example", nullptr, true),
              nullptr);
    // The unit sees both names relative to its mount point and in normal form, without the blank
    // passed above.
    EXPECT_EQ(MemoryDirectory::lastCall(), "Example:rename:uid=solo>uid=so");

    // Children first, at any depth, then the records themselves.
    ASSERT_EQ(VDirectory::deleteRecordChildrenByDN("cn=example", 1, nullptr), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> left = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords("cn=example", error, nullptr, false, nullptr, true, 0, nullptr));
    // The base record stays, and uid=kid, two levels down, is gone along with its parent.
    EXPECT_EQ(keysOf(left.get()), "[cn=example]");
    add("uid=again,cn=example", "{cn = Again;}");
    // The default list grants no delete, so a named requester is refused although the server may
    // do the same. A missing base is an error of its own and not an empty success.
    EXPECT_EQ(VDirectory::deleteRecordChildrenByDN("cn=example", 0, "anyone"), &VDirectory::AccessDeniedError);
    EXPECT_EQ(VDirectory::deleteRecordChildrenByDN("cn=nothing,cn=example", 0, nullptr), &VDirectory::RecordDNNotFoundError);
}

// Records used by the rights cases: a tree under cn=example in the root unit.
class DirectoryRightsTest : public DirectoryServiceTest {
protected:
    // The base class has to run first, because it brings up the service these records go into.
    // They are added with a null requester, so no rights are needed.
    void SetUp() override
    {
        DirectoryServiceTest::SetUp();
        add("cn=example", "{cn = Example; o = example;}");
        add("uid=ann,cn=example", "{cn = Ann; mail = \"ann@example.com\"; userPassword = secret1;}");
        add("uid=bob,cn=example", "{cn = Bob; mail = \"bob@example.com\"; userPassword = secret2;}");
        add("uid=kid,uid=ann,cn=example", "{cn = Kid; userPassword = secret3;}");
    }
};

// These are in normal form, so they can be compared with keys and used as requesters directly. As
// requesters, top is an ancestor of the other three, ann is the parent of kid, and ann and bob are
// brothers.
constexpr const char* ann = "uid=ann,cn=example";
constexpr const char* bob = "uid=bob,cn=example";
constexpr const char* kid = "uid=kid,uid=ann,cn=example";
constexpr const char* top = "cn=example";

TEST_F(DirectoryRightsTest, ElementsRequestersAndOperations)
{
    enum Op { create, remove, modify, read, search };
    // A list element holds a name, a DN pattern, a requester pattern or one of the words self,
    // parent, child and brother, then Allow or Deny, the entry operations, and the attributes that
    // may be read, searched and modified. For an attribute the first element that matches DN,
    // requester and attribute decides, so swapping a Deny and an Allow swaps the answer. With no
    // match the request is refused. A null requester is the server and passes even an empty list.
    struct Case {
        const char* list;  // null: the default list
        // parent and child reach any depth: top may delete kid, two levels below it. brother means
        // the same parent, so it includes the record itself and also two DNs that have no parent
        // at all. None of the other three words covers the relation of a record to itself except
        // self.
        const char* requester;
        const char* dn;
        Op op;
        // The names must all be granted, but different elements may do it: with cn in one Allow
        // and MAIL in the next, "(cn, mail)" passes. Attribute names ignore case, while the words
        // create and Deny do not: "Create" grants nothing, and "DENY" is not a denial.
        const char* attributes;  // for modify, read, search: a property-list array
        // Badly formed elements grant nothing and do not stop the list: one with a list for its DN
        // pattern, or with only three items, is passed over and the next one still counts. An
        // entry operation or attribute given as a bare word, not as a list, is ignored too.
        bool expected;
    } cases[] = {
        {nullptr, "anyone", ann, read, "(cn, mail, Mail)", true},
        {nullptr, "anyone", ann, read, "(userPassword)", false},
        {nullptr, "anyone", ann, read, "(USERPASSWORD)", false},
        {nullptr, "anyone", ann, read, "(Password)", false},
        {nullptr, ann, ann, read, "(userPassword)", false},
        {nullptr, nullptr, ann, read, "(userPassword)", true},
        {nullptr, "anyone", ann, search, "(cn, mail)", true},
        {nullptr, "anyone", ann, search, "(cn, userpassword)", false},
        {nullptr, ann, ann, modify, "(cn)", false},
        {nullptr, ann, ann, create, nullptr, false},
        {nullptr, ann, ann, remove, nullptr, false},
        {nullptr, nullptr, ann, remove, nullptr, true},

        {"((S, \"*\", self, \"\", (), (), (), (\"*\")))", ann, ann, modify, "(cn, mail)", true},
        {"((S, \"*\", SELF, \"\", (), (), (), (\"*\")))", " UID=ann , cn=example", ann, modify, "(cn)", true},
        {"((S, \"*\", self, \"\", (), (), (), (\"*\")))", ann, bob, modify, "(cn)", false},
        {"((S, \"*\", self, \"\", (), (), (), (\"*\")))", "anyone", ann, modify, "(cn)", false},

        {"((P, \"*\", parent, \"\", (create, delete), (), (), ()))", top, ann, create, nullptr, true},
        {"((P, \"*\", parent, \"\", (create, delete), (), (), ()))", top, kid, remove, nullptr, true},
        {"((P, \"*\", parent, \"\", (create, delete), (), (), ()))", top, top, create, nullptr, false},
        {"((P, \"*\", parent, \"\", (create, delete), (), (), ()))", ann, kid, create, nullptr, true},
        {"((P, \"*\", parent, \"\", (create, delete), (), (), ()))", ann, bob, create, nullptr, false},
        {"((P, \"*\", parent, \"\", (create), (), (), ()))", top, ann, remove, nullptr, false},
        {"((P, \"*\", parent, \"\", (Create), (), (), ()))", top, ann, create, nullptr, false},

        {"((C, \"*\", child, \"\", (delete), (), (), ()))", kid, ann, remove, nullptr, true},
        {"((C, \"*\", child, \"\", (delete), (), (), ()))", kid, top, remove, nullptr, true},
        {"((C, \"*\", child, \"\", (delete), (), (), ()))", kid, bob, remove, nullptr, false},
        {"((C, \"*\", child, \"\", (delete), (), (), ()))", kid, kid, remove, nullptr, false},

        {"((B, \"*\", brother, \"\", (), (\"*\"), (), ()))", ann, bob, read, "(cn)", true},
        {"((B, \"*\", brother, \"\", (), (\"*\"), (), ()))", ann, ann, read, "(cn)", true},
        {"((B, \"*\", brother, \"\", (), (\"*\"), (), ()))", ann, top, read, "(cn)", false},
        {"((B, \"*\", brother, \"\", (), (\"*\"), (), ()))", kid, bob, read, "(cn)", false},
        {"((B, \"*\", brother, \"\", (), (\"*\"), (), ()))", "o=a", "o=b", read, "(cn)", true},

        {"((X, \"uid=*,cn=example\", \"uid=*, cn=example\", \"\", (), (cn), (), ()))", ann, bob, read, "(cn)", true},
        {"((X, \"uid=*,cn=example\", \"uid=*, cn=example\", \"\", (), (cn), (), ()))", ann, bob, read, "(mail)", false},
        {"((X, \"uid=*,cn=example\", \"uid=*, cn=example\", \"\", (), (cn), (), ()))", ann, top, read, "(cn)", false},
        {"((X, \"uid=*,cn=example\", \"uid=*, cn=example\", \"\", (), (cn), (), ()))", "anyone", bob, read, "(cn)", false},
        {"((X, \"*, CN=Example\", \"*\", \"\", (), (cn), (), ()))", "anyone", kid, read, "(cn)", true},

        {"((D, \"*\", \"*\", Deny, (), (), (), (mail)), (A, \"*\", \"*\", Allow, (), (), (), (mail)))", ann, ann, modify, "(mail)", false},
        {"((A, \"*\", \"*\", Allow, (), (), (), (mail)), (D, \"*\", \"*\", Deny, (), (), (), (mail)))", ann, ann, modify, "(mail)", true},
        {"((A, \"*\", \"*\", Allow, (), (), (), (cn)))", ann, ann, modify, "(cn, mail)", false},
        {"((A, \"*\", \"*\", Allow, (), (), (), (cn)), (B, \"*\", \"*\", Allow, (), (), (), (MAIL)))", ann, ann, modify, "(cn, mail)", true},
        {"((A, \"*\", \"*\", Allow, (), (), (), (cn, \"*\")), (D, \"*\", \"*\", Deny, (), (), (), (\"*\")))", ann, ann, modify, "(cn, mail)", true},
        {"((A, \"*\", \"*\", deny, (create), (), (), ()))", ann, ann, create, nullptr, true},
        {"((A, \"*\", \"*\", DENY, (create), (), (), ()))", ann, ann, create, nullptr, true},
        {"((A, \"*\", \"*\", Deny, (create), (), (), ()))", ann, ann, create, nullptr, false},
        {"((A, \"*\", \"*\", (Allow), (create), (\"*\"), (\"*\"), (\"*\")))", ann, ann, create, nullptr, false},
        {"((A, \"*\", \"*\", (Allow), (create), (\"*\"), (\"*\"), (\"*\")))", ann, ann, read, "(cn)", false},
        {"((A, (x), \"*\", Allow, (create), (), (), ()), (B, \"*\", \"*\", Allow, (create), (), (), ()))", ann, ann, create, nullptr, true},
        {"((A, \"*\", \"*\"), (B, \"*\", \"*\", Allow, (create), (), (), ()))", ann, ann, create, nullptr, true},
        {"((A, \"*\", \"*\", Allow, create, cn, cn, cn))", ann, ann, create, nullptr, false},
        {"((A, \"*\", \"*\", Allow, create, cn, cn, cn))", ann, ann, read, "(cn)", false},
        {"()", ann, ann, read, "(cn)", false},
        {"()", nullptr, ann, read, "(cn)", true},
    };
    // Empty stands for the default list, which is already in force when the test starts. The first
    // rows thus run on the list the service wrote itself.
    const char* current = "";
    for (const Case& c : cases) {
        const char* wanted = c.list != nullptr ? c.list : "";
        // Compares the text, so rows that share a list do not write the rights file again.
        if (std::string(wanted) != current) {
            ZBRef<ZTArray> rights = c.list != nullptr ? list(c.list) : ZBRef<ZTArray>::adopt(VDirectoryRightsDefaultList());
            ASSERT_EQ(VDirectory::setAccessRights(rights.get()), nullptr);
            current = wanted;
        }
        bool granted = false;
        switch (c.op) {
        case create: granted = VDirectory::checkAccessRight(c.requester, c.dn, "create"); break;
        case remove: granted = VDirectory::checkAccessRight(c.requester, c.dn, "delete"); break;
        // Reading is checked name by name, starting from true, so one refused name makes the row
        // false.
        case read: {
            ZBRef<ZTArray> names = list(c.attributes);
            granted = true;
            for (int i = 0; i < names->count(); i++)
                granted = granted && VDirectory::checkReadAttribute(c.requester, c.dn, names->cStringAtIndex(i));
            break;
        }
        case modify:
        // Searching and modifying pass the whole array in one call, which must be refused if a
        // single name in it is not granted.
        case search: {
            ZBRef<ZTArray> names = list(c.attributes);
            granted = VDirectory::checkAttributes(c.requester, c.dn,
                                                  c.op == modify ? VDirectory::modifiableList : VDirectory::searchableList,
                                                  *names);
            break;
        }
        }
        // The message carries the whole row, because many rows share the same list and a line
        // number alone would not tell them apart.
        EXPECT_EQ(granted, c.expected) << (c.list ? c.list : "default") << " | "
                                       << (c.requester ? c.requester : "(server)") << " | " << c.dn << " | op " << c.op
                                       << " " << (c.attributes ? c.attributes : "");
    }
}

// The operations apply the checks: an update is refused whole, reads and searches keep only
// what may be read, and a filter naming a password cannot test it where that is not searchable.
TEST_F(DirectoryRightsTest, OperationsApplyTheChecks)
{
    setRights("((Names, \"*\", \"*\", \"\", (), (cn), (cn, mail), (cn)))");
    // cn may be modified and mail may not, so the whole update is refused and not just the mail
    // part.
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(ann, nullptr, dict("{cn = X; mail = \"x@y\";}").get(), nullptr, ann),
              &VDirectory::AccessDeniedError);
    // The same with the two names in different arguments: the cn to store is allowed, but the mail
    // in the list is not, and both arguments are checked.
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(ann, dict("{cn = X;}").get(), nullptr, list("(mail)").get(), ann),
              &VDirectory::AccessDeniedError);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(ann, error, nullptr, nullptr));
    ASSERT_TRUE(record);
    // Still Ann: the refusals came before anything was written, including the cn that would have
    // been allowed on its own.
    EXPECT_STREQ(record->cStringForKey("cn"), "Ann");
    // CN is matched with cn without regard to case, and the value is stored under cn, as the
    // search below shows with cn=X.
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(ann, nullptr, dict("{CN = X;}").get(), nullptr, ann), nullptr);
    // The list names no entry operation, so creating, deleting and renaming are refused even to
    // ann, who may modify cn.
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("uid=new,cn=example", dict("{cn = N;}").get(), ann),
              &VDirectory::AccessDeniedError);
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN(bob, "anyone"), &VDirectory::AccessDeniedError);
    EXPECT_EQ(VDirectory::renameDirectoryRecordForDN(bob, "uid=b,cn=example", ann, false), &VDirectory::AccessDeniedError);

    // Only cn is readable: searches find every match with cn alone, and no error.
    const char* text = "(mail=*)";
    VDirectorySearchPtr filter(VDirectorySearch::readFromString(text));
    // mail is searchable but not readable. The filter may therefore pick ann and bob, the two
    // records that have a mail, while the result holds only their cn.
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords(top, error, filter.get(), false, nullptr, true, 0, "anyone"));
    ASSERT_TRUE(found);
    EXPECT_EQ(compact(found.get()), "{\"uid=ann,cn=example\"={cn=X;};\"uid=bob,cn=example\"={cn=Bob;};}");
    record = ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(bob, error, nullptr, "anyone"));
    EXPECT_EQ(compact(record.get()), "{cn=Bob;}");
    ZBRef<ZTDictionary> readable = ZBRef<ZTDictionary>::adopt(
        VDirectory::leaveReadableAttributes("anyone", bob, dict("{CN = a; mail = b;}").get()));
    // The attribute keeps the spelling of the record passed in; only the comparison with the list
    // ignores case.
    EXPECT_EQ(compact(readable.get()), "{CN=a;}");
    // A filter on what no record lets the requester search finds nothing, and is no error.
    text = "(userPassword=secret*)";
    filter = VDirectorySearchPtr(VDirectorySearch::readFromString(text));
    found = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords(top, error, filter.get(), false, nullptr, true, 0, "anyone"));
    ASSERT_TRUE(found);
    // An empty dictionary and no error, so the requester cannot tell a forbidden filter from one
    // that matches nothing.
    EXPECT_EQ(found->count(), 0u);
    EXPECT_EQ(error, nullptr);
}

// A subtree holds its base. A record where the filter's attributes are not searchable is left
// out and the search goes on: passwords are searchable at cn=example only, and uid=ann is not
// searchable at all.
TEST_F(DirectoryRightsTest, SearchesLeaveOutRecordsTheyMayNotSearch)
{
    // The order carries the meaning. Top comes before Hide, so passwords are searchable at
    // cn=example and denied elsewhere. For cn at uid=bob, Top does not match the DN, Hide does not
    // name the attribute, NotAnn is for another DN, and ReadAll grants it. Placed before NotAnn,
    // ReadAll would let ann be found.
    setRights("((Top, \"cn=example\", \"*\", \"\", (), (\"*\"), (\"*\"), ()),"
              " (Hide, \"*\", \"*\", Deny, (), (userPassword), (userPassword), ()),"
              " (NotAnn, \"uid=ann,cn=example\", \"*\", Deny, (), (), (\"*\"), ()),"
              " (ReadAll, \"*\", \"*\", Allow, (), (\"*\"), (\"*\"), ()))");
    // Gives the base a password of its own, so a password filter has something to find there. It
    // is done as the server, because the list grants no modification.
    ASSERT_EQ(VDirectory::updateDirectoryRecordForDN(top, nullptr, dict("{userPassword = secret0;}").get(), nullptr, nullptr), nullptr);
    // Every attribute in the filter has to be searchable, also one that would not decide the
    // match. The cn part of the "or" filter is true for bob, yet he is left out because of
    // userPassword. The negated filter is true for bob too: counting his password as merely not
    // matching would let him in. Below the hidden ann, kid is still found, so leaving out a record
    // does not leave out its children.
    struct Case {
        const char* base;
        const char* filter;
        const char* requester;
        const char* keys;
    } cases[] = {
        {top, "(userPassword=*)", "anyone", "[cn=example]"},
        {top, "(|(cn=*)(userPassword=x))", "anyone", "[cn=example]"},
        {top, "(!(userPassword=nothing))", ann, "[cn=example]"},
        {top, "(cn=*)", "anyone", "[cn=example][uid=bob,cn=example][uid=kid,uid=ann,cn=example]"},
        {top, "(userPassword=*)", nullptr, "[cn=example][uid=ann,cn=example][uid=bob,cn=example][uid=kid,uid=ann,cn=example]"},
        {ann, "(userPassword=secret*)", "anyone", ""},
        {ann, "(cn=*)", "anyone", "[uid=kid,uid=ann,cn=example]"},
        {ann, "(cn=*)", nullptr, "[uid=ann,cn=example][uid=kid,uid=ann,cn=example]"},
    };
    for (const Case& c : cases) {
        // The parser gets a pointer of its own, so c.filter still names the whole text in the
        // messages below.
        const char* cursor = c.filter;
        VDirectorySearchPtr filter(VDirectorySearch::readFromString(cursor));
        ZTError error = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords(c.base, error, filter.get(), false, nullptr, true, 0, c.requester));
        // Tested apart from the keys, because keysOf gives an empty string for null as well and
        // the row that expects no records would pass on a failed search.
        ASSERT_TRUE(found) << c.filter;
        EXPECT_EQ(error, nullptr) << c.filter;
        EXPECT_EQ(keysOf(found.get()), c.keys) << c.base << " " << c.filter;
    }
}

TEST_F(DirectoryRightsTest, DefaultListIsWrittenAndReadBack)
{
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(ann, error, nullptr, "anyone"));
    ASSERT_TRUE(record);
    // The hidden attribute is missing from the result, and the read itself succeeds. The same read
    // as the server, below, shows that the record does hold it.
    EXPECT_EQ(record->objectForKey("userPassword"), nullptr);
    EXPECT_STREQ(record->cStringForKey("mail"), "ann@example.com");
    record = ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(ann, error, nullptr, nullptr));
    EXPECT_STREQ(record->cStringForKey("userPassword"), "secret1");
    // Both default elements have an empty last list, so nobody but the server can modify a record
    // until the list is changed.
    EXPECT_EQ(VDirectory::updateDirectoryRecordForDN(ann, nullptr, dict("{cn = X;}").get(), nullptr, "anyone"),
              &VDirectory::AccessDeniedError);

    // No list was set in this test, so what is in the file was put there when the service started.
    std::string text = readFile("Directory/AccessRights.settings");
    EXPECT_NE(text.find("HidePasswords"), std::string::npos) << text;
    EXPECT_NE(text.find("ReadAll"), std::string::npos) << text;
    restart();
    ZBRef<ZTArray> current = VDirectory::readAccessRights();
    ZBRef<ZTArray> defaults = ZBRef<ZTArray>::adopt(VDirectoryRightsDefaultList());
    EXPECT_EQ(compact(current.get()), compact(defaults.get()));
    // HidePasswords has to stay ahead of ReadAll: the first match decides, and in the other order
    // the "*" of ReadAll would give passwords to everyone.
    EXPECT_EQ(compact(current.get()),
              "((HidePasswords,\"*\",\"*\",Deny,(),(userPassword,Password),(userPassword,Password),()),"
              "(ReadAll,\"*\",\"*\",Allow,(),(\"*\"),(\"*\"),()))");

    // A changed list is what the next start reads; an unreadable file gives an empty list.
    setRights("((Mine, \"*\", self, \"\", (), (\"*\"), (), ()))");
    restart();
    // The default list refuses ann her own password, so a grant here can only come from the list
    // just saved. It replaced the default and was not added to it, or ReadAll would let her read
    // bob's cn.
    EXPECT_TRUE(VDirectory::checkReadAttribute(ann, ann, "userPassword"));
    EXPECT_FALSE(VDirectory::checkReadAttribute(ann, bob, "cn"));
    VDirectory::retire();
    // An array that is opened and not closed, so it cannot be parsed. It is put in place while the
    // service is retired, for init to read.
    ASSERT_EQ(ZTFileManager::rewrite("Directory/AccessRights.settings", "((", 2, writeInPlace), nullptr);
    VDirectory::init();
    // The default list would allow this read, so the refusal shows that a damaged file does not
    // bring the default back. The server still passes.
    EXPECT_FALSE(VDirectory::checkReadAttribute("anyone", ann, "cn"));
    EXPECT_TRUE(VDirectory::checkReadAttribute(nullptr, ann, "cn"));
}

TEST(VDirectoryRightsTest, ElementTestsAndObjectClasses)
{
    ZBAutoreleasePool pool;
    // The fourth item must be there and be a string, and any string but Deny grants, the empty one
    // included. A null element, one with three items, or a list in that place grants nothing.
    EXPECT_FALSE(IsGranted(nullptr));
    EXPECT_FALSE(IsGranted(list("(a, \"*\", \"*\")").get()));
    EXPECT_FALSE(IsGranted(list("(a, \"*\", \"*\", (Allow))").get()));
    EXPECT_FALSE(IsGranted(list("(a, \"*\", \"*\", Deny)").get()));
    EXPECT_TRUE(IsGranted(list("(a, \"*\", \"*\", \"\")").get()));
    // Looks for the word in the fifth item. An element that ends before it, or a null one, holds
    // no operation and gives false.
    EXPECT_TRUE(HasEntryLevel(list("(a, \"*\", \"*\", \"\", (create))").get(), "create"));
    EXPECT_FALSE(HasEntryLevel(list("(a, \"*\", \"*\", \"\", (create))").get(), "delete"));
    EXPECT_FALSE(HasEntryLevel(list("(a, \"*\", \"*\", \"\")").get(), "create"));
    EXPECT_FALSE(HasEntryLevel(nullptr, "create"));

    // The class may be a single string or an array of them, compared without regard to case. A
    // dictionary does not match even when the name is among its values, and null gives false.
    EXPECT_TRUE(VDirectory::checkObjectClass(str("Person").get(), "person"));
    EXPECT_TRUE(VDirectory::checkObjectClass(list("(top, Person)").get(), "PERSON"));
    EXPECT_FALSE(VDirectory::checkObjectClass(list("(top)").get(), "person"));
    EXPECT_FALSE(VDirectory::checkObjectClass(dict("{a = person;}").get(), "person"));
    EXPECT_FALSE(VDirectory::checkObjectClass(nullptr, "person"));
}

}  // namespace
