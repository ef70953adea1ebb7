// LDAP data bases on a real slapd: opened through the store registry, scanned with condition
// trees, changed (insert, modify, rename, delete) and checked with ldapsearch; settings errors.

// system
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileManager.h"

// directory
#include "directory/VDataBaseLDAP.h"
#include "directory/VDataSearch.h"
#include "directory/VProxyLDAP.h"

// this folder
#include "DataTestSupport.h"
#include "SlapdSupport.h"

namespace {

using S = VDataSearch;

// Each test opens its data base through open(), which stores it in base without closing the one
// held before, so a test that opens a second one closes the first itself.
class LDAPBaseTest : public DataFolderTest {
protected:
    void SetUp() override
    {
        DataFolderTest::SetUp();
        slapd = slapdtest::shared();
        // GTEST_SKIP leaves SetUp and the test body does not run, but TearDown still does, with
        // base null.
        if (slapd == nullptr) GTEST_SKIP() << "slapd is not installed";
    }
    void TearDown() override
    {
        // The base goes before the folder that holds its settings file. It is null after a skipped
        // test or a failed open.
        if (base != nullptr) base->close();
        DataFolderTest::TearDown();
    }
    // The text in extra comes after the standard entries, so a key given there appears twice. The
    // login test relies on the later LoginPassword being the one used.
    std::string settings(const std::string& extra = "") const
    {
        return "{Fields = (cn, objectClass, sn, description); Server = \"127.0.0.1:" + std::to_string(slapd->port) +
               "\"; BaseObject = \"ou=people,o=test\"; LoginName = \"cn=writer,o=test\"; LoginPassword = writerpw;" +
               extra + "}";
    }
    // Writes the settings to table.ldb but opens "table", so the registry has to find the file and
    // its kind by itself. Only the error is returned; the opened base is left in the fixture.
    ZTError open(const std::string& text)
    {
        std::string file = path("table.ldb");
        EXPECT_EQ(ZTFileManager::rewrite(file.c_str(), text.data(), unsigned(text.size()), writeInPlace), nullptr);
        ZTError error = nullptr;
        base = VDataBase::openBase(pathOf("table").get(), error);
        return error;
    }
    // The cn values a tree finds, sorted (the server's order is its own).
    std::string scan(VDataSearch* tree, ZTError& error)
    {
        // Takes the tree over, so callers can build one inside the call and must not use it again.
        // Being declared before the scanner, it is also destroyed after it.
        Tree owned(tree);
        // A failed start gives no scanner and leaves its cause in error. An empty result alone
        // does not tell failure from no match, so callers look at error too.
        std::unique_ptr<VDataBaseScanner> scanner(base->startScan(tree, nullptr, error));
        if (!scanner) return "";
        std::vector<std::string> values;
        while ((error = scanner->findNextRecord()) == nullptr) {
            ZBRef<ZTObject> cn = ZBRef<ZTObject>::adopt(scanner->getField("cn"));
            values.push_back(compact(cn.get()));
        }
        // Reaching the end of the table is the normal way out of the loop and becomes null;
        // another code stays in error for the caller.
        if (error == &VDataBaseScanner::EndOfTableResultCode) error = nullptr;
        // The order is by bytes of the printed form, so a value that compact() puts in quotes
        // comes before bare words: "x,y=z+w" stands ahead of alpha.
        std::sort(values.begin(), values.end());
        std::string found;
        for (const std::string& value : values) found += value + ";";
        return found;
    }
    slapdtest::Slapd* slapd = nullptr;
    VDataBase* base = nullptr;
};

// The steps build on each other: three entries are inserted, alpha is changed and renamed to
// "a,1", then that entry and "x,y=z+w" are deleted, which leaves only beta for the last scan.
TEST_F(LDAPBaseTest, ScansAndChangesAreSeenOnTheServer)
{
    ASSERT_EQ(open(settings()), nullptr);
    EXPECT_EQ(VDataBase::dataBaseManager(pathOf("table").get()), &VDataBase::LDAPManager);
    // The two sn values of alpha serve the condition on sn and the array check below.
    for (const char* record : {"{cn = alpha; objectClass = person; sn = (one, two); description = first;}",
                               "{cn = beta; objectClass = person; sn = b;}",
                               "{cn = \"x,y=z+w\"; objectClass = person; sn = c;}"})
        ASSERT_EQ(base->insertRecord(dict(record).get()), nullptr) << record;
    // The value with "," "=" "+" stayed one RDN value under the base object.
    EXPECT_NE(slapd->search("ou=people,o=test", "cn", "one").find("cn: x,y=z+w"), std::string::npos);

    ZTError error = nullptr;
    // scan() frees each tree, so each serves one case. A null tree sets no condition, and a test
    // on sn matches when one of several values fits: "two" finds alpha, whose sn is (one, two).
    struct Case {
        VDataSearch* tree;
        const char* found;
    } cases[] = {
        {nullptr, "\"x,y=z+w\";alpha;beta;"},
        {test(S::opEqual, "cn", "beta"), "beta;"},
        {test(S::opStartsWith, "cn", "al"), "alpha;"},
        {test(S::opContains, "cn", "et"), "beta;"},
        {test(S::opEndsWith, "cn", "+w"), "\"x,y=z+w\";"},
        {node(S::opAnd, {test(S::opEqual, "sn", "two"), test(S::opStartsWith, "cn", "a")}), "alpha;"},
        {node(S::opOr, {test(S::opEqual, "cn", "beta"), test(S::opEqual, "sn", "c")}), "\"x,y=z+w\";beta;"},
        {node(S::opNot, {test(S::opEqual, "cn", "beta")}), "\"x,y=z+w\";alpha;"},
    };
    for (const Case& c : cases) {
        std::string found = scan(c.tree, error);
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(found, c.found);
    }
    // A multi-valued attribute is an array.
    {
        // This scan is written out because it needs the scanner itself. The block ends it before
        // the changes below begin.
        Tree one(test(S::opEqual, "cn", "alpha"));
        std::unique_ptr<VDataBaseScanner> scanner(base->startScan(one.get(), nullptr, error));
        ASSERT_TRUE(scanner);
        ASSERT_EQ(scanner->findNextRecord(), nullptr);
        ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(scanner->getAllFields());
        EXPECT_EQ(compact(all->objectForKey("sn")), "(one,two)");
        // An LDAP scanner cannot delete the record it stands on; deletions go through
        // deleteRecords on the base.
        EXPECT_EQ(scanner->deleteRecord(), &LDBUnsupportedError);
    }
    // No LDAP form: nothing is sent.
    EXPECT_EQ(scan(node(S::opAnd, {test(S::opGreater, "cn", "a")}), error), "");
    // One ordering test inside opAnd fails the whole scan. Dropping just that part would leave a
    // wider condition than the caller asked for.
    EXPECT_EQ(error, &LDAPFilterNotAvailableError);

    // Modify (the key is never touched), then rename by the key alone.
    int count = 0;
    // The update calls borrow the tree, so one serves three of them. After the rename it no longer
    // names an entry.
    Tree alpha(test(S::opEqual, "cn", "alpha"));
    auto names = list("(description, nothingThere)");
    // The arguments after the tree are the values to replace, the values to add, the names to
    // remove, the count and a record to insert when nothing matches. Here cn comes along with sn,
    // so it is ignored and the entry keeps its name.
    ASSERT_EQ(base->updateRecords(alpha.get(), dict("{sn = three; cn = ignored;}").get(),
                                  dict("{description = added;}").get(), nullptr, count, nullptr),
              nullptr);
    EXPECT_EQ(count, 1);
    std::string seen = slapd->search("cn=alpha,ou=people,o=test", "*");
    EXPECT_NE(seen.find("sn: three"), std::string::npos) << seen;
    EXPECT_NE(seen.find("description: added"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("ignored"), std::string::npos) << seen;
    // Removal goes by attribute name, so no value of description may be left, neither the first
    // one nor the added one.
    ASSERT_EQ(base->updateRecords(alpha.get(), nullptr, nullptr, list("(description)").get(), count, nullptr), nullptr);
    EXPECT_EQ(slapd->search("cn=alpha,ou=people,o=test", "description").find("description:"), std::string::npos);
    // With cn as the only value the update is a rename. The comma in the new value has to be
    // escaped in the DN, giving cn=a\,1, or it would end the RDN.
    ASSERT_EQ(base->updateRecords(alpha.get(), dict("{cn = \"a,1\";}").get(), nullptr, nullptr, count, nullptr), nullptr);
    EXPECT_NE(slapd->search("cn=a\\,1,ou=people,o=test", "cn").find("cn: a,1"), std::string::npos);
    // The old DN finds nothing, so the entry was moved and not copied.
    EXPECT_EQ(slapd->search("cn=alpha,ou=people,o=test", "cn"), "");

    // Deletions name one entry; a contains test names none.
    Tree renamed(test(S::opEqual, "cn", "a,1"));
    // The DN to delete is made from the equality test on the key together with the base object.
    ASSERT_EQ(base->deleteRecords(renamed.get(), count), nullptr);
    EXPECT_EQ(count, 1);
    Tree odd(test(S::opEqual, "cn", "x,y=z+w"));
    ASSERT_EQ(base->deleteRecords(odd.get(), count), nullptr);
    Tree vague(test(S::opContains, "cn", "b"));
    // A contains test gives no key value to build a DN from. The text "b" would fit beta, which
    // has to survive, and count goes from 1 back to 0.
    EXPECT_EQ(base->deleteRecords(vague.get(), count), &LDBNoDNError);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(scan(nullptr, error), "beta;");
    // A missing entry is the server's error.
    EXPECT_EQ(base->deleteRecords(odd.get(), count), &LDAPServerError);
    // Without a cn there is no value to name the new entry with.
    EXPECT_EQ(base->insertRecord(dict("{sn = nokey;}").get()), &LDBNoKeyError);
}

// In an LDAP filter "*", "(", ")" and "\" are syntax. Sent unescaped, an equality test on "*"
// would ask for presence and find all five entries instead of none.
TEST_F(LDAPBaseTest, FilterCharactersAreMatchedAsText)
{
    // A subtree of its own: the server answers at most five entries.
    ASSERT_EQ(open("{Fields = (ou, objectClass); Server = \"127.0.0.1:" + std::to_string(slapd->port) +
                   "\"; BaseObject = \"o=test\"; LoginName = \"cn=writer,o=test\"; LoginPassword = writerpw;}"),
              nullptr);
    // The container has to exist before entries can go below it, so it is made first through a
    // base on o=test whose entries are named by ou.
    ASSERT_EQ(base->insertRecord(dict("{ou = filters; objectClass = organizationalUnit;}").get()), nullptr);
    base->close();
    // Cleared so that TearDown does not close the same base twice if the test stops before the
    // next open.
    base = nullptr;
    std::string own = settings();
    // The 9 is the length of "ou=people", the part replaced.
    own.replace(own.find("ou=people"), 9, "ou=filters");
    ASSERT_EQ(open(own), nullptr);
    // Five entries are as many as the server answers, so a sixth would break the cases that expect
    // them all. The four backslashes are two in the record text and one in the stored value.
    for (const char* cn : {"a*b", "(x)", "back\\\\slash", "Zo\xc3\xab", "plain"})
        ASSERT_EQ(base->insertRecord(dict(("{objectClass = person; sn = s; cn = \"" + std::string(cn) + "\";}").c_str()).get()),
                  nullptr) << cn;
    const char* every = "\"(x)\";\"a*b\";\"back\\\\slash\";Zo\xc3\xab;plain;";
    struct Case {
        VDataSearch* tree;
        const char* found;
    } cases[] = {
        {test(S::opContains, "cn", "*"), "\"a*b\";"},
        {test(S::opEqual, "cn", "*"), ""},
        {test(S::opEqual, "cn", "(x)"), "\"(x)\";"},
        {test(S::opContains, "cn", ")"), "\"(x)\";"},
        {test(S::opEndsWith, "cn", "\\slash"), "\"back\\\\slash\";"},
        {test(S::opStartsWith, "cn", "Zo\xc3\xab"), "Zo\xc3\xab;"},
        // What the search page asks first: every record with text in the field.
        {test(S::opContains, "cn", ""), every},
        {test(S::opStartsWith, "cn", ""), every},
        {node(S::opOr, {test(S::opEndsWith, "cn", ""), test(S::opEqual, "cn", "none")}), every},
    };
    for (const Case& c : cases) {
        ZTError error = nullptr;
        std::string found = scan(c.tree, error);
        EXPECT_EQ(error, nullptr) << (error != nullptr ? error->cString() : "");
        EXPECT_EQ(found, c.found);
    }
}

TEST_F(LDAPBaseTest, SettingsAndLoginErrors)
{
    // In turn: no settings at all, Fields as a plain string instead of a list, Server as a list
    // instead of a string, and Fields left out.
    EXPECT_EQ(open("{}"), &LDBFormatError);
    EXPECT_EQ(open("{Fields = cn; Server = \"127.0.0.1\";}"), &LDBIllegalParameterError);
    EXPECT_EQ(open("{Fields = (cn); Server = (a);}"), &LDBIllegalParameterError);
    EXPECT_EQ(open("{Server = \"127.0.0.1\";}"), &LDBMissingParameterError);
    EXPECT_EQ(VDataBaseLDAP::createBase(pathOf("x.ldb").get(), nullptr, nullptr), &LDBUnsupportedError);

    // Opening succeeds even with a wrong password, because the login is first tried when a scan
    // needs the server.
    ASSERT_EQ(open(settings("LoginPassword = wrong;")), nullptr);
    ZTError error = nullptr;
    EXPECT_EQ(scan(nullptr, error), "");
    EXPECT_EQ(error, &LDAPInvalidCredentialsError);
    base->close();

    // Without a login name no bind is sent: anonymous reads, refused writes.
    std::string anonymous = "{Fields = (cn); Server = \"127.0.0.1:" + std::to_string(slapd->port) +
                            "\"; BaseObject = \"o=test\";}";
    ASSERT_EQ(open(anonymous), nullptr);
    EXPECT_NE(scan(nullptr, error).find("writer"), std::string::npos);
    EXPECT_EQ(error, nullptr);
    // A write refused without a login comes back as the general server error, while the logged-in
    // writer refused by the ACL below gets LDBAccessError.
    EXPECT_EQ(base->insertRecord(dict("{cn = z; objectClass = person; sn = z;}").get()), &LDAPServerError);
    // The subtree the ACL keeps read-only.
    base->close();
    std::string locked = "{Fields = (cn); Server = \"127.0.0.1:" + std::to_string(slapd->port) +
                         "\"; BaseObject = \"ou=locked,o=test\"; LoginName = \"cn=writer,o=test\"; LoginPassword = writerpw;}";
    ASSERT_EQ(open(locked), nullptr);
    EXPECT_EQ(base->insertRecord(dict("{cn = z; objectClass = person; sn = z;}").get()), &LDBAccessError);
}

TEST(AppendEscapedDNValue, EscapesWhatWouldSplitTheValue)
{
    // Position matters for two characters: "#" is escaped only as the first one, so " #lead"
    // escapes just its space, and a space is escaped at either end.
    struct {
        const char* value;
        const char* escaped;
    } cases[] = {
        {"plain", "plain"},
        {"a,b=c+d", "a\\,b\\=c\\+d"},
        {" #lead", "\\ #lead"},
        {"#x", "\\#x"},
        {"trail ", "trail\\ "},
        {"q\"<>;\\", "q\\\"\\<\\>\\;\\\\"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendEscapedDNValue(out, c.value, unsigned(strlen(c.value)));
        EXPECT_EQ(out, c.escaped) << c.value;
    }
}

} // namespace
