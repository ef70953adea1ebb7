// Local delivery: submission files dropped into "Submitted" (queue files made durable with
// fsync) to INBOX copies in text mailboxes, for one recipient and for 100 recipients (100
// accounts) per message. Items are deliveries: one stored INBOX copy each.

// system
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"

// kernel
#include "kernel/VSettings.h"

// queue
#include "queue/VLocal.h"
#include "queue/VLocalStore.h"
#include "queue/VPIPE.h"

// tests
#include "tests/queue/QueueRig.h"

namespace {

// Counters in memory; no quota, no rights.
class BenchOwner : public VMailboxOwner {
public:
    // Returns false and leaves value untouched when the key is missing. Asking about an unknown
    // mailbox adds an empty inner map for it, so even this read changes info and needs the lock.
    bool readMailboxInfo(const char* mailbox, const char* key, int64_t& value) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        auto found = info[mailbox].find(key);
        if (found == info[mailbox].end()) return false;
        value = found->second;
        return true;
    }
    // A null value deletes the key, so a later readMailboxInfo() returns false for it; any other
    // value replaces the old one. The last argument is ignored.
    void updateMailboxInfo(const char* mailbox, const char* key, const int64_t* value, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        if (value != nullptr) info[mailbox][key] = *value;
        else info[mailbox].erase(key);
    }
    // Stubs from here on: an empty list, a null error for success, and size reports dropped, so no
    // access or quota rule can stop a delivery.
    VMailboxAccessList readAccessList(const char*) override { return {}; }
    ZTError writeAccessList(const char*, const VMailboxAccessList&) override { return nullptr; }
    ZTError canAddMessage(uint64_t) override { return nullptr; }
    void sizeModified(const std::string&, int, int64_t) override {}
    void sizeCorrected(const std::string&, uint64_t) override {}
    int mailboxesLogLevel() const override { return 0; }
    const char* mailboxOwnerName() const override { return "bench"; }
    // Only the very same object counts as the owner; the name is no test, as mailboxOwnerName()
    // returns "bench" for every account.
    bool actsAsMailboxOwner(const VMailboxOwner* user) const override { return user == this; }
    std::string composeEffectiveMailboxAccessName(const VMailboxOwner*) const override { return "bench"; }
    void closeMailbox(VMailbox* mailbox) override { mailbox->update(); }

private:
    std::mutex mutex;
    // Mailbox name, then key, to number. Read and written only with mutex held.
    std::map<std::string, std::map<std::string, int64_t>> info;
};

// Accounts "u0" ... "u99", each an INBOX text mailbox in one folder, opened per store.
class MailboxStore : public VLocalStore {
public:
    // Only keeps the path; the folder itself must exist before the first store() call.
    explicit MailboxStore(std::string folder) : folder(std::move(folder)) {}
    // Accepts a name by its first letter alone: "u7" and "u500" pass, while "postmaster" and an
    // empty name get AccountNotFoundError. The accepted name is its own real name, cut to 254
    // characters and a terminating zero.
    ZTError accountOrAliasExists(VDomain*, const char* name, char (*realName)[255]) override
    {
        if (name[0] != 'u') return &VAccount::AccountNotFoundError;
        std::snprintf(*realName, 255, "%s", name);
        return nullptr;
    }
    ZTError checkMailEnabled(const char*, const char*, unsigned int*) override { return nullptr; }
    int percentFull(const char*, const char*) override { return 0; }
    // Delivers one message to one account. The first delivery to an account creates its file and
    // counters; each call then opens the mailbox, stores the message and closes it again. A
    // mailbox that does not open gives Transient, an error from storeMessage() gives Permanent,
    // and only a stored copy raises the counter.
    Outcome store(const char*, const char* account, const char*, bool, VMessage* message,
                  const char* header, ZTError& error, std::string*) override
    {
        VMailboxLocalClass* type = VMailboxLocalClass::classForExtension("mbox");
        std::string path = folder + "/" + account + ".mbox";
        BenchOwner* owner;
        {
            // Held over the whole first-time setup, so a second thread with the same account finds
            // either no slot or one whose file and counters are complete. Opening and storing
            // happen outside it, so accounts do not wait for each other's writes.
            std::lock_guard<std::mutex> hold(mutex);
            std::unique_ptr<BenchOwner>& slot = owners[account];
            if (!slot) {
                slot = std::make_unique<BenchOwner>();
                (void)type->createMailboxFile(path.c_str());
                // The counters of an empty mailbox: no messages, no bytes, and 1 as the next UID.
                int64_t one = 1, zero = 0, validity = VMailboxLocal::getNewUIDValidity();
                slot->updateMailboxInfo("INBOX", "UIDNext", &one, true);
                slot->updateMailboxInfo("INBOX", "UIDValidity", &validity, true);
                slot->updateMailboxInfo("INBOX", "Messages", &zero, true);
                slot->updateMailboxInfo("INBOX", "Size", &zero, true);
            }
            // The pointer stays good after the lock is dropped: the map holds unique_ptrs, and no
            // slot is erased or replaced while the store lives.
            owner = slot.get();
        }
        error = nullptr;
        VMailboxLocal* box = type->openMailbox(owner, "INBOX", path.c_str(), error, nullptr);
        if (box == nullptr) return Transient;
        // The delivery keeps a pointer to this local, so it has to live until storeMessage() has
        // returned.
        ReadableQueueMessage text(message);
        VMailboxDelivery delivery{&text, message->getReturnPath(), message->getID().numericValue(),
                                  message->getTime()};
        ZBMutableData headers(header, std::strlen(header));
        error = box->storeMessage(delivery, nullptr, &headers, nullptr);
        // Close and release come before the error test, so a failed store gives the mailbox back
        // too.
        box->close();
        box->release();
        if (error != nullptr) return Permanent;
        // Raised last, after the close: the benchmark thread waits on this number, so a counted
        // copy is one whose mailbox work is over.
        stored++;
        return Stored;
    }
    std::atomic<long> stored{0};

private:
    std::string folder;
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<BenchOwner>> owners;
};

// Starts with the last header field. The To line goes in front of it, and the empty line after
// Subject ends the header; header fields added later must stay above that line.
const std::string body = "Subject: bench\n\n" + std::string(1000, 'x') + "\n";

// Builds a queue on a temporary folder, fills "Submitted", starts the reader and waits until the
// store has counted each expected copy. The argument is the number of recipients in each message.
void SubmittedToInbox(benchmark::State& state)
{
    int recipients = int(state.range(0));
    ZTThread::init();
    VMailboxClass::initAll();
    // mkdtemp() writes the final name into this array, so it cannot be a pointer to a literal.
    char pattern[] = "/tmp/pelum-localbench-XXXXXX";
    std::string base = mkdtemp(pattern);
    std::string boxes = base + "/boxes";
    mkdir(boxes.c_str(), 0700);
    MailboxStore store(boxes);
    VLocalStore::install(&store);
    {
        // The inner scope makes the rig go before the store is uninstalled and the folder is
        // deleted.
        QueueRig rig(base, 0, nullptr);
        VRouter::setDomains(nullptr);
        ZBAutoreleasePool pool;
        VLocal* local = new VLocal();
        VSettings* settings = new VSettings(ZTObject::autoreleasedObject);
        static constinit const ZTConstantString keyMaxChannels{"MaxChannels"};
        settings->addInt(4, &keyMaxChannels);
        (void)local->setSettings(settings);
        std::string header = "To: ";
        for (int i = 0; i < recipients; i++) header += (i ? ", u" : "u") + std::to_string(i) + "@main.example";
        std::string text = header + "\n" + body;
        std::string folder = base + "/Submitted";
        mkdir(folder.c_str(), 0700);
        long files = 0;
        // One run of many files: the reader sleeps only after a pass that found nothing.
        int count = recipients == 1 ? 1000 : 50;
        // One recipient makes 1000 files and 1000 deliveries; 100 recipients make 50 files and
        // 5000 deliveries.
        for (auto _ : state) {
            for (int i = 0; i < count; i++, files++) {
                std::string temporary = folder + "/" + std::to_string(files) + ".tmp";
                // The unnamed stream is closed at the end of this statement, so the text is
                // written out before the rename. The rename within one folder is atomic: a ".sub"
                // file appears with its full text or not at all.
                std::ofstream(temporary) << text;
                rename(temporary.c_str(), (folder + "/" + std::to_string(files) + ".sub").c_str());
            }
            // The reader starts on a full folder, so no poll pause enters the figure.
            new VPIPE();
            // Both files and stored count from the start of the run, so the target is a running
            // total: 50 files for 100 recipients wait for 5000.
            long target = files * recipients;
            // Polls every 100 microseconds, and gives up after 600,000 rounds, at least 60
            // seconds. The figures below use the copies really stored, not the target.
            for (int i = 0; i < 600000 && store.stored.load() < target; i++) usleep(100);
        }
        state.SetItemsProcessed(store.stored.load());
        state.counters["deliveries/s"] =
            benchmark::Counter(double(store.stored.load()), benchmark::Counter::kIsRate);
    }
    VLocalStore::install(nullptr);
    RemoveTree(base);
}
// Real time, because the deliveries run outside this thread, which mostly sleeps in the wait loop;
// its own CPU time would say little.
BENCHMARK(SubmittedToInbox)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
