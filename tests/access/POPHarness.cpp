// A POP listener over one account with one text mailbox, for the protocol checks with real
// clients (poplib, curl, fetchmail) and the load bench while the server cannot yet open
// accounts from disk: POPHarness PORT FOLDER USER PASSWORD [SEED]. FOLDER holds INBOX.mbox and the
// mailbox info file (kept across runs, so UIDs and UIDVALIDITY survive a restart). Prints
// SEED, a file of messages each ending in a line "\x01\x01", is stored into an empty INBOX
// (LF line ends). Prints "READY" once it accepts connections and stops on SIGTERM or SIGINT.

// system
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTProcessInfo.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// accounts
#include "accounts/VAccount.h"

// access
#include "access/VPOPInput.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"

namespace {

std::string user, password;
TestOwner* owner = nullptr;
VMailbox* inbox = nullptr;

// Sessions share the one mailbox object, as an account's open list would; it is written back
// when the harness ends.
class SharedOwner : public TestOwner {
public:
    using TestOwner::TestOwner;
    void closeMailbox(VMailbox*) override {}
};

VLoginAccount* openAccount(const char* name, ZTError& error, unsigned int*, char (*)[255],
                           char (*)[255], unsigned int*)
{
    if (user != name) {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    auto* account = new VAccount(name, "example.test");
    account->setPassword(password.c_str());
    account->domainAccessModes().enableAll();
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener accounts{
    openAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

VMailbox* openMailbox(VLoginAccount*, const char* name, char, ZTError& error)
{
    if (std::string(name) != "INBOX") {
        error = &VMailbox::FailedToReadMailboxError;
        return nullptr;
    }
    return inbox;
}
VMailboxOwner* ownerOf(VLoginAccount*) { return owner; }

constinit const VPOPMailboxOpener mailboxes{openMailbox, ownerOf, nullptr, nullptr, nullptr,
                                            nullptr};

class HarnessModule : public VModule {
public:
    HarnessModule() : VModule("POP") { setLogLevel(1); }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: POPHarness PORT FOLDER USER PASSWORD [SEED]\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    std::string folder = argv[2];
    user = argv[3];
    password = argv[4];
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ZTThread::init();
    ZTHost::init();
    ZTInitNonExactTime();
    ZBAutoreleasePool pool;
    SettingsDirectoryName = new ZTString(folder.c_str(), ZTObject::plainObject);
    OpenFilesLimit = ZTProcessInfo::maxOpenedFiles();
    quickMonitorLock = new ZTLock("quick monitor");
    VIPLists::init();
    SetClusterZoneInfo("example.test");
    VMailboxClass::initAll();

    owner = new SharedOwner(user, folder + "/INBOX.info");
    VMailboxLocalClass* mbox = VMailboxLocalClass::classForExtension("mbox");
    std::string path = folder + "/INBOX.mbox";
    if (access(path.c_str(), F_OK) != 0 && mbox->createMailboxFile(path.c_str()) != nullptr) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    int64_t value = 0;
    if (!owner->readMailboxInfo("INBOX", "UIDValidity", value)) {
        int64_t one = 1, validity = VMailboxLocal::getNewUIDValidity();
        owner->updateMailboxInfo("INBOX", "UIDNext", &one, true);
        owner->updateMailboxInfo("INBOX", "UIDValidity", &validity, true);
    }
    ZTError error = nullptr;
    inbox = mbox->openMailbox(owner, "INBOX", path.c_str(), error, nullptr);
    if (inbox == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    if (argc == 6) {
        mailboxView* view = inbox->createView(true);
        bool empty = view != nullptr && view->entries.empty();
        inbox->releaseView(view);
        std::ifstream in(argv[5], std::ios::binary);
        std::string message, line;
        while (empty && std::getline(in, line)) {
            if (line != "\x01\x01") {
                message += line + "\n";
                continue;
            }
            ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
            VMailboxMessageID uid;
            if (inbox->appendMessage(&source, "seed@example.test", nullptr, EmptyMessageFlags,
                                     ZTGMTTime(), &uid) != nullptr)
                return 1;
            message.clear();
        }
    }
    VStreamLogin::setAccountOpener(&accounts);
    VPOPInput::setMailboxOpener(&mailboxes);

    auto* module = new HarnessModule();
    auto* listener = new VListener(module, VPOPInput::generator);
    std::string text = "{ MaxInputChannels = 200; Ports = ( { PortNumber = " +
                       std::to_string(port) + "; PortAddress = 127.0.0.1; } ); }";
    const char* cursor = text.c_str();
    auto* read = static_cast<ZTDictionary*>(
        ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
    auto* settings = new VSettings(*read, ZTObject::plainObject);
    read->release();
    if (!listener->setSettings(settings, 0)) return 1;
    settings->release();
    for (int i = 0; i < 1000 && listener->getFirstPort(false) != port; i++) usleep(10000);
    std::printf("READY\n");
    std::fflush(stdout);

    int signalNumber = 0;
    sigwait(&stops, &signalNumber);
    listener->close();
    listener->release();
    inbox->Xlock();
    inbox->update();
    inbox->Xunlock();
    std::_Exit(0);
}
