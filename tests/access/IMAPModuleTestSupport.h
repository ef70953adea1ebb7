// The real IMAP module on a free port over one real mailbox: a login path that knows the user
// "user" (password "tanstaaf"), a mail store whose every name is that mailbox (APPEND stores
// into it), and socket helpers. For the tests that drive several sessions at once.
#pragma once

// system
#include <sys/stat.h>

#include <fstream>
#include <string>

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

namespace imaptest {

using namespace kerneltest;

inline VLoginAccount* openUser(const char* name, ZTError& error, unsigned int*, char (*address)[255],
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

inline constinit const VStreamLogin::AccountOpener opener{openUser, &VDomain::BadAccountNameError,
                                                          &VDomain::AccountShouldProxy,
                                                          &VDomain::AccountHasMovedError};

// One real mailbox behind every name; the rest of the store is absent. With user set, sessions
// act as that mailbox user (its owner selects read-write).
class OneMailboxStore : public VIMAPMailStore {
public:
    VMailbox* box = nullptr;
    const VMailboxOwner* user = nullptr;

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
    ZTError append(VLoginAccount&, const char*, VTempFile& message, uint32_t flags, unsigned int date,
                   unsigned int& uidValidity, unsigned int& uid) override
    {
        ReadableTempFile text(&message, "\n");
        VMailboxMessageID made;
        ZT_TRY(box->appendMessage(&text, nullptr, nullptr, messageFlags(flags), date, &made));
        uid = (unsigned int)made.numericValue();
        uidValidity = (unsigned int)box->getUIDValidity();
        return nullptr;
    }
    ZTError missingButCanBeCreated() const override { return &NoMailStoreError; }
    ZTError folderButCanBeCreated() const override { return &NoMailStoreError; }
    VMailbox* openMailbox(VLoginAccount&, const char*, char, ZTError& error) override
    {
        error = nullptr;
        return box;
    }
    const VMailboxOwner* mailboxUser(VLoginAccount&) override { return user; }
};

// The module with its listener, the queue files APPEND reads into, and the mailbox (INBOX, in
// the format of extension).
class IMAPModuleTest : public MailboxTest {
protected:
    void start(const char* extension, const char* moduleSettings = "")
    {
        ZBAutoreleasePool pool;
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
        mailbox = open(owner(), "INBOX", extension);
        store.box = mailbox.get();
        VIMAPMailStore::install(&store);
        port = freePort();
        module = new VIMAP();
        std::ofstream(std::string(SettingsDirectoryName->cString()) + "/IMAP.settings")
            << "{ " << moduleSettings << " Listener = { MaxInputChannels = 20; Ports = ( { PortNumber = " << port
            << "; } ); }; }";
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
        if (module != nullptr) {
            module->shutdown();
            module->close();
            module->release();
        }
        VIMAPMailStore::install(nullptr);
        VStreamLogin::setAccountOpener(nullptr);
        VTempFile::stopCreating();
        VTempFile::retire();
        mailbox = nullptr;
        MailboxTest::TearDown();
    }
    virtual TestOwner& owner() = 0;

    // A logged-in connection with INBOX selected; the SELECT's tagged line is in selected.
    int session(std::string* selected = nullptr)
    {
        int fd = connectTo(port);
        timeval wait{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string got = readUntil(fd, "\r\n");
        sendAll(fd, "a LOGIN user tanstaaf\r\nb SELECT INBOX\r\n");
        got = readUntil(fd, "b OK");
        EXPECT_NE(got.find("b OK"), std::string::npos) << got;
        if (selected != nullptr) *selected = got;
        return fd;
    }

    ZBRef<VMailboxLocal> mailbox;
    OneMailboxStore store;
    VIMAP* module = nullptr;
    unsigned short port = 0;
};

}  // namespace imaptest
