// Many threads logging at once while the swapper writes: every line reaches the file whole,
// each thread's lines stay in order, and lines only go missing as "***" when the ring is full.

// system
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/VConcreteLog.h"

// tests
#include "KernelTestTools.h"

namespace {

TEST(VConcreteLogStress, ConcurrentLinesStayWholeAndOrdered)
{
    ZTThread::init();
    TempFolder folder;
    std::string logs = folder.file("SystemLogs");
    VConcreteLog* log;
    {
        ZBAutoreleasePool pool;
        log = new VConcreteLog(ZTString::stringWithCString(logs.c_str()));
    }
    constexpr int threads = 8, perThread = 20000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([log, t] {
            for (int i = 0; i < perThread; i++) {
                ZTLogArgPack<int, int> pack(t, i);
                log->log("STRESS", nullptr, 2, "thread %d line %d", pack.args());
            }
        });
    for (auto& worker : workers) worker.join();
    log->close();
    log->release();

    std::string text;
    if (DIR* dir = opendir(logs.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(logs + "/" + entry->d_name);
            std::stringstream content;
            content << in.rdbuf();
            text += content.str();
        }
        closedir(dir);
    }
    std::istringstream lines(text);
    std::string line;
    std::map<int, int> last;
    int written = 0, lost = 0;
    while (std::getline(lines, line)) {
        if (line == "***") {
            lost++;
            continue;
        }
        int thread = -1, number = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + 12, "2 STRESS thread %d line %d", &thread, &number), 2)
            << line;
        auto it = last.find(thread);
        if (it != last.end()) {
            EXPECT_GT(number, it->second) << line;
        }
        last[thread] = number;
        written++;
    }
    EXPECT_GT(written, 0);
    // Every call either wrote its line, left a "***", or found even that no longer fitting.
    EXPECT_LE(written + lost, threads * perThread);
}

}  // namespace
