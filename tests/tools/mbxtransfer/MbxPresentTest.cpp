// What a message already on the destination is known by.

// system
#include <gtest/gtest.h>

#include <string>

// tool
#include "tools/mbxtransfer/MbxPresent.h"

TEST(MbxPresent, KeysMatchTheSameMessageAsEitherServerWritesIt)
{
    const std::string message = "Subject: a\r\nFrom: x@y\r\n\r\nbody\r\n";
    const std::string key = PresentMessageKey("17-Jul-1996 02:44:25 -0700", message);
    // The same instant in another zone, the header as BODY[HEADER] gives it, bare LFs.
    EXPECT_EQ(PresentMessageKey("17-Jul-1996 09:44:25 +0000", "Subject: a\r\nFrom: x@y\r\n\r\n",
                                message.size()),
              key);
    EXPECT_EQ(PresentMessageKey("17-Jul-1996 02:44:25 -0700", "Subject: a\nFrom: x@y\n\nbody\n"),
              key);
    EXPECT_NE(PresentMessageKey("17-Jul-1996 02:44:26 -0700", message), key);
    EXPECT_NE(PresentMessageKey("17-Jul-1996 02:44:25 -0700", "Subject: b\r\nFrom: x@y\r\n\r\n",
                                message.size()),
              key);
    // The same date and header with another body is another message.
    EXPECT_NE(PresentMessageKey("17-Jul-1996 02:44:25 -0700", "Subject: a\r\nFrom: x@y\r\n\r\nbodies\r\n"),
              key);
    // A message without header lines matches the empty header section the destination gives.
    EXPECT_EQ(PresentMessageKey("", "\r\nno header\r\n\r\nx\r\n"), PresentMessageKey("", "\r\n", 18));
    // A date that reads as none is matched as written.
    EXPECT_NE(PresentMessageKey("", message), PresentMessageKey("bad date", message));
    EXPECT_NE(PresentMessageKey("", message), key);
}

TEST(MbxPresent, EachMessageThereStandsForOneCopy)
{
    const std::string message = "Subject: twin\r\n\r\nx\r\n";
    MbxPresentMessages present;
    ++present.counts[PresentMessageKey("01-Jan-2020 10:00:00 +0000", message)];
    EXPECT_FALSE(TakePresentMessage(present, "01-Jan-2020 10:00:01 +0000", message));
    EXPECT_TRUE(TakePresentMessage(present, "01-Jan-2020 10:00:00 +0000", message));
    EXPECT_FALSE(TakePresentMessage(present, "01-Jan-2020 10:00:00 +0000", message));
}
