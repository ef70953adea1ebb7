// The SMTP module's check of its ForeignServer text: the relay search takes a name, a
// bracketed literal, and a port after the first ":".

// system
#include <gtest/gtest.h>

// transfer
#include "transfer/VSMTP.h"

namespace {

TEST(SMTPForeignServer, ABlankOrAPortOutsideItsRangeIsRefused)
{
    struct Case {
        const char* server;
        bool valid;
    } cases[] = {
        {"relay.example.net", true},  {"[192.0.2.1]", true},        {"[relay.example]:2525", true},
        {"relay.example:1", true},    {"relay.example:65535", true}, {"", true},
        {"bad host:99999", false},    {"relay.example:65536", false}, {"relay.example:0", false},
        {"relay.example:", false},    {"relay.example:25x", false},   {"relay.example:-25", false},
        {"relay.example:0000025", false}, {"relay\texample", false},  {" relay.example", false},
    };
    for (const Case& c : cases) EXPECT_EQ(VSMTP::isValidForeignServer(c.server), c.valid) << c.server;
}

}  // namespace
