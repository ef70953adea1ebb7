// The memo table of an open mailbox: a memo serves only the UID validity and size it was made
// for, the first equal memo wins, a changed one replaces it, removal frees it, and the budget
// counts what all tables keep.

// gtest
#include <gtest/gtest.h>

// accounts
#include "accounts/VMailbox.h"
#include "accounts/VMailboxMemos.h"

namespace {

class TaggedMemo : public VMailboxMemo {
public:
    TaggedMemo(int validity, uint64_t size, int tag) : VMailboxMemo(validity, size), tag(tag) {}
    size_t footprint() const override { return 1000; }
    const int tag;
};

const TaggedMemo* keep(VMailboxMemos& memos, int uid, int validity, uint64_t size, int tag)
{
    std::unique_ptr<VMailboxMemo> memo = std::make_unique<TaggedMemo>(validity, size, tag);
    return static_cast<const TaggedMemo*>(memos.keep(VMailboxMessageID(uid), memo));
}

const TaggedMemo* find(const VMailboxMemos& memos, int uid, int validity, uint64_t size)
{
    return static_cast<const TaggedMemo*>(memos.find(VMailboxMessageID(uid), validity, size));
}

}  // namespace

TEST(MailboxMemos, AMemoServesOnlyWhatItWasMadeFor)
{
    VMailboxMemos memos;
    EXPECT_EQ(find(memos, 5, 1, 100), nullptr);
    ASSERT_NE(keep(memos, 5, 1, 100, 1), nullptr);
    ASSERT_NE(find(memos, 5, 1, 100), nullptr);
    EXPECT_EQ(find(memos, 5, 1, 100)->tag, 1);
    EXPECT_EQ(find(memos, 5, 2, 100), nullptr);  // renumbered mailbox
    EXPECT_EQ(find(memos, 5, 1, 101), nullptr);  // another text under the UID
    EXPECT_EQ(find(memos, 6, 1, 100), nullptr);
    EXPECT_EQ(find(memos, 0, 1, 100), nullptr);

    // Another reader's equal memo loses to the first; a memo for a new validity replaces it.
    EXPECT_EQ(keep(memos, 5, 1, 100, 2)->tag, 1);
    EXPECT_EQ(keep(memos, 5, 2, 100, 3)->tag, 3);
    EXPECT_EQ(find(memos, 5, 2, 100)->tag, 3);
    EXPECT_EQ(find(memos, 5, 1, 100), nullptr);

    memos.forget(VMailboxMessageID(5));
    EXPECT_EQ(find(memos, 5, 2, 100), nullptr);
    EXPECT_EQ(keep(memos, 5, 2, 100, 4)->tag, 4);
}

TEST(MailboxMemos, ManyMessagesStayFoundAcrossGrowthAndRemovals)
{
    VMailboxMemos memos;
    constexpr int count = 5000;
    for (int uid = 1; uid <= count; uid++) ASSERT_NE(keep(memos, uid * 7, 1, uid, uid), nullptr);
    for (int uid = 2; uid <= count; uid += 2) memos.forget(VMailboxMessageID(uid * 7));
    for (int uid = count + 1; uid <= count + 500; uid++) ASSERT_NE(keep(memos, uid * 7, 1, uid, uid), nullptr);
    for (int uid = 1; uid <= count + 500; uid++) {
        const TaggedMemo* m = find(memos, uid * 7, 1, uid);
        if (uid <= count && uid % 2 == 0) {
            EXPECT_EQ(m, nullptr) << uid;
        } else {
            ASSERT_NE(m, nullptr) << uid;
            EXPECT_EQ(m->tag, uid);
        }
    }
}

TEST(MailboxMemos, TheBudgetCountsWhatIsKeptAndRefusesPastIt)
{
    const uint64_t before = VMailboxMemos::bytesKept();
    {
        VMailboxMemos memos;
        keep(memos, 1, 1, 1, 1);
        keep(memos, 2, 1, 1, 2);
        keep(memos, 2, 2, 1, 3);  // the replaced one is still counted until freed
        EXPECT_EQ(VMailboxMemos::bytesKept(), before + 3000);
        memos.forget(VMailboxMessageID(1));
        EXPECT_EQ(VMailboxMemos::bytesKept(), before + 1000);
    }
    EXPECT_EQ(VMailboxMemos::bytesKept(), before);

    class BigMemo : public VMailboxMemo {
    public:
        BigMemo() : VMailboxMemo(1, 1) {}
        size_t footprint() const override { return VMailboxMemos::memoBudget; }
    };
    VMailboxMemos memos;
    keep(memos, 1, 1, 1, 1);
    std::unique_ptr<VMailboxMemo> big = std::make_unique<BigMemo>();
    EXPECT_EQ(memos.keep(VMailboxMessageID(2), big), nullptr);
    EXPECT_NE(big, nullptr);  // left with the caller
    EXPECT_EQ(VMailboxMemos::bytesKept(), before + 1000);
}
