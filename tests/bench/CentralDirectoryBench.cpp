// The central directory beside the domains it serves, at 10,000 accounts: accounts created per
// second in a domain kept in files with "CentralDirectory" "Disabled" and with "Keep In Sync"
// (each creation then adds its record, durably), and accounts opened per second in a
// directory-stored domain (each opening reads the record, checks its storage path and opens the
// files; the account cache is emptied, so every opening is a physical one). The base folder comes
// from PELUM_DIRECTORY_BENCH_DIR (default /tmp).

// system
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VDataSet.h"

// domains and accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailboxClass.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainRegistry.h"

namespace {

// The number of accounts in each domain, and so also the fixed iteration count of the two creation
// runs.
constexpr int accounts = 10000;
// Empty until setUp has made the folder, and so also the mark that the setup was done.
std::string folder;

void removeFolder() { (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true); }

// Each benchmark calls this first, and just the first call does the work, so a single benchmark
// can be run alone. A failure aborts, as no figure would mean anything after it.
void setUp()
{
    if (!folder.empty()) return;
    const char* root = std::getenv("PELUM_DIRECTORY_BENCH_DIR");
    std::string pattern = std::string(root != nullptr ? root : "/tmp") + "/pelum-central-XXXXXX";
    // mkdtemp writes the final name into the string, hence data(). The process then moves into the
    // folder, so relative paths such as "Settings" below land inside it.
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) std::abort();
    folder = pattern;
    // Registered once the folder exists and its name is stored, as the handler takes no arguments
    // and reads that global.
    std::atexit(removeFolder);
    ZBAutoreleasePool pool;
    SetClusterZoneInfo("main.test");
    ZTThread::init();
    VDataSetFileClass::initAll();
    VAccessMode::installDomainReader();
    VMailboxClass::initAll();
    BaseDirectoryName = ZBRef<ZTString>::adopt(new ZTString(folder.c_str(), ZTObject::plainObject));
    if (mkdir("Settings", 0700) != 0) std::abort();
    SettingsDirectoryName = ZBRef<ZTString>::adopt(new ZTString((folder + "/Settings").c_str(), ZTObject::plainObject));
    VCentralDirectory::init();
    VCentralDirectory::directoryDomainsNeeded = true;
    VDomainLayer::init();
    VAccountLocal::init();
    VAccountLocalOpener::init();
    VDomainLocal::init();
    VDomainDirectory::initDirectory();
}

// A null result means that the domain couldn't be opened; the callers take it as a sign to create
// it.
VDomain* domain(const char* name)
{
    ZTError error = nullptr;
    ZBOpened<VDomain> found(VDomain::openDomain(name, error));
    return found.get();
}

// The mode counts just when the domain is created; one that already exists is returned as it is.
VDomain* fileDomain(const char* name, const char* mode)
{
    if (VDomain* existing = domain(name)) return existing;
    ZBAutoreleasePool pool;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->setCStringForKey(mode, "CentralDirectory");
    settings->setCStringForKey("Hashed 2 Levels", "Foldering");
    if (VDomainLocal::createDomain(name, settings.get()) != nullptr) std::abort();
    return domain(name);
}

std::string accountName(int i) { return "user" + std::to_string(i); }

// The loop shared by both creation benchmarks, so their figures differ by the domain's mode alone.
// Building the small settings dictionary is part of the measured time in both.
void createAccounts(benchmark::State& state, VDomain* target)
{
    int next = 0;
    for (auto _ : state) {
        // One pool per account, so temporary objects don't pile up over the 10,000 iterations.
        ZBAutoreleasePool pool;
        ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        settings->setCStringForKey("User Name", "RealName");
        settings->setCStringForKey("pw", "Password");
        if (target->createAccount(accountName(next++).c_str(), "macnt", settings.get(), false) != nullptr)
            state.SkipWithError("create");
    }
    // Lets the library report accounts per second.
    state.SetItemsProcessed(state.iterations());
    state.counters["accounts"] = double(next);
}

void CreateInAFileDomain(benchmark::State& state)
{
    setUp();
    createAccounts(state, fileDomain("plain.test", "Disabled"));
}
// Wall-clock time is used because waiting for the disk doesn't count as CPU time. The fixed count
// makes the domain end at the same size in each run.
BENCHMARK(CreateInAFileDomain)->UseRealTime()->Iterations(accounts);

void CreateInAKeepInSyncDomain(benchmark::State& state)
{
    setUp();
    createAccounts(state, fileDomain("sync.test", "Keep In Sync"));
}
BENCHMARK(CreateInAKeepInSyncDomain)->UseRealTime()->Iterations(accounts);

// Filling the domain happens before the loop over state and is therefore not timed.
void OpenInADirectoryDomain(benchmark::State& state)
{
    setUp();
    VDomain* target = domain("dir.test");
    if (target == nullptr) {
        ZBAutoreleasePool pool;
        if (VDomainDirectory::createDirectoryDomain("dir.test", nullptr) != nullptr) std::abort();
        target = domain("dir.test");
        for (int i = 0; i < accounts; i++) {
            // Emptied after each account, unlike the outer pool, which lasts for the whole
            // filling.
            ZBAutoreleasePool pool;
            if (target->createAccount(accountName(i).c_str(), "macnt", nullptr, false) != nullptr) std::abort();
        }
    }
    int next = 0;
    for (auto _ : state) {
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        // With 20,000 iterations over 10,000 accounts, each is opened twice in the same order:
        // iteration 10,000 comes back to user0.
        ZBOpened<VDomainAccount> account(target->openAccount(accountName(next++ % accounts).c_str(), error, nullptr));
        if (!account) state.SkipWithError("open");
        // The account is given up before the cache is cleaned, so that it is no longer in use and
        // the next round has to read it from disk.
        account.reset();
        VDomainRegistry::cleanCache(0);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["accounts"] = double(accounts);
}
BENCHMARK(OpenInADirectoryDomain)->UseRealTime()->Iterations(2 * accounts);

}  // namespace
