// Several sessions on one mailbox at once: appends, flag changes, expunges and reads, each
// session through its own view; afterwards every view, brought up to date, agrees with a fresh
// one and with storage.

// system
#include <thread>

// this folder
#include "MailboxTestSupport.h"

// Runs several threads against one open mailbox, once for each storage format passed as the test
// parameter. Two tests give each session its own view and mix appends, flag changes and expunges,
// counting trouble in an atomic that is checked after the joins; the views are then brought up to
// date and compared with a fresh view. The third starts one thread per access letter and expects
// the entry to end up with them all. Views are merged and their entries picked under the mailbox's
// shared lock while sessions run, and without it once the threads are joined.
class MailboxStressTest : public MailboxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailboxStressTest, SessionsSeeConsistentViews)
{
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    constexpr int sessions = 4, rounds = 60;
    std::vector<mailboxView*> views(sessions);
    // Made before the first append, so the messages of the 240 appends (4 sessions of 60 rounds)
    // reach each view through mergeNew.
    for (auto& v : views) v = box->createView(false);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; s++)
        threads.emplace_back([&, s] {
            ZBAutoreleasePool pool;
            mailboxView* view = views[s];
            for (int r = 0; r < rounds; r++) {
                std::string body = "Subject: " + std::to_string(s) + "/" + std::to_string(r) + "\n\nx\n";
                ZTReadableMemory text(body.data(), (unsigned)body.size(), "\n");
                if (box->appendMessage(&text, nullptr, nullptr, EmptyMessageFlags, 0, nullptr) != nullptr)
                    failures++;
                std::vector<VMailboxMessageID> picked;
                // Merging, dropping removed entries and picking share one hold, so the picks are
                // what the view lists at that moment. The lock is released before the flag change,
                // which lets another session expunge a pick in between.
                box->Slock();
                view->mergeNew();
                view->removeDeleted();
                // The stride of 3 is shorter than the 4 sessions, so they collide: session 0 takes
                // indexes 0, 3, 6 and session 3 takes 3, 6, 9.
                for (size_t i = s; i < view->entries.size(); i += 3) picked.push_back(view->entries[i].uid);
                box->Sunlock();
                ZTError e = box->updateMessageFlags(r % 4 == 0 ? FlagPurgable : FlagSeen, flagsAdd, picked.data(),
                                                    (int)picked.size(), view, nullptr);
                // A pick expunged by another session since the lock was released is an expected
                // outcome; other errors count.
                if (e != nullptr && e != &VMailbox::HaveBeenDeletedError) failures++;
                for (VMailboxMessageID uid : picked) {
                    // Size 0 is accepted, as the message may be gone by now. Otherwise the read
                    // must succeed and the text begin with the 9 bytes each append writes; the
                    // length is tested first so that memcmp stays within the data.
                    ReadableMailboxMessage message(box.get(), uid);
                    ZBMutableData data;
                    if (message.size() != 0 && (message.read(0, data, 0, message.size()) != nullptr ||
                                                data.length() < 9 || memcmp(data.bytes(), "Subject: ", 9) != 0))
                        failures++;
                }
                if (r % 10 == 9) {
                    int removed;
                    if (box->deleteMarkedMessages(view, nullptr, true, removed) != nullptr) failures++;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    box->update();
    mailboxView* fresh = box->createView(true);
    for (mailboxView* v : views) {
        v->mergeNew();
        v->removeDeleted();
        ASSERT_EQ(v->entries.size(), fresh->entries.size());
        for (size_t i = 0; i < v->entries.size(); i++) {
            EXPECT_EQ(v->entries[i].uid, fresh->entries[i].uid);
            messageFlags a = v->entries[i].flags, b = fresh->entries[i].flags;
            // The recent flag may differ from view to view, so it is cleared in both copies before
            // comparing.
            a.clear(flagRecent);
            b.clear(flagRecent);
            EXPECT_EQ(a, b) << "UID " << v->entries[i].uid.numericValue();
        }
        box->releaseView(v);
    }
    box->releaseView(fresh);
    // A second object on the same mailbox: what it lists must match the message count the owner
    // holds.
    auto reopened = open(owner, "INBOX", GetParam());
    mailboxView* disk = reopened->createView(true);
    EXPECT_EQ(disk->entries.size(), (size_t)owner.item("INBOX", "Messages"));
    reopened->releaseView(disk);
}

// Sessions that select again and again, their views made from the mailbox's counts and read
// only when they work on them, beside a deliverer and each other's flag changes and removals:
// every view read shows the messages it stood for when made, and at the end agrees with a
// fresh one.
TEST_P(MailboxStressTest, UnreadViewsKeepTheirMessages)
{
    TestOwner owner;
    {
        auto box = open(owner, "INBOX", GetParam());
        for (int k = 0; k < 30; k++) append(box.get(), "Subject: first " + std::to_string(k) + "\n\nx\n");
        ASSERT_TRUE(box->parse());
        box->update();  // indexed, so the next object's first views come from its summary
    }
    auto box = open(owner, "INBOX", GetParam());
    constexpr int sessions = 3, rounds = 60;
    std::vector<mailboxView*> views(sessions, nullptr);
    std::atomic<int> failures{0};
    std::atomic<bool> delivering{true};
    std::thread deliverer([&] {
        ZBAutoreleasePool pool;
        for (int k = 0; k < 120; k++) append(box.get(), "Subject: late " + std::to_string(k) + "\n\ny\n");
        delivering = false;
    });
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; s++)
        threads.emplace_back([&, s] {
            ZBAutoreleasePool pool;
            // A reference into views, so the last view each session makes is still there for the
            // final comparison and release.
            mailboxView*& view = views[s];
            size_t shown = 0;
            for (int r = 0; r < rounds; r++) {
                if (r % 6 == 0) {
                    // Every sixth round selects again, handing in the previous view, which is null
                    // in round 0.
                    view = box->createView(s != 0, nullptr, nullptr, view, true);
                    if (view == nullptr) {
                        failures++;
                        return;
                    }
                    box->Slock();
                    shown = view->messageCount();
                    box->Sunlock();
                }
                // Left unread for a while: the others' changes read it when they must.
                if (r % 6 < 3 && r % 2 == 0) continue;
                // Of each six rounds, the first and third are skipped: a view made in round 6 is
                // first read here in round 7, after the others have had time to change the
                // mailbox.
                if (!box->readView(view)) failures++;
                std::vector<VMailboxMessageID> picked;
                box->Slock();
                // Deliveries and removals since the view was made or last merged must not alter
                // how many entries it shows.
                if (view->entries.size() != shown) failures++;
                for (size_t i = s; i < view->entries.size(); i += 4)
                    if (view->entries[i].state == 0) picked.push_back(view->entries[i].uid);
                box->Sunlock();
                ZTError e = box->updateMessageFlags(r % 5 == 0 ? FlagPurgable : FlagSeen, flagsAdd, picked.data(),
                                                    (int)picked.size(), view, nullptr);
                if (e != nullptr && e != &VMailbox::HaveBeenDeletedError) failures++;
                // Rounds 9, 19 up to 59 are odd, and only even rounds are skipped, so each of them
                // gets here.
                if (r % 10 == 9) {
                    int removed;
                    if (box->deleteMarkedMessages(view, nullptr, true, removed) != nullptr) failures++;
                }
                // Merged and reported as a session does, which changes what it shows.
                (void)box->mergeNew(view);
                box->Slock();
                view->removeDeleted();
                // Taken in the same hold as the removal, this is the count the next worked round
                // must find, unless a new view replaces it.
                shown = view->entries.size();
                box->Sunlock();
            }
        });
    for (auto& t : threads) t.join();
    deliverer.join();
    EXPECT_FALSE(delivering.load());
    EXPECT_EQ(failures.load(), 0);
    mailboxView* fresh = box->createView(true);
    for (mailboxView* v : views) {
        ASSERT_TRUE(box->readView(v));
        (void)box->mergeNew(v);
        v->removeDeleted();
        ASSERT_EQ(v->entries.size(), fresh->entries.size());
        for (size_t i = 0; i < v->entries.size(); i++) EXPECT_EQ(v->entries[i].uid, fresh->entries[i].uid);
        box->releaseView(v);
    }
    box->releaseView(fresh);
}

TEST_P(MailboxStressTest, RightsAddedAtOnceBySeveralSessionsAreAllKept)
{
    // Each "+letter" reads the entry and writes it back: changes made at once must not lose one.
    TestOwner owner("owner", path("info"));
    auto box = open(owner, "Shared", GetParam());
    const std::string letters = "lrswipcd";
    for (int round = 0; round < 40; round++) {
        // Emptying the list makes each round start with no rights for the guest.
        ASSERT_EQ(box->setAccessList({}), nullptr);
        std::vector<std::thread> threads;
        // The letter is captured by value, since the loop variable changes while the threads run.
        for (char letter : letters)
            threads.emplace_back([&box, letter] {
                ZBAutoreleasePool pool;
                const char change[3] = {'+', letter, 0};
                EXPECT_EQ(box->updateAccessElement("guest", change), nullptr);
            });
        for (auto& t : threads) t.join();
        std::string kept = box->getAccessList()["guest"];
        // A lost write-back would leave fewer than the eight letters.
        ASSERT_EQ(kept.size(), letters.size()) << "round " << round << ": " << kept;
    }
}

// The value is also the extension given to open, so each test runs on both a text mailbox and a
// directory mailbox.
INSTANTIATE_TEST_SUITE_P(Formats, MailboxStressTest, ::testing::Values("mbox", "mdir"));
