// WebUser sessions under threads: requests on one session wait for each other, logins, logouts
// and the monitor's walk run beside them, and the time-out thread closes what goes idle, with
// a three-second time-out (run under ThreadSanitizer).

// system
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// webuser
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

// tests
#include "tests/domains/DomainTestSupport.h"

namespace {

using domaintest::DomainsFixture;

class WebSessionThreads : public DomainsFixture {};

VWebSession* login(const char* address)
{
    ZTError error = nullptr;
    auto* account = dynamic_cast<VAccount*>(VDomain::openNamedAccount(address, error, nullptr, nullptr, nullptr, nullptr));
    if (account == nullptr) return nullptr;
    account->setPassword("pw");
    VWebSession* session = VWebSession::createSession(account, "pw", nullptr, 0x7F000001, false, error);
    if (session == nullptr) account->close();
    return session;
}

TEST_F(WebSessionThreads, RequestsLoginsLogoutsAndTimeOuts)
{
    VWebSessionTable::init();
    // Three seconds: a session used within the last two is never overdue, whatever the clock's
    // second, though a loaded machine holds every request thread back for a while.
    VWebSessionTable::timeoutSeconds = 3;
    int timedOutBefore = VWebSessionTable::timeoutedSessions;

    VWebSession* shared = login("bob@one.test");
    ASSERT_NE(shared, nullptr);
    std::string id = shared->sessionID();
    std::string token = id.substr(id.find('-') + 1);
    std::string cookie = shared->cookieValue();
    int number = shared->getID();
    shared->releaseAndUnlock();

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    // Requests on the one session: never two inside at once.
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            while (!stop) {
                ZBAutoreleasePool pool;
                VWebSession* session = VWebSession::findAndLockSession(number, token.data(), 20, cookie.c_str(), 0x7F000001);
                if (session == nullptr) continue;
                if (inside.fetch_add(1) != 0) overlaps++;
                (void)session->getIntSetting(&VWebSession::keyMessagesInView);
                session->restoreViewerSettings();
                inside--;
                session->releaseAndUnlock();
                served++;
            }
        });
    }
    // Logins that log out or are left to time out, and the monitor's walk.
    std::atomic<int> created{0};
    for (int t = 0; t < 2; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; i++) {
                ZBAutoreleasePool pool;
                VWebSession* session = login(t == 0 ? "alice@one.test" : "bob@two.test");
                if (session == nullptr) continue;
                created++;
                if (i % 2 == 0) session->close();
                session->releaseAndUnlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            (void)VWebSessionTable::forEachSession([](const VWebSession& s, unsigned int now) { (void)(now - s.getCreated()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The time-out thread's first pass comes five seconds after its start, on a loaded
    // machine later.
    auto started = std::chrono::steady_clock::now();
    while (VWebSessionTable::timeoutedSessions - timedOutBefore == 0 &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(served, 100);
    EXPECT_GT(created, 10);
    // The sessions left idle went by their time-out; the busy one stayed.
    EXPECT_GT(VWebSessionTable::timeoutedSessions - timedOutBefore, 0);
    VWebSession* still = VWebSession::findAndLockSession(number, token.data(), 20, cookie.c_str(), 0x7F000001);
    EXPECT_NE(still, nullptr);
    if (still != nullptr) still->releaseAndUnlock();
    VWebSessionTable::retire();
    EXPECT_EQ(VWebSessionTable::numOpenSessions, 0);
    VWebSessionTable::timeoutSeconds = 900;
}

}  // namespace
