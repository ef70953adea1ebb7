// WebUser session look-ups with 10 to 10,000 sessions open: the look-up by the index of
// numbers (what a request does), beside a walk of the whole queue to the session (the cost of
// a look-up without the index), and one time-out pass closing every session at once.

// system
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// accounts
#include "accounts/VAccount.h"

// webuser
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

namespace {

// What a look-up needs to find a session again, kept as copies, so openSessions can let go of each
// session and the benchmarks still reach it by number, token and cookie.
struct Open {
    int number;
    std::string token;
    std::string cookie;
};

std::vector<Open> openSessions(int count)
{
    // Runs once per process, before the first session is created; the raised maxSessions keeps the
    // limit clear of the 10,000 sessions a run opens.
    static bool started = [] {
        ZTThread::init();
        VWebSessionTable::maxSessions = 1 << 30;
        return true;
    }();
    (void)started;
    ZBAutoreleasePool pool;
    // One account of no domain, held once by each session (its close is a release).
    static VAccount* account = [] {
        auto* made = new VAccount("user", "example.test");
        made->setPassword("pw");
        return made;
    }();
    std::vector<Open> open;
    for (int i = 0; i < count; i++) {
        // Taken before createSession because the session holds this reference until it closes;
        // when creation fails, the close below gives it back and the result is one entry shorter.
        account->retain();
        ZTError error = nullptr;
        VWebSession* session = VWebSession::createSession(account, "pw", nullptr, 0x7F000001, false, error);
        if (session == nullptr) {
            account->close();
            continue;
        }
        std::string id = session->sessionID();
        // The token is what follows the first dash: for an ID of "12-abc", find gives 2 and
        // substr(3) gives "abc".
        open.push_back({session->getID(), id.substr(id.find('-') + 1), session->cookieValue()});
        // The session comes back locked, so it must be unlocked here before findAndLockSession can
        // take it.
        session->releaseAndUnlock();
    }
    return open;
}

void closeAll()
{
    int timeout = VWebSessionTable::timeoutSeconds;
    // With a time-out of 0 and a clock one past the present, even a session used just now is
    // overdue. The old value is put back afterwards for the sessions of the next run.
    VWebSessionTable::timeoutSeconds = 0;
    (void)VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock() + 1);
    VWebSessionTable::timeoutSeconds = timeout;
}

void BM_LookUp(benchmark::State& state)
{
    std::vector<Open> open = openSessions(int(state.range(0)));
    // The same seed as in BM_QueueWalk, so both benchmarks ask for the same sequence of positions.
    std::mt19937 random(7);
    for (auto _ : state) {
        const Open& o = open[random() % open.size()];
        VWebSession* session = VWebSession::findAndLockSession(o.number, o.token.data(), 20, o.cookie.c_str(), 0x7F000001);
        if (session == nullptr) state.SkipWithError("session not found");
        else session->releaseAndUnlock();
    }
    closeAll();
}
BENCHMARK(BM_LookUp)->Arg(10)->Arg(1000)->Arg(10000);

void BM_QueueWalk(benchmark::State& state)
{
    std::vector<Open> open = openSessions(int(state.range(0)));
    std::mt19937 random(7);
    for (auto _ : state) {
        int wanted = open[random() % open.size()].number;
        bool found = false;
        (void)VWebSessionTable::forEachSession([&](const VWebSession& s, unsigned int) {
            // The visitor can't stop the walk, so the cost is that of the full queue wherever the
            // session stands.
            if (!found && s.getID() == wanted) found = true;
        });
        benchmark::DoNotOptimize(found);
    }
    closeAll();
}
BENCHMARK(BM_QueueWalk)->Arg(10)->Arg(1000)->Arg(10000);

void BM_TimeOutPass(benchmark::State& state)
{
    for (auto _ : state) {
        // The pass uses up its sessions, so each iteration opens a new set off the clock.
        state.PauseTiming();
        (void)openSessions(int(state.range(0)));
        int timeout = VWebSessionTable::timeoutSeconds;
        VWebSessionTable::timeoutSeconds = 0;
        state.ResumeTiming();
        int closed = VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock() + 1);
        state.PauseTiming();
        VWebSessionTable::timeoutSeconds = timeout;
        // Fails too when openSessions made fewer sessions than asked for, since it skips failures
        // silently.
        if (closed != state.range(0)) state.SkipWithError("not every session closed");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TimeOutPass)->Arg(10000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
