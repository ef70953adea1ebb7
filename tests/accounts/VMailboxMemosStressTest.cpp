// Readers look memos up without a lock while other readers add them and the table grows: every
// memo found is the one kept for its UID. Its worth is under ThreadSanitizer.

// system
#include <atomic>
#include <thread>
#include <vector>

// gtest
#include <gtest/gtest.h>

// accounts
#include "accounts/VMailbox.h"
#include "accounts/VMailboxMemos.h"

namespace {
class UIDMemo : public VMailboxMemo {
public:
    explicit UIDMemo(int uid) : VMailboxMemo(1, 10), uid(uid) {}
    size_t footprint() const override { return 100; }
    const int uid;
};
}  // namespace

TEST(MailboxMemosStress, LookUpsWhileOthersAddSeeOnlyWholeMemos)
{
    VMailboxMemos memos;
    constexpr int count = 20000, threads = 6;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (int uid = 1 + t; uid <= count; uid += threads / 2) {
                    VMailboxMessageID id(uid);
                    if (const VMailboxMemo* m = memos.find(id, 1, 10)) {
                        if (static_cast<const UIDMemo*>(m)->uid != uid) wrong++;
                        continue;
                    }
                    std::unique_ptr<VMailboxMemo> memo = std::make_unique<UIDMemo>(uid);
                    const VMailboxMemo* kept = memos.keep(id, memo);
                    if (kept == nullptr || static_cast<const UIDMemo*>(kept)->uid != uid) wrong++;
                }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int uid = 1; uid <= count; uid++) {
        const VMailboxMemo* m = memos.find(VMailboxMessageID(uid), 1, 10);
        ASSERT_NE(m, nullptr) << uid;
        EXPECT_EQ(static_cast<const UIDMemo*>(m)->uid, uid);
    }
}
