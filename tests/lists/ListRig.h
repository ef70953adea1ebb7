// The list subsystem started in-process on a temporary base: file-stored domains and accounts,
// the queue with a test module that takes every address of a domain ending in ".far" (and
// records each message it is handed), the local delivery module, and a list "team" of the
// main domain owned by "owner". The clock can be set by the test. One fixture per test.
#pragma once

// system
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"

// directory
#include "directory/VDataSet.h"

// domains and accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailboxClass.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"

// queue
#include "queue/VLocal.h"
#include "tests/queue/QueueRig.h"

// lists
#include "lists/VMailList.h"
#include "lists/VMailListRegistry.h"

namespace listtest {

// The test clock: GMT seconds, 0 for the system clock.
inline std::atomic<unsigned int> testNow{0};
inline void testClock(unsigned int* seconds, unsigned int* microseconds)
{
    if (seconds != nullptr) *seconds = testNow.load();
    if (microseconds != nullptr) *microseconds = 0;
}

struct Sent {
    std::string returnPath, text;
};

class ListRig : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ZTThread::init();
        VDataSetFileClass::initAll();
        VAccessMode::installDomainReader();
        VMailboxClass::initAll();
    }

    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-lists-XXXXXX";
        base = mkdtemp(pattern);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        std::filesystem::create_directories(base + "/Settings");
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString((base + "/Settings").c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.test");
        if (std::getenv("PELUM_QUEUE_LOG") != nullptr && SystemLog.load() == nullptr) {
            LogEverything = true;
            SystemLog.store(new StderrLog());
        }
        VModule::init();
        module = new FarModule([this](VMessage* message, VAddress* address) {
            ReadableQueueMessage source(message);
            ZBMutableData text;
            (void)source.read(0, text, 0, source.size());
            std::string to = address->getAddress();
            if (to.size() > 1 && to.front() == '<' && to.back() == '>') to = to.substr(1, to.size() - 2);
            std::lock_guard<std::mutex> guard(lock);
            sent[to].push_back({message->getReturnPath(), std::string(text.bytes(), text.length())});
        });
        VMessage::init();
        ASSERT_TRUE(VTempFile::startCreating());
        VDomainLayer::init();
        VAccountLocal::init();
        VAccountLocalOpener::init();
        VMailListRegistry::init();
        testing::internal::CaptureStdout();
        VDomainLocal::init();
        (void)testing::internal::GetCapturedStdout();
        VRouter::init();
        InstallLocal();
        VMessage::startEnqueuer();
        ASSERT_EQ(mainDomain()->createAccount("owner", "macnt", nullptr, false), nullptr);
        ASSERT_EQ(mainDomain()->createList("team", "owner"), nullptr);
    }

    void TearDown() override
    {
        ZBAutoreleasePool pool;
        VMessage::stopEnqueuer();
        VMailList::releaseListsInDomain(nullptr);
        VModule::closeAll();
        VMessage::retire();
        VModule::retire();
        VTempFile::stopCreating();
        VTempFile::retire();
        VDomainLayer::retire();
        VDomainLocal::retire();
        VAccountLocalOpener::retire();
        VAccountLocal::retire();
        VMailListRegistry::retire();
        VRouter::retire();
        ZTSetClockSource(nullptr);
        SettingsDirectoryName = nullptr;
        BaseDirectoryName = nullptr;
        std::filesystem::remove_all(base);
    }

    static VDomainLocal* mainDomain() { return dynamic_cast<VDomainLocal*>(VDomain::mainDomain()); }
    static VLockedList team()
    {
        return VLockedList(VMailList::findListByName("team", nullptr, nullptr, VMailList::withLock, 0, false));
    }
    std::string listFile() const { return base + "/Accounts/LISTS/team.list"; }
    void writeLines(const std::string& text) const
    {
        FILE* f = std::fopen(listFile().c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::string readLines() const
    {
        std::string text;
        if (FILE* f = std::fopen(listFile().c_str(), "rb")) {
            char buffer[4096];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }
    // The line of an address (without its line feed), or "" when it has none.
    std::string lineOf(const std::string& address) const
    {
        std::string text = readLines();
        for (size_t start = 0; start < text.size();) {
            size_t lf = text.find('\n', start);
            std::string line = text.substr(start, lf - start);
            if (line.compare(0, address.size() + 1, address + "\t") == 0) return line;
            start = lf == std::string::npos ? text.size() : lf + 1;
        }
        return "";
    }
    void setOptions(const char* text)
    {
        const char* cursor = text;
        ZTError error = nullptr;
        ZBRef<ZTDictionary> changes = ZBRef<ZTDictionary>::adopt(ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
        ASSERT_TRUE(changes) << text;
        ASSERT_EQ(team()->updateSettings(changes.get()), nullptr) << text;
    }
    // Everything sent so far, by recipient, once the queue is empty.
    std::map<std::string, std::vector<Sent>> delivered()
    {
        for (int i = 0; i < 1000; i++) {
            if (VMessage::nTotalMessages.load() == 0 && VMessage::enqueuerQueueSize() == 0 &&
                FolderNames(base + "/Queue", "msg").empty())
                break;
            usleep(10000);
        }
        std::lock_guard<std::mutex> guard(lock);
        return sent;
    }
    // With steps, the clock's changes are the wall clock stepped, not time passing.
    void useTestClock(unsigned int now, bool steps = false)
    {
        testNow = now;
        ZTSetClockSource(testClock, steps);
        (void)ZTNonExactTimeTick();
    }

    // Takes every address of a ".far" domain.
    class FarModule : public HandOffModule {
    public:
        using HandOffModule::HandOffModule;
        explicit FarModule(Callback callback) : HandOffModule(1, std::move(callback)) {}
        ZTError routeNonLocalAddress(char (*host)[255], char (*)[255], bool*) override
        {
            size_t n = std::strlen(*host);
            return n >= 4 && std::strcmp(*host + n - 4, ".far") == 0 ? &RouteFoundCode : nullptr;
        }
    };

    ZBAutoreleasePool pool;
    std::string base;
    HandOffModule* module = nullptr;
    std::mutex lock;
    std::map<std::string, std::vector<Sent>> sent;
};

}  // namespace listtest
