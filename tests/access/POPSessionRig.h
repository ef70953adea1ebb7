// POP sessions over a real listener for the POP tests: a test account "jo" (password
// "pass with blanks") whose INBOX is a text mailbox on disk, an account on another host
// ("far…"), an alert hook, and socket helpers (connect, ask, body, loggedIn).
#pragma once

// system
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTReadableSource.h"

// crypto
#include "mailformats/MailUtils.h"
#include "crypto/CRYMD5.h"
#include "crypto/VTLSSession.h"
#include "kernel/VTLS.h"
#include "kernel/VCryptography.h"

// kernel
#include "kernel/VClusterSecret.h"
#include "kernel/VIPLists.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VListener.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VTempFile.h"

// access
#include "access/VPOPInput.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"
#include "tests/kernel/KernelTestSupport.h"
#include "tests/kernel/SecureSessionSupport.h"

namespace poptest {

using namespace kerneltest;

inline const char* const thePassword = "pass with blanks";
inline TestOwner* theOwner = nullptr;
inline VMailbox* theInbox = nullptr;
inline std::string alertText;
// An alert pending with no text at all.
inline bool emptyAlert = false;
inline std::atomic<unsigned int> alertShownAt{0};

inline VLoginAccount* openAccount(const char* name, ZTError& error, unsigned int*,
                           char (*accountAddress)[255], char (*)[255], unsigned int* backend)
{
    // "far" and every longer name that starts with it live on another host of the loopback net.
    if (std::string(name).rfind("far", 0) == 0) {
        *backend = 0x7F000002;
        if (accountAddress != nullptr) std::snprintf(*accountAddress, sizeof *accountAddress, "%s@example.test", name);
        error = &VDomain::AccountShouldProxy;
        return nullptr;
    }
    if (std::string(name) != "jo") {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    auto* account = new VAccount(name, "example.test");
    account->setPassword(thePassword);
    account->domainAccessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener accounts{
    openAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

inline VMailbox* openMailbox(VLoginAccount*, const char* name, char, ZTError& error)
{
    if (std::string(name) != "INBOX") {
        error = &VMailbox::FailedToReadMailboxError;
        return nullptr;
    }
    return theInbox;
}
inline VMailboxOwner* ownerOf(VLoginAccount*) { return theOwner; }
inline bool alertOf(VLoginAccount*, char* text, unsigned int size, unsigned int& time)
{
    if (alertText.empty() && !emptyAlert) return false;
    std::snprintf(text, size, "%s", alertText.c_str());
    time = emptyAlert ? 9 : 7;
    return true;
}
inline void confirm(VLoginAccount*, unsigned int time)
{
    alertText.clear();
    emptyAlert = false;
    alertShownAt = time;
}

constinit const VPOPMailboxOpener mailboxes{openMailbox, ownerOf, alertOf, confirm, nullptr,
                                            nullptr};

// The account updates a mailbox's file at its last close; the tests' owner does so at every
// close, so here it takes the lock the sessions still reading the mailbox take.
struct POPOwner : TestOwner {
    using TestOwner::TestOwner;
    void closeMailbox(VMailbox* mailbox) override
    {
        struct Held {
            VMailbox* mailbox;
            ~Held() { mailbox->Xunlock(); }
        } held{(mailbox->Xlock(), mailbox)};
        mailbox->update();
    }
};

class POPSession : public MailboxTest {
protected:
    static void SetUpTestSuite()
    {
        MailboxTest::SetUpTestSuite();
        VIPLists::init();
        SetClusterZoneInfo("example.test");
        VStreamLogin::setAccountOpener(&accounts);
        VPOPInput::setMailboxOpener(&mailboxes);
        ZBAutoreleasePool pool;
        VTLSSession::init();
        VCryptography::init();
    }
    static void TearDownTestSuite()
    {
        VCryptography::retire();
        VTLSSession::retire();
        VPOPInput::setMailboxOpener(nullptr);
        VStreamLogin::setAccountOpener(nullptr);
    }
    void SetUp() override
    {
        MailboxTest::SetUp();
        theOwner = &owner;
        inbox = open(owner, "INBOX");
        theInbox = inbox.get();
        alertText.clear();
        emptyAlert = false;
        listener = new VListener(module.get(), VPOPInput::generator);
        ZBAutoreleasePool pool;
        // A session that has answered QUIT holds its channel until it has closed the mailbox,
        // which here rewrites the file under the exclusive lock: sessions that quit one after
        // another can hold many channels at once, and all of them are 127.0.0.1's.
        std::string text = "{ MaxInputChannels = 64; AddressChannelShare = 100; Ports = ( { "
                           "PortNumber = " + std::to_string(port) + "; PortAddress = 127.0.0.1; } ); }";
        ZBRef<VSettings> settings = settingsFromText(text);
        ASSERT_TRUE(settings);
        ASSERT_TRUE(listener->setSettings(settings.get(), 0));
        ASSERT_TRUE(eventually([&] { return listener->getFirstPort(false) == port; }));
        ASSERT_TRUE(eventually([&] {
            int fd = connectTo(port);
            if (fd < 0) return false;
            bool ok = readLine(fd).rfind("+OK", 0) == 0;
            ::close(fd);
            return ok;
        }));
    }
    void TearDown() override
    {
        listener->close();
        listener->release();
        theInbox = nullptr;
        inbox = nullptr;
        MailboxTest::TearDown();
    }

    // A connected client past the greeting; the greeting goes to *greeting.
    int connect(std::string* greeting = nullptr)
    {
        int fd = connectTo(port);
        EXPECT_GE(fd, 0) << "connect: " << std::strerror(errno);
        std::string line = readLine(fd);
        if (greeting != nullptr) *greeting = line;
        return fd;
    }
    std::string ask(int fd, const std::string& command)
    {
        sendAll(fd, command + "\r\n");
        return readLine(fd);
    }
    // The lines of a multi-line answer after its first line, up to the dot line.
    std::string body(int fd)
    {
        std::string text;
        for (int i = 0; i < 100000; i++) {
            std::string line = readLine(fd);
            if (line.empty() || line == ".\r\n") break;
            text += line;
        }
        return text;
    }
    // A queue on a base of the test's folder, for XTND XMIT; its path.
    std::string startQueue()
    {
        std::string base = folder + "/base";
        EXPECT_EQ(mkdir(base.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((base + "/Queue").c_str(), 0700), 0);
        BaseDirectoryName = ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        ZBAutoreleasePool pool;
        EXPECT_TRUE(VTempFile::startCreating());
        return base;
    }
    void stopQueue()
    {
        {
            ZBAutoreleasePool pool;
            VTempFile::stopCreating();
            VTempFile::retire();
        }
        BaseDirectoryName = nullptr;
    }
    int loggedIn()
    {
        std::string greeting;
        int fd = connect(&greeting);
        std::string user = ask(fd, "USER jo");
        std::string reply = ask(fd, std::string("PASS ") + thePassword);
        EXPECT_EQ(reply.rfind("+OK", 0), 0u) << greeting << user << reply;
        return fd;
    }

    POPOwner owner{"jo"};
    ZBRef<VMailboxLocal> inbox;
    ZBRef<TestModule> module = ZBRef<TestModule>::adopt(new TestModule("POP"));
    VListener* listener = nullptr;
    unsigned short port = freePort();
};

}  // namespace poptest
