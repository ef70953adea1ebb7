// Text mailboxes: the file they write, what a reopen reads back, quoting, flags, removal,
// a torn tail, and Python's mailbox.mbox as the independent reader and writer.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBSharedHold.h"

// this folder
#include "MailboxTestSupport.h"

namespace {

std::string runPython(const std::string& script)
{
    std::string out;
    FILE* p = popen(("python3 -c '" + script + "'").c_str(), "r");
    if (p == nullptr) return "<no python>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

using TextMailboxTest = MailboxTest;

TEST_F(TextMailboxTest, FileLayoutQuotingAndReopen)
{
    TestOwner owner;
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        append(box.get(), "Subject: one\n\nFrom here\n>From there\nno end", FlagSeen);
        append(box.get(), "Subject: two\n\nbody\n");
        EXPECT_EQ(read(box.get(), VMailboxMessageID(1)),
                  "Subject: one\n\nFrom here\n>From there\nno end\n");
        EXPECT_EQ(box->getMessageCRLFSize(VMailboxMessageID(1)),
                  box->getMessageNativeSize(VMailboxMessageID(1)) + 5);
    }
    std::string text = fileText(path("INBOX.mbox"));
    EXPECT_EQ(text.rfind("From a@b.c(S_______-000000000001) Sun Jan 05 10:00:00 2003\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n>From here\n>>From there\nno end\n\nFrom a@b.c(________-000000000002)"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 7), "\nbody\n\n");

    auto again = open(owner, "INBOX");
    mailboxView* view = again->createView(true);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->entries.size(), 2u);
    EXPECT_EQ(view->entries[0].uid.numericValue(), 1);
    EXPECT_TRUE(view->entries[0].flags.get(flagSeen));
    EXPECT_EQ(view->entries[0].date, 1041760800u);
    EXPECT_EQ(read(again.get(), VMailboxMessageID(2)), "Subject: two\n\nbody\n");
    again->releaseView(view);
    EXPECT_EQ(owner.item("INBOX", "UIDNext"), 3);
    EXPECT_EQ(owner.item("INBOX", "Messages"), 2);
    EXPECT_EQ(owner.item("INBOX", "Size"), (int64_t)text.size());
}

// Lines matching ">*From " anywhere in a message: each read, at any offset and length, gives the
// bytes delivered, and the sizes match them, when just appended, after a reopen (the parse) and
// after a removal (the rewrite).
TEST_F(TextMailboxTest, QuotedLinesReadBackAsDelivered)
{
    const std::vector<std::string> texts = {
        "From start\n>From one\n>>From two\nFrom\n>From\nFrom x",
        "Subject: q\n\n>>>From deep\n From not\nxFrom not\n>From \nFrom \n",
        "From \nFrom \nFrom \n",
        "plain\n"};
    TestOwner owner;
    auto check = [&](VMailbox* box, const std::string& when) {
        for (size_t i = 0; i < texts.size(); i++) {
            VMailboxMessageID uid((int32_t)i + 2);
            std::string want = texts[i].back() == '\n' ? texts[i] : texts[i] + "\n";
            size_t lines = std::count(want.begin(), want.end(), '\n');
            EXPECT_EQ(box->getMessageNativeSize(uid), want.size()) << when << i;
            EXPECT_EQ(box->getMessageCRLFSize(uid), want.size() + lines) << when << i;
            for (unsigned step : {1u, 3u, 7u, 1000u}) {
                std::string got;
                for (uint64_t at = 0; at < want.size(); at += step) {
                    ZBMutableData data;
                    data.setLength(2);
                    ASSERT_EQ(box->readMessage(2, data, uid, at, step), nullptr);
                    got.append(data.bytes() + 2, data.length() - 2);
                }
                EXPECT_EQ(got, want) << when << i << " step " << step;
            }
        }
    };
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        append(box.get(), "From gone\n");
        for (auto& t : texts) append(box.get(), t);
        check(box.get(), "appended ");
    }
    std::string file = fileText(path("INBOX.mbox"));
    EXPECT_NE(file.find("\n>From start\n>>From one\n>>>From two\nFrom\n>From\n>From x\n"),
              std::string::npos);
    EXPECT_NE(file.find("\n>>>>From deep\n From not\nxFrom not\n>>From \n>From \n"),
              std::string::npos);
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), 5u);
    check(box.get(), "reopened ");
    view->entries[0].flags.set(flagDeleted);
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
    EXPECT_EQ(removed, 1);
    check(box.get(), "rewritten ");
    box->releaseView(view);
}

TEST_F(TextMailboxTest, LongLineFailsAndLeavesTheFile)
{
    TestOwner owner;
    auto box = open(owner, "INBOX");
    append(box.get(), "a\n");
    std::string before = fileText(path("INBOX.mbox"));
    std::string longLine(40000, 'x');
    ZTReadableMemory source(longLine.data(), (unsigned)longLine.size(), "\n");
    EXPECT_EQ(box->appendMessage(&source, nullptr, nullptr, EmptyMessageFlags, 0, nullptr),
              &VMailboxBSD::LongTextLineError);
    EXPECT_EQ(fileText(path("INBOX.mbox")), before);
}

// A record holds positions up to twice the largest file: a bigger file is neither read nor
// grown (sparse files, nothing is written).
TEST_F(TextMailboxTest, AFileBeyondWhatARecordHoldsIsRefused)
{
    VMailboxFilePosition far = (uint64_t(1) << 39) + 12345;
    EXPECT_EQ((uint64_t)far, (uint64_t(1) << 39) + 12345);
    far -= uint64_t(1) << 32;
    EXPECT_EQ(far + uint64_t(0), (uint64_t(1) << 39) - (uint64_t(1) << 32) + 12345);
    TestOwner owner;
    const uint64_t limit = VMailboxFilePosition::maximumFileSize;
    {
        auto box = open(owner, "INBOX");
        ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), (off_t)limit), 0);
        EXPECT_FALSE(box->parse());
    }
    ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), (off_t)(limit - 100)), 0);
    auto box = open(owner, "INBOX");
    ZTReadableMemory source("Subject: x\n\nbody\n", 18, "\n");
    EXPECT_NE(box->appendMessage(&source, nullptr, nullptr, EmptyMessageFlags, 0, nullptr), nullptr);
    struct stat st;
    ASSERT_EQ(::stat(path("INBOX.mbox").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, limit - 100);
    ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), 0), 0);
}

TEST_F(TextMailboxTest, FlagsWaitForTheUpdateThenChangeOnlyTheField)
{
    TestOwner owner;
    auto box = open(owner, "INBOX");
    ASSERT_TRUE(box->parse());
    for (int i = 0; i < 3; i++) append(box.get(), "m" + std::to_string(i) + "\n");
    std::string before = fileText(path("INBOX.mbox"));
    VMailboxMessageID uid(2);
    ASSERT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &uid, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(fileText(path("INBOX.mbox")), before);
    box->update();
    std::string after = fileText(path("INBOX.mbox"));
    ASSERT_EQ(after.size(), before.size());
    size_t at = before.find("(________-000000000002)");
    before[at + 1] = 'S';
    EXPECT_EQ(after, before);
}

TEST_F(TextMailboxTest, RemovalKeepsTheOthersWhole)
{
    TestOwner owner;
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(false);
    for (int i = 1; i <= 4; i++) append(box.get(), "message " + std::to_string(i) + "\n");
    view->mergeNew();
    for (int i : {0, 2}) view->entries[i].flags.set(flagDeleted);
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(view->entries[0].state, 1);
    EXPECT_EQ(read(box.get(), VMailboxMessageID(2)), "message 2\n");
    EXPECT_EQ(read(box.get(), VMailboxMessageID(4)), "message 4\n");
    box->releaseView(view);
    auto again = open(owner, "INBOX");
    mailboxView* fresh = again->createView(true);
    ASSERT_EQ(fresh->entries.size(), 2u);
    EXPECT_EQ(fresh->entries[1].uid.numericValue(), 4);
    EXPECT_EQ(read(again.get(), VMailboxMessageID(4)), "message 4\n");
    again->releaseView(fresh);
    EXPECT_EQ(owner.item("INBOX", "Size"), (int64_t)fileText(path("INBOX.mbox")).size());
}

// Another program cuts the file of an open mailbox, or cuts it and appends its own: the flags
// and removals still waiting write nothing into what is there now.
TEST_F(TextMailboxTest, WaitingChangesLeaveAFileCutBehindTheMailboxAlone)
{
    const std::string theirs = "From lda@example.com Sun Jan 05 10:00:00 2003\nSubject: theirs, a longer one\n\nbody\n\n";
    for (bool appended : {false, true}) {
        for (bool removal : {false, true}) {
            SCOPED_TRACE(std::string(appended ? "cut and appended to" : "cut to nothing") +
                         (removal ? ", a removal" : ", a flag change"));
            unlink(path("INBOX.mbox").c_str());
            TestOwner owner;
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(false);
            for (int i = 1; i <= 3; i++) append(box.get(), "message " + std::to_string(i) + "\n");
            view->mergeNew();
            std::string text = fileText(path("INBOX.mbox"));
            ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), appended ? (off_t)text.find("\nFrom ") + 1 : 0), 0);
            if (appended) {
                FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
                fputs(theirs.c_str(), f);
                fclose(f);
            }
            const std::string left = fileText(path("INBOX.mbox"));
            VMailboxMessageID three(3);
            ASSERT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &three, 1, view, nullptr), nullptr);
            if (removal) {
                view->entries[1].flags.set(flagDeleted);
                int removed = 0;
                EXPECT_NE(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
            }
            box->releaseView(view);
            box->update();
            EXPECT_EQ(fileText(path("INBOX.mbox")), left);
        }
    }
}

// Another program puts a new file in the open mailbox's place, or removes it: an append fails
// rather than go into the file no one will read again.
TEST_F(TextMailboxTest, AppendsToAReplacedFileFail)
{
    const std::string other = "From x@y Sun Jan 05 10:00:00 2003; ________ 000000000009\ntheirs\n\n";
    for (bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        unlink(path("INBOX.mbox").c_str());
        TestOwner owner;
        auto box = open(owner, "INBOX");
        append(box.get(), "one\n");
        unlink(path("INBOX.mbox").c_str());
        if (replaced) std::ofstream(path("INBOX.mbox"), std::ios::binary) << other;
        ZTReadableMemory source("two\n", 4, "\n");
        VMailboxMessageID uid;
        EXPECT_NE(box->appendMessage(&source, "a@b.c", nullptr, EmptyMessageFlags, 1041760800, &uid), nullptr);
        if (replaced) {
            EXPECT_EQ(fileText(path("INBOX.mbox")), other);
        }
    }
}

// Another program appends while the mailbox is open: a removal keeps what it wrote, whether
// it stands behind the last message or in front of one appended after it.
TEST_F(TextMailboxTest, RemovalKeepsWhatAnotherProgramAppendedMeanwhile)
{
    struct Case {
        const char* label;
        bool appendAfter;
        std::vector<size_t> removed;
        std::vector<std::string> left;  // the texts a new parse finds
    } cases[] = {
        {"the last of ours", false, {2}, {"message 1\n", "message 2\n", "theirs\n"}},
        {"the first of ours", false, {0}, {"message 2\n", "message 3\n", "theirs\n"}},
        {"one appended behind theirs", true, {3}, {"message 1\n", "message 2\n", "message 3\n", "theirs\n"}},
        {"all of ours", true, {0, 1, 2, 3}, {"theirs\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path("INBOX.mbox").c_str());
        unlink(path("INBOX.mbox.index").c_str());
        TestOwner owner;
        {
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(false);
            for (int i = 1; i <= 3; i++) append(box.get(), "message " + std::to_string(i) + "\n");
            FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
            fputs("From lda@example.com Sun Jan 05 10:00:00 2003\ntheirs\n\n", f);
            fclose(f);
            if (c.appendAfter) append(box.get(), "message 4\n");
            view->mergeNew();
            for (size_t i : c.removed) view->entries[i].flags.set(flagDeleted);
            int removed = 0;
            ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
            EXPECT_EQ(removed, (int)c.removed.size());
            for (const messageView& e : view->entries)
                if (e.state == 0) {
                    EXPECT_EQ(read(box.get(), e.uid), "message " + std::to_string(e.uid.numericValue()) + "\n");
                }
            box->releaseView(view);
        }
        unlink(path("INBOX.mbox.index").c_str());
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        std::vector<std::string> texts;
        for (const messageView& e : view->entries) texts.push_back(read(box.get(), e.uid));
        EXPECT_EQ(texts, c.left);
        box->releaseView(view);
    }
}

// Another session's view while a removal writes its journal and copies it into place: under
// one shared hold, a message the view still shows reads as its exact bytes (moved or not), and
// one it shows removed is the expunged answer. The reader does not wait for the removal.
TEST_F(TextMailboxTest, ReadersGoOnWhileARemovalMovesTheTail)
{
    TestOwner owner;
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(false);
    std::vector<std::string> texts;
    const std::string filler(16000, 'x');
    for (int i = 0; i < 400; i++) {
        texts.push_back("Subject: " + std::to_string(i) + "\n\n" + filler + "\n");
        append(box.get(), texts.back());
    }
    view->mergeNew();
    mailboxView* other = box->createView(false);
    const std::string journal = path("INBOX.mbox.expunge");
    std::atomic<bool> done{false};
    std::atomic<int> readsDuringRemoval{0}, expungedAnswers{0}, wrong{0};
    std::string firstWrong;
    // What the session asks for: the messages being removed, and some that move.
    std::atomic<int32_t> asked[4] = {};
    std::thread reader([&] {
        ZBAutoreleasePool pool;
        for (int pass = 0; !done; pass++) {
            // A pause between commands, as a client's round trip makes: a reader coming back at
            // once would queue behind the removal's start and wait for all of it.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Until one read met a removal in its middle, wait for a journal to stand (bounded):
            // on a loaded machine the pause alone may land outside every removal.
            for (int i = 0; i < 500 && readsDuringRemoval == 0 && !done && access(journal.c_str(), F_OK) != 0; i++)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ZBSharedHold<VMailbox> hold(*box);
            const bool during = access(journal.c_str(), F_OK) == 0;
            // The EXPUNGE responses, now and then: FETCH meets removed messages in between.
            if (pass % 4 == 0 && other->removedPresent != 0) other->removeDeleted();
            for (auto& a : asked) {
                const VMailboxMessageID uid(a.load());
                const messageView* e = uid.numericValue() > 0 ? other->findMessageByID(uid) : nullptr;
                if (e == nullptr) continue;  // reported removed already
                if (e->state != 0) {
                    expungedAnswers++;
                    continue;
                }
                ReadableMailboxMessage message(box.get(), uid, ReadableMailboxMessage::sharedHeld);
                ZBMutableData data;
                ZTError error = message.read(0, data, 0, message.size());
                std::string got = error != nullptr ? "<error>" : std::string(data.bytes(), data.length());
                if (got != texts[(size_t)uid.numericValue() - 1] && wrong++ == 0)
                    firstWrong = "UID " + std::to_string(uid.numericValue()) + ": " + got.substr(0, 20);
                if (during) readsDuringRemoval++;
            }
        }
    });
    // Until the reader met both a move and a removed message (bounded).
    int rounds = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; rounds < 120 && (rounds < 8 || ((readsDuringRemoval == 0 || expungedAnswers == 0) &&
                                           std::chrono::steady_clock::now() < until));
         rounds++) {
        // Three removed (the first, one in the middle, one near the end), the last one moving.
        const size_t n = view->entries.size();
        const size_t picks[3] = {0, n / 2, n - 3};
        for (int k = 0; k < 3; k++) {
            view->entries[picks[k]].flags.set(flagMarked);
            asked[k] = view->entries[picks[k]].uid.numericValue();
        }
        asked[3] = view->entries[n - 1].uid.numericValue();
        int removed = 0;
        EXPECT_EQ(box->deleteMarkedMessages(view, nullptr, false, removed), nullptr);
        EXPECT_EQ(removed, 3);
        view->removeDeleted();
        // The remover's own round trip: a reader that queued behind the end of this removal
        // gets its turn before the next one starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    reader.join();
    EXPECT_EQ(wrong, 0) << firstWrong;
    EXPECT_GT(readsDuringRemoval, 0);
    EXPECT_GT(expungedAnswers, 0);
    EXPECT_NE(access(journal.c_str(), F_OK), 0);
    box->releaseView(other);
    box->releaseView(view);
    auto again = open(owner, "INBOX");
    mailboxView* fresh = again->createView(true);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->entries.size(), 400u - 3u * (size_t)rounds);
    for (const messageView& e : fresh->entries)
        EXPECT_EQ(read(again.get(), e.uid), texts[(size_t)e.uid.numericValue() - 1]);
    again->releaseView(fresh);
}

// A copy of the mailbox taken while a removal moved the tail (as a copy of the whole base made
// during an expunge is): file and journal on new inodes. The copy opens to what the removal
// left; a journal beside a file whose bytes it does not fit is still ignored.
TEST_F(TextMailboxTest, ACopyTakenMidRemovalIsCompletedFromItsJournal)
{
    TestOwner owner;
    std::vector<std::string> texts;
    auto box = open(owner, "INBOX");
    const std::string filler(16000, 'y');
    for (int i = 0; i < 300; i++) {
        texts.push_back("Subject: " + std::to_string(i) + "\n\n" + filler + "\n");
        append(box.get(), texts.back());
    }
    mailboxView* view = box->createView(false);
    view->mergeNew();
    TestOwner before;
    before.copyFrom(owner);
    const std::string original = fileText(path("INBOX.mbox"));
    // The removal reuses a journal file standing at its name: a second link keeps its bytes.
    { std::ofstream(path("INBOX.mbox.expunge")); }
    ASSERT_EQ(link(path("INBOX.mbox.expunge").c_str(), path("kept.expunge").c_str()), 0);
    for (size_t k : {10u, 11u, 200u}) view->entries[k].flags.set(flagMarked);
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, false, removed), nullptr);
    ASSERT_EQ(removed, 3);
    box->releaseView(view);
    box = nullptr;
    const std::string moved = fileText(path("INBOX.mbox")), journal = fileText(path("kept.expunge"));
    ASSERT_GT(journal.size(), 2u << 20);
    size_t position = 0;
    while (position < moved.size() && moved[position] == original[position]) position++;
    // Stopped after its first piece, and stopped just before the cut.
    const size_t stops[] = {position + (1u << 20), moved.size()};
    struct Variant {
        const char* label;
        long change;  // where a byte of the copy differs from the file the journal was made for
        bool applies;
    };
    const Variant variants[] = {
        {"the same file", -1, true},
        {"a byte in front of the move", (long)position - 100, false},
        {"a byte at the end", (long)original.size() - 10, false},
    };
    for (size_t stop : stops)
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(v.label) + " stopped at " + std::to_string(stop));
            std::string copy = moved.substr(0, stop) + original.substr(stop);
            if (v.change >= 0) copy[(size_t)v.change] = 'Z';
            unlink(path("Copy.mbox.index").c_str());
            { std::ofstream(path("Copy.mbox"), std::ios::binary | std::ios::trunc) << copy; }
            { std::ofstream(path("Copy.mbox.expunge"), std::ios::binary | std::ios::trunc) << journal; }
            TestOwner alone;
            alone.copyFrom(before);
            ZTError error = nullptr;
            auto opened = ZBRef<VMailboxLocal>::adopt(VMailboxLocalClass::classForExtension("mbox")->openMailbox(
                &alone, "INBOX", path("Copy.mbox").c_str(), error, nullptr));
            if (!v.applies) {
                // Left as it was: the journal is not the copy's.
                opened = nullptr;
                const std::string after = fileText(path("Copy.mbox"));
                EXPECT_TRUE(after == copy.substr(0, after.size())) << "the copy was rewritten";
                continue;
            }
            ASSERT_EQ(error, nullptr);
            mailboxView* fresh = opened->createView(true);
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(fresh->entries.size(), 297u);
            for (const messageView& e : fresh->entries)
                EXPECT_TRUE(read(opened.get(), e.uid) == texts[(size_t)e.uid.numericValue() - 1])
                    << "UID " << e.uid.numericValue();
            opened->releaseView(fresh);
            opened = nullptr;
            EXPECT_TRUE(fileText(path("Copy.mbox")) == moved);
            EXPECT_NE(access(path("Copy.mbox.expunge").c_str(), F_OK), 0);
        }
    // A journal of the earlier form, without the fingerprint, still completes the file it
    // names (the same inode), and a copy of it only as the file was.
    std::string earlier = journal;
    earlier.erase(earlier.size() - 16 - 32, 32);
    earlier.replace(earlier.size() - 8, 8, "PVMBXJE\n");
    const std::string halfMoved = moved.substr(0, stops[0]) + original.substr(stops[0]);
    for (const char* name : {"Copy", "INBOX"}) {
        SCOPED_TRACE(name);
        const std::string file = path(std::string(name) + ".mbox");
        unlink((file + ".index").c_str());
        { std::ofstream(file, std::ios::binary | std::ios::trunc) << halfMoved; }
        { std::ofstream(file + ".expunge", std::ios::binary | std::ios::trunc) << earlier; }
        TestOwner alone;
        alone.copyFrom(before);
        ZTError error = nullptr;
        auto opened = ZBRef<VMailboxLocal>::adopt(
            VMailboxLocalClass::classForExtension("mbox")->openMailbox(&alone, "INBOX", file.c_str(), error, nullptr));
        opened = nullptr;
        const std::string after = fileText(file);
        if (std::string(name) == "INBOX") EXPECT_TRUE(after == moved);
        else EXPECT_TRUE(after == halfMoved.substr(0, after.size())) << "the copy was rewritten";
    }
}

TEST_F(TextMailboxTest, TornTailIsCutAtTheNextOpen)
{
    TestOwner owner;
    {
        auto box = open(owner, "INBOX");
        append(box.get(), "whole\n");
    }
    std::string whole = fileText(path("INBOX.mbox"));
    FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
    fputs("From <>(________-000000000002) Sun Jan 05 10:00:00 2003\nhalf a mes", f);
    fclose(f);
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(true);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->entries.size(), 1u);
    box->releaseView(view);
    EXPECT_EQ(fileText(path("INBOX.mbox")), whole);
}

// Past the committed size, only what looks like our own unfinished append is cut: mail that
// another program appended while the mailbox was closed is kept.
TEST_F(TextMailboxTest, OnlyOurUnfinishedAppendsAreCut)
{
    struct Case {
        const char* label;
        const char* appended;
        size_t messages;  // after the open; 1: the append was cut
    } cases[] = {
        {"a delivery agent's message", "From x@y.z Sun Jan 05 10:00:00 2003\nSubject: s\n\nthree\n\n", 2},
        {"one with CRLF line ends", "From x@y.z Sun Jan 05 10:00:00 2003\r\nSubject: s\r\n\r\nthree\r\n", 2},
        {"one in the older layout", "From x Sun Jan 05 10:00:00 2003; S_______ 000000000007\nthree\n", 2},
        {"our separator, the text torn", "From <>(________-000000000002) Sun Jan 05 10:00:00 2003\nhalf", 1},
        {"our separator, whole", "From <>(________-000000000002) Sun Jan 05 10:00:00 2003\nwhole\n", 1},
        {"a separator torn", "From <>(_____", 1},
        {"our separator behind the empty line it added", "\nFrom <>(________-000000000002) Sun Jan 05 10:00:00 2003\nha", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path("INBOX.mbox").c_str());
        unlink(path("INBOX.mbox.index").c_str());
        TestOwner owner;
        {
            auto box = open(owner, "INBOX");
            append(box.get(), "one\n");
        }
        std::string before = fileText(path("INBOX.mbox"));
        FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
        fputs(c.appended, f);
        fclose(f);
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->entries.size(), c.messages);
        box->releaseView(view);
        EXPECT_EQ(fileText(path("INBOX.mbox")).substr(0, before.size()), before);
        if (c.messages == 1) EXPECT_EQ(fileText(path("INBOX.mbox")), before);
        else EXPECT_NE(fileText(path("INBOX.mbox")).find("three"), std::string::npos);
    }
}

// Another program may end the file without the empty line behind the last message, or without
// the last line's line feed: what we append after that still starts a message of its own.
TEST_F(TextMailboxTest, AppendsBehindAnotherWritersMessageStayApart)
{
    struct Case {
        const char* label;
        const char* appended;
        size_t messages;  // in the file before our append
        const char* last;  // the text of the last of them afterwards
    } cases[] = {
        {"a body line without the empty line", "more\n", 1, "one\n\nmore\n"},
        {"a message without it", "From x Sun Jan 05 10:00:00 2003; S_______ 000000000007\ntheirs\n", 2, "theirs\n"},
        {"a last line without its line feed", "more", 1, "one\n\nmore\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        unlink(path("INBOX.mbox").c_str());
        unlink(path("INBOX.mbox.index").c_str());
        TestOwner owner;
        {
            auto box = open(owner, "INBOX");
            append(box.get(), "one\n");
        }
        FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
        fputs(c.appended, f);
        fclose(f);
        VMailboxMessageID ours;
        {
            auto box = open(owner, "INBOX");
            ours = append(box.get(), "Subject: ours\n\nmine\n");
        }
        unlink(path("INBOX.mbox.index").c_str());
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->entries.size(), c.messages + 1);
        EXPECT_EQ(view->entries.back().uid, ours);
        EXPECT_EQ(read(box.get(), view->entries[c.messages - 1].uid), c.last);
        EXPECT_EQ(read(box.get(), ours), "Subject: ours\n\nmine\n");
        box->releaseView(view);
    }
}

// A file cut short inside its last message, shorter than the size last committed (a copy
// taken while a message was appended, a writer cut off): the mailbox still opens, the cut line
// gets its line feed, and the cut message reads the same from then on, through the index kept
// at the close and through a parse, and behind the message appended next.
TEST_F(TextMailboxTest, AFileCutInsideItsLastLineStillOpens)
{
    TestOwner owner;
    {
        auto box = open(owner, "INBOX");
        append(box.get(), "Subject: one\n\nwhole\n");
        append(box.get(), "Subject: two\n\n>From here on, cut\n");
    }
    const std::string whole = fileText(path("INBOX.mbox"));
    ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), (off_t)(whole.size() - 6)), 0);
    unlink(path("INBOX.mbox.index").c_str());
    const std::string cut = "Subject: two\n\n>From here on,\n";
    VMailboxMessageID ours;
    {
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->entries.size(), 2u);
        EXPECT_EQ(read(box.get(), view->entries[0].uid), "Subject: one\n\nwhole\n");
        EXPECT_EQ(read(box.get(), view->entries[1].uid), cut);
        EXPECT_EQ(box->getMessageCRLFSize(view->entries[1].uid), cut.size() + 3);
        box->releaseView(view);
        ours = append(box.get(), "Subject: ours\n\nmine\n");
    }
    EXPECT_EQ(fileText(path("INBOX.mbox")).substr(0, whole.size() - 5), whole.substr(0, whole.size() - 6) + "\n");
    for (bool index : {true, false}) {
        SCOPED_TRACE(index ? "from the index" : "parsed");
        if (!index) unlink(path("INBOX.mbox.index").c_str());
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->entries.size(), 3u);
        EXPECT_EQ(read(box.get(), view->entries[1].uid), cut);
        EXPECT_EQ(box->getMessageCRLFSize(view->entries[1].uid), cut.size() + 3);
        EXPECT_EQ(read(box.get(), ours), "Subject: ours\n\nmine\n");
        box->releaseView(view);
    }
}

TEST_F(TextMailboxTest, ReopeningAnUnchangedFileWritesNoInfo)
{
    TestOwner owner;
    {
        auto box = open(owner, "INBOX");
        append(box.get(), "one\n");
        append(box.get(), "two\n");
    }
    for (int round = 0; round < 2; round++) {
        int before = owner.immediateWrites;
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        EXPECT_EQ(owner.immediateWrites, before) << round;
        EXPECT_EQ(owner.item("INBOX", "CommittedSize"), (int64_t)fileText(path("INBOX.mbox")).size());
    }
    // A file grown by another writer is committed anew.
    FILE* f = fopen(path("INBOX.mbox").c_str(), "a");
    fputs("From x@y.z Sun Jan 05 10:00:00 2003\nthree\n", f);
    fclose(f);
    auto box = open(owner, "INBOX");
    ASSERT_TRUE(box->parse());
    EXPECT_EQ(owner.item("INBOX", "CommittedSize"), (int64_t)fileText(path("INBOX.mbox")).size());
}

// A first parse of a mailbox whose committed size was never recorded (made before it was kept,
// or just created) does not write the account's info for it; the first append still finds it
// on disk before its bytes, so a stop during that append is cut at the next open.
TEST_F(TextMailboxTest, AnUnrecordedCommittedSizeIsOnDiskBeforeTheFirstAppend)
{
    // The info file as a stop would leave it while the append writes its bytes.
    class Snapshot : public ZTReadableMemory {
    public:
        Snapshot(const std::string& text, std::string from, std::string to)
            : ZTReadableMemory(text.data(), (unsigned)text.size(), "\n"), from(std::move(from)), to(std::move(to))
        {
        }
        ZTError read(unsigned offset, ZBMutableData& data, unsigned at, unsigned length) const override
        {
            std::ofstream(to, std::ios::binary) << MailboxTest::fileText(from);
            return ZTReadableMemory::read(offset, data, at, length);
        }
        std::string from, to;
    };
    const std::string infoFile = path("info"), duringAppend = path("info-during-append");
    for (bool withMessage : {false, true}) {
        SCOPED_TRACE(withMessage ? "one message" : "empty");
        unlink(path("INBOX.mbox").c_str());
        unlink(path("INBOX.mbox.index").c_str());
        unlink(infoFile.c_str());
        {
            TestOwner owner("owner", infoFile);
            auto box = open(owner, "INBOX");
            if (withMessage) append(box.get(), "one\n");
            owner.updateMailboxInfo("INBOX", "CommittedSize", nullptr, true);
        }
        const std::string before = fileText(path("INBOX.mbox"));
        TestOwner owner("owner", infoFile);
        const int writes = owner.immediateWrites;
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        EXPECT_EQ(owner.immediateWrites, writes);
        EXPECT_EQ(owner.item("INBOX", "CommittedSize"), (int64_t)before.size());
        const std::string text = "Subject: torn\n\nbody\n";
        Snapshot source(text, infoFile, duringAppend);
        VMailboxMessageID uid;
        ASSERT_EQ(box->appendMessage(&source, "a@b.c", nullptr, EmptyMessageFlags, 1041760800, &uid), nullptr);
        box = nullptr;
        // The stop: half the append on disk, the info as it was during it.
        const std::string after = fileText(path("INBOX.mbox"));
        ASSERT_GT(after.size(), before.size() + 10);
        ASSERT_EQ(truncate(path("INBOX.mbox").c_str(), (off_t)(after.size() - 10)), 0);
        unlink(path("INBOX.mbox.index").c_str());
        TestOwner stopped("owner", duringAppend);
        auto reopened = open(stopped, "INBOX");
        mailboxView* view = reopened->createView(true);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->entries.size(), withMessage ? 1u : 0u);
        reopened->releaseView(view);
        EXPECT_EQ(fileText(path("INBOX.mbox")), before);
    }
}

// A delivery (one message or a batch) is one info write that carries everything, so the
// account's close writes nothing more; and the file saved by that write alone gives back every
// message and a UID counter past them (a stop right after the delivery reuses no UID).
TEST_F(TextMailboxTest, ADeliveryIsOneInfoWriteThatLeavesNothingBehind)
{
    std::string infoFile = path("info");
    std::vector<VMailboxMessageID> uids;
    {
        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX");
        uids.push_back(append(box.get(), "Subject: first\n\nbody\n"));
        for (size_t count : {1u, 3u}) {
            std::vector<std::string> texts;
            for (size_t i = 0; i < count; i++) texts.push_back("Subject: m" + std::to_string(i) + "\n\nbody\n");
            std::vector<std::unique_ptr<ZTReadableMemory>> sources;
            std::vector<VMailboxBatchItem> items(count);
            for (size_t i = 0; i < count; i++) {
                sources.push_back(std::make_unique<ZTReadableMemory>(texts[i].data(), (unsigned)texts[i].size(), "\n"));
                items[i].delivery = {sources[i].get(), "w@x", 200 + i, 1041760800};
            }
            // As a session that took the recent messages leaves it: the delivery marks anew.
            owner.updateMailboxInfo("INBOX", "FirstRecent", nullptr, false);
            int before = owner.immediateWrites;
            box->storeMessages(items.data(), items.size());
            for (const VMailboxBatchItem& item : items) {
                ASSERT_EQ(item.error, nullptr);
                uids.push_back(item.uid);
            }
            EXPECT_EQ(owner.immediateWrites, before + 1) << count;
            EXPECT_EQ(owner.changesAfterWrite, 0) << count;
            EXPECT_EQ(owner.item("INBOX", "FirstRecent"), (int64_t)items[0].uid.numericValue()) << count;
        }
        EXPECT_EQ(owner.item("INBOX", "CommittedSize"), (int64_t)fileText(path("INBOX.mbox")).size());
    }
    TestOwner saved("owner", infoFile);
    EXPECT_EQ(saved.item("INBOX", "UIDNext"), (int64_t)uids.back().numericValue() + 1);
    auto box = open(saved, "INBOX");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), uids.size());
    for (size_t i = 0; i < uids.size(); i++) EXPECT_EQ(view->entries[i].uid, uids[i]);
    box->releaseView(view);
    EXPECT_GT(append(box.get(), "Subject: after\n\nbody\n").numericValue(), uids.back().numericValue());
}

// A mailbox file laid into the folder by hand (no info record; separators of another program,
// or our own from a backup) is written into the info once at its first open, and that write
// holds everything: a stop right after it reopens with the same UIDs, validity and counts and
// writes nothing.
TEST_F(TextMailboxTest, AHandLaidMailboxsFirstOpenWritesTheInfoOnce)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"foreign", "From someone@example.org Sun Jan 05 10:00:00 2003\nSubject: a\n\none\n\n"
                    "From someone@example.org Sun Jan 05 10:00:01 2003\nSubject: b\n\ntwo\n"},
        {"ours", "From a@b.c (S_______-000000000004) Sun Jan 05 10:00:00 2003\nSubject: a\n\none\n\n"
                 "From a@b.c (________-000000000009) Sun Jan 05 10:00:01 2003\nSubject: b\n\ntwo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string infoFile = path(std::string("info-") + c.name);
        std::ofstream(path(std::string(c.name) + ".mbox"), std::ios::binary) << c.text;
        std::string seen;
        {
            TestOwner owner("owner", infoFile);
            auto box = open(owner, c.name);
            seen = snapshot(box.get());
            EXPECT_EQ(owner.immediateWrites, 1);
            EXPECT_EQ(owner.changesAfterWrite, 0);
            EXPECT_NE(box->getUIDValidity(), 0);
        }
        const int64_t size = (int64_t)fileText(path(std::string(c.name) + ".mbox")).size();
        TestOwner stopped("owner", infoFile);
        EXPECT_EQ(stopped.item(c.name, "Messages"), 2);
        EXPECT_EQ(stopped.item(c.name, "Size"), size);
        EXPECT_EQ(stopped.item(c.name, "CommittedSize"), size);
        auto box = open(stopped, c.name);
        EXPECT_EQ(snapshot(box.get()), seen);
        EXPECT_EQ(stopped.immediateWrites, 0);
    }
}

TEST_F(TextMailboxTest, SeparatorsAndUIDsFromOtherWriters)
{
    TestOwner owner;
    std::string file =
        "From x@y (S_______-000000000009) Sun Jan 05 10:00:00 2003\nfirst (with paren\n\n"
        "From old Sun Jan 05 10:00:00 2003; S_______ 000000000007\nlayout one\n\n"
        "From MAILER-DAEMON Sun Jan 05 10:00:00 2003\nforeign\n";
    {
        auto box = open(owner, "INBOX");
    }
    FILE* f = fopen(path("INBOX.mbox").c_str(), "w");
    fputs(file.c_str(), f);
    fclose(f);
    int64_t validity = owner.item("INBOX", "UIDValidity");
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), 3u);
    EXPECT_EQ(view->entries[0].uid.numericValue(), 9);
    EXPECT_TRUE(view->entries[0].flags.get(flagSeen));
    EXPECT_EQ(view->entries[1].uid.numericValue(), 10);  // 7 does not rise
    EXPECT_TRUE(view->entries[1].flags.get(flagSeen));
    EXPECT_EQ(view->entries[2].uid.numericValue(), 11);
    EXPECT_GT(owner.item("INBOX", "UIDValidity"), validity);
    EXPECT_EQ(read(box.get(), VMailboxMessageID(9)), "first (with paren\n");
    box->releaseView(view);
    // The given UIDs were written out: the next open reads the same ones.
    auto again = open(owner, "INBOX");
    mailboxView* next = again->createView(true);
    ASSERT_EQ(next->entries.size(), 3u);
    EXPECT_EQ(next->entries[2].uid.numericValue(), 11);
    EXPECT_EQ(read(again.get(), VMailboxMessageID(11)), "foreign\n");
    again->releaseView(next);
}

// Another writer's separator gives the message its internal date, which the separator written
// anew as ours keeps; one without a readable date gives none.
TEST_F(TextMailboxTest, OtherWritersSeparatorsKeepTheirDates)
{
    const uint32_t jan5 = 1041760800;  // Sun Jan 05 10:00:00 2003 GMT
    const struct {
        const char* what;
        const char* separator;
        uint32_t date;
    } cases[] = {
        {"a delivery agent's", "From MAILER-DAEMON Sun Jan 05 10:00:00 2003\n", jan5},
        {"a day padded with a space", "From someone@example.org  Sun Jan  5 10:00:00 2003\n", jan5},
        {"a CR LF line end", "From a@b Sun Jan 05 10:00:00 2003\r\n", jan5},
        {"no date", "From someone\n", 0},
        {"a long return path", "From a-very-long-return-path-of-forty-odd-bytes@example.org Sun Jan 05 10:00:00 2003\n", jan5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestOwner owner;
        {
            auto box = open(owner, "INBOX");
        }
        (void)unlink(path("INBOX.mbox.index").c_str());
        FILE* f = fopen(path("INBOX.mbox").c_str(), "w");
        fputs((std::string(c.separator) + "Subject: s\n\nbody\n").c_str(), f);
        fclose(f);
        for (int pass = 0; pass < 2; pass++) {
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(true);
            ASSERT_EQ(view->entries.size(), 1u);
            EXPECT_EQ(view->entries[0].date, c.date) << "open " << pass;
            box->releaseView(view);
        }
    }
}

TEST_F(TextMailboxTest, PythonReadsOursAndWeReadPythons)
{
    TestOwner owner;
    std::vector<std::string> texts = {"Subject: a\n\nFrom the start\nline\n",
                                      "Subject: b\n\n\nblank lines\n\n", "Subject: c\n\nend"};
    {
        auto box = open(owner, "INBOX");
        for (auto& t : texts) append(box.get(), t);
    }
    std::string out = runPython(
        "import mailbox,sys\n"
        "for m in mailbox.mbox(sys.argv[1] if len(sys.argv)>1 else \"" + path("INBOX.mbox") + "\"):\n"
        "    sys.stdout.write(repr(m.as_bytes(unixfrom=False))+\"\\n\")");
    EXPECT_EQ(out,
              "b'Subject: a\\n\\n>From the start\\nline\\n'\n"
              "b'Subject: b\\n\\n\\nblank lines\\n\\n'\n"
              "b'Subject: c\\n\\nend\\n'\n");

    std::string theirs = path("py.mbox");
    runPython("import mailbox\n"
              "b=mailbox.mbox(\"" + theirs + "\")\n"
              "b.add(b\"Subject: p\\n\\nFrom me\\nbody\\n\")\n"
              "b.add(b\"Subject: q\\n\\nsecond\\n\")\n"
              "b.flush()");
    int64_t one = 1, zero = 0;
    owner.updateMailboxInfo("py", "UIDNext", &one, true);
    owner.updateMailboxInfo("py", "Messages", &zero, true);
    owner.updateMailboxInfo("py", "Size", &zero, true);
    auto box = open(owner, "py");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), 2u);
    EXPECT_EQ(read(box.get(), view->entries[0].uid), "Subject: p\n\nFrom me\nbody\n");
    EXPECT_EQ(read(box.get(), view->entries[1].uid), "Subject: q\n\nsecond\n");
    box->releaseView(view);
}

// Return paths that hold what a separator's trailer is made of: every one is stored so that
// ten opens find the same UIDs, flags and UID validity, and Python's reader splits the file
// into the same messages.
TEST_F(TextMailboxTest, HostileReturnPathsKeepUIDsAndFlags)
{
    const std::vector<std::string> paths = {
        "\"x(y\"@client.test",
        "\"a(________-000000000099) Sun Jan 05 10:00:00 2003\"@b.test",
        "\")\"@x.test",
        "\"(S_______-000000000001) Sun Jan 05 10:00:00 2003(\"@y.test",
        "\"x Sun Jan 05 10:00:00 2003; S_______ 000000000007\"@y.test",
        "\"a b\"@c.test",
        "\"line\nFrom evil\"@d.test",
        "\"cr\r\"@e.test",
        std::string(240, '(') + "@f.test",
        "",
    };
    TestOwner owner;
    std::vector<int32_t> uids;
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (size_t i = 0; i < paths.size(); i++) {
            messageFlags flags = i % 3 == 0 ? FlagSeen : i % 3 == 1 ? FlagAnswered : EmptyMessageFlags;
            std::string text = "Subject: " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
            uids.push_back(append(box.get(), text, flags, 1041760800, paths[i].c_str()).numericValue());
        }
        // One flag change written in place, which must land in the right trailer.
        VMailboxMessageID second(uids[1]);
        ASSERT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &second, 1, nullptr, nullptr), nullptr);
        box->update();
    }
    std::string file = fileText(path("INBOX.mbox"));
    int64_t validity = owner.item("INBOX", "UIDValidity");
    for (int round = 0; round < 10; round++) {
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->entries.size(), paths.size()) << round;
        for (size_t i = 0; i < paths.size(); i++) {
            const messageView& e = view->entries[i];
            EXPECT_EQ(e.uid.numericValue(), uids[i]) << round << " " << i;
            EXPECT_EQ(e.flags.get(flagSeen), i % 3 == 0 || i == 1) << round << " " << i;
            EXPECT_EQ(e.flags.get(flagAnswered), i % 3 == 1) << round << " " << i;
            EXPECT_EQ(e.date, 1041760800u) << round << " " << i;
        }
        box->releaseView(view);
        EXPECT_EQ(owner.item("INBOX", "UIDValidity"), validity) << round;
        EXPECT_EQ(owner.item("INBOX", "UIDNext"), uids.back() + 1) << round;
    }
    EXPECT_EQ(fileText(path("INBOX.mbox")), file) << "an open rewrote the file";
    // Each separator is one line, and its path one word without parentheses.
    size_t separators = 0;
    for (size_t at = 0; (at = file.find("From ", at)) != std::string::npos; at++) {
        if (at != 0 && file[at - 1] != '\n') continue;
        std::string line = file.substr(at, file.find('\n', at) - at);
        separators++;
        std::string word = line.substr(5, line.size() - 5 - 48);
        EXPECT_EQ(word.find_first_of(" ()\r\t"), std::string::npos) << line;
    }
    EXPECT_EQ(separators, paths.size());
    std::string out = runPython(
        "import mailbox\n"
        "for m in mailbox.mbox(\"" + path("INBOX.mbox") + "\"):\n"
        "    print(m[\"Subject\"], repr(m.get_payload()))");
    std::string expected;
    for (size_t i = 0; i < paths.size(); i++)
        expected += std::to_string(i) + " 'body " + std::to_string(i) + "\\n'\n";
    EXPECT_EQ(out, expected);
}

// Files written before return paths were made one word: a "(" in the path, as that writer put
// it, reads with its UIDs and flags and no renumbering.
TEST_F(TextMailboxTest, OldSeparatorsWithParenthesesStillRead)
{
    TestOwner owner;
    { auto box = open(owner, "INBOX"); }
    std::string file =
        "From \"x(y\"@client.test(S_______-000000000004) Sun Jan 05 10:00:00 2003\nfirst\n\n"
        "From \"(a) b\"@c.test(_A______-000000000005) Sun Jan 05 10:00:00 2003\nsecond\n\n"
        "From ok@client.test(________-000000000006) Sun Jan 05 10:00:00 2003\nthird\n";
    FILE* f = fopen(path("INBOX.mbox").c_str(), "w");
    fputs(file.c_str(), f);
    fclose(f);
    int64_t seven = 7;
    owner.updateMailboxInfo("INBOX", "UIDNext", &seven, true);
    int64_t validity = owner.item("INBOX", "UIDValidity");
    for (int round = 0; round < 3; round++) {
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        ASSERT_EQ(view->entries.size(), 3u);
        EXPECT_EQ(view->entries[0].uid.numericValue(), 4);
        EXPECT_TRUE(view->entries[0].flags.get(flagSeen));
        EXPECT_EQ(view->entries[1].uid.numericValue(), 5);
        EXPECT_TRUE(view->entries[1].flags.get(flagAnswered));
        EXPECT_EQ(view->entries[2].uid.numericValue(), 6);
        EXPECT_EQ(read(box.get(), VMailboxMessageID(5)), "second\n");
        box->releaseView(view);
    }
    EXPECT_EQ(owner.item("INBOX", "UIDValidity"), validity);
    EXPECT_EQ(fileText(path("INBOX.mbox")), file);
}
