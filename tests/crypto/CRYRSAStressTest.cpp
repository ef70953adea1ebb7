// One key shared by many threads, as the server key is: first-use Montgomery contexts and the
// blinding values are made and updated concurrently, and every result must still be right.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// this folder
#include "crypto/CRYRSA.h"

TEST(CRYRSAStress, SharedKeyAcrossThreads)
{
    CRYRSA generated;
    generated.generate(768, 65537);
    // A fresh copy of the numbers, so that no context exists before the threads start.
    CRYRSA key;
    for (auto member : {&CRYRSA::n, &CRYRSA::e, &CRYRSA::d, &CRYRSA::p, &CRYRSA::q, &CRYRSA::dP, &CRYRSA::dQ,
                        &CRYRSA::qInv})
        key.*member = generated.*member;
    const unsigned int k = key.encryptionBlockLength();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            unsigned char data[40], block[128], out[128], sig[128];
            for (int round = 0; round < 40; ++round) {
                for (int i = 0; i < 40; ++i) data[i] = (unsigned char)(t * 31 + round * 7 + i);
                if (key.encryptPublic(data, 40, block, k, CRYRSA::PKCS1Padding) != (int)k) ++failures;
                if (key.decryptPrivate(block, k, out, k, CRYRSA::PKCS1Padding) != 40 || std::memcmp(out, data, 40) != 0)
                    ++failures;
                if (key.signWithMD5(data, 40, sig, k, CRYRSA::PKCS1Padding) != (int)k) ++failures;
                if (!key.verifyWithMD5(data, 40, sig, k, CRYRSA::PKCS1Padding)) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
