// Sessions appending into one directory mailbox of an account on disk while others read its
// info: every append finds its UID counter in the account's info file when it returns (the
// file is written outside the "account" lock, from copies, in the order of their changes).

// system
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// foundation
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTThread.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VMailbox.h"
#include "accounts/VMailboxClass.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace {

class AccountInfoStress : public LocalDomainRig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(makeBase("acctinfo"));
        (void)startDomains();
    }
    void TearDown() override
    {
        stopDomains();
        removeBase();
    }
    // UIDNext of the mailbox as the info file on disk has it; -1 when absent.
    int64_t uidNextOnDisk(const std::string& mailbox)
    {
        std::ifstream in(infoFile);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        size_t at = text.find("\n " + mailbox + " = {");
        if (at == std::string::npos) return -1;
        size_t next = text.find("UIDNext=", at);
        return next == std::string::npos ? -1 : std::atoll(text.c_str() + next + 8);
    }

    std::string infoFile;
};

}  // namespace

TEST_F(AccountInfoStress, EveryAppendFindsItsCounterOnDisk)
{
    ASSERT_EQ(domain(nullptr)->createAccount("bob", "macnt", nullptr, false), nullptr);
    for (const auto& e : std::filesystem::recursive_directory_iterator(base))
        if (e.path().filename() == "account.info" && e.path().parent_path().filename() == "bob.macnt")
            infoFile = e.path();
    ASSERT_FALSE(infoFile.empty());
    ZTError error = nullptr;
    VDomainAccount* opened = VDomain::openNamedAccount("bob", error, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(opened, nullptr);
    auto* bob = static_cast<VAccount*>(opened);
    ASSERT_EQ(bob->createMailboxByFullName("Box.mdir"), nullptr);
    VMailbox* box = bob->openMailboxByFullName("Box", error, 'i');
    ASSERT_NE(box, nullptr);
    constexpr int writers = 4, rounds = 25;
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&, w] {
            ZBAutoreleasePool pool;
            for (int r = 0; r < rounds; r++) {
                std::string body = "Subject: " + std::to_string(w) + "/" + std::to_string(r) + "\n\nx\n";
                ZTReadableMemory text(body.data(), (unsigned)body.size(), "\n");
                VMailboxMessageID uid;
                if (box->appendMessage(&text, nullptr, nullptr, EmptyMessageFlags, 0, &uid) != nullptr ||
                    uidNextOnDisk("Box") <= uid.numericValue())
                    failures++;
            }
            done++;
        });
    // Readers of the info records and of the mailbox meanwhile.
    threads.emplace_back([&] {
        ZBAutoreleasePool pool;
        int64_t last = 0;
        while (done.load() < writers) {
            int64_t next = 0;
            VMailboxMessageID shown;
            box->getNextUID(shown);
            if (bob->localAccount()->readMailboxInfo("Box", "UIDNext", next) && next < last) failures++;
            last = next;
            mailboxView* view = box->createView(true);
            if (view == nullptr) failures++;
            else box->releaseView(view);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(uidNextOnDisk("Box"), writers * rounds + 1);
    mailboxView* view = box->createView(true);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->entries.size(), (size_t)(writers * rounds));
    box->releaseView(view);
    box->close();
    bob->close();
}
