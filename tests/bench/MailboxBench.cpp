// Mailbox figures: appends and opens (parse to a view) of a 100,000-message text mailbox and
// directory mailbox, in messages per second; the text open is set beside Python's
// mailbox.mbox listing the same file in the same run ("python_s" and "times_python").
// The folder is MAILBOX_BENCH_DIR (default /tmp): on tmpfs the figures leave out the disk.

// system
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

// benchmark
#include <benchmark/benchmark.h>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTThread.h"

// accounts
#include "accounts/VMailboxBSD.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxDir.h"

// tests
#include "tests/accounts/MemoryMailboxOwner.h"

namespace {

// Used for filling, for the rates and for the count check in openOnce(), so a change here keeps
// the three in step.
constexpr int messages = 100000;

// The first call makes the folder and starts the thread support and the mailbox classes; later
// calls return the same path. Code that needs the class registry must therefore call this first.
std::string folder()
{
    static std::string made = [] {
        const char* base = getenv("MAILBOX_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/mailbox-bench-XXXXXX";
        ZTThread::init();
        VMailboxClass::initAll();
        return std::string(mkdtemp(pattern.data()));
    }();
    return made;
}

// The text depends on k alone, so each run builds the same mailbox. Return paths cycle through 97
// senders: messages 0 and 97 share one.
std::string message(int k)
{
    std::string m = "Return-Path: <sender" + std::to_string(k % 97) + "@example.com>\n"
                    "From: Sender <sender@example.com>\nTo: rcpt@example.com\n"
                    "Subject: message " + std::to_string(k) + "\nDate: Sun, 05 Jan 2003 10:00:00 +0000\n\n";
    for (int i = 0; i < 6; i++) m += "A line of body text, number " + std::to_string(i) + ", of a plain message.\n";
    return m;
}

// With create set, any old mailbox is removed and the owner's counters are set back to those of an
// empty one, so file and counters agree. Without it, both must be left over from an earlier append
// run with the same owner.
ZBRef<VMailboxLocal> openBox(MemoryMailboxOwner& owner, const char* ext, bool create)
{
    std::string path = folder() + "/INBOX." + ext;  // starts the registry first
    VMailboxLocalClass* c = VMailboxLocalClass::classForExtension(ext);
    if (create) {
        (void)c->removeMailboxFile(path.c_str(), nullptr);
        (void)c->createMailboxFile(path.c_str());
        int64_t one = 1, zero = 0;
        owner.updateMailboxInfo("INBOX", "UIDNext", &one, true);
        owner.updateMailboxInfo("INBOX", "Messages", &zero, true);
        owner.updateMailboxInfo("INBOX", "Size", &zero, true);
    }
    ZTError error = nullptr;
    // adopt() takes over the reference that openMailbox() returns, so the mailbox is released when
    // the caller's ZBRef goes.
    return ZBRef<VMailboxLocal>::adopt(c->openMailbox(&owner, "INBOX", path.c_str(), error, nullptr));
}

// One owner per format, shared by its append and open benchmarks: the counters written while
// appending are those the later open reads.
MemoryMailboxOwner textOwner{"bench"}, dirOwner{"bench"};

// The timed part includes creating the mailbox and composing each message text as well as the
// appends.
void append(benchmark::State& state, const char* ext, MemoryMailboxOwner& owner)
{
    for (auto _ : state) {
        auto box = openBox(owner, ext, true);
        box->parse();
        for (int k = 0; k < messages; k++) {
            std::string m = message(k);
            ZTReadableMemory text(m.data(), (unsigned)m.size(), "\n");
            if (box->appendMessage(&text, "sender@example.com", nullptr, EmptyMessageFlags, 1041760800, nullptr) != nullptr)
                state.SkipWithError("append failed");
        }
    }
    state.counters["messages_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
}

// Times one open up to a finished view. The count check and the release of the view come after the
// clock is read. Returns -1 when there is no view or it does not hold exactly the expected number
// of messages; callers test for a negative result.
double openOnce(const char* ext, MemoryMailboxOwner& owner)
{
    auto start = std::chrono::steady_clock::now();
    auto box = openBox(owner, ext, false);
    mailboxView* view = box->createView(true);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (view == nullptr || view->entries.size() != (size_t)messages) seconds = -1;
    // The view goes back to its mailbox while box still holds it.
    if (view != nullptr) box->releaseView(view);
    return seconds;
}

void BM_TextAppend(benchmark::State& state) { append(state, "mbox", textOwner); }
void BM_DirAppend(benchmark::State& state) { append(state, "mdir", dirOwner); }

// Keeps the seconds of the last pass, then lets Python list the same file. Python runs after the
// timed loop, so its time is not in the benchmark's own figure.
void BM_TextOpen(benchmark::State& state)
{
    double ours = 0;
    for (auto _ : state) ours = openOnce("mbox", textOwner);
    if (ours < 0) state.SkipWithError("wrong message count");
    // The script starts its clock after the imports, so neither interpreter start nor module
    // loading counts against Python. It prints the seconds and the number of messages found.
    std::string command = "python3 -c 'import mailbox,time,sys\n"
                          "t=time.perf_counter(); n=len(mailbox.mbox(sys.argv[1]).keys())\n"
                          "print(time.perf_counter()-t, n)' " + folder() + "/INBOX.mbox";
    double python = 0;
    int listed = 0;
    if (FILE* p = popen(command.c_str(), "r")) {
        // Without a usable python3 the two numbers are not read; python becomes 0 and so does the
        // ratio, and the benchmark itself still succeeds.
        if (fscanf(p, "%lf %d", &python, &listed) != 2) python = 0;
        pclose(p);
    }
    state.counters["messages_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
    state.counters["our_s"] = ours;
    state.counters["python_s"] = python;
    state.counters["python_listed"] = listed;
    // Python's seconds over ours: 1.2 against 0.3 gives 4. A failed open (-1) gives 0 and not a
    // negative ratio.
    state.counters["times_python"] = ours > 0 ? python / ours : 0;
}

void BM_DirOpen(benchmark::State& state)
{
    double ours = 0;
    for (auto _ : state) ours = openOnce("mdir", dirOwner);
    if (ours < 0) state.SkipWithError("wrong message count");
    state.counters["messages_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
}

}  // namespace

// The order matters: benchmarks run as registered, and each open reads the mailbox and the
// counters that the append above it left behind.
BENCHMARK(BM_TextAppend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextOpen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirAppend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirOpen)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
