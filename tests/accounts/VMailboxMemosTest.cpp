// The memo table of an open mailbox: a memo serves only the UID validity it was made for, the
// first equal memo wins, a changed one replaces it, removal frees it once no reader holds the
// table, and the budget counts what all tables keep.

// gtest
#include <gtest/gtest.h>

// accounts
#include "accounts/VMailbox.h"
#include "accounts/VMailboxMemos.h"

namespace {

class TaggedMemo : public VMailboxMemo {
public:
    TaggedMemo(int validity, int tag) : VMailboxMemo(validity), tag(tag) {}
    size_t footprint() const override { return 1000; }
    const int tag;
};

const TaggedMemo* keep(VMailboxMemos& memos, int uid, int validity, int tag)
{
    std::unique_ptr<VMailboxMemo> memo = std::make_unique<TaggedMemo>(validity, tag);
    return static_cast<const TaggedMemo*>(memos.keep(VMailboxMessageID(uid), memo));
}

const TaggedMemo* find(const VMailboxMemos& memos, int uid, int validity)
{
    return static_cast<const TaggedMemo*>(memos.find(VMailboxMessageID(uid), validity));
}

}  // namespace

TEST(MailboxMemos, AMemoServesOnlyWhatItWasMadeFor)
{
    VMailboxMemos memos;
    VMailboxMemos::ReadHold hold(memos);
    EXPECT_EQ(find(memos, 5, 1), nullptr);
    ASSERT_NE(keep(memos, 5, 1, 1), nullptr);
    ASSERT_NE(find(memos, 5, 1), nullptr);
    EXPECT_EQ(find(memos, 5, 1)->tag, 1);
    EXPECT_EQ(find(memos, 5, 2), nullptr);  // renumbered mailbox
    EXPECT_EQ(find(memos, 6, 1), nullptr);
    EXPECT_EQ(find(memos, 0, 1), nullptr);

    // Another reader's equal memo loses to the first; a memo for a new validity replaces it,
    // and the old one stays readable while the hold lasts.
    const TaggedMemo* first = find(memos, 5, 1);
    EXPECT_EQ(keep(memos, 5, 1, 2)->tag, 1);
    EXPECT_EQ(keep(memos, 5, 2, 3)->tag, 3);
    EXPECT_EQ(find(memos, 5, 2)->tag, 3);
    EXPECT_EQ(find(memos, 5, 1), nullptr);
    EXPECT_EQ(first->tag, 1);

    memos.forget(VMailboxMessageID(5));
    EXPECT_EQ(find(memos, 5, 2), nullptr);
    EXPECT_EQ(keep(memos, 5, 2, 4)->tag, 4);
}

TEST(MailboxMemos, ManyMessagesStayFoundAcrossGrowthAndRemovals)
{
    VMailboxMemos memos;
    VMailboxMemos::ReadHold hold(memos);
    constexpr int count = 5000;
    for (int uid = 1; uid <= count; uid++) ASSERT_NE(keep(memos, uid * 7, 1, uid), nullptr);
    for (int uid = 2; uid <= count; uid += 2) memos.forget(VMailboxMessageID(uid * 7));
    for (int uid = count + 1; uid <= count + 500; uid++) ASSERT_NE(keep(memos, uid * 7, 1, uid), nullptr);
    for (int uid = 1; uid <= count + 500; uid++) {
        const TaggedMemo* m = find(memos, uid * 7, 1);
        if (uid <= count && uid % 2 == 0) {
            EXPECT_EQ(m, nullptr) << uid;
        } else {
            ASSERT_NE(m, nullptr) << uid;
            EXPECT_EQ(m->tag, uid);
        }
    }
}

TEST(MailboxMemos, RemovedMemosAreFreedOnceNoHoldIsLeftAndTheBudgetFollows)
{
    const uint64_t before = VMailboxMemos::bytesKept();
    {
        VMailboxMemos memos;
        {
            VMailboxMemos::ReadHold hold(memos);
            keep(memos, 1, 1, 1);
            keep(memos, 2, 1, 2);
            keep(memos, 2, 2, 3);  // the replaced one is still counted until freed
            memos.forget(VMailboxMessageID(1));
            EXPECT_EQ(VMailboxMemos::bytesKept(), before + 3000);
        }
        EXPECT_EQ(VMailboxMemos::bytesKept(), before + 1000);
        memos.forget(VMailboxMessageID(2));  // no hold: freed at once
        EXPECT_EQ(VMailboxMemos::bytesKept(), before);
        VMailboxMemos::ReadHold hold(memos);
        keep(memos, 3, 1, 3);
    }
    EXPECT_EQ(VMailboxMemos::bytesKept(), before);

    class BigMemo : public VMailboxMemo {
    public:
        BigMemo() : VMailboxMemo(1) {}
        size_t footprint() const override { return VMailboxMemos::memoBudget; }
    };
    VMailboxMemos memos;
    VMailboxMemos::ReadHold hold(memos);
    keep(memos, 1, 1, 1);
    std::unique_ptr<VMailboxMemo> big = std::make_unique<BigMemo>();
    EXPECT_EQ(memos.keep(VMailboxMessageID(2), big), nullptr);
    EXPECT_NE(big, nullptr);  // left with the caller
    EXPECT_EQ(VMailboxMemos::bytesKept(), before + 1000);
}
