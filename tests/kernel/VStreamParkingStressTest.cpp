// Parked sessions under concurrent wakes and aborts: aborts aimed at jobs that have ended must
// never reach the next connection of the same session object, wakes race with sessions that
// run, park and end, and a shutdown meets sessions both running and parked. Run under
// ThreadSanitizer in CI.

// kernel
#include "kernel/VListener.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using namespace kerneltest;

// Every ended job leaves (session, job) behind for the aborting thread.
std::mutex endedMutex;
std::vector<std::pair<VStream*, int>> ended;

class RecordingSession : public ParkingEchoSession {
public:
    static VStream* make() { return new RecordingSession(); }
    void cleanup() override
    {
        ParkingEchoSession::cleanup();
        retain();
        std::lock_guard<std::mutex> guard(endedMutex);
        ended.emplace_back(this, getJobID());
    }
};

// Reads the next line that is not a wake notice.
std::string readReply(int fd)
{
    for (;;) {
        std::string line = readLine(fd);
        if (line != "* WOKEN\r\n") return line;
    }
}

TEST(VStreamParkingStress, StaleAbortsNeverReachTheNextClientAndWakesRace)
{
    theLog->clear();
    auto module = ZBRef<TestModule>::adopt(new TestModule());
    module->setLevel(2);
    auto* listener = new VListener(module.get(), RecordingSession::make);
    unsigned short port = freePort();
    ASSERT_TRUE(listener->setDefaultSettings(1000, port, 0));
    VStreamDispatch* pool = listener->getDispatcher();
    pool->setMaxWorkers(8);
    // The port is known before it is bound: connects in between would be refused.
    ASSERT_TRUE(eventually([&] {
        return listener->getFirstPort(false) == port &&
               theLog->count("accepting connections on port " + std::to_string(port) + "(") == 1;
    }));

    std::atomic<bool> done{false};
    std::thread aborter([&] {
        while (!done.load()) {
            std::vector<std::pair<VStream*, int>> batch;
            {
                std::lock_guard<std::mutex> guard(endedMutex);
                batch.swap(ended);
            }
            for (auto& [session, job] : batch) {
                // One still in its clean-up may be aborted; one that ended never is.
                (void)pool->abortJob(session, job);
                session->release();
            }
            std::this_thread::yield();
        }
    });
    std::thread waker([&] {
        while (!done.load()) {
            std::vector<VStream*> sessions;
            ZTArray* busy = pool->lockAndGetBusyStreams();
            for (int i = 0; i < busy->count() && i < 16; i++) {
                auto* session = static_cast<VStream*>(busy->objectAtIndex(i));
                session->retain();
                sessions.push_back(session);
            }
            pool->unlock();
            for (VStream* session : sessions) {
                session->wake();
                session->release();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    constexpr int clientThreads = 8;
    constexpr int perThread = 375;  // 3,000 connections in all
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < clientThreads; t++) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < perThread; i++) {
                // A refused connect is tried again at once, a few times.
                int fd = -1;
                for (int attempt = 0; attempt < 5 && fd < 0; attempt++) fd = connectTo(port);
                if (fd < 0) {
                    refused++;
                    continue;
                }
                std::string line = "client " + std::to_string(t) + " " + std::to_string(i) + "\r\n";
                std::string a = readReply(fd), b, c;
                bool ok = a == "HELLO\r\n" && sendAll(fd, line) && (b = readReply(fd)) == line &&
                          sendAll(fd, "QUIT\r\n") && (c = readReply(fd)) == "BYE\r\n";
                EXPECT_TRUE(ok) << a << "|" << b << "|" << c;
                served += ok ? 1 : 0;
                // Closed with a reset: thousands of TIME_WAIT states on loopback would refuse
                // later connects that happen to reuse their addresses.
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(fd);
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(served.load() + refused.load(), clientThreads * perThread);
    // A refused connect never reached a session; every one that connected must be served.
    EXPECT_LT(refused.load(), clientThreads * perThread / 10);

    done = true;
    aborter.join();
    waker.join();
    // A shutdown with sessions parked: each is aborted and cleaned up, close waits for them.
    std::vector<int> open;
    for (int i = 0; i < 20; i++) {
        int fd = connectTo(port);
        if (fd >= 0 && readReply(fd) == "HELLO\r\n") open.push_back(fd);
    }
    EXPECT_TRUE(eventually([&] { return pool->getParkedSessions() == int(open.size()); }));
    listener->close();
    EXPECT_EQ(pool->getBusyChannels(), 0);
    EXPECT_EQ(pool->getWorkers(), 0);
    for (int fd : open) {
        EXPECT_EQ(readReply(fd), "");
        ::close(fd);
    }
    listener->release();
    std::lock_guard<std::mutex> guard(endedMutex);
    for (auto& entry : ended) entry.first->release();
    ended.clear();
}

} // namespace
