// The proof a relayed web request carries: made for one request line and time, fresh for a
// minute either way of the receiving member's clock, and worth nothing without the secret.

// system
#include <gtest/gtest.h>

#include <string>

// kernel
#include "kernel/VClusterSecret.h"

// web
#include "web/VHTTPInput.h"

namespace {

TEST(RelayProof, OneRequestLineAndAFreshTime)
{
    const unsigned int now = 1800000000;
    EXPECT_EQ(VHTTPInput::relayProof("GET /Session/1/x.html", now), "");
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    const std::string line = "GET /Session/1/x.html";
    const std::string proof = VHTTPInput::relayProof(line, now);
    ASSERT_EQ(proof.size(), 10u + 1 + 40);
    const struct {
        const char* what;
        std::string line, proof;
        unsigned int at;
        bool taken;
    } cases[] = {
        {"as made", line, proof, now, true},
        {"a minute later", line, proof, now + 60, true},
        {"stale", line, proof, now + 61, false},
        {"from the future", line, proof, now - 61, false},
        {"another request", "GET /Session/2/x.html", proof, now, false},
        {"another time", line, std::to_string(now + 1) + proof.substr(10), now, false},
        {"no MAC", line, std::to_string(now), now, false},
        {"empty", line, "", now, false},
        {"signs", line, "-" + proof, now, false},
    };
    for (const auto& c : cases) EXPECT_EQ(VHTTPInput::checkRelayProof(c.line, c.proof, c.at), c.taken) << c.what;
    VClusterSecret::setForTesting(nullptr);
    EXPECT_FALSE(VHTTPInput::checkRelayProof(line, proof, now));
}

}  // namespace
