// The LDAP storage unit mounted in the directory service, on a real slapd: every record
// operation seen by ldapsearch, entries added there found through the unit, searches cut by a limit,
// the unit's settings file (owner-only, bad values, no server) and its pool.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileManager.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryLDAP.h"
#include "directory/VDirectorySearch.h"
#include "directory/VProxyLDAP.h"

// this folder
#include "DataTestSupport.h"
#include "SlapdSupport.h"

namespace {

// Drives the LDAP unit through the directory service against a real slapd, and checks the outcome
// by the service's answers and, for many changes, by ldapsearch, which goes around the unit. The
// fixture moves into the test's temporary folder, registers the unit kind, starts the service and
// mounts one store, in that order. A freshly mounted unit has no server, so a test calls
// configure() before record operations can reach slapd. A request then runs from the static
// VDirectory functions through the unit to the server, and refusals come back as error pointers
// compared by address.
class LDAPUnitTest : public TempFolderTest {
protected:
    // The skip comes before anything is changed, so without slapd TearDown finds started false and
    // touches neither the service nor the working directory.
    void SetUp() override
    {
        TempFolderTest::SetUp();
        slapd = slapdtest::shared();
        if (slapd == nullptr) GTEST_SKIP() << "slapd is not installed";
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        saved = buffer;
        // The service keeps its files in a Directory folder below the working directory, as
        // settingsFile() shows, so the process must be in the test's folder before init() runs.
        ASSERT_EQ(chdir(folder.c_str()), 0);
        VDirectory::setUnitKinds(nullptr, &VDirectoryLDAP::kind);
        VDirectory::init();
        // Set before the asserts that follow: when mounting fails, SetUp returns early and
        // TearDown still has to retire the service and restore the working directory.
        started = true;
        // Mounted at the root, the unit passes whole DNs to the server.
        ASSERT_EQ(VDirectory::addStore("External", "", true), nullptr);
        ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
        // Looked up under the key the store was mounted with. The cast is not checked at run time;
        // it holds because the LDAP kind is the only one registered above.
        unit = ZBRef<VDirectoryLDAP>(static_cast<VDirectoryLDAP*>(units->objectForKey("")));
        ASSERT_TRUE(unit);
    }
    void TearDown() override
    {
        // The fixture gives up its reference first, so that it does not hold the unit while the
        // service is being retired.
        unit = nullptr;
        if (started) {
            VDirectory::retire();
            VDirectory::setUnitKinds(nullptr, nullptr);
            EXPECT_EQ(chdir(saved.c_str()), 0);
        }
        TempFolderTest::TearDown();
    }
    // Sends a full set of working settings to the unit and returns its error, null when every
    // value was taken. The extra text comes after the defaults, and a key named again there wins:
    // "LDAPVersion = 2;" replaces the 3 before it.
    ZTError configure(const std::string& extra = "")
    {
        std::string text = "{Server = \"127.0.0.1:" + std::to_string(slapd->port) +
                           "\"; BINDName = \"cn=writer,o=test\"; BINDPassword = writerpw; LDAPVersion = 3;" + extra + "}";
        ZBRef<ZTDictionary> values = dict(text.c_str());
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*values, ZTObject::plainObject));
        return unit->setSettings(settings.get());
    }
    std::string settingsFile() const { return folder + "/Directory/External.ldap"; }

    slapdtest::Slapd* slapd = nullptr;
    ZBRef<VDirectoryLDAP> unit;
    std::string saved;
    bool started = false;
    // Declared last, so it is destroyed before the other members.
    ZBAutoreleasePool pool;
};

// The steps build on each other. The entry alice is added, changed, renamed to alicia and moved
// out of ou=people, so the searches below that base no longer meet it; it is deleted at the end.
TEST_F(LDAPUnitTest, RecordOperationsThroughTheService)
{
    // A new unit names no server and no account.
    ZTError error = nullptr;
    // The error comes from the unit itself, since it has no server to ask yet.
    EXPECT_EQ(VDirectory::deleteDirectoryRecordByDN("cn=x,o=test", nullptr), &LDAPServerNotSpecifiedError);
    ZBRef<VSettings> fresh = ZBRef<VSettings>::adopt(unit->getSettings());
    EXPECT_STREQ(fresh->cStringForKey("BINDName"), "");
    EXPECT_STREQ(fresh->cStringForKey("BINDPassword"), "");
    ASSERT_EQ(configure(), nullptr);
    // The settings file holds the bind password, so only its owner may read or write it. The mask
    // 0777 leaves the permission bits and drops the file type, which stat() returns in the same
    // field.
    struct stat status;
    ASSERT_EQ(stat(settingsFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    ASSERT_EQ(VDirectory::addDirectoryRecordForDN("cn=alice,ou=people,o=test",
                                                  dict("{objectClass = (top, person); cn = alice; sn = Smith;}").get(),
                                                  nullptr),
              nullptr);
    EXPECT_NE(slapd->search("cn=alice,ou=people,o=test", "sn").find("sn: Smith"), std::string::npos);
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN("cn=alice,ou=people,o=test", error, nullptr, nullptr));
    ASSERT_TRUE(record) << error->cString();
    EXPECT_STREQ(record->cStringForKey("sn"), "Smith");
    // A missing entry gives both a null record and an error of its own, so a caller can tell it
    // from a failed connection.
    EXPECT_EQ(VDirectory::readDirectoryRecordByDN("cn=nobody,o=test", error, nullptr, nullptr), nullptr);
    EXPECT_EQ(error, &VDirectory::RecordDNNotFoundError);

    // Changes travel in separate arguments. This call passes two dictionaries, one bringing
    // description and one turning sn from Smith to Brown; the next passes only a list of names,
    // and the attribute listed there is gone afterwards.
    ASSERT_EQ(VDirectory::updateDirectoryRecordForDN("cn=alice,ou=people,o=test", dict("{description = d;}").get(),
                                                     dict("{sn = Brown;}").get(), nullptr, nullptr),
              nullptr);
    ASSERT_EQ(VDirectory::updateDirectoryRecordForDN("cn=alice,ou=people,o=test", nullptr, nullptr,
                                                     list("(description)").get(), nullptr),
              nullptr);
    std::string seen = slapd->search("cn=alice,ou=people,o=test", "*");
    EXPECT_NE(seen.find("sn: Brown"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("description"), std::string::npos) << seen;

    // Two forms of rename: this one changes the RDN below the same parent, the next keeps
    // cn=alicia and changes the parent from ou=people,o=test to o=test.
    ASSERT_EQ(VDirectory::renameDirectoryRecordForDN("cn=alice,ou=people,o=test", "cn=alicia,ou=people,o=test",
                                                     nullptr, true),
              nullptr);
    ASSERT_EQ(VDirectory::renameDirectoryRecordForDN("cn=alicia,ou=people,o=test", "cn=alicia,o=test", nullptr, true),
              nullptr);
    EXPECT_NE(slapd->search("cn=alicia,o=test", "cn").find("cn: alicia"), std::string::npos);

    // Entries added on the server are found through the unit, keyed relative to the base.
    std::string ldif = "dn: cn=bob,ou=people,o=test\nobjectClass: person\ncn: bob\nsn: b\n";
    // The shell returns the status of the last command in the pipe, so the check below is on
    // ldapadd and not on echo. The single quotes keep the line breaks of the LDIF text, which must
    // therefore hold no single quote itself.
    std::string command = "echo '" + ldif + "' | ldapadd -x -H ldap://127.0.0.1:" + std::to_string(slapd->port) +
                          " -D cn=admin,o=test -w secret >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Stands for the filter (cn=b*), which among the entries used here fits bob alone. The lengths
    // are given apart from the bytes.
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchInitial));
    filter.get()->setName("cn", 2);
    filter.get()->setData("b", 1);
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords("ou=people,o=test", error, filter.get(), true, nullptr, false, 0, nullptr));
    ASSERT_TRUE(found) << error->cString();
    EXPECT_EQ(found->count(), 1u);
    EXPECT_NE(found->objectForKey("cn=bob"), nullptr);

    // A search cut by the server's size limit (5) or by the one asked gives what came, and says
    // it was cut, as a file unit does: callers that work in batches go on.
    for (int i = 0; i < 6; i++) {
        std::string dn = "cn=p" + std::to_string(i) + ",ou=people,o=test";
        ASSERT_EQ(VDirectory::addDirectoryRecordForDN(dn.c_str(), dict("{objectClass = person; cn = p; sn = p;}").get(),
                                                      nullptr),
                  nullptr);
    }
    // With 0 no limit is asked and the server's five cuts the answer; with 2 the smaller limit
    // asked for cuts it first.
    for (unsigned int limit : {0u, 2u}) {
        SCOPED_TRACE(limit);
        found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords("ou=people,o=test", error, nullptr, true, nullptr, false, limit, nullptr));
        // Here a result and an error arrive together, so a caller must not take a set error to
        // mean that there is no dictionary to release.
        ASSERT_TRUE(found);
        EXPECT_EQ(error, &VDirectory::RecordLimitExceededError);
        EXPECT_EQ(found->count(), limit == 0 ? 5u : limit);
    }
    found = ZBRef<ZTDictionary>::adopt(
        VDirectory::findDirectoryRecords("ou=people,o=test", error, filter.get(), true, nullptr, false, 2, nullptr));
    ASSERT_TRUE(found);
    // The variable still held the limit error from the loop, so this also shows that a complete
    // search sets it back to null. One match stays under the limit of 2.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(found->count(), 1u);

    // Refusals come back as the directory's errors.
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("cn=z,ou=locked,o=test",
                                                  dict("{objectClass = person; cn = z; sn = z;}").get(), nullptr),
              &VDirectory::AccessDeniedError);
    // The person class requires sn, which this record leaves out.
    EXPECT_EQ(VDirectory::addDirectoryRecordForDN("cn=y,o=test", dict("{objectClass = person; cn = y;}").get(), nullptr),
              &VDirectory::SchemaCheckError);
    ASSERT_EQ(VDirectory::deleteDirectoryRecordByDN("cn=alicia,o=test", nullptr), nullptr);
    // ldapsearch prints nothing for an entry that does not exist, so the empty text confirms the
    // deletion on the server.
    EXPECT_EQ(slapd->search("cn=alicia,o=test", "cn"), "");
}

// One unit is taken through a row of settings, and after each change a read shows what the next
// operation does with them. The order counts: the idle connection left by the first read is what
// the change to ChannelCache = 0 has to remove.
TEST_F(LDAPUnitTest, SettingsArePartlyTakenAndThePoolFollowsThem)
{
    ASSERT_EQ(configure(), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record =
        ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN("o=test", error, nullptr, nullptr));
    ASSERT_TRUE(record);
    // The connection used by the read went back to the pool and was kept there.
    EXPECT_EQ(unit->getDispatcher()->idleCount(), 1);

    // A bad value: the valid ones are taken, the bad one keeps its value, all is written back.
    EXPECT_EQ(configure("LDAPVersion = 4; ChannelCache = 0; LogLevel = 3;"), &LDAPIllegalParameterError);
    ZBRef<VSettings> now = ZBRef<VSettings>::adopt(unit->getSettings());
    // Version 4 was refused, so the 3 set earlier stands, while the two valid values sent in the
    // same call were taken.
    EXPECT_EQ(now->numberAtKey("LDAPVersion"), 3);
    EXPECT_EQ(now->numberAtKey("ChannelCache"), 0);
    EXPECT_EQ(now->numberAtKey("LogLevel"), 3);
    // Lowering the limit acts at once: the connection that was idle before is dropped by the
    // settings call, without waiting for another operation.
    EXPECT_EQ(unit->getDispatcher()->idleCount(), 0);
    // Read from the file and not from the unit, to show that the accepted values were stored
    // although the call returned an error.
    ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(
        VSettings::settingsWithFile(str(settingsFile()).get(), ZTObject::plainObject));
    EXPECT_EQ(stored->numberAtKey("ChannelCache"), 0);
    EXPECT_STREQ(stored->cStringForKey("BINDPassword"), "writerpw");
    record = ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN("o=test", error, nullptr, nullptr));
    ASSERT_TRUE(record);
    // With a limit of 0 the read opens a connection and does not leave it in the pool.
    EXPECT_EQ(unit->getDispatcher()->idleCount(), 0);

    // Wrong password: the bind's error.
    ASSERT_EQ(configure("BINDPassword = wrong;"), nullptr);
    // The settings call above accepted the password without trying it; the refusal shows only when
    // an operation binds. No idle connection bound with the former password was left to serve this
    // read.
    EXPECT_EQ(VDirectory::readDirectoryRecordByDN("o=test", error, nullptr, nullptr), nullptr);
    EXPECT_EQ(error, &LDAPInvalidCredentialsError);

    // Version 2 works as well.
    ASSERT_EQ(configure("LDAPVersion = 2; ChannelCache = 2;"), nullptr);
    record = ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN("cn=writer,o=test", error,
                                                                            list("(cn, \"*\")").get(), nullptr));
    ASSERT_TRUE(record);
    // The request names only cn, so sn can be here only through the star, which asks for all user
    // attributes beside the ones named.
    EXPECT_NE(record->objectForKey("sn"), nullptr);

    // Cleared, the server is gone again.
    ZBRef<ZTDictionary> cleared = dict("{Server = \"\";}");
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*cleared, ZTObject::plainObject));
    // Clearing the server is a valid setting and returns no error; operations afterwards fail just
    // as they did on the new unit.
    ASSERT_EQ(unit->setSettings(settings.get()), nullptr);
    EXPECT_EQ(VDirectory::readDirectoryRecordByDN("o=test", error, nullptr, nullptr), nullptr);
    EXPECT_EQ(error, &LDAPServerNotSpecifiedError);

    // A file with an out-of-range value does not open.
    std::string bad = folder + "/bad.ldap";
    std::string text = "{Server = \"127.0.0.1\"; ChannelCache = 501;}";
    ASSERT_EQ(ZTFileManager::rewrite(bad.c_str(), text.data(), unsigned(text.size()), writeInPlace), nullptr);
    // The path is given without its extension, and the check looks for the file without judging
    // its contents: it says yes to a file that the next call refuses to open.
    EXPECT_TRUE(VDirectoryLDAP::ldapDirectoryExistsAtPath(str(folder + "/bad").get()));
    // Opening is stricter than setSettings(), which skips a bad value and takes the others. Here
    // one bad value means no unit at all.
    EXPECT_EQ(VDirectoryLDAP::openLDAPDirectory("bad", str(folder + "/bad").get(), error), nullptr);
    EXPECT_EQ(error, &LDAPIllegalParameterError);
    // With no file to read, the error is about the specification's format.
    EXPECT_EQ(VDirectoryLDAP::openLDAPDirectory("none", str(folder + "/none").get(), error), nullptr);
    EXPECT_EQ(error, &LDAPSpecificationFormatError);
}

// Commas, plus signs, hashes, blanks, quotes and filter characters are sent in DNs, record values
// and a filter, and must come out as the same bytes.
TEST_F(LDAPUnitTest, SpecialBytesStayInTheirValue)
{
    ASSERT_EQ(configure(), nullptr);
    ZTError error = nullptr;
    // Each value reaches the server as that one value, never as another RDN or entry.
    struct Case {
        // The name in its escaped form, as a DN writes it.
        const char* dn;
        // The plain bytes of the first RDN's value. In the third case the escapes keep a leading
        // hash from opening a hexadecimal value and a trailing blank from being trimmed.
        const char* value;
    } cases[] = {
        {"ou=a\\,b,ou=people,o=test", "a,b"},
        {"cn=c\\+sn=d,ou=a\\,b,ou=people,o=test", "c+sn=d"},
        {"cn=\\#e\\ ,ou=a\\,b,ou=people,o=test", "#e "},
        {"cn=f\\\\\\\"g\\<\\>\\;,ou=a\\,b,ou=people,o=test", "f\\\"g<>;"},
        {"cn=h*(i)\xC3\xA9,ou=a\\,b,ou=people,o=test", "h*(i)\xC3\xA9"},
    };
    // The first case must stay first: it creates the organizational unit that the other four are
    // placed in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dn);
        // Tells the container from the persons by the first letter of the DN, "ou" or "cn". Inside
        // the loop this flag hides the fixture's member of the same name.
        bool unit = c.dn[0] == 'o';
        // Filled by calls and not from dictionary text, so the special bytes pass through no text
        // reader on their way into the record.
        ZBRef<ZTDictionary> values = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        values->setObjectForKey(str(unit ? "organizationalUnit" : "person").get(), "objectClass");
        values->setObjectForKey(str(c.value).get(), unit ? "ou" : "cn");
        if (!unit) values->setObjectForKey(str("s").get(), "sn");
        ASSERT_EQ(VDirectory::addDirectoryRecordForDN(c.dn, values.get(), nullptr), nullptr);
        ZBRef<ZTDictionary> read =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(c.dn, error, nullptr, nullptr));
        ASSERT_TRUE(read) << error->cString();
    }
    // The base is written with the hexadecimal escape \2C where the entry was added with a
    // backslash and comma; both name the same entry. The scope "one" lists only its direct
    // children.
    std::string seen = slapd->search("ou=a\\2Cb,ou=people,o=test", "cn", "one");
    // The line break in the expected text makes the value end there, so a name cut or split at the
    // plus sign would not match.
    EXPECT_NE(seen.find("cn: c+sn=d\n"), std::string::npos) << seen;
    // In LDIF a double colon marks a base64 value, used here because the value ends with a blank.
    EXPECT_NE(seen.find("cn:: I2Ug\n"), std::string::npos) << seen;  // "#e "
    EXPECT_NE(seen.find("cn: f\\\"g<>;\n"), std::string::npos) << seen;

    // Found under a base holding an escaped byte, whichever escape form the server answers with.
    ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        "ou=a\\,b,ou=people,o=test", error, nullptr, true, nullptr, false, 0, nullptr));
    ASSERT_TRUE(found) << error->cString();
    // Cases two to five; the base entry itself is not part of the result.
    EXPECT_EQ(found->count(), 4u);
    EXPECT_NE(found->objectForKey("cn=c\\+sn=d"), nullptr);

    // A filter value is bytes to match, not filter text.
    VDirectorySearchPtr filter(new VDirectorySearch(VDirectorySearch::searchEqual));
    filter.get()->setName("cn", 2);
    // Were the star taken as a wildcard, the entry h*(i) would match. As plain bytes no entry has
    // this name, and the search still succeeds with an empty dictionary, not a null one.
    filter.get()->setData("h*", 2);
    found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
        "ou=a\\,b,ou=people,o=test", error, filter.get(), true, nullptr, false, 0, nullptr));
    ASSERT_TRUE(found) << error->cString();
    EXPECT_EQ(found->count(), 0u);
}

} // namespace
