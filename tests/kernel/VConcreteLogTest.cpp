// The system log against its files: line layout, swaps by time, restart, clean-up and a log
// file that cannot be written. The clock is driven through the foundation's clock seam.

// system
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/VConcreteLog.h"

// tests
#include "KernelTestTools.h"
#include "tests/support/Eventually.h"
#include "tests/TestFiles.h"

// Counts the yields of the process (the writer thread's spin) and still yields.
std::atomic<int> yieldCalls{0};
extern "C" int sched_yield() noexcept
{
    yieldCalls.fetch_add(1);
    return int(syscall(SYS_sched_yield));
}

namespace {

// 2026-07-15 00:00:00 UTC.
constexpr unsigned int Day = 1784073600u;
std::atomic<unsigned long long> fakeMicros{0};

void fakeClock(unsigned int* seconds, unsigned int* microseconds)
{
    unsigned long long now = fakeMicros.load();
    if (seconds != nullptr) *seconds = unsigned(now / 1000000);
    if (microseconds != nullptr) *microseconds = unsigned(now % 1000000);
}

void setClock(unsigned int seconds, unsigned int micros = 0)
{
    fakeMicros.store(seconds * 1000000ull + micros);
}

using testfiles::readFile;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

using namespace std::chrono_literals;
using testsupport::eventually;

std::vector<std::string> consoleLines;
std::mutex consoleMutex;
void consoleSink(const char* text, unsigned length)
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    consoleLines.emplace_back(text, length);
}

class VConcreteLogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        tzset();
        ZTThread::init();
        ZTSetClockSource(fakeClock);
        ZTSetConsoleSink(consoleSink);
    }
    static void TearDownTestSuite()
    {
        ZTSetConsoleSink(nullptr);
        ZTSetClockSource(nullptr);
    }

    void TearDown() override { closeLog(); }

    std::string logs() const { return folder.file("SystemLogs"); }
    std::string logFile(const char* name) const { return logs() + "/" + name + ".log"; }

    void openLog()
    {
        ZBAutoreleasePool pool;
        log = new VConcreteLog(ZTString::stringWithCString(logs().c_str()));
    }
    void closeLog()
    {
        if (log == nullptr) return;
        log->close();
        log->release();
        log = nullptr;
    }
    void write(const char* source, const char* name, int level, const char* format,
               const auto&... values)
    {
        log->log(source, name, level, format, ZTLogArgPack(values...));
    }

    TempFolder folder;
    VConcreteLog* log = nullptr;
};

TEST_F(VConcreteLogTest, LineLayoutAndLengthLimit)
{
    setClock(Day + 13 * 3600 + 5 * 60 + 9, 456789);
    openLog();
    write("SMTP", "10.0.0.1", 3, "hello %d", 42);
    write(nullptr, nullptr, 0, "%s", std::string(300, 'x').c_str());
    write(std::string(300, 's').c_str(), nullptr, 5, "text");
    closeLog();

    std::string text = readFile(logFile("2026-07-15"));
    std::istringstream lines(text);
    std::string first, second, third;
    std::getline(lines, first);
    std::getline(lines, second);
    std::getline(lines, third);
    EXPECT_EQ(first, "13:05:09.45 3 SMTP(10.0.0.1) hello 42");
    EXPECT_EQ(second.size(), 200u);
    EXPECT_EQ(second.substr(0, 21), "13:05:09.45 0 SYSTEM ");
    EXPECT_EQ(second.back(), 'x');
    // A source label longer than the line is left out whole, never cut.
    EXPECT_EQ(third, "13:05:09.45 5 text");
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.size(), first.size() + 1 + 201 + third.size() + 1);
}

// A name can hold a peer's bytes (an IMAP mailbox name): they are escaped as in the text.
TEST_F(VConcreteLogTest, NamesAreEscapedAsTheTextIs)
{
    setClock(Day + 60);
    openLog();
    write("MAILBOX", "ann/d\x9b" "2J\xc3\xa9\x1b[0m", 4, "opened %s", "\x9b" "2J");
    // A ")" would close the name early, and what follows it would read as the text.
    write("IMAP", "box) 0 SYSTEM (x)", 4, "selected");
    closeLog();
    EXPECT_EQ(readFile(logFile("2026-07-15")),
              "00:01:00.00 4 MAILBOX(ann/d\\155" "2J\\195\\169\\027[0m) opened \\155" "2J\n"
              "00:01:00.00 4 IMAP(box\\041 0 SYSTEM (x\\041) selected\n");
}

// A peer picks long names (a recipient's domain names its host queue): the name is cut, and the
// line keeps its source, the parentheses and the text.
TEST_F(VConcreteLogTest, LongNamesAreCutKeepingSourceAndText)
{
    setClock(Day + 60);
    openLog();
    write("SMTP", std::string(300, 'a').c_str(), 4, "record created");
    write("SMTP", std::string(60, '\x01').c_str(), 4, "record created");
    write("SMTP", std::string(99, 'b').c_str(), 4, "%s", std::string(300, 'x').c_str());
    closeLog();
    std::istringstream lines(readFile(logFile("2026-07-15")));
    std::string line;
    std::vector<std::string> got;
    while (std::getline(lines, line)) got.push_back(line);
    std::string escapes;
    for (int i = 0; i < 25; i++) escapes += "\\001";
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "00:01:00.00 4 SMTP(" + std::string(100, 'a') + ") record created");
    EXPECT_EQ(got[1], "00:01:00.00 4 SMTP(" + escapes + ") record created");
    EXPECT_EQ(got[2], "00:01:00.00 4 SMTP(" + std::string(99, 'b') + ") " + std::string(200 - 120, 'x'));
}

TEST_F(VConcreteLogTest, NoLineNoFile)
{
    setClock(Day + 3600);
    openLog();
    closeLog();
    EXPECT_FALSE(exists(logFile("2026-07-15")));
}

// The line that crosses the slice end starts the next file; the old one ends with "*END*".
// The clock stepped back puts the lines into the file of their time, stamped by their own day.
TEST_F(VConcreteLogTest, SwapsAtMidnightEveryIntervalAndWhenTheClockStepsBack)
{
    struct Case {
        const char* settings;
        unsigned int before, after;
        const char *oldName, *newName, *afterStamp;
    } cases[] = {
        {nullptr, Day + 86399, Day + 86401, "2026-07-15", "2026-07-16", "00:00:01.00"},
        {"{ SwapInterval = 1h; }", Day + 1800, Day + 3600, "2026-07-15", "2026-07-15_01-00",
         "01:00:00.00"},
        {nullptr, Day + 9000, Day + 9000 - 86400, "2026-07-15", "2026-07-14", "02:30:00.00"},
        {nullptr, Day + 9000, Day + 9000 - 3 * 3600, "2026-07-15", "2026-07-14", "23:30:00.00"},
        {"{ SwapInterval = 1h; }", Day + 9000, Day + 9000 - 3600, "2026-07-15_02-00",
         "2026-07-15_01-00", "01:30:00.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newName);
        TempFolder::removeTree(logs());
        if (c.settings != nullptr) std::ofstream(folder.file("Log.settings")) << c.settings;
        setClock(c.before);
        openLog();
        write("SYSTEM", nullptr, 1, "before");
        ASSERT_TRUE(eventually([&] { return readFile(logFile(c.oldName)).find("before") !=
                                            std::string::npos; }, 5s));
        setClock(c.after);
        write("SYSTEM", nullptr, 1, "after");
        closeLog();
        std::string old = readFile(logFile(c.oldName));
        EXPECT_NE(old.find(" before\n*END*\n"), std::string::npos) << old;
        EXPECT_EQ(old.find("after"), std::string::npos);
        EXPECT_EQ(readFile(logFile(c.newName)), std::string(c.afterStamp) + " 1 SYSTEM after\n");
        unlink(folder.file("Log.settings").c_str());
    }
}

// Across a summer-time change the stamps keep reading the local clock and the file still
// changes at the local midnight: a 23-hour and a 25-hour day in Berlin.
TEST_F(VConcreteLogTest, SummerTimeChangesKeepStampsAndMidnightLocal)
{
    struct Line {
        unsigned int time;
        const char* file;
    };
    struct Case {
        std::vector<Line> lines;
        std::vector<std::pair<const char*, const char*>> files;
    } cases[] = {
        {{{1774744200u, "2026-03-29"}, {1774771200u, "2026-03-29"}, {1774823400u, "2026-03-30"}},
         {{"2026-03-29", "01:30:00.00 1 SYSTEM 0\n10:00:00.00 1 SYSTEM 1\n*END*\n"},
          {"2026-03-30", "00:30:00.00 1 SYSTEM 2\n"}}},
        {{{1792888200u, "2026-10-25"}, {1792918800u, "2026-10-25"}, {1792967400u, "2026-10-25"},
          {1792971000u, "2026-10-26"}},
         {{"2026-10-25", "02:30:00.00 1 SYSTEM 0\n10:00:00.00 1 SYSTEM 1\n23:30:00.00 1 SYSTEM 2\n*END*\n"},
          {"2026-10-26", "00:30:00.00 1 SYSTEM 3\n"}}},
    };
    struct BackToUTC {
        ~BackToUTC()
        {
            setenv("TZ", "UTC", 1);
            tzset();
        }
    } backToUTC;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files[0].first);
        TempFolder::removeTree(logs());
        setClock(c.lines[0].time);
        openLog();
        for (size_t i = 0; i < c.lines.size(); i++) {
            setClock(c.lines[i].time);
            write("SYSTEM", nullptr, 1, "%d", int(i));
            const std::string text = " SYSTEM " + std::to_string(i) + "\n";
            EXPECT_TRUE(eventually([&] { return readFile(logFile(c.lines[i].file)).find(text) !=
                                                std::string::npos; }, 5s)) << i;
        }
        closeLog();
        for (const auto& [name, text] : c.files) EXPECT_EQ(readFile(logFile(name)), text) << name;
    }
}

// SizeLimit 1K still lets a file reach 4096 bytes; the line after that opens a file named with
// the hour and minute, even at midnight, and a second swap in the same minute reopens it.
TEST_F(VConcreteLogTest, SwapsBySizeOnceTheFileHasFourKilobytes)
{
    std::ofstream(folder.file("Log.settings")) << "{ SizeLimit = 1K; }";
    setClock(Day + 5);
    openLog();
    std::string first = logFile("2026-07-15"), sized = logFile("2026-07-15_00-05");
    auto total = [&] {
        struct stat a = {}, b = {};
        stat(first.c_str(), &a);
        stat(sized.c_str(), &b);
        return a.st_size + b.st_size;
    };
    const std::string filler(150, 'f');
    setClock(Day + 300);
    for (int i = 0; i < 60; i++) {
        long before = total();
        write("SYSTEM", nullptr, 1, "%d %s", i, filler.c_str());
        ASSERT_TRUE(eventually([&] { return total() > before; }, 5s)) << i;
    }
    closeLog();
    std::string old = readFile(first), next = readFile(sized);
    ASSERT_GE(old.size(), 4096u + 6);
    EXPECT_LT(old.size(), 4096u + 6 + 170);
    EXPECT_EQ(old.substr(old.size() - 6), "*END*\n");
    // The second file, once past 4096 bytes, was swapped into itself: its first "*END*" comes
    // after 4096 bytes and lines follow it.
    size_t end = next.find("*END*\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_GE(end, 4096u);
    EXPECT_NE(next.find(" 59 f", end), std::string::npos);
}

TEST_F(VConcreteLogTest, RestartAppendsToTheNewestValidFile)
{
    mkdir(logs().c_str(), 0770);
    struct Case {
        std::vector<const char*> existing;
        const char* expected;
    } cases[] = {
        {{"2026-07-15"}, "2026-07-15"},
        {{"2026-07-15", "2026-07-15_05-00"}, "2026-07-15_05-00"},
        {{"2026-07-15", "2026-07-16"}, "2026-07-15"},  // a future file is not taken
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        TempFolder::removeTree(logs());
        mkdir(logs().c_str(), 0770);
        for (const char* name : c.existing) std::ofstream(logFile(name)) << "old\n";
        setClock(Day + 10 * 3600);
        openLog();
        write("SYSTEM", nullptr, 2, "new");
        closeLog();
        EXPECT_EQ(readFile(logFile(c.expected)), "old\n10:00:00.00 2 SYSTEM new\n");
    }
}

TEST_F(VConcreteLogTest, DeletesFilesOlderThanTheDeleteInterval)
{
    mkdir(logs().c_str(), 0770);
    unsigned int now = Day + 12 * 3600;
    struct {
        const char* name;
        unsigned int age;
        bool kept;
    } files[] = {{"old", 8 * 86400, false}, {"recent", 86400, true}, {"notes.txt", 30 * 86400, true}};
    for (auto& f : files) {
        bool hasExtension = std::string(f.name).find('.') != std::string::npos;
        std::string path = logs() + "/" + f.name + (hasExtension ? "" : ".log");
        std::ofstream(path) << "x\n";
        struct utimbuf times = {time_t(now - f.age), time_t(now - f.age)};
        utime(path.c_str(), &times);
    }
    setClock(now);
    openLog();
    write("SYSTEM", nullptr, 2, "opens the file");
    ASSERT_TRUE(eventually([&] { return exists(logFile("2026-07-15")); }, 5s));
    setClock(now + 31);
    write("SYSTEM", nullptr, 2, "wakes the swapper");
    EXPECT_TRUE(eventually([&] { return !exists(logFile("old")); }, 5s));
    closeLog();
    EXPECT_TRUE(exists(logFile("recent")));
    EXPECT_TRUE(exists(logs() + "/notes.txt"));
    EXPECT_TRUE(exists(logFile("2026-07-15")));
}

// The current file deleted, renamed away or cut short (by hand, by a rotating tool), or its
// folder removed: later lines go to the file at its path, from its end.
TEST_F(VConcreteLogTest, AFileTakenAwayIsMadeAgainAtItsPath)
{
    const std::string away = logs() + "-away";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> takeAway;
        bool keptAway;
    } cases[] = {
        {"deleted", [](const std::string& path) { unlink(path.c_str()); }, false},
        {"renamed", [&](const std::string& path) { rename(path.c_str(), away.c_str()); }, true},
        {"folder removed", [&](const std::string&) { TempFolder::removeTree(logs()); }, false},
        // Copied and cut to nothing in place: the lines go on at its new end, leaving no hole.
        {"truncated", [](const std::string& path) { (void)truncate(path.c_str(), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder::removeTree(logs());
        unlink(away.c_str());
        const std::string path = logFile("2026-07-15");
        setClock(Day + 60);
        openLog();
        write("SYSTEM", nullptr, 2, "first");
        ASSERT_TRUE(eventually([&] { return exists(path) && !readFile(path).empty(); }, 5s));
        c.takeAway(path);
        setClock(Day + 62);
        write("SYSTEM", nullptr, 2, "second");
        ASSERT_TRUE(eventually([&] { return exists(path); }, 5s));
        closeLog();
        EXPECT_EQ(readFile(path), "00:01:02.00 2 SYSTEM second\n");
        if (c.keptAway) {
            EXPECT_EQ(readFile(away), "00:01:00.00 2 SYSTEM first\n");
        }
    }
}

// Writes that fail are reported once and never taken as written; close still ends.
TEST_F(VConcreteLogTest, FailedWritesAreReportedAndCloseEnds)
{
    mkdir(logs().c_str(), 0770);
    ASSERT_EQ(symlink("/dev/full", logFile("2026-07-15").c_str()), 0);
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        consoleLines.clear();
    }
    setClock(Day + 60);
    openLog();
    for (int i = 0; i < 5; i++) write("SYSTEM", nullptr, 1, "line %d", i);
    auto failures = [] {
        std::lock_guard<std::mutex> guard(consoleMutex);
        int count = 0;
        for (const auto& line : consoleLines)
            if (line.find("Failed to write Log File") != std::string::npos) count++;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return failures() > 0; }, 5s));
    closeLog();
    EXPECT_EQ(failures(), 1);
}

// A file's offsets are 32-bit: one that would grow past them is ended as at a size limit, and
// a file already that large is not written on; either way its first lines stay as they were.
TEST_F(VConcreteLogTest, AFileNearFourGigabytesIsEndedNeverWrittenOverFromItsStart)
{
    // Reaching the largest size while it runs, and past it already when it starts.
    const unsigned long long sizes[] = {VConcreteLog::largestFileSize - 100ull, 0xFFFFFFFFull - 3000};
    for (unsigned long long size : sizes) {
        SCOPED_TRACE(size);
        TempFolder::removeTree(logs());
        mkdir(logs().c_str(), 0770);
        // Sparse: no disk is used for the zeros.
        std::string big = logFile("2026-07-15"), next = logFile("2026-07-15_10-00");
        std::ofstream(big) << "first\n";
        ASSERT_EQ(truncate(big.c_str(), off_t(size)), 0);
        setClock(Day + 10 * 3600);
        openLog();
        // Two batches, the second after the first is written: each its own write.
        const std::string filler(150, 'f');
        auto written = [&] {
            struct stat a = {}, b = {};
            stat(big.c_str(), &a);
            stat(next.c_str(), &b);
            return (unsigned long long)a.st_size - size + (unsigned long long)b.st_size;
        };
        for (int i = 0; i < 60; i++) {
            if (i == 30) {
                ASSERT_TRUE(eventually([&] { return written() >= 30 * filler.size(); }, 5s));
            }
            write("SYSTEM", nullptr, 1, "%d %s", i, filler.c_str());
        }
        closeLog();
        struct stat file = {};
        ASSERT_EQ(stat(big.c_str(), &file), 0);
        EXPECT_LE((unsigned long long)file.st_size, 0xFFFFFFFFull);
        std::ifstream in(big, std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), std::streamsize(head.size()));
        EXPECT_TRUE(head.starts_with("first\n") && head.find_first_not_of('\0', 6) == std::string::npos);
        // Every line is whole in one file or the other.
        in.clear();
        in.seekg(std::streamoff(size));
        std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(lines.empty() || lines.ends_with("*END*\n"));
        lines += readFile(next);
        for (int i = 0; i < 60; i++)
            EXPECT_NE(lines.find(" " + std::to_string(i) + " " + filler + "\n"), std::string::npos) << i;
    }
}

// A quiet server logs a line now and then: the writer waits for the next one asleep, where a
// spin after every line cost a quiet server's processor time for nothing.
TEST_F(VConcreteLogTest, AQuietLogWaitsForLinesWithoutSpinning)
{
    setClock(Day + 60);
    openLog();
    write("SYSTEM", nullptr, 1, "first");
    ASSERT_TRUE(eventually([&] { return exists(logFile("2026-07-15")); }));
    std::this_thread::sleep_for(100ms);
    yieldCalls.store(0);
    for (int i = 0; i < 5; i++) {
        write("SYSTEM", nullptr, 1, "line %d", i);
        std::string expected = "line " + std::to_string(i) + "\n";
        ASSERT_TRUE(eventually([&] { return readFile(logFile("2026-07-15")).ends_with(expected); }));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(yieldCalls.load(), 0);
    closeLog();
}

}  // namespace
