// The text mailbox's index: whatever happened to the mailbox file or to the index behind the
// mailbox's back, an open shows exactly what a parse of the file alone shows.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

// accounts
#include "accounts/VMailboxBSDIndex.h"

// this folder
#include "MailboxTestSupport.h"

namespace fs = std::filesystem;

namespace {

std::string bodyFor(int k)
{
    std::string body = "Subject: " + std::to_string(k) + "\n\n";
    for (int i = 0; i < k % 5; i++) body += "line " + std::to_string(i) + "\n";
    if (k % 3 == 0) body += "From a line that is quoted\n>From one more\n";
    return body;
}

void appendText(const std::string& file, const std::string& text)
{
    FILE* f = fopen(file.c_str(), "a");
    fputs(text.c_str(), f);
    fclose(f);
}

void setTime(const std::string& file, const struct timespec& mtime)
{
    struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// One byte overwritten in place, the modification time put back: only the bytes show it.
void EditKeepingTime(const std::string& file, size_t at, char byte)
{
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, &byte, 1, (off_t)at), 1);
    ::close(fd);
    setTime(file, st.st_mtim);
}

}  // namespace

class TextMailboxIndexTest : public MailboxTest {
protected:
    std::string mailbox() const { return path("INBOX.mbox"); }
    std::string index() const { return path("INBOX.mbox.index"); }

    // A new mailbox of eight messages, some flagged, some with quoted lines, the index written
    // at the close. A big one's first message is long, so that the file's start and end are
    // checked apart.
    void fill(TestOwner& owner, bool big = false)
    {
        fs::remove(mailbox());
        fs::remove(index());
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (int k = 1; k <= 8; k++) {
            std::string body = bodyFor(k);
            if (big && k == 1) body += std::string(20000, 'x') + "\n";
            append(box.get(), body, k % 2 ? FlagSeen : EmptyMessageFlags);
        }
        VMailboxMessageID two(2);
        mailboxView* view = box->createView(false);
        ASSERT_EQ(box->updateMessageFlags(FlagAnswered, flagsAdd, &two, 1, view, nullptr), nullptr);
        box->releaseView(view);
        box->update();
        ASSERT_TRUE(fs::exists(index()));
    }

    // The open through the index against a parse of a copy of the file, both from the same
    // info records. The open's own index is written at its update.
    void expectAsParsed(TestOwner& owner, const std::string& label)
    {
        std::string expected = parsedAlone(owner, mailbox());
        auto box = open(owner, "INBOX");
        EXPECT_EQ(snapshot(box.get()), expected) << label;
        box->update();
    }
};

// The file changed behind the mailbox's back, the index left as it was.
TEST_F(TextMailboxIndexTest, ChangedMailboxFilesReadAsAParseReadsThem)
{
    const std::string ours = "From a@b.c(S_______-000000000050) Sun Jan 05 10:00:00 2003\nours\n\n";
    const std::string foreign = "From someone Sun Jan 05 10:00:00 2003\nSubject: x\n\nFrom inside\n";
    struct Case {
        const char* label;
        std::function<void(const std::string& file)> change;
    } cases[] = {
        {"unchanged", [](const std::string&) {}},
        {"touched", [](const std::string& f) { setTime(f, {time(nullptr) + 5, 0}); }},
        {"appended with our separator", [&](const std::string& f) { appendText(f, ours); }},
        {"appended by a foreign writer", [&](const std::string& f) { appendText(f, foreign); }},
        {"appended without the empty line", [&](const std::string& f) { appendText(f, "more body\n"); }},
        {"appended twice", [&](const std::string& f) { appendText(f, ours); appendText(f, foreign); }},
        {"last message cut off",
         [](const std::string& f) {
             std::string text = MailboxTest::fileText(f);
             ASSERT_EQ(truncate(f.c_str(), (off_t)text.rfind("\nFrom ") + 1), 0);
         }},
        {"cut inside a message",
         [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), (off_t)fs::file_size(f) / 2), 0); }},
        {"truncated to nothing", [](const std::string& f) { ASSERT_EQ(truncate(f.c_str(), 0), 0); }},
        {"replaced by another file",
         [&](const std::string& f) {
             std::string text = MailboxTest::fileText(f);
             text.replace(text.find("-00000000000") - 8, 8, "__F_____");
             std::ofstream(f + ".other") << text;
             fs::rename(f + ".other", f);
         }},
        {"rewritten in place, same size",
         [](const std::string& f) {
             std::string text = MailboxTest::fileText(f);
             text[text.find("(S") + 1] = '_';
             int fd = ::open(f.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), (ssize_t)text.size());
             ::close(fd);
             setTime(f, {time(nullptr) + 7, 0});
         }},
        {"grown after a change inside",
         [&](const std::string& f) {
             std::string text = MailboxTest::fileText(f);
             text[text.find("Subject: 1")] = 's';
             std::ofstream(f, std::ios::binary | std::ios::in | std::ios::out) << text;
             appendText(f, ours);
         }},
        {"last separator's flags edited, size and time kept",
         [](const std::string& f) { EditKeepingTime(f, MailboxTest::fileText(f).rfind("(") + 1, 'F'); }},
        {"first separator's flags edited, size and time kept",
         [](const std::string& f) { EditKeepingTime(f, MailboxTest::fileText(f).find("(") + 1, 'F'); }},
        {"grown after an edit at the end, time kept",
         [&](const std::string& f) {
             EditKeepingTime(f, MailboxTest::fileText(f).rfind("(") + 1, 'F');
             appendText(f, ours);
         }},
    };
    for (bool big : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (big ? ", big" : ""));
            TestOwner owner;
            fill(owner, big);
            c.change(mailbox());
            expectAsParsed(owner, c.label);
            // And the index the open left behind answers the next open as a parse does.
            expectAsParsed(owner, std::string(c.label) + ", reopened");
        }
    }
}

// An index that does not fit the file still tells the parse the highest UID it gave, from
// the one reading of it (a restored older copy must not give those UIDs again).
TEST_F(TextMailboxIndexTest, AnUnfitIndexStillTellsItsLastUID)
{
    TestOwner owner;
    fill(owner);
    const int64_t last = VMailboxBSDIndex::lastIndexedUID(index());
    ASSERT_GT(last, 0);
    for (bool fits : {true, false}) {
        if (!fits) setTime(mailbox(), {time(nullptr) + 5, 0});
        int fd = ::open(mailbox().c_str(), O_RDONLY);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        VMailboxBSDIndex::Loaded loaded;
        EXPECT_EQ(VMailboxBSDIndex::read(index(), fd, st, loaded), fits);
        ::close(fd);
        EXPECT_TRUE(loaded.headRead);
        EXPECT_EQ(loaded.lastIndexedUID, last) << fits;
    }
    std::ofstream(index(), std::ios::binary | std::ios::trunc) << "short";
    VMailboxBSDIndex::Loaded loaded;
    struct stat st;
    ASSERT_EQ(stat(mailbox().c_str(), &st), 0);
    EXPECT_FALSE(VMailboxBSDIndex::read(index(), -1, st, loaded));
    EXPECT_EQ(loaded.lastIndexedUID, 0);
}

// The index changed, the file left as it was: what is not our index of this file is ignored.
TEST_F(TextMailboxIndexTest, DamagedOrForeignIndexesAreIgnored)
{
    struct Case {
        const char* label;
        std::function<void(const std::string& index, const std::string& file)> change;
    } cases[] = {
        {"missing", [](const std::string& i, const std::string&) { fs::remove(i); }},
        {"empty", [](const std::string& i, const std::string&) { std::ofstream(i, std::ios::trunc); }},
        {"cut short",
         [](const std::string& i, const std::string&) { ASSERT_EQ(truncate(i.c_str(), (off_t)fs::file_size(i) - 3), 0); }},
        {"a byte changed in the records",
         [](const std::string& i, const std::string&) {
             std::string text = MailboxTest::fileText(i);
             text[text.size() / 2] ^= 0x10;
             std::ofstream(i, std::ios::binary | std::ios::trunc) << text;
         }},
        {"text in its place",
         [](const std::string& i, const std::string&) { std::ofstream(i, std::ios::trunc) << "From x\nhello\n"; }},
        {"another mailbox's",
         [](const std::string& i, const std::string& f) {
             fs::copy_file(f, f + ".copy");
             fs::copy_file(i, i + ".keep");
             fs::rename(f + ".copy", f);  // a new file: the index was of the old one
         }},
        {"a link", [](const std::string& i, const std::string&) { fs::remove(i); fs::create_symlink("/etc/passwd", i); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestOwner owner;
        fill(owner);
        c.change(index(), mailbox());
        expectAsParsed(owner, c.label);
        fs::remove(index() + ".keep");
    }
}

// An index file is taken whole whatever its size, and only a plain file is taken at all: a
// folder or a FIFO in its place is refused at once.
TEST_F(TextMailboxIndexTest, IndexFilesAreReadWholeOrNotAtAll)
{
    const std::string file = path("some.index");
    for (size_t size : {0, 95, 96, 300, 8191, 8192, 8193, 100000}) {
        std::string text(size, '\0');
        for (size_t i = 0; i < size; i++) text[i] = (char)('a' + i % 23);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::string data;
        const bool whole = size >= sizeof(VMailboxBSDIndex::Header);
        EXPECT_EQ(VMailboxBSDIndex::readFile(file, data), whole) << size;
        if (whole) {
            EXPECT_EQ(data, text) << size;
        }
    }
    fs::remove(file);
    std::string data;
    fs::create_directory(file);
    EXPECT_FALSE(VMailboxBSDIndex::readFile(file, data));
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(VMailboxBSDIndex::readFile(file, data));
    // Nor does reading the summary alone wait for a writer.
    auto summary = std::async(std::launch::async, [&] {
        VMailboxBSDIndex::Summary s;
        uint64_t covered = 0;
        struct stat st = {};
        return VMailboxBSDIndex::readSummary(file, -1, st, s, covered);
    });
    if (summary.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the summary's reading waits on a FIFO";
        int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    EXPECT_FALSE(summary.get());
    fs::remove(file);
    fs::create_directory(file);
    VMailboxBSDIndex::Summary s;
    uint64_t covered = 0;
    struct stat st = {};
    EXPECT_FALSE(VMailboxBSDIndex::readSummary(file, -1, st, s, covered));
    fs::remove(file);
}

// The index keeps up with the mailbox's own changes: flags, appends and a removal.
TEST_F(TextMailboxIndexTest, OwnChangesAreIndexedAtTheUpdate)
{
    TestOwner owner;
    fill(owner);
    {
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(false);
        VMailboxMessageID uids[] = {VMailboxMessageID(3), VMailboxMessageID(5)};
        ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, uids, 1, view, nullptr), nullptr);
        int removed = 0;
        ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
        ASSERT_EQ(box->updateMessageFlags(FlagDraft, flagsAdd, uids + 1, 1, view, nullptr), nullptr);
        box->releaseView(view);
        append(box.get(), bodyFor(9));
        box->update();
    }
    expectAsParsed(owner, "after removal, flags and an append");
    // Appended and closed without an update (a stop before the close): the index is behind.
    {
        auto box = open(owner, "INBOX");
        append(box.get(), bodyFor(10), FlagSeen);
    }
    expectAsParsed(owner, "appended after the index");

    // The index is what the open reads: a flag field in the middle of the file changed with
    // the file's time put back (as a change within one clock tick would look) goes unseen.
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());  // only what a parse learnt is indexed
        for (int k = 11; k <= 40; k++) append(box.get(), std::string(600, 'x') + "\n");
        box->update();
    }
    struct stat st;
    ASSERT_EQ(stat(mailbox().c_str(), &st), 0);
    size_t field = fileText(mailbox()).find("(________-000000000025)");
    ASSERT_NE(field, std::string::npos);
    int fd = ::open(mailbox().c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "F", 1, (off_t)field + 3), 1);
    ::close(fd);
    setTime(mailbox(), st.st_mtim);
    auto box = open(owner, "INBOX");
    messageView entry;
    ASSERT_TRUE(box->parse());
    ASSERT_TRUE(box->getPhysicalMessageView(VMailboxMessageID(25), &entry));
    EXPECT_FALSE(entry.flags.get(flagFlagged));
}

// Another program appends while the mailbox is open, beside our own writes: the next open
// through the index shows what a parse shows, the file being larger than what the index's
// head and tail hashes cover.
TEST_F(TextMailboxIndexTest, AnotherWritersAppendWhileOpenLeavesNoStaleIndex)
{
    const std::string theirs = "From lda@example.com Sun Jan 05 10:00:00 2003\nSubject: theirs\n\nbody\n\n";
    struct Case {
        const char* label;
        bool flagged, appendedAfter;
    } cases[] = {
        {"a flag written in place, theirs behind the last message", true, false},
        {"ours appended behind theirs", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestOwner owner;
        fs::remove(mailbox());
        fs::remove(index());
        {
            auto box = open(owner, "INBOX");
            ASSERT_TRUE(box->parse());
            for (int k = 1; k <= 30; k++) append(box.get(), bodyFor(k) + std::string(600, 'x') + "\n");
            box->update();
        }
        {
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(false);
            ASSERT_NE(view, nullptr);
            VMailboxMessageID middle(15);
            if (c.flagged) {
                ASSERT_EQ(box->updateMessageFlags(FlagDraft, flagsAdd, &middle, 1, view, nullptr), nullptr);
            }
            appendText(mailbox(), theirs);
            if (c.appendedAfter) append(box.get(), bodyFor(31));
            box->releaseView(view);
            box->update();
        }
        // Ours behind theirs takes a new UID and UID validity at that parse (theirs took the
        // next UID): each parse draws its own validity.
        std::string expected = parsedAlone(owner, mailbox());
        auto box = open(owner, "INBOX");
        std::string shown = snapshot(box.get());
        EXPECT_EQ(shown.substr(0, shown.rfind("validity")), expected.substr(0, expected.rfind("validity")));
    }
}

// Removing or renaming the mailbox takes its index along, and drops a rewrite's copy that a
// kill left under the old name.
TEST_F(TextMailboxIndexTest, IndexFollowsTheFile)
{
    TestOwner owner;
    fill(owner);
    VMailboxLocalClass* c = VMailboxLocalClass::classForExtension("mbox");
    std::ofstream(mailbox() + ".new") << "From x\n";
    ASSERT_EQ(c->renameMailboxFile(mailbox().c_str(), path("Old.mbox").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(index()));
    EXPECT_FALSE(fs::exists(mailbox() + ".new"));
    EXPECT_TRUE(fs::exists(path("Old.mbox.index")));
    std::ofstream(path("Old.mbox.new")) << "From x\n";
    uint64_t removed = 0;
    ASSERT_EQ(c->removeMailboxFile(path("Old.mbox").c_str(), &removed), nullptr);
    EXPECT_FALSE(fs::exists(path("Old.mbox.index")));
    EXPECT_FALSE(fs::exists(path("Old.mbox.new")));
    EXPECT_GT(removed, 0u);
}

// Removal moves what follows the first removed message down in place: every choice of removed
// messages leaves what a parse of the file shows, the others' texts, UIDs and flags whole.
TEST_F(TextMailboxIndexTest, RemovalInPlaceKeepsTheOthers)
{
    const std::vector<std::vector<int>> removals = {
        {1}, {8}, {4}, {2, 3}, {2, 5, 7}, {1, 8}, {7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}, {6}};
    for (const std::vector<int>& removed : removals) {
        std::string label;
        for (int uid : removed) label += std::to_string(uid) + " ";
        SCOPED_TRACE(label);
        TestOwner owner;
        fill(owner);
        {
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(false);
            // A flag change waiting in memory on a message that moves, and one that does not.
            VMailboxMessageID flagged[] = {VMailboxMessageID(1), VMailboxMessageID(8)};
            ASSERT_EQ(box->updateMessageFlags(FlagDraft, flagsAdd, flagged, 2, view, nullptr), nullptr);
            std::vector<VMailboxMessageID> uids;
            for (int uid : removed) uids.push_back(VMailboxMessageID(uid));
            ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, uids.data(), (int)uids.size(), view, nullptr),
                      nullptr);
            int count = 0;
            ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, count), nullptr);
            EXPECT_EQ(count, (int)removed.size());
            box->releaseView(view);
            EXPECT_FALSE(fs::exists(mailbox() + ".expunge"));
            // What the open mailbox shows now is what the file holds.
            std::string now = snapshot(box.get());
            box->update();
            auto parsedNow = now;
            fs::remove(index());
            auto again = open(owner, "INBOX");
            EXPECT_EQ(snapshot(again.get()), parsedNow);
        }
        expectAsParsed(owner, label);
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (int k = 1; k <= 8; k++) {
            bool gone = std::find(removed.begin(), removed.end(), k) != removed.end();
            messageView e;
            EXPECT_EQ(box->getPhysicalMessageView(VMailboxMessageID(k), &e), !gone) << k;
            if (!gone) {
                EXPECT_EQ(read(box.get(), VMailboxMessageID(k)), bodyFor(k)) << k;
                EXPECT_EQ(e.flags.get(flagDraft), k == 1 || k == 8) << k;
            }
        }
        EXPECT_EQ(owner.item("INBOX", "Size"), (int64_t)fs::file_size(mailbox()));
        EXPECT_EQ(owner.item("INBOX", "Messages"), int64_t(8 - removed.size()));
    }
}

// An open answers from the index's summary where the file stands as indexed and a parse would
// leave the info as it is, and reads the file otherwise: the counts and the messages it then
// shows are what a parse of the file alone shows either way.
TEST_F(TextMailboxIndexTest, OpensFromTheSummaryOnlyWhereAParseWouldAgree)
{
    auto setInfo = [](TestOwner& owner, const char* key, int64_t value) {
        owner.updateMailboxInfo("INBOX", key, &value, true);
    };
    // A change of every message's flags, indexed at the update.
    auto flagAll = [this](TestOwner& owner, flagsOperation op) {
        auto box = open(owner, "INBOX");
        mailboxView* view = box->createView(true);
        std::vector<VMailboxMessageID> uids;
        for (const messageView& e : view->entries) uids.push_back(e.uid);
        EXPECT_EQ(box->updateMessageFlags(FlagSeen, op, uids.data(), (int)uids.size(), view, nullptr), nullptr);
        box->releaseView(view);
        box->update();
    };
    // Messages stored into the closed mailbox, which reads nothing to store them: the index
    // stays as it was.
    auto deliver = [this](TestOwner& owner, std::vector<messageFlags> flags, int lines) {
        auto box = open(owner, "INBOX");
        std::string text = "Subject: delivered\n\n";
        for (int i = 0; i < lines; i++) text += std::string(39, 'x') + "\n";
        for (messageFlags f : flags) append(box.get(), text, f);
        box->update();
    };
    struct Case {
        const char* label;
        std::function<void(TestOwner&)> change;
        bool fromSummary;
        bool big = false;
    } cases[] = {
        {"as closed", [](TestOwner&) {}, true},
        {"every message seen", [&](TestOwner& o) { flagAll(o, flagsAdd); }, true},
        {"none seen", [&](TestOwner& o) { flagAll(o, flagsRemove); }, true},
        {"first Recent at the first UID", [&](TestOwner& o) { setInfo(o, "FirstRecent", 1); }, true},
        {"first Recent past the last UID", [&](TestOwner& o) { setInfo(o, "FirstRecent", 9); }, true},
        {"first Recent the index did not count for", [&](TestOwner& o) { setInfo(o, "FirstRecent", 5); }, false},
        {"first Recent the index counted for",
         [&](TestOwner& o) {
             setInfo(o, "FirstRecent", 5);
             fs::remove(index());
             auto box = open(o, "INBOX");
             ASSERT_TRUE(box->parse());
             box->update();
         },
         true},
        {"message count recorded wrong", [&](TestOwner& o) { setInfo(o, "Messages", 7); }, false},
        {"size recorded wrong", [&](TestOwner& o) { setInfo(o, "Size", 10); }, false},
        {"UID counter behind", [&](TestOwner& o) { setInfo(o, "UIDNext", 8); }, false},
        {"committed size behind the file", [&](TestOwner& o) { setInfo(o, "CommittedSize", 40); }, false},
        {"every message seen, then two delivered",
         [&](TestOwner& o) {
             flagAll(o, flagsAdd);
             deliver(o, {FlagSeen, EmptyMessageFlags}, 1);
         },
         true},
        {"delivered to past what a summary reads", [&](TestOwner& o) { deliver(o, {EmptyMessageFlags}, 30000); },
         false},
        {"big, two delivered", [&](TestOwner& o) { deliver(o, {FlagSeen, EmptyMessageFlags}, 1); }, true, true},
        {"big, two delivered, then the last indexed separator edited in place",
         [&](TestOwner& o) {
             std::string text = MailboxTest::fileText(mailbox());
             const size_t last = text.rfind("(") + 1;
             deliver(o, {FlagSeen, EmptyMessageFlags}, 1);
             EditKeepingTime(mailbox(), last, 'F');
         },
         false, true},
    };
    // A counter put right gets a new UID validity, never the same twice.
    auto sameBut = [](std::string shown) {
        size_t at = shown.rfind("validity ");
        return at == std::string::npos ? shown : shown.erase(at, shown.find(' ', at + 9) - at);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestOwner owner;
        fill(owner, c.big);
        c.change(owner);
        std::string expected = parsedAlone(owner, mailbox());
        bool fromSummary = false;
        {
            auto box = open(owner, "INBOX");
            EXPECT_EQ(sameBut(snapshot(box.get(), &fromSummary)), sameBut(expected));
            EXPECT_EQ(fromSummary, c.fromSummary);
            box->update();
        }
        // Whatever the open read, the index it leaves answers the next one from its summary.
        auto box = open(owner, "INBOX");
        EXPECT_EQ(snapshot(box.get(), &fromSummary), parsedAlone(owner, mailbox()));
        EXPECT_TRUE(fromSummary);
    }
}

// Messages stored into an empty mailbox that nothing has read are indexed at its close, so the
// next open answers from the summary with what a parse shows; also where the info had counted
// messages that another program has since cut out of the file.
TEST_F(TextMailboxIndexTest, AppendsToAnEmptyMailboxAreIndexed)
{
    struct Case {
        const char* label;
        bool emptiedBehind;
    } cases[] = {{"new mailbox", false}, {"file emptied behind the server's back", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestOwner owner;
        fs::remove(mailbox());
        fs::remove(index());
        if (c.emptiedBehind) {
            fill(owner);
            ASSERT_EQ(truncate(mailbox().c_str(), 0), 0);
        }
        {
            auto box = open(owner, "INBOX");
            for (int k = 1; k <= 3; k++) append(box.get(), bodyFor(k), k == 2 ? FlagSeen : EmptyMessageFlags);
            box->update();
        }
        std::string expected = parsedAlone(owner, mailbox());
        bool fromSummary = false;
        auto box = open(owner, "INBOX");
        EXPECT_EQ(snapshot(box.get(), &fromSummary), expected);
        EXPECT_TRUE(fromSummary);
    }
}

// An index written before there were summaries is still read (message 4 flagged in it alone
// shows that), and written again with a summary at the close.
TEST_F(TextMailboxIndexTest, IndexesWithoutSummaryAreStillRead)
{
    TestOwner owner;
    fill(owner);
    using Index = VMailboxBSDIndex;
    std::string data = fileText(index());
    Index::Header h;
    memcpy(&h, data.data(), sizeof h);
    data.erase(sizeof h, sizeof(Index::Summary));
    Index::StoredRecord r;
    char* fourth = data.data() + sizeof h + 3 * sizeof r;
    memcpy(&r, fourth, sizeof r);
    ASSERT_EQ(r.uid, 4);
    r.flags |= 1u << flagFlagged;
    memcpy(fourth, &r, sizeof r);
    h.magic[6] = '1';
    h.bodyHash = Index::hash(data.data() + sizeof h, data.size() - sizeof h);
    memcpy(data.data(), &h, sizeof h);
    std::ofstream(index(), std::ios::binary | std::ios::trunc) << data;
    bool fromSummary = true;
    {
        auto box = open(owner, "INBOX");
        (void)snapshot(box.get(), &fromSummary);
        EXPECT_FALSE(fromSummary);
        messageView e;
        ASSERT_TRUE(box->getPhysicalMessageView(VMailboxMessageID(4), &e));
        EXPECT_TRUE(e.flags.get(flagFlagged));
        box->update();
    }
    EXPECT_EQ(fileText(index()).substr(0, 8), "PVMBXI2\n");
    auto box = open(owner, "INBOX");
    (void)snapshot(box.get(), &fromSummary);
    EXPECT_TRUE(fromSummary);
}

// Bits no flag uses, in records whose hash fits (a foreign or damaged writer's), show as no
// flag: not as the DELE mark nor as Recent, which no stored field holds.
TEST_F(TextMailboxIndexTest, IndexedBitsNoFlagUsesAreDropped)
{
    TestOwner owner;
    fill(owner);
    constexpr uint32_t unused =
        0xFFFFu & ~(1u << flagSeen | 1u << flagAnswered | 1u << flagFlagged | 1u << flagDraft | 1u << flagDeleted);
    editIndexRecords(index(), sizeof(VMailboxBSDIndex::Summary),
                     [](VMailboxBSDIndex::StoredRecord& r) { r.flags |= unused; });
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (int uid = 1; uid <= 8; uid++) {
            SCOPED_TRACE(uid);
            messageView e;
            ASSERT_TRUE(box->getPhysicalMessageView(VMailboxMessageID(uid), &e));
            EXPECT_EQ(e.flags.raw() & unused, 0u);
            EXPECT_EQ(e.flags.get(flagSeen), uid % 2 == 1);
        }
        box->update();
    }
    expectAsParsed(owner, "reopened");
}

// A view whose messages are still unread stands for the first messages as they were when it
// was made: an append waits in its pending entries, and a flag change or a removal by another
// view reads it first, so that the change is marked at its own numbers. A view that takes
// the Recent messages takes them when made, shows them Recent once read, and no later view does.
TEST_F(TextMailboxIndexTest, UnreadViewsSeeWhatOthersChange)
{
    TestOwner owner;
    fill(owner);
    int64_t five = 5;
    owner.updateMailboxInfo("INBOX", "FirstRecent", &five, true);
    {
        auto first = open(owner, "INBOX");  // indexed again, for the first Recent UID kept now
        ASSERT_TRUE(first->parse());
        first->update();
    }
    auto box = open(owner, "INBOX");
    // From the index: the open read no message.
    mailboxView* taking = box->createView(false, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(taking->unread.load());
    EXPECT_EQ(taking->messageCount(), 8u);
    EXPECT_EQ(taking->numberOfRecent(), 4);
    EXPECT_EQ(taking->firstUnseen(), 1u);

    VMailboxMessageID nine = append(box.get(), bodyFor(9));
    EXPECT_TRUE(taking->unread.load());
    ASSERT_EQ(taking->pending.size(), 1u);

    // From the records in memory once a view read them.
    mailboxView* full = box->createView(true);
    mailboxView* looking = box->createView(true, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(looking->unread.load());
    EXPECT_EQ(looking->messageCount(), 9u);
    EXPECT_EQ(looking->numberOfRecent(), 1);  // 9: the others were taken
    for (const messageView& e : full->entries) EXPECT_EQ(e.flags.get(flagRecent), e.uid == nine) << e.uid.numericValue();

    VMailboxMessageID three(3);
    ASSERT_EQ(box->updateMessageFlags(messageFlags(1u << flagFlagged), flagsAdd, &three, 1, full, nullptr), nullptr);
    for (mailboxView* v : {taking, looking}) {
        ASSERT_FALSE(v->unread.load());
        EXPECT_EQ(v->flagsChanged, 1);
        EXPECT_EQ(v->entries[2].flagsChanged, 1);
        EXPECT_TRUE(v->entries[2].flags.get(flagFlagged));
    }
    EXPECT_EQ(taking->entries.size(), 8u);
    EXPECT_EQ(taking->pending.size(), 1u);
    for (const messageView& e : taking->entries)
        EXPECT_EQ(e.flags.get(flagRecent), e.uid.numericValue() >= 5) << e.uid.numericValue();

    mailboxView* late = box->createView(true, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(late->unread.load());
    VMailboxMessageID two(2);
    ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, &two, 1, full, nullptr), nullptr);
    int removed = 0;
    ASSERT_EQ(box->deleteMarkedMessages(full, nullptr, true, removed), nullptr);
    EXPECT_EQ(removed, 1);
    ASSERT_FALSE(late->unread.load());
    ASSERT_EQ(late->entries.size(), 9u);
    EXPECT_EQ(late->entries[1].state, 1);
    EXPECT_EQ(late->removedPresent, 1);

    // Merging reads an unread view first and puts the new messages behind its own.
    mailboxView* merging = box->createView(true, nullptr, nullptr, nullptr, true);
    VMailboxMessageID ten = append(box.get(), bodyFor(10));
    ASSERT_TRUE(merging->unread.load());
    EXPECT_EQ(box->mergeNew(merging), 2);  // 9 and 10: no taking view merged them yet
    ASSERT_EQ(merging->entries.size(), 9u);
    EXPECT_EQ(merging->entries.back().uid, ten);
    for (mailboxView* v : {taking, looking, full, late, merging}) box->releaseView(v);
}

// A view whose file went bad before its messages were read keeps its counts, and neither it
// nor a removal goes on from what cannot be read.
TEST_F(TextMailboxIndexTest, UnreadViewOfAFileGoneBad)
{
    TestOwner owner;
    fill(owner);
    auto box = open(owner, "INBOX");
    mailboxView* view = box->createView(true, nullptr, nullptr, nullptr, true);
    ASSERT_TRUE(view->unread.load());
    appendText(mailbox(), std::string(70000, 'x') + "\nno parse reads a line that long\n");
    EXPECT_FALSE(box->readView(view));
    EXPECT_TRUE(view->unread.load());
    EXPECT_EQ(view->messageCount(), 8u);
    int removed = 0;
    EXPECT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), &VMailbox::FailedToParseMailboxError);
    EXPECT_EQ(removed, 0);
    box->releaseView(view);
}
