// The file unit's life: the root unit at first start, the legacy unit moved into place, new
// units, their settings, removal and moves with every file, openings that stop at a damaged
// schema or record line, a damaged line met by a search, and when merges run and run again.

// system
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/VSettings.h"

// tests
#include "FileDirectorySupport.h"
#include "tests/support/SteppedClock.h"

namespace {

// Drives a file-backed directory unit through opening, changes, merges, moves and removal, and
// checks the outcome in its files, its log and the records read back. Unit files are swapped for
// prepared text between stop() and start(), so a unit opens on contents the service did not write;
// the damaged search test instead alters the data file under an open unit. Changes gather in the
// updates journal until a merge folds them into data, and the merge tests either pass the time in
// themselves or call the merger directly.
class FileUnitLifeTest : public FileDirectoryTest {
protected:
    static bool exists(const std::string& path) { return ZTFileManager::fileExistsAtPath(path.c_str()); }
    // A second unit at o=second whose files are then replaced (the service stopped meanwhile).
    void secondUnitWith(const std::string& schema, const std::string& data, const std::string& updates = "")
    {
        // The store is added the normal way first, so it is registered and the later start tries
        // to open it. A failed assertion here leaves only this helper, so callers check
        // unit("Second") or the log themselves.
        ASSERT_EQ(VDirectory::addStore("Second", "o=second", false), nullptr);
        stop();
        writeWhole("Directory/Second.schema", schema);
        writeWhole("Directory/Second.data", data);
        writeWhole("Directory/Second.updates", updates);
        start();
    }
    // Gives "ok" or the error's text, so a failed comparison shows which error came back.
    static std::string update(const std::string& dn, const char* replace)
    {
        ZTError error =
            VDirectory::updateDirectoryRecordForDN(dn.c_str(), nullptr, dict(replace).get(), nullptr, nullptr);
        return error != nullptr ? error->cString() : "ok";
    }
};

TEST_F(FileUnitLifeTest, TheRootUnitExistsAtFirstStart)
{
    for (const char* extension : {"schema", "data", "updates"})
        EXPECT_TRUE(exists(std::string("Directory/Main.") + extension));
    // No settings file is made by the start itself, so the level 2 checked below is the default.
    EXPECT_FALSE(exists("Directory/Main.settings"));
    EXPECT_EQ(readWhole("Directory/Main.schema"), "#\n# The Custom Directory schema\n#\n");
    ZBRef<VSettings> table = ZBRef<VSettings>::adopt(VDirectory::readStorageTable());
    // The table is keyed by the DN a unit is mounted at; the root unit sits at the empty DN.
    EXPECT_EQ(compact(table.get()), "{\"\"=Main;}");
    ASSERT_NE(unit(), nullptr);
    EXPECT_EQ(unit()->classID(), &VDirectoryFile::ID);
    EXPECT_EQ(unit()->getLogLevel(), 2);
    EXPECT_TRUE(log->has("Main|2|data scanned, 0 records, 0 updates"));
    ASSERT_EQ(add("cn=kept", "{objectclass=top;}"), nullptr);
    // The restart makes the record come from the unit's files and not from memory.
    restart();
    EXPECT_EQ(read("cn=kept", "(cn)"), "{cn=kept;}");
}

TEST_F(FileUnitLifeTest, TheLegacyUnitBecomesMain)
{
    stop();
    for (const char* extension : {"schema", "data", "updates"})
        ASSERT_EQ(ZTFileManager::removeFileAtPath((std::string("Directory/Main.") + extension).c_str()), nullptr);
    // With the storage table gone as well as Main's files, the next start finds only the Central
    // files and has to set up the root unit again.
    ASSERT_EQ(ZTFileManager::removeFileAtPath("Directory/Storage.settings"), nullptr);
    writeUnitFiles("Central", "1:0:0:3=\"old\"\n");
    writeWhole("Central.settings", "{LogLevel = 4;}");
    start();
    for (const char* extension : {"schema", "data", "updates", "settings"}) {
        EXPECT_FALSE(exists(std::string("Central.") + extension)) << extension;
        EXPECT_TRUE(exists(std::string("Directory/Main.") + extension)) << extension;
    }
    EXPECT_EQ(read("cn=old", "(cn)"), "{cn=old;}");
    // Level 4 differs from the default 2, which shows that the settings file was read after the
    // move and not merely renamed.
    EXPECT_EQ(unit()->getLogLevel(), 4);

    // A Main already in place is never overwritten.
    writeUnitFiles("Central", "1:0:0:3=\"older\"\n");
    restart();
    // The refused move leaves the Central files where they were, and Main still answers with
    // "old", not "older".
    EXPECT_TRUE(exists("Central.schema"));
    EXPECT_EQ(read("cn=old", "(cn)"), "{cn=old;}");
}

TEST_F(FileUnitLifeTest, UnitsAreMadeSetUpMovedAndRemoved)
{
    ASSERT_EQ(VDirectory::addStore("Second", "o=second", false), nullptr);
    VDirectoryFile* second = unit("Second");
    ASSERT_NE(second, nullptr);
    // Starting from 9 proves that getCounts() writes all three values: one left untouched would
    // spoil the zero sum.
    uint32_t records = 9, data = 9, journal = 9;
    second->getCounts(records, data, journal);
    EXPECT_EQ(records + data + journal, 0u);
    EXPECT_EQ(compact(ZBRef<VSettings>::adopt(second->getSettings()).get()), "{LogLevel=2;}");
    // A unit of this name would keep its settings in Directory/Storage.settings, a file name the
    // directory already uses itself.
    EXPECT_EQ(VDirectory::addStore("Storage", "o=x", false), &IncorrectStoreNameError);
    EXPECT_EQ(VDirectory::addStore("accessrights", "o=x", false), &IncorrectStoreNameError);

    // Settings: a bad level is refused, the file is written anyway with the level kept.
    EXPECT_EQ(second->setSettings(VSettings::Of(dict("{LogLevel=7;}").get())), &DirectoryFileSettingsError);
    EXPECT_EQ(second->getLogLevel(), 2);
    EXPECT_NE(readWhole("Directory/Second.settings").find("LogLevel = 2;"), std::string::npos);
    // 6 is refused and 5 is accepted below, which fixes the upper limit. A list holding 5 is
    // refused too, as the value has to be a plain one.
    EXPECT_EQ(second->setSettings(VSettings::Of(dict("{LogLevel=6;}").get())), &DirectoryFileSettingsError);
    EXPECT_EQ(second->setSettings(VSettings::Of(dict("{LogLevel=(5);}").get())), &DirectoryFileSettingsError);
    // Settings without LogLevel are no error and leave the current level alone.
    EXPECT_EQ(second->setSettings(VSettings::Of(dict("{Other=1;}").get())), nullptr);
    EXPECT_EQ(second->getLogLevel(), 2);
    EXPECT_EQ(second->setSettings(VSettings::Of(dict("{LogLevel=5;}").get())), nullptr);
    restart();
    // The unit is looked up again after each restart, since the earlier pointer belongs to the
    // unit opened before it.
    EXPECT_EQ(unit("Second")->getLogLevel(), 5);
    // An unreadable level is logged and the unit opens at level 2.
    stop();
    writeWhole("Directory/Second.settings", "{LogLevel = 9;}");
    start();
    ASSERT_NE(unit("Second"), nullptr);
    EXPECT_EQ(unit("Second")->getLogLevel(), 2);
    EXPECT_TRUE(
        log->has("Second|0|failed to restore settings: Error Code=illegal parameter for the local directory unit"));

    // Moving keeps the settings with the unit; a unit is never moved over another.
    ZBRef<ZTString> from = str("Directory/Second"), to = str("Directory/Third"), main = str("Directory/Main");
    stop();
    // Paths are given without an extension, as one call moves the whole set of files. ZTError is a
    // pointer, so this compares addresses: the same errno has to yield the same error object.
    EXPECT_EQ(VDirectoryFile::renameDirectory(from.get(), main.get()), ZTUnixError(EEXIST));
    ASSERT_EQ(VDirectoryFile::renameDirectory(from.get(), to.get()), nullptr);
    for (const char* extension : {"schema", "data", "updates", "settings"}) {
        EXPECT_FALSE(exists(std::string("Directory/Second.") + extension)) << extension;
        EXPECT_TRUE(exists(std::string("Directory/Third.") + extension)) << extension;
    }
    // The store is still registered as Second, so the files must be back under that name before
    // the start.
    ASSERT_EQ(VDirectoryFile::renameDirectory(to.get(), from.get()), nullptr);
    start();

    // Removing takes every file, the settings too, once the unit is no longer used.
    ASSERT_EQ(VDirectory::deleteStore("Second"), nullptr);
    for (const char* extension : {"schema", "data", "updates", "settings"})
        EXPECT_FALSE(exists(std::string("Directory/Second.") + extension)) << extension;
}

TEST_F(FileUnitLifeTest, DamagedFilesStopTheOpeningWithTheirLine)
{
    // A record line holds its number, class, parent and then attribute pairs split by TABs: 2:77:0
    // names the unknown class 77, and 1:0:1 makes record 1 its own parent. The pair 3="a" gives
    // cn=a, and "A" clashes with it because DNs are compared without regard to case.
    struct Case {
        const char* what;
        std::string schema, data, updates;
        std::string logged;
    } cases[] = {
        {"a bad fifth schema line", "#\n#\n#\nA10001:a::\nA10002:a::\n", "", "",
         "Line 5. Error Code=schema error: duplicate attribute name"},
        {"an empty schema line", "#\n\n", "", "", "Line 2. Error Code=schema file format error"},
        {"a damaged record pair", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n2:0:0:3=\"b\" 4=x\n", "",
         "Line 2. Error Code=directory record format error"},
        {"a record without its RDN", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n2:0:0:\n", "",
         "Line 2. Error Code=directory record format error"},
        {"an unknown class", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n2:77:0:3=\"b\"\n", "",
         "Line 2. Error Code=directory record objectClass is unknown"},
        {"a duplicate DN", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n2:0:0:3=\"A\"\n", "",
         "Line 2. Error Code=directory record has a duplicate DN"},
        {"its own parent", VDirectorySchema::initialText, "1:0:1:3=\"a\"\n", "",
         "Line 1. Error Code=directory record format error"},
        {"a bad journal line", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n", "A000000001:2:0:0:3=\"b\"\tx\n",
         "Line 1. Error Code=directory record format error"},
        {"an update renumbering a record", VDirectorySchema::initialText, "1:0:0:3=\"a\"\n",
         "U000000000:9:0:0:3=\"a\"\n", "Line 1. Error Code=directory record format error"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        secondUnitWith(c.schema, c.data, c.updates);
        EXPECT_EQ(unit("Second"), nullptr);
        EXPECT_TRUE(log->has("Failed to open Directory at Directory/Second. " + c.logged)) << log->all();
        EXPECT_TRUE(log->has("failed to mount the Second directory store"));
        // Every case uses the name Second again, so the store entry and the files both have to go
        // before the next round.
        ASSERT_EQ(VDirectory::deleteStore("Second"), nullptr);
        (void)VDirectoryFile::deleteDirectory(
            ZBRef<ZTString>::adopt(new ZTString("Directory/Second", ZTObject::plainObject)).get());
    }
}

TEST_F(FileUnitLifeTest, ADamagedRecordMetBySearchingIsReported)
{
    // The TAB before 4=x makes two valid pairs, so the unit opens. It is the only TAB in the file,
    // which lets the edit below find record 2.
    secondUnitWith(VDirectorySchema::initialText, "1:0:0:3=\"a\"\n2:0:0:3=\"b\"\t4=x\n3:0:0:3=\"c\"\n");
    ASSERT_NE(unit("Second"), nullptr);
    EXPECT_EQ(search("o=second", nullptr, false), "cn=a,o=second|cn=b,o=second|cn=c,o=second");
    // The same length, so the record's place in the file stays: the TAB becomes a blank.
    std::string data = readWhole("Directory/Second.data");
    data[data.find('\t')] = ' ';
    // Written without a stop: a restart would scan the file and refuse to open the unit, and the
    // damage would never reach a search.
    writeWhole("Directory/Second.data", data);
    // The error comes with no names at all, not even cn=a, which precedes the damaged record.
    EXPECT_EQ(search("o=second", nullptr, false), " !record with the specified DN is damaged");
    EXPECT_EQ(read("cn=b,o=second"), "error: record with the specified DN is damaged");
    EXPECT_EQ(read("cn=c,o=second", "(cn)"), "{cn=c;}");
}

TEST_F(FileUnitLifeTest, MergesRunWhenTheJournalHasGrown)
{
    // checkMerge() takes the time as an argument, so the tests need not wait for it to pass.
    unsigned int now = ZTGMTTime();
    // An empty data file: the first change is enough.
    ASSERT_EQ(VDirectory::addStore("Empty", "o=empty", false), nullptr);
    VDirectoryFile* empty = unit("Empty");
    EXPECT_EQ(empty->checkMerge(now), VDirectoryFile::mergeNotNeeded);
    ASSERT_EQ(add("cn=one,o=empty", "{objectclass=top;}"), nullptr);
    EXPECT_EQ(empty->checkMerge(now), VDirectoryFile::mergeDone);
    EXPECT_EQ(readWhole("Directory/Empty.data"), "1:0:0:3=\"one\"\n");
    EXPECT_EQ(readWhole("Directory/Empty.updates"), "");

    // 300 records: 99 short journal lines are not enough, the 100th is.
    secondUnitWith(VDirectorySchema::initialText, bulkRecords(299));
    VDirectoryFile* second = unit("Second");
    // One-letter values keep the journal well below the byte limit tested further down, so only
    // the number of lines can trigger this merge. The threshold of 100 is a third of the 300 data
    // records.
    for (int i = 0; i < 99; i++)
        ASSERT_EQ(update("uid=u" + std::to_string(i) + ",cn=base,o=second", "{mail=x;}"), "ok");
    EXPECT_EQ(second->checkMerge(now), VDirectoryFile::mergeNotNeeded);
    ASSERT_EQ(update("uid=u99,cn=base,o=second", "{mail=x;}"), "ok");
    // Taken while the changes are still in the journal, to show that merging alters nothing a
    // search returns.
    std::string before = search("o=second", nullptr, true, 0, false, "(\"*\")");
    EXPECT_EQ(second->checkMerge(now), VDirectoryFile::mergeDone);
    EXPECT_TRUE(log->has("Second|2|preparing to merge 300 original and 100 updated records"));
    EXPECT_TRUE(log->has("Second|2|merging complete: 300 records, 0 new updated"));
    uint32_t records = 0, data = 0, journal = 0;
    second->getCounts(records, data, journal);
    EXPECT_EQ(records, 300u);
    EXPECT_EQ(data, 300u);
    EXPECT_EQ(journal, 0u);
    EXPECT_EQ(search("o=second", nullptr, true, 0, false, "(\"*\")"), before);
    EXPECT_EQ(read("uid=u5,cn=base,o=second", "(mail)"), "{mail=x;}");

    // 10240 journal bytes are enough whatever the counts.
    std::string big(4000, 'd');
    // Two values of 4000 letters make a little over 8000 bytes, below 10240; the third takes the
    // journal past 12000. Three lines against 300 records are far too few to trigger a merge by
    // count.
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(update("uid=u" + std::to_string(i) + ",cn=base,o=second", ("{description=" + big + ";}").c_str()),
                  "ok");
    EXPECT_EQ(second->checkMerge(now), VDirectoryFile::mergeNotNeeded);
    ASSERT_EQ(update("uid=u2,cn=base,o=second", ("{description=" + big + ";}").c_str()), "ok");
    EXPECT_EQ(second->checkMerge(now), VDirectoryFile::mergeDone);
    restart();
    EXPECT_EQ(read("uid=u1,cn=base,o=second", "(description)"), "{description=" + big + ";}");
}

TEST_F(FileUnitLifeTest, AFailedMergeIsTriedAgainLater)
{
    unsigned int now = ZTGMTTime();
    ASSERT_EQ(VDirectory::addStore("Second", "o=second", false), nullptr);
    VDirectoryFile* second = unit("Second");
    ASSERT_EQ(add("cn=one,o=second", "{objectclass=top;}"), nullptr);
    // A folder where the merge's new journal goes makes it fail.
    ASSERT_EQ(mkdir("Directory/Second.newupd", 0700), 0);
    EXPECT_EQ(second->checkMerge(now), VDirectoryFile::mergeFailed);
    EXPECT_TRUE(log->has("Second|1|failed to prepare merging."));
    // The journal is still due for merging, but the first failure blocks another try for 60
    // seconds, so 59 is too early and 60 is tried.
    EXPECT_EQ(second->checkMerge(now + 59), VDirectoryFile::mergeNotNeeded);
    EXPECT_EQ(second->checkMerge(now + 60), VDirectoryFile::mergeFailed);
    // The delay doubles.
    EXPECT_EQ(second->checkMerge(now + 60 + 119), VDirectoryFile::mergeNotNeeded);
    ASSERT_EQ(rmdir("Directory/Second.newupd"), 0);
    // Added between the failures and the successful merge: the journal must go on taking changes,
    // and the final search must find both records.
    ASSERT_EQ(add("cn=two,o=second", "{objectclass=top;}"), nullptr);
    EXPECT_EQ(second->checkMerge(now + 60 + 120), VDirectoryFile::mergeDone);
    EXPECT_EQ(readWhole("Directory/Second.updates"), "");
    EXPECT_EQ(search("o=second", nullptr, false, 0, true), "cn=one|cn=two");
}

TEST_F(FileUnitLifeTest, TheCycleTaskHandsMergesToAWorker)
{
    stop();
    // Zero lets merger() check the units at once instead of waiting out the usual 60.
    VDirectoryFile::mergeInterval = 0;
    start();
    ASSERT_EQ(VDirectory::addStore("Second", "o=second", false), nullptr);
    ASSERT_EQ(add("cn=one,o=second", "{objectclass=top;}"), nullptr);
    ASSERT_EQ(add("cn=two", "{objectclass=top;}"), nullptr);
    VDirectoryFile::merger();
    // merger() only hands the work over, so the test polls for its end, for at most 1000 waits of
    // 10 ms, about ten seconds.
    for (int i = 0; i < 1000 && VDirectoryFile::mergerIsRunning(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(VDirectoryFile::mergerIsRunning());
    EXPECT_EQ(readWhole("Directory/Second.updates"), "");
    // One call served both units, the root as well as Second.
    EXPECT_EQ(readWhole("Directory/Main.updates"), "");
    EXPECT_EQ(readWhole("Directory/Second.data"), "1:0:0:3=\"one\"\n");
    // The interval is static and outlives the fixture, so later tests need the usual value back.
    VDirectoryFile::mergeInterval = 60;
}

// The check interval is a length of time: a step back of the wall clock after the start must
// not hold the next check back by the length of the step.
TEST_F(FileUnitLifeTest, AStepBackOfTheClockDoesNotHoldTheMergerBack)
{
    // As a destructor it also runs when a failed assertion leaves the test early, so the static
    // interval does not stay at zero.
    struct Restore {
        ~Restore() { VDirectoryFile::mergeInterval = 60; }
    } restore;
    stop();
    VDirectoryFile::mergeInterval = 0;
    start();
    // Has to come after start(), so that the start was noted on the later clock. Time measured by
    // the wall clock would then come out at about -7200, less than even an interval of 0, and no
    // merge would run.
    testsupport::SteppedClock back(-7200, 0);
    ASSERT_EQ(add("cn=one", "{objectclass=top;}"), nullptr);
    VDirectoryFile::merger();
    for (int i = 0; i < 1000 && VDirectoryFile::mergerIsRunning(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The empty journal is the real proof, since the wait above also ends at once if no merge was
    // ever started.
    EXPECT_EQ(readWhole("Directory/Main.updates"), "");
}

}  // namespace
