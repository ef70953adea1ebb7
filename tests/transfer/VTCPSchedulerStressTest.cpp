// The schedule's table replaced whole while other threads decide on it: no caller ever walks
// a freed table (ASan and TSan watch), and every answer is one that some table gives.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// transfer
#include "transfer/VTCPScheduler.h"

namespace {

TEST(TCPScheduleStress, TableReplacedWhileCallersDecide)
{
    // Tuesday 12:00 GMT: the "open" table allows, the "closed" one (a window 10 s ahead)
    // gives 10; the grace after a start allows anything within 120 s, so each caller moves
    // its clock on past it.
    constexpr unsigned int tuesdayNoon = 4 * 86400 + 2920 * 7 * 86400 + 86400 + 12 * 3600;
    const VTCPScheduler::Table open{tcpScheduleElem{}};
    tcpScheduleElem later;
    later.from = 12 * 3600 + 10;
    later.till = 13 * 3600;
    const VTCPScheduler::Table closed{later};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; t++) {
        callers.emplace_back([&] {
            while (!done.load()) {
                int wait = VTCPScheduler::canInitiateActivityAt(tuesdayNoon, 0);
                if (wait != 0 && wait != 10) bad++;
            }
        });
    }
    for (int i = 0; i < 3000; i++) VTCPScheduler::setTable(i % 2 == 0 ? open : closed);
    done = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(bad.load(), 0);
    VTCPScheduler::setTable(open);
}

}  // namespace
