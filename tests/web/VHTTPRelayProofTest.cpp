// The proof a relayed web request carries: made for one request line, time and client address,
// fresh for a minute either way of the receiving member's clock, and worth nothing without the
// secret.

// system
#include <gtest/gtest.h>

#include <string>

// kernel
#include "kernel/VClusterSecret.h"

// web
#include "web/VHTTPInput.h"

namespace {

// Makes one proof under a test secret, then checks it as made, at the edges of the time window and
// with one part changed at a time. The proof is text: time, client address and MAC, separated by
// blanks. The secret is process-wide, so the test clears it at the end.
TEST(RelayProof, OneRequestLineAClientAndAFreshTime)
{
    // The address bytes 0A 01 02 03 read as 10.1.2.3.
    const unsigned int now = 1800000000, client = 0x0A010203;
    // Without a secret no proof is made; the result is empty.
    EXPECT_EQ(VHTTPInput::relayProof("GET /Session/1/x.html", client, now), "");
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    const std::string line = "GET /Session/1/x.html";
    const std::string proof = VHTTPInput::relayProof(line, client, now);
    ASSERT_EQ(proof, std::to_string(now) + " 10.1.2.3 " + proof.substr(20));
    // Ten digits of time, a blank, eight characters of address and a blank make 20, where the
    // 40-character MAC begins.
    ASSERT_EQ(proof.size(), 10u + 1 + 8 + 1 + 40);
    const std::string mac = proof.substr(20);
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
        {"another client", line, std::to_string(now) + " 10.1.2.4 " + mac, now, false},
        {"the client written otherwise", line, std::to_string(now) + " 10.1.2.03 " + mac, now, false},
        {"no client", line, std::to_string(now) + " " + mac, now, false},
        {"no MAC", line, std::to_string(now) + " 10.1.2.3", now, false},
        {"empty", line, "", now, false},
        {"signs", line, "-" + proof, now, false},
    };
    for (const auto& c : cases) {
        unsigned int named = 0;
        EXPECT_EQ(VHTTPInput::checkRelayProof(c.line, c.proof, c.at, &named), c.taken) << c.what;
        // A refused proof must not name a client: the result stays 0.
        EXPECT_EQ(named, c.taken ? client : 0u) << c.what;
    }
    VClusterSecret::setForTesting(nullptr);
    // The proof that passed before is refused once the secret is gone.
    EXPECT_FALSE(VHTTPInput::checkRelayProof(line, proof, now));
}

}  // namespace
