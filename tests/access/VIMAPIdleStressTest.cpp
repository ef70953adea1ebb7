// Idling IMAP sessions woken by what other threads do to their mailbox: several clients idle on
// one real mailbox while a delivery thread appends and another session stores flags, then
// expunges; every idler sees every arrival and every removal and ends its IDLE cleanly. Its
// worth is under ThreadSanitizer: change notices cross threads under the mailbox's lock.

// system
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VStreamLogin.h"

// accounts and domains: what the login path opens
#include "accounts/VAccount.h"
#include "domains/VDomain.h"

// queue
#include "queue/VTempFile.h"

// access
#include "access/VIMAP.h"
#include "access/VIMAPMailStore.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"
#include "tests/kernel/KernelTestSupport.h"

namespace {

using namespace kerneltest;

VLoginAccount* openUser(const char* name, ZTError& error, unsigned int*, char (*address)[255],
                        char (*)[255], unsigned int*)
{
    if (std::string(name) != "user") {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    if (address != nullptr) std::snprintf(*address, 255, "user@example.test");
    VAccount* account = new VAccount(name, "example.test");
    account->setPassword("tanstaaf");
    account->domainAccessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener opener{openUser, &VDomain::BadAccountNameError,
                                                   &VDomain::AccountShouldProxy,
                                                   &VDomain::AccountHasMovedError};

// One real mailbox behind every name; the rest of the store is absent.
class OneMailboxStore : public VIMAPMailStore {
public:
    VMailbox* box = nullptr;

    ZTError list(VLoginAccount&, const char*, std::vector<Entry>&) override { return &NoMailStoreError; }
    ZTError create(VLoginAccount&, const char*) override { return &NoMailStoreError; }
    ZTError remove(VLoginAccount&, const char*) override { return &NoMailStoreError; }
    ZTError rename(VLoginAccount&, const char*, const char*) override { return &NoMailStoreError; }
    ZTError getSubscription(VLoginAccount&, std::vector<std::string>&) override { return &NoMailStoreError; }
    ZTError updateSubscription(VLoginAccount&, const std::vector<std::string>&) override
    {
        return &NoMailStoreError;
    }
    ZTError status(VLoginAccount&, const char*, VIMAPStatusCounts&) override { return &NoMailStoreError; }
    ZTError append(VLoginAccount&, const char*, VTempFile&, uint32_t, unsigned int, unsigned int&,
                   unsigned int&) override
    {
        return &NoMailStoreError;
    }
    ZTError missingButCanBeCreated() const override { return &NoMailStoreError; }
    ZTError folderButCanBeCreated() const override { return &NoMailStoreError; }
    VMailbox* openMailbox(VLoginAccount&, const char*, char, ZTError& error) override
    {
        error = nullptr;
        return box;
    }
};

class IdleStress : public MailboxTest {
protected:
    void SetUp() override
    {
        ZBAutoreleasePool pool;
        MailboxTest::SetUp();
        VIPLists::init();
        SetClusterZoneInfo("example.test");
        VStreamLogin::setAccountOpener(&opener);
        mkdir(path("Queue").c_str(), 0700);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(folder.c_str(), ZTObject::plainObject));
        ASSERT_TRUE(VTempFile::startCreating());
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        mailbox = open(owner, "INBOX", "mdir");
        store.box = mailbox.get();
        VIMAPMailStore::install(&store);
        port = freePort();
        module = new VIMAP();
        std::ofstream(std::string(SettingsDirectoryName->cString()) + "/IMAP.settings")
            << "{ Listener = { MaxInputChannels = 20; Ports = ( { PortNumber = " << port << "; } ); }; }";
        ASSERT_TRUE(module->restoreSettings());
        ASSERT_TRUE(eventually([this] {
            int fd = connectTo(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }
    void TearDown() override
    {
        ZBAutoreleasePool pool;
        module->shutdown();
        module->close();
        module->release();
        VIMAPMailStore::install(nullptr);
        VStreamLogin::setAccountOpener(nullptr);
        VTempFile::stopCreating();
        VTempFile::retire();
        mailbox = nullptr;
        MailboxTest::TearDown();
    }
    // A logged-in connection with INBOX selected.
    int session()
    {
        int fd = connectTo(port);
        timeval wait{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string got = readUntil(fd, "\r\n");
        sendAll(fd, "a LOGIN user tanstaaf\r\nb SELECT INBOX\r\n");
        got = readUntil(fd, "b OK");
        EXPECT_NE(got.find("b OK [READ-ONLY] SELECT completed"), std::string::npos) << got;
        return fd;
    }
    static std::string readUntil(int fd, const std::string& wanted, std::string got = "")
    {
        char buffer[4096];
        for (int i = 0; i < 2000 && got.find(wanted) == std::string::npos; i++) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, size_t(n));
        }
        return got;
    }

    TestOwner owner;
    ZBRef<VMailboxLocal> mailbox;
    OneMailboxStore store;
    VIMAP* module = nullptr;
    unsigned short port = 0;
};

TEST_F(IdleStress, IdlersSeeEveryArrivalAndRemoval)
{
    ZBAutoreleasePool pool;
    constexpr int idlers = 6, messages = 30;
    std::vector<int> fds;
    for (int i = 0; i < idlers; i++) {
        int fd = session();
        sendAll(fd, "c IDLE\r\n");
        ASSERT_NE(readUntil(fd, "+ idling\r\n").find("+ idling"), std::string::npos);
        fds.push_back(fd);
    }
    int changer = session();
    std::mutex failed;
    std::vector<std::string> failures;
    auto expect = [&](int fd, const std::string& wanted, std::string& seen) {
        seen = readUntil(fd, wanted, seen);
        if (seen.find(wanted) == std::string::npos) {
            std::lock_guard<std::mutex> hold(failed);
            failures.push_back("missing '" + wanted + "' in: " + seen);
        }
    };
    std::vector<std::string> seen(idlers);
    {
        // Deliveries from one thread, flag changes from another session, readers on all idlers.
        std::thread delivery([&] {
            ZBAutoreleasePool pool;
            for (int i = 0; i < messages; i++) append(mailbox.get(), "Subject: " + std::to_string(i) + "\n\nbody\n");
        });
        std::thread flagger([&] {
            std::string got;
            for (int i = 0; i < 20; i++) {
                sendAll(changer, "s" + std::to_string(i) + " STORE 1:* " + (i % 2 ? "-" : "+") +
                                     "FLAGS (\\Flagged)\r\n");
                got = readUntil(changer, "s" + std::to_string(i) + " ");
            }
        });
        std::vector<std::thread> readers;
        for (int i = 0; i < idlers; i++)
            readers.emplace_back([&, i] { expect(fds[size_t(i)], "* " + std::to_string(messages) + " EXISTS\r\n", seen[size_t(i)]); });
        delivery.join();
        flagger.join();
        for (std::thread& t : readers) t.join();
    }
    // Removals by the changer reach every idler, highest first, down to message 1.
    sendAll(changer, "x NOOP\r\n");
    readUntil(changer, "x OK");
    sendAll(changer, "y STORE 1:10 +FLAGS.SILENT (\\Deleted)\r\nz EXPUNGE\r\n");
    std::string got = readUntil(changer, "z OK");
    EXPECT_NE(got.find("* 1 EXPUNGE"), std::string::npos) << got;
    std::vector<std::thread> readers;
    for (int i = 0; i < idlers; i++)
        readers.emplace_back([&, i] {
            std::string& s = seen[size_t(i)];
            expect(fds[size_t(i)], "* 1 EXPUNGE\r\n", s);
            sendAll(fds[size_t(i)], "DONE\r\n");
            expect(fds[size_t(i)], "c OK completed\r\n", s);
            size_t first = s.find(" EXPUNGE");
            if (first == std::string::npos || s.compare(first - 4, 4, "* 10") != 0) {
                std::lock_guard<std::mutex> hold(failed);
                failures.push_back("the highest removal is not first: " + s);
            }
        });
    for (std::thread& t : readers) t.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    for (int fd : fds) ::close(fd);
    ::close(changer);
}

}  // namespace
