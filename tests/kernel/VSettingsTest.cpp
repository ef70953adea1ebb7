// Settings objects: typed getters and adders, "Default" handling and settings files.

// system
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// tests
#include "KernelTestTools.h"

namespace {

// Most tests store their one value under this key. Lookups ignore case, so "KEY" in a source
// dictionary and "key" in a later read both reach it.
constinit const ZTConstantString key{"Key"};

// Heap objects only: a reference-counted object on the stack is reported when it dies.
ZBRef<VSettings> fresh() { return ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject)); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and a reader
// called next finds the whole text. A file already at the path is replaced.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// One row type serves the three tables of the test below. A getter that fails must leave its
// target as it was, so every row with ok false carries 42 as its value.
struct IntCase {
    const char* text;
    int min, max;
    bool ok;
    int value;  // after the call, starting from 42
};

TEST(VSettingsGetters, NumbersDurationsAndSizes)
{
    // Parsing and range are both checked: "7" is a number but above 5, and "3abc" starts well but
    // has text after it. Blanks at either end are accepted. "10 MB" fails although 10 lies within
    // 0 to 100, because a plain number takes no unit.
    const IntCase ints[] = {
        {"7", 0, 5, false, 42}, {"3abc", 0, 5, false, 42}, {"abc", 0, 5, false, 42},
        {"", 0, 5, false, 42},   {"-", 0, 5, false, 42},    {"-2", -5, 5, true, -2},
        {" +4", 0, 5, true, 4},  {"4 ", 0, 5, true, 4},     {"10 MB", 0, 100, false, 42},
    };
    for (const IntCase& c : ints) {
        // Each row gets a new object, so a value left by an earlier row cannot be read by mistake.
        ZBRef<VSettings> settings = fresh();
        settings->addString(c.text, &key);
        int value = 42;
        EXPECT_EQ(settings->getInt(&value, c.min, c.max, &key), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // A module's live setting reads the same way.
        std::atomic<int> field{42};
        EXPECT_EQ(settings->getInt(field, c.min, c.max, &key), c.ok) << c.text;
        EXPECT_EQ(field.load(), c.value) << c.text;
    }
    // The range applies to the seconds, after the unit is multiplied in: "3h" is 10800 and fails
    // against 3600, while "2D" is 2 * 86400 = 172800 and fits under 200000. The unit is one letter
    // directly after the digits, in either case; without one the number is seconds.
    const IntCase deltas[] = {
        {"10m", 0, 86400, true, 600}, {"2D", 0, 200000, true, 172800}, {"15", 0, 100, true, 15},
        {"10x", 0, 100, false, 42},   {"10 m", 0, 100, false, 42},     {"3h", 0, 3600, false, 42},
        {"m", 0, 100, false, 42},     {"10mx", 0, 1000, false, 42},
    };
    for (const IntCase& c : deltas) {
        ZBRef<VSettings> settings = fresh();
        settings->addString(c.text, &key);
        int value = 42;
        EXPECT_EQ(settings->getTimeDelta(&value, c.min, c.max, &key), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // A module's live setting reads the same way.
        std::atomic<int> field{42};
        EXPECT_EQ(settings->getTimeDelta(field, c.min, c.max, &key), c.ok) << c.text;
        EXPECT_EQ(field.load(), c.value) << c.text;
    }
    // Units count in 1024s: "10K" is 10 * 1024 = 10240 and "2m" is 2 * 1024 * 1024 = 2097152.
    // "unlimited" reads as -1, so it passes only where the minimum admits -1, and only as the
    // whole word. "10G" would be 10 * 2^30, above the maximum and too large for a 32-bit int.
    const IntCase sizes[] = {
        {"unlimited", -1, 1 << 30, true, -1}, {"10K", 0, 1 << 30, true, 10240},
        {"2m", 0, 1 << 30, true, 2097152},    {"unlimited", 0, 100, false, 42},
        {"K", 0, 1 << 30, false, 42},         {"10 MB", 0, 1 << 30, false, 42},
        {"10G", 0, 1 << 30, false, 42},       {"3MB", 0, 1 << 30, true, 3145728},
        {"unlimted", -1, 1 << 30, false, 42}, {"Unlimited", -1, 1 << 30, true, -1},
        {"u", -1, 1 << 30, false, 42},        {"10Kx", 0, 1 << 30, false, 42},
    };
    for (const IntCase& c : sizes) {
        ZBRef<VSettings> settings = fresh();
        settings->addString(c.text, &key);
        int value = 42;
        EXPECT_EQ(settings->getSize(&value, c.min, c.max, &key), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

// A log level is 0 to 5; while the server logs everything the stored level is not read at all.
TEST(VSettingsGetters, LogLevelsAndLoggingEverything)
{
    const struct {
        // A null text means that the key is never added, which counts as success and keeps the old
        // value.
        const char* text;
        bool logAll;
        bool ok;
        int value;  // after the call, starting from 3
    } cases[] = {
        {"5", false, true, 5}, {"0", false, true, 0}, {"6", false, false, 3}, {"x", false, false, 3},
        {"1", true, true, 3},  {"6", true, true, 3},  {nullptr, false, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "no key");
        ZBRef<VSettings> settings = fresh();
        if (c.text != nullptr) settings->addString(c.text, &key);
        LogEverything = c.logAll;
        int value = 3;
        EXPECT_EQ(settings->getLogLevel(&value, &key), c.ok);
        EXPECT_EQ(value, c.value);
        std::atomic<int> field{3};
        EXPECT_EQ(settings->getLogLevel(field, &key), c.ok);
        EXPECT_EQ(field.load(), c.value);
        // The flag is global and would change what later rows and tests see. The checks above are
        // EXPECT, not ASSERT, so a failing one does not leave the loop before this reset.
        LogEverything = false;
    }
}

TEST(VSettingsGetters, MissingKeyKeepsDefaultAndWrongKindFails)
{
    ZBRef<VSettings> settings = fresh();
    int number = 7;
    bool flag = true;
    char text[8] = "keep";
    // An absent key is success with the variable untouched. The 7 lies outside 0 to 5, which shows
    // that a default already in the variable is not held against the limits.
    EXPECT_TRUE(settings->getInt(&number, 0, 5, &key));
    EXPECT_TRUE(settings->getBoolean(&flag, &key));
    EXPECT_TRUE(settings->getString(text, sizeof text, &key));
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(flag);
    EXPECT_STREQ(text, "keep");

    ZTArray* array = new ZTArray(1, ZTObject::plainObject);
    settings->setObjectForKey(array, &key);
    // The settings hold their own reference, so the test gives up the one it got from new. The
    // pointer stays usable for the comparison below as long as the settings keep the array.
    array->release();
    EXPECT_FALSE(settings->getInt(&number, 0, 5, &key));
    EXPECT_FALSE(settings->getBoolean(&flag, &key));
    EXPECT_FALSE(settings->getString(text, sizeof text, &key));
    VSettings* sub = nullptr;
    EXPECT_FALSE(settings->getSubOptions(&sub, &key));
    ZTArray* out = nullptr;
    // The getter hands out the stored object itself, not a copy, so the addresses match; the test
    // takes no reference and releases nothing.
    EXPECT_TRUE(settings->getArray(&out, &key));
    EXPECT_EQ(out, array);
    EXPECT_EQ(number, 7);
    EXPECT_STREQ(text, "keep");
}

TEST(VSettingsGetters, BooleansEnumsAndTexts)
{
    struct BoolCase {
        const char* text;
        bool value;
    } bools[] = {{"yes", true}, {"Y", true}, {"1", true}, {"+", true},
                 {"NO", false}, {"0", false}, {"false", false}, {"-", false}};
    for (const BoolCase& c : bools) {
        ZBRef<VSettings> settings = fresh();
        settings->addString(c.text, &key);
        // Starting from the opposite value makes a getter that reports success without writing
        // anything fail the next check.
        bool value = !c.value;
        EXPECT_TRUE(settings->getBoolean(&value, &key));
        EXPECT_EQ(value, c.value) << c.text;
    }
    // An empty text counts as no value given: the call succeeds and the flag keeps what it held.
    ZBRef<VSettings> empty = fresh();
    empty->addString("", &key);
    bool flag = true;
    EXPECT_TRUE(empty->getBoolean(&flag, &key));
    EXPECT_TRUE(flag);

    // The list ends with a null pointer, which is how the getter knows where to stop. "B" finds
    // "b" in any case; "YES" and "no" are not in the list, yet they give "c" and "a". An unknown
    // word fails, and an empty one succeeds without choosing.
    static const char* const names[] = {"a", "b", "c", nullptr};
    struct EnumCase {
        const char* text;
        bool ok;
        const char* value;
    } enums[] = {{"B", true, names[1]}, {"YES", true, names[2]}, {"no", true, names[0]},
                 {"d", false, nullptr}, {"", true, nullptr}};
    for (const EnumCase& c : enums) {
        ZBRef<VSettings> settings = fresh();
        settings->addString(c.text, &key);
        const char* value = nullptr;
        EXPECT_EQ(settings->getEnum(&value, names, &key), c.ok) << c.text;
        // Comparing two const char pointers with EXPECT_EQ compares addresses, so an equal text
        // stored elsewhere would not pass.
        EXPECT_EQ(value, c.value) << c.text;  // the list's own pointer
    }

    ZBRef<VSettings> settings = fresh();
    settings->addString("abcdef", &key);
    // Four bytes hold three characters and the terminator, so "abcdef" is cut to "abc" and the
    // call still succeeds. A caller that must have the whole text uses getLongString.
    char shortBuffer[4];
    EXPECT_TRUE(settings->getString(shortBuffer, sizeof shortBuffer, &key));
    EXPECT_STREQ(shortBuffer, "abc");
    ZTString* whole = nullptr;
    EXPECT_TRUE(settings->getLongString(&whole, &key));
    EXPECT_STREQ(whole->cString(), "abcdef");
}

TEST(VSettingsGetters, KeysMatchInAnyCase)
{
    constinit static const ZTConstantString lower{"loglevel"};
    constinit static const ZTConstantString mixed{"LogLevel"};
    ZBRef<VSettings> settings = fresh();
    settings->addInt(4, &mixed);
    // A key that is not found also returns true, so only the change from 0 to 4 proves that the
    // two spellings met.
    int level = 0;
    EXPECT_TRUE(settings->getInt(&level, 0, 5, &lower));
    EXPECT_EQ(level, 4);
}

TEST(VSettingsAdders, WrittenTextsReadBack)
{
    // The writer picks the largest unit that divides the seconds exactly: 5400 is no whole number
    // of hours and becomes "90m", and 90000 is no whole number of days but 25 hours. Zero and
    // negative values are written without a unit.
    struct DeltaCase {
        int seconds;
        const char* text;
    } deltas[] = {{0, "0"},       {30, "30s"}, {90, "90s"},       {120, "2m"},  {5400, "90m"},
                  {3600, "1h"},   {86400, "1d"}, {90000, "25h"}, {-5, "-5"},   {48, "48s"}};
    for (const DeltaCase& c : deltas) {
        ZBRef<VSettings> settings = fresh();
        settings->addTimeDelta(c.seconds, &key);
        EXPECT_STREQ(settings->cStringForKey(&key), c.text);
        // No row has 1 second, so a getter that leaves the variable alone is noticed. The minimum
        // of -10 lets the -5 row through.
        int back = 1;
        EXPECT_TRUE(settings->getTimeDelta(&back, -10, 1 << 30, &key));
        EXPECT_EQ(back, c.seconds) << c.text;
    }

    ZBRef<VSettings> settings = fresh();
    unsigned int address = (10u << 24) | 1u;
    settings->addInetAddress(&address, &key);
    EXPECT_STREQ(settings->cStringForKey(&key), "[10.0.0.1]");
    unsigned int back = 0;
    EXPECT_TRUE(settings->getInetAddress(&back, &key));
    EXPECT_EQ(back, address);

    settings->addDate(1000000000u, &key);
    unsigned int time = 0;
    EXPECT_TRUE(settings->getDate(&time, &key));
    EXPECT_EQ(time, 1000000000u);
    // Adding under a key that is already there replaces its value, so the date stored above is
    // gone. The failed read must leave the earlier time in the variable.
    settings->addString("not a date", &key);
    EXPECT_FALSE(settings->getDate(&time, &key));
    EXPECT_EQ(time, 1000000000u);

    // Sizes are written in the form getSize reads: 2048 is 2 * 1024, so "2K", and -1 becomes the
    // word that reads back as -1.
    settings->addSize(2048, &key);
    EXPECT_STREQ(settings->cStringForKey(&key), "2K");
    settings->addSize(-1, &key);
    EXPECT_STREQ(settings->cStringForKey(&key), "unlimited");
    settings->addBoolean(false, &key);
    EXPECT_STREQ(settings->cStringForKey(&key), "NO");
}

TEST(VSettingsAdders, DefaultRemovesTheKeyOnlyByIdentityOrThroughDefaults)
{
    ZBRef<VSettings> settings = fresh();
    // This array has the same text as the default marker but another address. addString tells the
    // marker by its address, so here the word is stored like any other text, and only
    // tDefaultValue itself removes the key.
    char buffer[] = "Default";
    settings->addString(buffer, &key);
    EXPECT_STREQ(settings->cStringForKey(&key), "Default");
    settings->addString(tDefaultValue, &key);
    EXPECT_EQ(settings->objectForKey(&key), nullptr);

    ZBRef<VSettings> target = fresh();
    target->addString("old", &key);
    constinit static const ZTConstantString other{"Other"};
    target->addString("stays", &other);
    ZBRef<ZTDictionary> source = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The value comes first and the key second. setDictionaryWithDefaults goes by the text, in any
    // case, so "default" under "KEY" removes "Key"; keys the source does not name are left alone.
    source->setCStringForKey("default", "KEY");
    source->setCStringForKey("new", "Third");
    target->setDictionaryWithDefaults(source.get());
    EXPECT_EQ(target->objectForKey(&key), nullptr);
    EXPECT_STREQ(target->cStringForKey("third"), "new");
    EXPECT_STREQ(target->cStringForKey(&other), "stays");
}

TEST(VSettingsFiles, MissingUnreadableAndRoundTrip)
{
    TempFolder folder;
    // taken() hands over the lines collected so far and leaves the log empty, so each check sees
    // only what was logged since the previous one.
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    // Strings and settings made as autoreleased objects belong to this pool, so the test does not
    // release them itself.
    ZBAutoreleasePool pool;

    ZTString* missing = ZTString::stringWithCString(folder.file("none.settings").c_str());
    VSettings* empty = VSettings::settingsWithFile(missing, ZTObject::autoreleasedObject);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_TRUE(log->taken().empty());

    std::string arrayPath = folder.file("array.settings");
    // The text is well formed, but its top level is a list where settings need a dictionary, so it
    // is treated as damaged.
    writeFile(arrayPath, "(a, b)\n");
    ZTString* array = ZTString::stringWithCString(arrayPath.c_str());
    empty = VSettings::settingsWithFile(array, ZTObject::autoreleasedObject);
    EXPECT_EQ(empty->count(), 0u);
    auto lines = log->taken();
    ASSERT_EQ(lines.size(), 2u);
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix. What follows it, here the reason and below the suffix of the new name, is left open.
    EXPECT_EQ(lines[0].rfind("SYSTEM 0 Failed to read settings from " + arrayPath + ". ", 0), 0u)
        << lines[0];
    // The unreadable file is kept aside, so that a later save cannot overwrite it.
    EXPECT_EQ(lines[1].rfind("SYSTEM 0 damaged at line 1; kept as " + arrayPath + ".bad-", 0), 0u)
        << lines[1];
    EXPECT_NE(access(arrayPath.c_str(), F_OK), 0);

    std::string nestedPath = folder.file("nested.settings");
    // The keys are written in another case than the constants used to look them up, so the nested
    // levels are tested for case as well as for structure.
    writeFile(nestedPath, "{ Listener = { PORT = 25; }; List = ({ A = 1; }); Name = \"x y\"; }\n");
    ZTString* nested = ZTString::stringWithCString(nestedPath.c_str());
    VSettings* settings = VSettings::settingsWithFile(nested, ZTObject::autoreleasedObject);
    constinit static const ZTConstantString listener{"listener"};
    constinit static const ZTConstantString port{"Port"};
    VSettings* sub = nullptr;
    ASSERT_TRUE(settings->getSubOptions(&sub, &listener));
    ASSERT_NE(sub, nullptr);
    int value = 0;
    EXPECT_TRUE(sub->getInt(&value, 0, 65535, &port));
    EXPECT_EQ(value, 25);
    ZTArray* list = nullptr;
    constinit static const ZTConstantString listKey{"list"};
    ASSERT_TRUE(settings->getArray(&list, &listKey));
    // A dictionary that sits inside a list can be used through the settings getters too; Of gives
    // the settings view of it.
    VSettings* element = VSettings::Of(list->dictionaryAtIndex(0));
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->cStringForKey("a"), "1");

    ZTString* copyPath = ZTString::stringWithCString(folder.file("copy.settings").c_str());
    // A null result means that the file was stored; otherwise the error is returned.
    EXPECT_EQ(settings->storeInFile(copyPath), nullptr);
    VSettings* back = VSettings::settingsWithFile(copyPath, ZTObject::autoreleasedObject);
    EXPECT_TRUE(back->isEqualTo(settings));
    EXPECT_TRUE(log->taken().empty());
}

// A list of secrets: none when there is no file, made owner-only where it was left readable,
// a damaged one logged with the caller's line and kept aside; written owner-only.
TEST(VSettingsFiles, AnOwnerOnlyListFileIsReadAndWrittenOwnerOnly)
{
    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    // The reader reports through a callable that it is given. This one takes any number of values
    // for the format and passes them on to ServerLog.
    auto serverLog = [](const char* format, const auto&... values) { ServerLog(0, format, values...); };
    auto mode = [](const std::string& path) {
        struct stat st{};
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky. A file that cannot be examined gives -1, which matches no mode.
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };

    EXPECT_EQ(VSettings::readOwnerOnlyListFile(folder.file("none.data").c_str(), "Failed. %X", serverLog), nullptr);
    EXPECT_TRUE(log->taken().empty());

    std::string readable = folder.file("readable.data");
    writeFile(readable, "(a, b)\n");
    // The mode of a new file depends on the umask of the process, so it is set outright; otherwise
    // the file might be owner-only from the start and the check below would prove nothing.
    ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
    // The caller owns the list it gets back, hence the adopt. This list is also what is written
    // out and compared at the end of the test.
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(VSettings::readOwnerOnlyListFile(readable.c_str(), "Failed. %X", serverLog));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count(), 2);
    EXPECT_EQ(mode(readable), 0600);

    std::string damaged = folder.file("damaged.data");
    // The mirror of the settings case: a dictionary is well-formed text but the wrong kind for a
    // list file.
    writeFile(damaged, "{ A = 1; }\n");
    EXPECT_EQ(VSettings::readOwnerOnlyListFile(damaged.c_str(), "Failed: %X", serverLog), nullptr);
    auto lines = log->taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("SYSTEM 0 Failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("SYSTEM 0 damaged at line 1; kept as " + damaged + ".bad-", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(", using no records"), std::string::npos) << lines[1];

    std::string written = folder.file("written.data");
    ASSERT_EQ(VSettings::writeOwnerOnlyListFile(written.c_str(), list.get()), nullptr);
    EXPECT_EQ(mode(written), 0600);
    ZBRef<ZTArray> back = ZBRef<ZTArray>::adopt(VSettings::readOwnerOnlyListFile(written.c_str(), "Failed. %X", serverLog));
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqualTo(list.get()));
    EXPECT_TRUE(log->taken().empty());
}

// A file that cannot be read for want of descriptors under load is read again once they are
// back; one that cannot be read even so is no damaged file: it stays in its place, and is
// not written over by a save of what that read gave.
TEST(VSettingsFiles, AFileReadOutOfDescriptorsIsTriedAgainAndStaysInPlace)
{
    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    ZBAutoreleasePool pool;
    std::string path = folder.file("account.settings");
    writeFile(path, "{ Password = secret; }\n");
    ZTString* name = ZTString::stringWithCString(path.c_str());

    // Every descriptor taken, under a lowered limit so that there are few to take.
    rlimit was = {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit low = was;
    // Taking the smaller value never raises the limit. Only the soft limit is changed, so the
    // process may set it back afterwards without special rights.
    low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int null = open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    auto takeAll = [null] {
        std::vector<int> taken;
        // Each dup uses up one descriptor and fails once the limit is reached. The bound on the
        // size ends the loop in any case.
        for (int fd; taken.size() < 256 && (fd = dup(null)) >= 0;) taken.push_back(fd);
        return taken;
    };
    // Given back while the read waits to try again. The thread starts before the descriptors
    // go: starting one needs some of its own.
    std::vector<int> taken;
    std::atomic<bool> allTaken{false};
    std::thread giver([&taken, &allTaken] {
        for (int i = 0; i < 5000 && !allTaken.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The pause lets the main thread get into its read while nothing is free, so that the
        // first try fails before the descriptors come back.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        for (int fd : taken) close(fd);
    });
    taken = takeAll();
    // Set only after the vector is filled: the atomic store and load order the two threads, so a
    // giver that sees true also sees the complete list.
    allTaken = true;
    VSettings* settings = VSettings::settingsWithFile(name, ZTObject::autoreleasedObject);
    // The thread must be finished before the vector it reads is filled again below.
    giver.join();
    EXPECT_STREQ(settings->cStringForKey("password"), "secret");
    EXPECT_TRUE(log->taken().empty());

#if !defined(__SANITIZE_ADDRESS__)
    // Not under the sanitizers: their checks of the log's virtual call open a pipe, and would
    // report a fault where no descriptor is left.
    taken = takeAll();
    settings = VSettings::settingsWithFile(name, ZTObject::autoreleasedObject);
    // Everything is given back before the checks, since a failing ASSERT leaves the test at once
    // and the tests after it would run short of descriptors.
    for (int fd : taken) close(fd);
    close(null);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_EQ(settings->count(), 0u);
    auto lines = log->taken();
    // Just one line: a file that could not be opened gets no "kept as" line, because it is not
    // moved aside.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("SYSTEM 0 Failed to read settings from " + path + ". ", 0), 0u) << lines[0];
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    // What that read gave is not the file's settings: a caller saving it back (a change to one
    // setting) is refused rather than writing the defaults over the file.
    settings->addString("x", &key);
    // The error is recognised by its address, so a caller can tell this refusal from a failed
    // write.
    EXPECT_EQ(settings->storeInFile(name), &SettingsNotReadError);
    lines = log->taken();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "SYSTEM 0 Not storing settings over " + path + ": it could not be read");
    settings = VSettings::settingsWithFile(name, ZTObject::autoreleasedObject);
    EXPECT_STREQ(settings->cStringForKey("password"), "secret");
    // Once read, it is stored as usual.
    settings->addString("x", &key);
    EXPECT_EQ(settings->storeInFile(name), nullptr);
    EXPECT_STREQ(VSettings::settingsWithFile(name, ZTObject::autoreleasedObject)->cStringForKey("key"), "x");
#else
    close(null);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
#endif
}

// An editor may save a UTF-8 byte-order mark in front of the text: the file reads as without
// it and stays where it is; a damaged one is still named by the line where it breaks.
TEST(VSettingsFiles, ByteOrderMarkIsSkipped)
{
    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    ZBAutoreleasePool pool;
    std::string path = folder.file("bom.settings");
    // A hex escape runs on for as long as hex digits follow; the brace after \xBF is none, so the
    // mark is exactly three bytes.
    writeFile(path, "\xEF\xBB\xBF{\n  Port = 25;\n}\n");
    VSettings* settings =
        VSettings::settingsWithFile(ZTString::stringWithCString(path.c_str()), ZTObject::autoreleasedObject);
    EXPECT_STREQ(settings->cStringForKey("port"), "25");
    EXPECT_TRUE(log->taken().empty());
    EXPECT_EQ(access(path.c_str(), F_OK), 0);

    std::string damaged = folder.file("damaged.settings");
    writeFile(damaged, "\xEF\xBB\xBF{\n  Port = 25;\n  Name = ;\n}\n");
    settings = VSettings::settingsWithFile(ZTString::stringWithCString(damaged.c_str()),
                                           ZTObject::autoreleasedObject);
    EXPECT_EQ(settings->count(), 0u);
    auto lines = log->taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("damaged at line 3;"), std::string::npos) << lines[1];
}

// The line named for a damaged file is where the reading stops: stray text after a whole
// dictionary is named by its own line, not by the first.
TEST(VSettingsFiles, DamagedLineNamesWhereTheTextBreaks)
{
    TempFolder folder;
    const struct {
        const char* text;
        int line;
    } cases[] = {
        {"{ A = 1; }\n\nstray\n", 3},
        {"{\n  A = 1;\n}\n  \t}\n", 4},
        {"{ A = 1; } x", 1},
        {"{\n  A = ;\n}\n", 2},
        {"(a, b)\n\n", 1},
    };
    for (const auto& c : cases) {
        std::string path = folder.file("case.settings");
        writeFile(path, c.text);
        EXPECT_EQ(VSettings::damagedLine(path.c_str()), c.line) << c.text;
    }
}

// A process killed in the middle of a settings write leaves the old or the new file, whole.
TEST(VSettingsFiles, FileSurvivesSigkillDuringWrite)
{
    TempFolder folder;
    ZBAutoreleasePool pool;
    std::string path = folder.file("Big.settings");
    ZTString* target = ZTString::stringWithCString(path.c_str());

    // With 20000 entries a write takes long enough for a kill to land inside it. Every value names
    // its version, so a file mixed from both would equal neither.
    ZBRef<VSettings> versions[2] = {fresh(), fresh()};
    for (int v = 0; v < 2; v++)
        for (int i = 0; i < 20000; i++) {
            char name[32], text[48];
            std::snprintf(name, sizeof name, "Key%05d", i);
            std::snprintf(text, sizeof text, "version %d value %d of the big file", v, i);
            versions[v]->setCStringForKey(text, name);
        }
    // The file must exist before the first child starts, because that child may be killed before
    // it has finished any write.
    ASSERT_EQ(versions[0]->storeInFile(target), nullptr);

    for (int round = 0; round < 12; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot go on to run the rest of the test as
            // a second copy; only the signal ends it.
            for (int i = 0;; i++) (void)versions[i % 2]->storeInFile(target);
        }
        // The delay grows from 3 ms in round 0 to 3000 + 11 * 2500 = 30500 microseconds in round
        // 11, so that the kills fall at different points of the writing.
        usleep(useconds_t(3000 + round * 2500));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child is gone, and with it any further writing, before the
        // file is read.
        waitpid(child, &status, 0);
        ZBAutoreleasePool inner;
        ZTError error = nullptr;
        ZTDictionary* read = ZTDictionary::readContentsOfFile(path.c_str(), error,
                                                              ZTObject::autoreleasedObject);
        // The message is built only when the check fails, so the error is not touched after a good
        // read, when it may still be null.
        ASSERT_NE(read, nullptr) << "round " << round << ": " << error->cString();
        EXPECT_TRUE(read->isEqualTo(versions[0].get()) || read->isEqualTo(versions[1].get()))
            << "round " << round;
    }
}

}  // namespace
