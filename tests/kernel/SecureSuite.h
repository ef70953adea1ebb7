// A suite whose tests make secure connections: the session cache and the server key, set up
// once for the suite.
#pragma once

// system
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"

// crypto
#include "crypto/VTLSSession.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VCryptography.h"

namespace securetest {

class SecureSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZBAutoreleasePool pool;
        SetClusterZoneInfo("mail.test.example");
        VTLSSession::init();
        VCryptography::init();
    }
    static void TearDownTestSuite()
    {
        VCryptography::retire();
        VTLSSession::retire();
    }
};

}  // namespace securetest
