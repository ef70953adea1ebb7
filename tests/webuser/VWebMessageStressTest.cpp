// The message page and its parts while writers wait: one thread opens messages of a session's
// mailbox (page, flag change, part) while another delivers and changes flags, so writers keep
// queueing for the mailbox's exclusive lock while a message is opened for reading. With a
// reader opened under a held shared lock this deadlocks (run under ThreadSanitizer).

// system
#include <atomic>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZTReadableSource.h"

// accounts
#include "accounts/VAccount.h"
#include "accounts/VMailbox.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainWebFiles.h"

// web
#include "web/VMutableData.h"

// webuser
#include "webuser/VWebMailbox.h"
#include "webuser/VWebMailboxBrowse.h"
#include "webuser/VWebMessage.h"
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

// tests
#include "tests/support/LocalDomainRig.h"
#include "tests/web/WebTestSupport.h"

namespace {

// A request that takes the part answer's response fields as the HTTP session does.
class PartRequest : public TestRequest {
public:
    // Accepts each field and keeps none, so the test judges a part by its body alone.
    bool addResponseField(const char*, const char*) override { return true; }
};

// Brings up a domain layer on a temporary base, then the web settings and the column table on top
// of it. TearDown goes the other way: sessions are closed while the domains still run, because
// each session holds an open account.
class MessagePageThreads : public LocalDomainRig {
protected:
    void SetUp() override
    {
        // A fatal failure inside makeBase returns only from makeBase; this macro makes SetUp
        // return as well, before anything is started on a missing base.
        ASSERT_NO_FATAL_FAILURE(makeBase("webmsg"));
        ApplicationDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(PELUM_SOURCE_DIR "/web/interface", ZTObject::plainObject));
        (void)startDomains();
        VDomainWebFiles::retireWebCaches();
        VWebSession::initWebUserDefaultStockSettings();
        VWebMailboxColumns::Init();
    }
    void TearDown() override
    {
        // With a time-out of zero and a clock one second ahead every session is overdue, so one
        // left behind by a failed assertion is closed too. The value is static, hence the 900 put
        // back for later tests.
        VWebSessionTable::timeoutSeconds = 0;
        (void)VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock() + 1);
        VWebSessionTable::timeoutSeconds = 900;
        VWebMailboxColumns::Retire();
        VDomainWebFiles::retireWebCaches();
        stopDomains();
        ApplicationDirectoryName = nullptr;
        removeBase();
    }
    // Builds a two-part message: a plain text part reading "body n" and a small image. The page
    // thread recognises the right part by that text.
    static std::string text(int n)
    {
        return "From: n" + std::to_string(n) + "@x.test\nSubject: m" + std::to_string(n) +
               "\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=B\n\n--B\n"
               "Content-Type: text/plain\n\nbody " + std::to_string(n) + "\n--B\nContent-Type: image/gif\n"
               "Content-Transfer-Encoding: base64\n\nR0lGODlhAQABAAAAADs=\n--B--\n";
    }
    // Returns an empty ID when storing fails, which the writer counts as a failure. The text stays
    // in a local string because the source is given a pointer into it.
    static VMailboxMessageID deliver(VMailbox* box, int n)
    {
        std::string message = text(n);
        ZTReadableMemory source(message.data(), unsigned(message.size()), "\n");
        VMailboxDelivery delivery{&source, "sender@x.test", 7, 1041760800};
        VMailboxMessageID uid;
        return box->storeMessage(delivery, &uid, nullptr, nullptr) == nullptr ? uid : VMailboxMessageID();
    }
};

TEST_F(MessagePageThreads, OpensWhileWritersWait)
{
    ASSERT_EQ(domain(nullptr)->createAccount("ann", "macnt", nullptr, false), nullptr);
    ZTError error = nullptr;
    auto* account = static_cast<VAccount*>(VDomain::openNamedAccount("ann", error, nullptr, nullptr, nullptr, nullptr));
    ASSERT_NE(account, nullptr);
    std::vector<VMailboxMessageID> uids;
    {
        // The block closes this opening of the mailbox before the session makes its own.
        ZBOpened<VMailbox> inbox(account->openMailboxByFullName("INBOX", error, 'i'));
        ASSERT_TRUE(inbox);
        for (int i = 0; i < 20; i++) uids.push_back(deliver(inbox.get(), i));
    }
    account->setPassword("ann-pw");
    // Comes back locked: this test's page thread is its one request.
    VWebSession* session = VWebSession::createSession(account, "ann-pw", nullptr, 0x7F000001, false, error);
    ASSERT_NE(session, nullptr);
    VWebMailbox* mailbox = session->openMailbox("INBOX", error);
    ASSERT_NE(mailbox, nullptr);

    std::atomic<bool> writing{true};
    // Page and part failures are counted apart, so a failed run tells which of the two went wrong.
    std::atomic<int> failures{0}, pageFailures{0}, partFailures{0}, pages{0};
    std::thread writer([&] {
        ZBAutoreleasePool pool;
        ZTError openError = nullptr;
        // The writer opens the account and mailbox for itself instead of borrowing the session's.
        // The mailbox is declared after the account, so it is closed first.
        ZBOpened<VAccount> other(static_cast<VAccount*>(
            VDomain::openNamedAccount("ann", openError, nullptr, nullptr, nullptr, nullptr)));
        ZBOpened<VMailbox> box(other ? other->openMailboxByFullName("INBOX", openError, 'i') : nullptr);
        if (!box) {
            failures++;
            // Without this the page thread, which loops while writing is set, would never end.
            writing = false;
            return;
        }
        mailboxView* view = box->createView(false);
        // Until the page thread has been through enough rounds beside it (bounded).
        for (int i = 0; i < 20000 && pages.load() < 12; i++) {
            // In every eight steps, step 0 delivers, steps 1 and 5 add the flag and the other five
            // ask for its removal. New messages don't enter uids, so both threads can read that
            // vector without a lock.
            if (i % 8 == 0) {
                if (deliver(box.get(), 100 + i).isEmpty()) failures++;
            } else {
                messageFlags flagged;
                flagged.set(flagFlagged);
                VMailboxMessageID uid = uids[size_t(i) % uids.size()];
                if (box->updateMessageFlags(flagged, i % 4 == 1 ? flagsAdd : flagsRemove, &uid, 1, view,
                                            other->localAccount()) != nullptr)
                    failures++;
            }
        }
        box->releaseView(view);
        writing = false;
    });
    std::thread page([&] {
        int round = 0;
        // Each thread's end depends on the other only within bounds: the writer stops at twelve
        // pages or 20000 steps, and this loop stops after twelve rounds once the writer is done.
        while (writing || round < 12) {
            ZBAutoreleasePool pool;
            VMailboxMessageID uid = uids[size_t(round) % uids.size()];
            TestRequest request;
            // Every third round asks for a flag change along with the page, so opening a message
            // also writes to the mailbox.
            request.query(round % 3 == 0 ? "unread=1" : "Info=x");
            ZBRef<VMutableData> shown = ZBRef<VMutableData>::adopt(VWebMessage(*mailbox, uid).retrieve(request, round % 3 == 0));
            if (!shown || shown->length() == 0) pageFailures++;
            char path[] = "1-B";
            PartRequest partRequest;
            ZBRef<VMutableData> part =
                ZBRef<VMutableData>::adopt(session->retrieveMessagePart(*mailbox, uid, path, partRequest));
            // rfind from position 0 can match only at the start, so this tests that the part
            // begins with "body ".
            if (!part || std::string(part->bytes(), part->length()).rfind("body ", 0) != 0) partFailures++;
            pages++;
            round++;
        }
    });
    writer.join();
    page.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pageFailures.load(), 0);
    EXPECT_EQ(partFailures.load(), 0);
    EXPECT_GT(pages.load(), 2);
    // The session has been locked since createSession, and the page thread used it under that
    // lock, so it is let go only after the join. TearDown closes it.
    session->releaseAndUnlock();
}

}  // namespace
