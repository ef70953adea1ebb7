// Readers look memos up without a lock while other readers add them, the table grows and a
// writer removes some: every memo found is the one kept for its UID and still whole. Its worth
// is under ThreadSanitizer and AddressSanitizer.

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
    explicit UIDMemo(int uid) : VMailboxMemo(1), uid(uid) {}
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
    std::atomic<bool> done{false};
    std::thread remover([&] {
        // Removes UIDs above the others' range, which the readers also look at.
        for (int round = 0; !done.load(); round++)
            for (int uid = count + 1; uid <= count + 200; uid++) {
                if (round % 2 == 0) {
                    VMailboxMemos::ReadHold hold(memos);
                    std::unique_ptr<VMailboxMemo> memo = std::make_unique<UIDMemo>(uid);
                    (void)memos.keep(VMailboxMessageID(uid), memo);
                } else {
                    memos.forget(VMailboxMessageID(uid));
                }
            }
    });
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (int uid = 1 + t; uid <= count + 200; uid += threads / 2) {
                    VMailboxMemos::ReadHold hold(memos);
                    VMailboxMessageID id(uid);
                    if (const VMailboxMemo* m = memos.find(id, 1)) {
                        if (static_cast<const UIDMemo*>(m)->uid != uid) wrong++;
                        continue;
                    }
                    std::unique_ptr<VMailboxMemo> memo = std::make_unique<UIDMemo>(uid);
                    const VMailboxMemo* kept = memos.keep(id, memo);
                    if (kept == nullptr || static_cast<const UIDMemo*>(kept)->uid != uid) wrong++;
                }
        });
    for (auto& w : workers) w.join();
    done = true;
    remover.join();
    EXPECT_EQ(wrong.load(), 0);
    VMailboxMemos::ReadHold hold(memos);
    for (int uid = 1; uid <= count; uid++) {
        const VMailboxMemo* m = memos.find(VMailboxMessageID(uid), 1);
        ASSERT_NE(m, nullptr) << uid;
        EXPECT_EQ(static_cast<const UIDMemo*>(m)->uid, uid);
    }
}
