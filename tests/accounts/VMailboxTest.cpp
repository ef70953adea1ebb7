// Mailbox objects over both formats: Recent, views of several sessions, flag rights, copying,
// access lists and the class registry.

// system
#include <memory>
#include <vector>

// foundation
#include "foundation/ZTDescriptorIO.h"

// this folder
#include "MailboxTestSupport.h"

class MailboxBothTest : public MailboxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailboxBothTest, RecentGoesToOneTakingSessionOnly)
{
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "one\n");
    mailboxView* status = box->createView(true);
    EXPECT_EQ(status->numberOfRecent(), 1);
    box->releaseView(status);
    mailboxView* first = box->createView(false);
    EXPECT_EQ(first->numberOfRecent(), 1);
    // Stored while a view exists: Recent and pending in every view.
    mailboxView* second = box->createView(false);
    EXPECT_EQ(second->numberOfRecent(), 0);
    mailboxView* looker = box->createView(true);
    append(box.get(), "two\n");
    EXPECT_EQ(first->pending.size(), 1u);
    EXPECT_EQ(second->numberOfRecentIncludingNew(), 1);
    // The first taking view to merge it shows it Recent; the other does not, nor a view
    // that only looks and learns of it after it was taken.
    EXPECT_EQ(box->mergeNew(second), 1);
    EXPECT_EQ(box->mergeNew(first), 1);  // "one", taken when it was made
    EXPECT_FALSE(first->entries[1].flags.get(flagRecent));
    EXPECT_EQ(box->mergeNew(looker), 0);
    box->releaseView(looker);
    box->releaseView(first);
    box->releaseView(second);
    mailboxView* after = box->createView(true);
    EXPECT_EQ(after->numberOfRecent(), 0);
    box->releaseView(after);

    // Stored while only a looking view exists, it stays Recent for the next session.
    mailboxView* examine = box->createView(true);
    append(box.get(), "three\n");
    EXPECT_EQ(box->mergeNew(examine), 1);
    box->releaseView(examine);
    mailboxView* next = box->createView(false);
    EXPECT_EQ(next->numberOfRecent(), 1);
    EXPECT_TRUE(next->entries[2].flags.get(flagRecent));
    box->releaseView(next);
}

TEST_P(MailboxBothTest, FlagChangesReachOtherViewsAndNeedRights)
{
    TestOwner owner("owner"), guest("guest"), admin("admin");
    owner.admins.insert(&admin);
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "one\n", FlagSeen);
    mailboxView* mine = box->createView(false);
    mailboxView* other = box->createView(false);
    VMailboxMessageID uid(1);
    ASSERT_EQ(box->updateMessageFlags(FlagAnswered, flagsAdd, &uid, 1, mine, nullptr), nullptr);
    EXPECT_EQ(mine->flagsChanged, 0);
    EXPECT_EQ(other->flagsChanged, 1);
    EXPECT_TRUE(other->entries[0].flags.get(flagAnswered));
    // Recent alone stores nothing; replacing by it clears every stored flag.
    ASSERT_EQ(box->updateMessageFlags(FlagRecent, flagsAdd, &uid, 1, mine, nullptr), nullptr);
    EXPECT_TRUE(mine->entries[0].flags.get(flagSeen));
    ASSERT_EQ(box->updateMessageFlags(FlagRecent, flagsReplace, &uid, 1, mine, nullptr), nullptr);
    EXPECT_FALSE(mine->entries[0].flags.get(flagSeen));
    EXPECT_TRUE(mine->entries[0].flags.get(flagRecent));

    struct Case { const char* rights; messageFlags flags; flagsOperation op; ZTError expected; };
    const Case cases[] = {
        {"", FlagSeen, flagsAdd, &VMailbox::MarkReadNotAllowedError},
        {"s", FlagSeen, flagsAdd, nullptr},
        {"s", FlagPurgable, flagsAdd, &VMailbox::DeleteNotAllowedError},
        {"s", FlagAnswered, flagsAdd, &VMailbox::SetFlagsNotAllowedError},
        {"sw", FlagSeen, flagsReplace, &VMailbox::DeleteNotAllowedError},
        {"dsw", FlagSeen, flagsReplace, nullptr},
    };
    auto* local = box.get();
    for (const Case& c : cases) {
        EXPECT_EQ(local->setAccessElement("guest", c.rights), nullptr);
        EXPECT_EQ(box->updateMessageFlags(c.flags, c.op, &uid, 1, nullptr, &guest), c.expected)
            << c.rights;
    }
    ASSERT_EQ(local->setAccessList({}), nullptr);
    EXPECT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, &uid, 1, nullptr, &admin), nullptr);
    VMailboxMessageID gone(99);
    EXPECT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &gone, 1, nullptr, nullptr),
              &VMailbox::HaveBeenDeletedError);
    box->releaseView(mine);
    box->releaseView(other);
}

TEST_P(MailboxBothTest, AFlagChangeKeepsEveryViewsDeleteMarks)
{
    // A POP session's DELE mark lives in its view's entry until QUIT: a flag change made by
    // another session (or by that one) must leave it there, or QUIT removes nothing.
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "one\n");
    append(box.get(), "two\n");
    mailboxView* pop = box->createView(false);
    mailboxView* imap = box->createView(false);
    box->Xlock();
    pop->entries[0].flags.set(flagMarked);
    box->Xunlock();
    VMailboxMessageID uid(1);
    ASSERT_EQ(box->updateMessageFlags(FlagAnswered, flagsAdd, &uid, 1, imap, nullptr), nullptr);
    ASSERT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &uid, 1, pop, nullptr), nullptr);
    EXPECT_TRUE(pop->entries[0].flags.get(flagMarked));
    EXPECT_TRUE(pop->entries[0].flags.get(flagAnswered));
    EXPECT_FALSE(imap->entries[0].flags.get(flagMarked));
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(pop, nullptr, false, removed), nullptr);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(imap->entries[0].state, 1);
    EXPECT_EQ(imap->entries[1].state, 0);
    box->releaseView(pop);
    box->releaseView(imap);
}

TEST_P(MailboxBothTest, AnExpungeSparesAMessageUndeletedAfterItWasMarked)
{
    // An IMAP EXPUNGE marks its view under the shared lock and removes under the exclusive
    // one; a STORE -FLAGS (\Deleted) of another session may come in between.
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "one\n");
    append(box.get(), "two\n");
    mailboxView* expunging = box->createView(false);
    mailboxView* other = box->createView(false);
    VMailboxMessageID uids[2] = {VMailboxMessageID(1), VMailboxMessageID(2)};
    ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, uids, 2, expunging, nullptr), nullptr);
    box->Xlock();
    for (messageView& entry : expunging->entries) entry.flags.set(flagMarked);
    box->Xunlock();
    ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsRemove, &uids[0], 1, other, nullptr), nullptr);
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(expunging, nullptr, false, removed, true), nullptr);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(other->entries[0].state, 0);
    EXPECT_EQ(other->entries[1].state, 1);
    box->releaseView(expunging);
    box->releaseView(other);
    mailboxView* after = box->createView(true);
    ASSERT_EQ(after->entries.size(), 1u);
    EXPECT_EQ(after->entries[0].uid.numericValue(), 1);
    EXPECT_FALSE(after->entries[0].flags.get(flagDeleted));
    box->releaseView(after);
}

TEST_P(MailboxBothTest, ChangeNoticesReachTheOtherViewsOnly)
{
    // The notice is what wakes an idling session: every kind of change must send it to the
    // views it marks, and never to the view of the session that made the change.
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "one\n");
    append(box.get(), "two\n");
    mailboxView* mine = box->createView(false);
    mailboxView* other = box->createView(false);
    int mineNotices = 0, otherNotices = 0;
    auto count = [](void* counter) { ++*static_cast<int*>(counter); };
    box->Xlock();
    mine->changed = count;
    mine->changedContext = &mineNotices;
    other->changed = count;
    other->changedContext = &otherNotices;
    box->Xunlock();

    VMailboxMessageID uid(1);
    ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, &uid, 1, mine, nullptr), nullptr);
    EXPECT_EQ(mineNotices, 0);
    EXPECT_GE(otherNotices, 1);
    otherNotices = 0;
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(mine, nullptr, true, removed), nullptr);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(mineNotices, 0);
    EXPECT_GE(otherNotices, 1);
    EXPECT_EQ(other->entries[0].state, 1);
    // A new message concerns every view, the appender's too.
    mineNotices = otherNotices = 0;
    append(box.get(), "three\n");
    EXPECT_EQ(mineNotices, 1);
    EXPECT_EQ(otherNotices, 1);
    // A released view hears nothing more.
    box->releaseView(other);
    append(box.get(), "four\n");
    EXPECT_EQ(otherNotices, 1);
    box->releaseView(mine);
}

TEST_P(MailboxBothTest, CopyKeepsFlagsAndDatesAndUndoesAFailure)
{
    TestOwner owner;
    auto source = open(owner, "INBOX", GetParam());
    auto target = open(owner, "Saved", GetParam());
    append(source.get(), "small\n", FlagSeen, 1000);
    std::string big;
    while (big.size() < 1100000) big += std::string(79, 'x') + "\n";
    append(source.get(), big);
    append(source.get(), "third\n", FlagAnswered, 3000);
    mailboxView* view = source->createView(true);
    std::vector<VMailboxMessageID> all;
    for (auto& e : view->entries) all.push_back(e.uid);
    // The big one goes alone, not in a batch.
    VMailboxMessageID* made = nullptr;
    ASSERT_EQ(source->copyMessages(view, all.data(), target.get(), nullptr, false, &made), nullptr);
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(target->parse());
    EXPECT_TRUE(read(target.get(), made[1]) == big);
    EXPECT_EQ(read(target.get(), made[2]), "third\n");
    delete[] made;
    // Into the same mailbox, moving the selected ones.
    std::vector<VMailboxMessageID> some = {all[0], VMailboxMessageID(), all[2]};
    ASSERT_EQ(source->copyMessages(view, some.data(), source.get(), nullptr, true, &made), nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_GT(made[0].numericValue(), all[2].numericValue());
    EXPECT_EQ(read(source.get(), made[1]), "third\n");
    messageView copied;
    ASSERT_TRUE(source->getPhysicalMessageView(made[0], &copied));
    EXPECT_TRUE(copied.flags.get(flagSeen));
    EXPECT_EQ(copied.date, 1000u);
    delete[] made;
    ASSERT_TRUE(source->getPhysicalMessageView(all[0], &copied));
    EXPECT_TRUE(copied.flags.get(flagDeleted));
    source->releaseView(view);
}

TEST_P(MailboxBothTest, ACopyIntoAnothersMailboxCarriesOnlyTheFlagsTheRightsAllow)
{
    // An insert right alone must not let the copies arrive read, answered or deleted.
    TestOwner owner("owner"), guest("guest");
    auto source = open(guest, "INBOX", GetParam());
    auto target = open(owner, "Shared", GetParam());
    const messageFlags all(FlagSeen.raw() | FlagAnswered.raw() | FlagPurgable.raw() | FlagDraft.raw() |
                           (1u << flagFlagged));
    append(source.get(), "one\n", all, 1000);
    mailboxView* view = source->createView(true);
    VMailboxMessageID chosen = view->entries[0].uid;
    struct Case { const char* rights; uint32_t kept; };
    const Case cases[] = {
        {"i", 0},
        {"is", FlagSeen.raw()},
        {"iw", all.raw() & ~(FlagSeen.raw() | FlagPurgable.raw())},
        {"id", FlagPurgable.raw()},
        {"iswd", all.raw()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(target->setAccessElement("guest", c.rights), nullptr);
        VMailboxMessageID* made = nullptr;
        ASSERT_EQ(source->copyMessages(view, &chosen, target.get(), &guest, false, &made), nullptr) << c.rights;
        messageView copied;
        ASSERT_TRUE(target->parse());
        ASSERT_TRUE(target->getPhysicalMessageView(made[0], &copied)) << c.rights;
        delete[] made;
        copied.flags.clear(flagRecent);
        EXPECT_EQ(copied.flags.raw(), c.kept) << c.rights;
        EXPECT_EQ(target->settableFlags(all, &guest).raw(), c.kept) << c.rights;
    }
    EXPECT_EQ(target->settableFlags(all, &owner), all);
    source->releaseView(view);
}

TEST_P(MailboxBothTest, AMoveOutOfAMailboxWithoutTheDeleteRightCopiesNothing)
{
    // An error after the copies would leave them behind, and a second try more of them.
    TestOwner owner("owner"), guest("guest");
    auto source = open(owner, "Shared", GetParam());
    auto target = open(guest, "INBOX", GetParam());
    append(source.get(), "one\n");
    EXPECT_EQ(source->setAccessElement("guest", "lr"), nullptr);
    mailboxView* view = source->createView(true);
    VMailboxMessageID chosen = view->entries[0].uid;
    EXPECT_EQ(source->copyMessages(view, &chosen, target.get(), &guest, true, nullptr),
              &VMailbox::DeleteNotAllowedError);
    mailboxView* after = target->createView(true);
    EXPECT_TRUE(after->entries.empty());
    target->releaseView(after);
    source->releaseView(view);
}

TEST_P(MailboxBothTest, ACopyThatFailsLeavesNoCopies)
{
    TestOwner owner;
    auto source = open(owner, "INBOX", GetParam());
    auto target = open(owner, "Saved", GetParam());
    append(source.get(), "a\n");
    append(source.get(), "b\n");
    mailboxView* view = source->createView(true);
    owner.quota = owner.used + (std::string(GetParam()) == "mbox" ? 80 : 3);  // one copy only
    std::vector<VMailboxMessageID> all = {view->entries[0].uid, view->entries[1].uid};
    EXPECT_EQ(source->copyMessages(view, all.data(), target.get(), nullptr, false, nullptr),
              &QuotaError);
    mailboxView* t = target->createView(true);
    EXPECT_TRUE(t->entries.empty());
    target->releaseView(t);
    source->releaseView(view);
}

TEST_P(MailboxBothTest, BatchStoresInOrderAndFailsOnlyWhatCannotBeStored)
{
    std::string infoFile = path("info");
    std::string big = "Subject: b\n\n" + std::string(3000, 'x') + "\n";
    std::vector<std::string> texts = {"Subject: a\n\nsmall\n", big, "Subject: c\n\nFrom here\n"};
    std::string realToLine = "X-Real-To: <joe@main.example>\n";
    ZBData realTo(realToLine.data(), realToLine.size());
    std::vector<VMailboxBatchItem> items(texts.size());
    std::vector<VMailboxMessageID> stored;
    {
        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX", GetParam());
        VMailboxMessageID before = append(box.get(), "Subject: first\n\nbody\n");
        mailboxView* view = box->createView(false);
        owner.quota = owner.used + 1000;  // the small ones fit, the big one does not
        std::vector<std::unique_ptr<ZTReadableMemory>> sources;
        for (size_t i = 0; i < texts.size(); i++) {
            sources.push_back(std::make_unique<ZTReadableMemory>(texts[i].data(), (unsigned)texts[i].size(), "\n"));
            items[i].delivery = {sources[i].get(), "w@x", 100 + i, 1041760800};
            if (i == 0) items[i].headers = &realTo;
        }
        box->storeMessages(items.data(), items.size());
        EXPECT_EQ(items[0].error, nullptr);
        EXPECT_EQ(items[1].error, &QuotaError);
        EXPECT_EQ(items[2].error, nullptr);
        EXPECT_GT(items[0].uid.numericValue(), before.numericValue());
        EXPECT_GT(items[2].uid.numericValue(), items[0].uid.numericValue());
        // Both reach the open session as new mail, in order.
        ASSERT_EQ(view->pending.size(), 2u);
        EXPECT_EQ(view->pending[0].uid, items[0].uid);
        EXPECT_EQ(view->pending[1].uid, items[2].uid);
        box->releaseView(view);
    }
    // Reopened from the files alone: both durable and committed, texts whole.
    TestOwner owner("owner", infoFile);
    auto box = open(owner, "INBOX", GetParam());
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), 3u);
    EXPECT_EQ(view->entries[1].uid, items[0].uid);
    EXPECT_EQ(view->entries[2].uid, items[2].uid);
    EXPECT_EQ(read(box.get(), items[0].uid), "Return-Path: <w@x>\nX-Real-To: <joe@main.example>\n" + texts[0]);
    EXPECT_EQ(read(box.get(), items[2].uid), "Return-Path: <w@x>\n" + texts[2]);
    box->releaseView(view);
}

TEST_P(MailboxBothTest, ADeliveryThatMayBeStoredIsFoundByDateAndBytesAndNotStoredAgain)
{
    std::string infoFile = path("info");
    std::string realToLine = "X-Real-To: <joe@main.example>\n";
    ZBData realTo(realToLine.data(), realToLine.size());
    std::string big = "Subject: b\n\n";
    for (int i = 0; i < 100; i++) big += std::string(1000, 'x') + "\n";
    big += "From here\n";
    std::vector<std::string> texts = {"Subject: a\n\nFrom here\n", big};
    std::vector<ZTReadableMemory> sources;
    for (const std::string& text : texts) sources.emplace_back(text.data(), (unsigned)text.size(), "\n");
    const uint32_t date = 1041760800;
    std::vector<VMailboxBatchItem> first(2);
    {
        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX", GetParam());
        for (size_t i = 0; i < first.size(); i++) first[i].delivery = {&sources[i], "w@x", 100 + i, date};
        first[0].headers = &realTo;
        box->storeMessages(first.data(), first.size());
        ASSERT_EQ(first[0].error, nullptr);
        ASSERT_EQ(first[1].error, nullptr);
    }
    // Delivered again after a stop: found ones are not stored again, and need no room.
    TestOwner owner("owner", infoFile);
    auto box = open(owner, "INBOX", GetParam());
    struct Case { size_t text; bool headers; uint32_t date; bool mayBeStored; bool found; };
    const Case cases[] = {
        {0, true, date, true, true},       // the same delivery
        {1, false, date, true, true},      // the same, compared over several pieces
        {0, false, date, true, false},     // other header lines: another delivery
        {1, false, date + 1, true, false}, // another date
        {0, true, date, false, false},     // not a redelivery: stored as asked
    };
    for (bool found : {true, false}) {
        owner.quota = found ? uint64_t(owner.used) : ~uint64_t(0);
        std::vector<size_t> at;
        std::vector<VMailboxBatchItem> again;
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case& c = cases[i];
            if (c.found != found) continue;
            at.push_back(i);
            VMailboxBatchItem& item = again.emplace_back();
            item.delivery = {&sources[c.text], "w@x", 100 + c.text, c.date, c.mayBeStored};
            if (c.headers) item.headers = &realTo;
        }
        box->storeMessages(again.data(), again.size());
        for (size_t k = 0; k < again.size(); k++) {
            SCOPED_TRACE(at[k]);
            EXPECT_EQ(again[k].error, nullptr);
            if (found) EXPECT_EQ(again[k].uid, first[cases[at[k]].text].uid);
            else EXPECT_GT(again[k].uid.numericValue(), first[1].uid.numericValue());
        }
    }
    mailboxView* view = box->createView(true);
    EXPECT_EQ(view->entries.size(), 2u + 3u);
    box->releaseView(view);
}

TEST_P(MailboxBothTest, AStoredDeliveryIsFoundWhateverLinesRulesAddedAfterItsHeaders)
{
    std::string infoFile = path("info");
    std::string realToLine = "X-Real-To: <joe@main.example>\n", ruleLine = "X-Rule: copied\n";
    ZBData realTo(realToLine.data(), realToLine.size());
    ZBData withRule((realToLine + ruleLine).data(), unsigned(realToLine.size() + ruleLine.size()));
    std::vector<std::string> texts = {"Subject: a\n\nbody\n", "Subject: b\n\nbody\n"};
    std::vector<ZTReadableMemory> sources;
    for (const std::string& text : texts) sources.emplace_back(text.data(), (unsigned)text.size(), "\n");
    const uint32_t date = 1041760800;
    TestOwner owner("owner", infoFile);
    auto box = open(owner, "INBOX", GetParam());
    std::vector<VMailboxBatchItem> stored(2);
    for (size_t i = 0; i < stored.size(); i++) stored[i].delivery = {&sources[i], "w@x", 100 + i, date};
    stored[0].headers = &withRule;
    box->storeMessages(stored.data(), stored.size());
    ASSERT_EQ(stored[0].error, nullptr);
    ASSERT_EQ(stored[1].error, nullptr);
    struct Case { size_t text; bool headers; uint32_t date; bool found; };
    const Case cases[] = {
        {0, true, date, true},       // the rules' line after the delivery's own
        {0, false, date, true},      // no header lines of its own
        {0, true, date + 1, false},  // another date
        {1, true, date, false},      // header lines the stored message lacks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text * 10 + c.headers);
        VMailboxDelivery delivery{&sources[c.text], "w@x", 100 + c.text, c.date, true};
        VMailboxMessageID uid = box->findStoredDelivery(delivery, c.headers ? &realTo : nullptr);
        EXPECT_EQ(uid.isEmpty(), !c.found);
        if (c.found) {
            EXPECT_EQ(uid, stored[c.text].uid);
        }
    }
}

// A text that says it is nearly 4 GB long; reading it fails, so a mailbox that goes ahead
// and copies it fails at once instead of writing gigabytes.
class HugeText : public ZTReadableSource {
public:
    explicit HugeText(unsigned int length) : length(length) {}
    ZTError read(unsigned int, ZBMutableData&, unsigned int, unsigned int) const override { return &ZTEndOfFileError; }
    unsigned int size() const override { return length; }
    const char* eolString() const override { return "\n"; }
    const ZTString* classID() const override { return nullptr; }

private:
    unsigned int length;
};

// Sizes are read back through 32 bits: a message they could not hold is refused whole, by
// delivery and by a client's append alike, and the mailbox stays as it was.
TEST_P(MailboxBothTest, AMessageTooLargeToReadBackIsRefusedBeforeAnythingIsWritten)
{
    TestOwner owner;
    auto box = open(owner, "INBOX", GetParam());
    append(box.get(), "Subject: first\n\nbody\n");
    VMailboxMessageID uid;
    {
        // With its last line feed, UINT32_MAX - 1 bytes of text are the most that fit: this
        // one is copied, and the copy's read fails.
        HugeText text(UINT32_MAX - 1);
        ZTError error = box->appendMessage(&text, "w@x", nullptr, EmptyMessageFlags, 1041760800, &uid);
        EXPECT_NE(error, nullptr);
        EXPECT_NE(error, &VMailbox::MessageTooLargeError);
    }
    const std::string before = snapshot(box.get());
    const int64_t used = owner.used;
    const std::string line = "X-Real-To: <joe@main.example>\n";
    ZBData header(line.data(), line.size());
    struct Case { unsigned int size; const ZBData* headers; };
    const Case cases[] = {{UINT32_MAX, nullptr}, {UINT32_MAX - 10, &header}};
    for (const Case& c : cases) {
        HugeText text(c.size);
        EXPECT_EQ(box->appendMessage(&text, "w@x", c.headers, EmptyMessageFlags, 1041760800, &uid),
                  &VMailbox::MessageTooLargeError) << c.size;
    }
    // A delivery's Return-Path line takes a text that would fit alone past the limit.
    HugeText text(UINT32_MAX - 10);
    VMailboxBatchItem item;
    item.delivery = {&text, "w@x", 7, 1041760800};
    box->storeMessages(&item, 1);
    EXPECT_EQ(item.error, &VMailbox::MessageTooLargeError);
    // It can never fit: delivery fails it now rather than keep it queued for days.
    EXPECT_TRUE(VMailbox::storeErrorIsPermanent(item.error));
    EXPECT_EQ(snapshot(box.get()), before);
    EXPECT_EQ(owner.used, used);
}

INSTANTIATE_TEST_SUITE_P(Formats, MailboxBothTest, ::testing::Values("mbox", "mdir"));

TEST_F(MailboxTest, AccessListChangesAndEffectiveRights)
{
    TestOwner owner("owner"), guest("guest"), other("other");
    auto box = open(owner, "INBOX");
    struct Case { const char* change; const char* before; const char* after; };
    const Case cases[] = {{"+r", nullptr, "r"}, {"-l", "lr", "r"}, {"xyzr", "lr", "r"}, {"-lr", "lr", nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(box->setAccessElement("guest", c.before), nullptr);
        EXPECT_EQ(box->updateAccessElement("guest", c.change), nullptr);
        auto list = box->getAccessList();
        if (c.after == nullptr) EXPECT_EQ(list.count("guest"), 0u) << c.change;
        else EXPECT_EQ(list["guest"], c.after) << c.change;
    }
    ASSERT_EQ(box->setAccessList({{"guest", "lr"}, {"-guest", "r"}, {"anyone", "l"}}), nullptr);
    std::string rights;
    EXPECT_TRUE(box->getEffectiveAccess(&guest, 'l', nullptr, &rights));
    EXPECT_FALSE(box->getEffectiveAccess(&guest, 'r', nullptr, nullptr));
    EXPECT_EQ(rights, "l");
    EXPECT_TRUE(box->getEffectiveAccess(&other, 'l', nullptr, nullptr));
    // A negative entry for anyone holds for every user, whatever his own entry grants.
    ASSERT_EQ(box->setAccessList({{"guest", "lrs"}, {"anyone", "lr"}, {"-anyone", "r"}}), nullptr);
    rights.clear();
    EXPECT_FALSE(box->getEffectiveAccess(&guest, 'r', nullptr, &rights));
    EXPECT_EQ(rights, "ls");
    EXPECT_FALSE(box->getEffectiveAccess(&other, 'r', nullptr, nullptr));
    EXPECT_TRUE(box->getEffectiveAccess(&owner, 'r', nullptr, nullptr));
    bool isOwner = false;
    rights.clear();
    EXPECT_TRUE(box->getEffectiveAccess(&owner, 'a', &isOwner, &rights));
    EXPECT_TRUE(isOwner);
    EXPECT_EQ(rights, "lrswipcda");
}

TEST_F(MailboxTest, Registry)
{
    EXPECT_EQ(VMailboxLocalClass::classForName("textmailbox"), VMailboxLocalClass::defaultClass);
    EXPECT_EQ(VMailboxLocalClass::classForExtension("MBOX"), nullptr);
    EXPECT_EQ(VMailboxLocalClass::classIndexForExtension("mdir"), 1);
    EXPECT_EQ(VMailboxLocalClass::classForIndex(2), nullptr);
    EXPECT_STREQ(VMailboxLocalClass::accountTypeNames[0], "MultiMailbox");
    EXPECT_STREQ(VMailboxLocalClass::mailboxTypeNames[1], "MailDirMailbox");
    EXPECT_EQ(VMailboxLocalClass::mailboxTypeNames[2], nullptr);
}

TEST_F(MailboxTest, UIDValidityNeverRepeats)
{
    int a = VMailboxLocal::getNewUIDValidity();
    int b = VMailboxLocal::getNewUIDValidity();
    EXPECT_GT(b, a);
    EXPECT_GT(VMailboxLocal::getNewUIDValidity(b + 100), b + 100);
}

TEST(MailboxViewTest, RangeSearches)
{
    mailboxView v;
    for (int uid : {2, 4, 6}) {
        messageView e;
        e.uid = VMailboxMessageID(uid);
        v.entries.push_back(e);
    }
    EXPECT_EQ(v.findIndexForIDRangeBeg(VMailboxMessageID(7)), 3);
    EXPECT_EQ(v.findIndexForIDRangeBeg(VMailboxMessageID(3)), 1);
    EXPECT_EQ(v.findIndexForIDRangeEnd(VMailboxMessageID(1)), -1);
    EXPECT_EQ(v.findIndexForIDRangeEnd(VMailboxMessageID(5)), 1);
    EXPECT_EQ(v.findIndexByID(VMailboxMessageID(4)), 1);
    EXPECT_EQ(v.findIndexByID(VMailboxMessageID(5)), -1);
}
