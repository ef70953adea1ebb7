// The text mailbox's index: whatever happened to the mailbox file or to the index behind the
// mailbox's back, an open shows exactly what a parse of the file alone shows.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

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

}  // namespace

class TextMailboxIndexTest : public MailboxTest {
protected:
    std::string mailbox() const { return path("INBOX.mbox"); }
    std::string index() const { return path("INBOX.mbox.index"); }

    // Eight messages, some flagged, some with quoted lines, the index written at the close.
    void fill(TestOwner& owner)
    {
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (int k = 1; k <= 8; k++) append(box.get(), bodyFor(k), k % 2 ? FlagSeen : EmptyMessageFlags);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(mailbox());
        fs::remove(index());
        TestOwner owner;
        fill(owner);
        c.change(mailbox());
        expectAsParsed(owner, c.label);
        // And the index the open left behind answers the next open as a parse does.
        expectAsParsed(owner, std::string(c.label) + ", reopened");
    }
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
        fs::remove(mailbox());
        fs::remove(index());
        TestOwner owner;
        fill(owner);
        c.change(index(), mailbox());
        expectAsParsed(owner, c.label);
        fs::remove(index() + ".keep");
    }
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

// Removing or renaming the mailbox takes its index along.
TEST_F(TextMailboxIndexTest, IndexFollowsTheFile)
{
    TestOwner owner;
    fill(owner);
    VMailboxLocalClass* c = VMailboxLocalClass::classForExtension("mbox");
    ASSERT_EQ(c->renameMailboxFile(mailbox().c_str(), path("Old.mbox").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(index()));
    EXPECT_TRUE(fs::exists(path("Old.mbox.index")));
    uint64_t removed = 0;
    ASSERT_EQ(c->removeMailboxFile(path("Old.mbox").c_str(), &removed), nullptr);
    EXPECT_FALSE(fs::exists(path("Old.mbox.index")));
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
        fs::remove(mailbox());
        fs::remove(index());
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
