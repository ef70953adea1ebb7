// A cluster controller for one test: file-stored domains on a temporary base with the shared
// folder inside it, the server flags of "--ClusterController", the cluster settings and the
// controller role started on them and stopped again, a clock the test moves, and a recorder of
// the clear commands that would go to members. One test thread drives it.
#pragma once

// system
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/Server.h"

// cluster
#include "cluster/VCluster.h"
#include "cluster/VDomainClusterController.h"

// domains
#include "domains/VDomainRegistry.h"

// tests
#include "tests/support/LocalDomainRig.h"

class ClusterControllerRig : public LocalDomainRig {
protected:
    static inline std::atomic<unsigned int> now{100000};
    static unsigned int testClock() { return now.load(); }

    // Clear commands as "COMMAND member domain account"; onClear runs for each (it may unlock).
    static inline std::mutex clearMutex;
    static inline std::vector<std::string> clears;
    static inline std::function<void(unsigned int member, const char* account)> onClear;
    static ZTError recordClear(unsigned int member, const char* command, const char* domain,
                               const char* account)
    {
        {
            std::lock_guard<std::mutex> guard(clearMutex);
            clears.push_back(std::string(command) + " " + std::to_string(member) + " " + domain +
                             " " + (account != nullptr ? account : "-"));
        }
        if (onClear) onClear(member, account);
        return nullptr;
    }

    void startController(const char* baseName)
    {
        ASSERT_NO_FATAL_FAILURE(makeBase(baseName));
        shared = base + "/shared";
        SharedDomainsPath = shared.c_str();
        isClusterController = true;
        isClusterMember = true;
        VClusterControllerRole::setClock(testClock);
        VClusterControllerRole::setClearCacheSender(recordClear);
        bringUp();
    }
    void bringUp()
    {
        VCluster::init();
        VCluster::logLevel = 5;
        (void)startDomains();
    }
    void bringDown()
    {
        stopDomains();
        VCluster::retire();
    }
    void stopController()
    {
        bringDown();
        VClusterControllerRole::setClock(nullptr);
        VClusterControllerRole::setClearCacheSender(nullptr);
        VClusterControllerRole::setWatcherLimit(0);
        onClear = nullptr;
        clears.clear();
        isClusterController = false;
        isClusterMember = false;
        SharedDomainsPath = nullptr;
        removeBase();
    }
    // The shared domain (made when missing) and its accounts.
    VDomainClusterController* sharedDomain(const char* name, std::initializer_list<const char*> accounts)
    {
        ZTError error = nullptr;
        VDomainClusterController* domain = VClusterControllerRole::openControlledDomain(name, error);
        if (domain == nullptr) {
            EXPECT_EQ(VDomain::createSharedDomain(name, nullptr), nullptr) << name;
            domain = VClusterControllerRole::openControlledDomain(name, error);
        }
        EXPECT_NE(domain, nullptr) << name;
        if (domain == nullptr) return nullptr;
        domain->close();
        for (const char* account : accounts)
            EXPECT_EQ(domain->createAccount(account, "macnt", nullptr, false), nullptr) << account;
        // A new account was opened here once: drop it from the cache and let its record run out.
        VDomainRegistry::cleanCache(0);
        now += 100;
        return domain;
    }
    static unsigned int ip(const char* text) { return ZTStringToInetAddress(text); }

    std::string shared;
};
