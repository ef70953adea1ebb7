/*
 * Passes whenever the test program builds and runs, touching no project code.
 */
#include <gtest/gtest.h>

TEST(Smoke, Builds) { EXPECT_TRUE(true); }
