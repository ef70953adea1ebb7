// The closing holder: closes once on every way out of its scope, never after release().

// system
#include <gtest/gtest.h>

#include <utility>

// foundation
#include "foundation/ZBOpened.h"

namespace {

struct Closable {
    int closes = 0;
    void close() { closes++; }
};

TEST(ZBOpened, ClosesOnceOnEveryExit)
{
    Closable a, b;
    auto leaveEarly = [&](bool fail) {
        ZBOpened<Closable> held(&a);
        if (fail) throw 1;
    };
    EXPECT_ANY_THROW(leaveEarly(true));
    leaveEarly(false);
    EXPECT_EQ(a.closes, 2);

    {
        ZBOpened<Closable> first(&a);
        ZBOpened<Closable> second(std::move(first));
        EXPECT_TRUE(first.isNull());
        second.reset(&b);
        EXPECT_EQ(a.closes, 3);
    }
    EXPECT_EQ(b.closes, 1);

    Closable* handed = nullptr;
    {
        ZBOpened<Closable> held(&b);
        handed = held.release();
    }
    EXPECT_EQ(handed, &b);
    EXPECT_EQ(b.closes, 1);

    ZBOpened<Closable> none(nullptr);
    none = nullptr;
    EXPECT_FALSE(none);
}

}  // namespace
