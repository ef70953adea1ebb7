// The shared hold of an object with its own lock: given up on every way out of its scope,
// once, and not again after unlock(); relock() takes it back.

// system
#include <gtest/gtest.h>

#include <stdexcept>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZBSharedHold.h"

namespace {

struct Counted {
    int held = 0, taken = 0;
    void Slock()
    {
        held++;
        taken++;
    }
    void Sunlock() { held--; }
};

TEST(ZBSharedHold, GivesTheLockUpOnEveryExitAndOnlyOnce)
{
    Counted object;
    auto leave = [&](bool fail) {
        ZBSharedHold<Counted> shared(object);
        EXPECT_EQ(object.held, 1);
        if (fail) throw std::runtime_error("early");
    };
    EXPECT_ANY_THROW(leave(true));
    leave(false);
    EXPECT_EQ(object.held, 0);
    {
        ZBSharedHold<Counted> shared(object);
        shared.unlock();
        EXPECT_FALSE(shared.ownsLock());
        EXPECT_EQ(object.held, 0);
        shared.relock();
        EXPECT_TRUE(shared.ownsLock());
    }
    EXPECT_EQ(object.held, 0);
    EXPECT_EQ(object.taken, 4);

    // A plain lock in shared mode: two holds at once, then the writer once both ended.
    ZBLock lock("shared hold test");
    {
        ZBSharedHold<ZBLock> shared(lock);
        ZBSharedHold<ZBLock> second(lock);
    }
    ZBXLocker exclusive(lock);
    EXPECT_TRUE(exclusive.ownsLock());
}

}  // namespace
