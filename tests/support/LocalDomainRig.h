// A base directory of file-stored domains for one test: made in a temporary folder, the domain
// and account subsystems started on it and stopped again, and the folder removed. Fixtures
// derive from it and keep their own SetUp and TearDown; one thread, no lock.
#pragma once

// system
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"

// directory
#include "directory/VDataSet.h"

// domains
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"

// accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailboxClass.h"

// tests
#include "tests/kernel/KernelTestSupport.h"

class LocalDomainRig : public ::testing::Test {
protected:
    // What account tests need once per suite: threads, the data set classes, the access
    // modes' domain reader and the mailbox classes.
    static void SetUpTestSuite()
    {
        ZTThread::init();
        VDataSetFileClass::initAll();
        VAccessMode::installDomainReader();
        VMailboxClass::initAll();
    }
    // Makes the base folder from a mkdtemp pattern, in /dev/shm when asked and writable.
    void makeBase(const char* name, bool inMemory = false)
    {
        std::string pattern = (inMemory && access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/") +
                              std::string(name) + ".XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base = pattern;
        SetClusterZoneInfo("main.test");
    }
    void removeBase() { std::filesystem::remove_all(base); }
    // Starts the subsystems on the base folder; returns what the domains printed on start-up.
    std::string startDomains()
    {
        pool.emplace();
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        VDomainLayer::init();
        VAccountLocal::init();
        VAccountLocalOpener::init();
        testing::internal::CaptureStdout();
        VDomainLocal::init();
        return testing::internal::GetCapturedStdout();
    }
    void stopDomains()
    {
        VDomainLayer::retire();
        VDomainLocal::retire();
        VAccountLocalOpener::retire();
        VAccountLocal::retire();
        BaseDirectoryName = nullptr;
        pool.reset();
    }
    // The registry keeps every domain; the pointer stays valid while the domain is installed.
    static VDomainLocal* domain(const char* name)
    {
        ZTError error = nullptr;
        VDomain* d = VDomain::openDomain(name, error);
        if (d != nullptr) d->close();
        return dynamic_cast<VDomainLocal*>(d);
    }

    std::optional<ZBAutoreleasePool> pool;
    std::string base;
};
