// The mailbox listing while mail arrives and another session removes messages: the page's
// thread reads its view and the listing memos beside the writers (run under ThreadSanitizer).

// system
#include <atomic>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBSharedHold.h"

// web
#include "web/VMutableData.h"

// webuser
#include "webuser/VWebMailboxBrowse.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"
#include "tests/web/WebTestSupport.h"

namespace {

// Runs two threads over one mailbox, each with a view of its own. The first appends 150 messages
// and, after every tenth, marks and deletes some of what its view holds; the second refreshes its
// view and renders listing pages until the first has finished. Each merges new mail into its view
// under a shared hold on the mailbox. Both report through atomic counters, which are checked once
// the threads are joined.
class MailboxListingThreads : public MailboxTest {};

TEST_F(MailboxListingThreads, PagesWhileMailArrivesAndGoes)
{
    VWebMailboxColumns::Init();
    TestOwner owner;
    auto box = open(owner, "INBOX");
    mailboxView* pageView = box->createView(false);
    mailboxView* otherView = box->createView(false);
    std::atomic<bool> delivering{true};
    std::atomic<int> failures{0}, pages{0};
    std::thread delivery([&] {
        ZBAutoreleasePool pool;
        for (int i = 0; i < 150; i++) {
            std::string text = "From: n" + std::to_string(i) + "@x.test\nSubject: m" + std::to_string(i) + "\n\nbody\n";
            ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
            if (box->appendMessage(&source, nullptr, nullptr, EmptyMessageFlags, 1000 + i, nullptr) != nullptr)
                failures++;
            if (i % 10 == 9) {
                // Another session removes a few of what it sees.
                {
                    // The inner block ends this shared hold before deleteMarkedMessages is called,
                    // so the deletion starts without it.
                    ZBSharedHold<VMailbox> shared(*box);
                    otherView->mergeNew();
                    otherView->removeDeleted();
                    // Marks entries 0, 4, 8 and so on: a view of ten entries gets three marks.
                    for (size_t k = 0; k < otherView->entries.size(); k += 4) otherView->entries[k].flags.set(flagMarked);
                }
                int removed = 0;
                if (box->deleteMarkedMessages(otherView, nullptr, false, removed) != nullptr) failures++;
            }
        }
        delivering = false;
    });
    std::thread page([&] {
        VWebMailboxViewParms parms;
        VWebMailboxViewModifiers modifiers;
        const mailboxWebStrings cells{"<TD^1>^2</TD>", "<TD^1>^2</TD>", "<TH>^2</TH>", "<TH>^2</TH>"};
        int round = 0;
        // At least three rounds run even if delivery ends before this thread starts, so the final
        // check for more than two pages doesn't depend on scheduling.
        while (delivering || round < 3) {
            ZBAutoreleasePool pool;
            {
                ZBSharedHold<VMailbox> shared(*box);
                if (pageView->removedPresent != 0) {
                    pageView->removedPresent = 0;
                    pageView->removeDeleted();
                }
                pageView->mergeNew();
            }
            TestRequest request;
            // Even rounds list by one column unfiltered; odd rounds sort by sender and filter,
            // which matches n1, n10 to n19 and n100 to n149.
            request.query(round % 2 == 0 ? "Sort=2&SDir=1&Limit=20" : "Sort=1&SDir=0&Filter=n1&Limit=20");
            VMutableData out(256, ZTObject::plainObject);
            out.appendHTML("<TABLE>^U</TABLE>^C");
            webBrowseMailbox(request, out, box.get(), pageView, VWebMailboxColumns::defaultColumns(), true, parms,
                             modifiers, "M/^0", cells, true, nullptr, false);
            if (out.length() == 0) failures++;
            pages++;
            round++;
        }
    });
    delivery.join();
    page.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(pages.load(), 2);
    // The threads use these raw view pointers, so both are joined before the views are released,
    // and the views go before the mailbox reference.
    box->releaseView(pageView);
    box->releaseView(otherView);
    box = nullptr;
    VWebMailboxColumns::Retire();
}

}  // namespace
