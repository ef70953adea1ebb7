// The directory mailbox's index: whatever happened to the folder or to the index behind the
// mailbox's back, an open shows exactly what a reading of the folder alone shows.

// system
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>

// this folder
#include "MailboxTestSupport.h"

namespace fs = std::filesystem;

namespace {

void setTime(const std::string& file, const struct timespec& mtime)
{
    struct timespec times[2] = {mtime, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The folder's last change put a while back, as a folder nobody wrote to lately looks; each
// time a second later than the last, as real changes would be. Counted from one start, not from
// the clock: two calls a clock tick apart must not land on one second.
void settle(const std::string& folder)
{
    static time_t next = time(nullptr) - 30 * 86400;
    setTime(folder, {next++, 0});
}

struct timespec modified(const std::string& p)
{
    struct stat st = {};
    stat(p.c_str(), &st);
    return st.st_mtim;
}

}  // namespace

class DirMailboxIndexTest : public MailboxTest {
public:  // the cases' changes reach them
    using MailboxTest::open;
    using MailboxTest::path;
    std::string mailbox() const { return path("INBOX.mdir"); }
    std::string index() const { return path("INBOX.mdir.index"); }

    // Six messages, some flagged, the index written by the open of the settled folder.
    void fill(TestOwner& owner)
    {
        {
            auto box = open(owner, "INBOX", "mdir");
            ASSERT_TRUE(box->parse());
            for (int k = 1; k <= 6; k++)
                append(box.get(), "Subject: " + std::to_string(k) + "\n\n" + std::string(k, 'x') + "\n",
                       k % 2 ? FlagSeen : EmptyMessageFlags);
            box->update();
        }
        // Unsettled at the close only if the close came within the settling time (100 ms) of
        // the last append: a loaded machine can take longer, and then an index is right.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        struct timespec changed = modified(mailbox());
        if ((now.tv_sec - changed.tv_sec) * 1000000000LL + (now.tv_nsec - changed.tv_nsec) < 100000000LL) {
            EXPECT_FALSE(fs::exists(index())) << "written for a folder changed just now";
        }
        settle(mailbox());
        auto box = open(owner, "INBOX", "mdir");
        ASSERT_TRUE(box->parse());
        ASSERT_TRUE(fs::exists(index()));
    }

    // What a reading of a copy of the folder shows, from a copy of the owner's info records.
    std::string readAlone(TestOwner& owner)
    {
        TestOwner alone;
        alone.copyFrom(owner);
        std::string copy = path("alone.mdir");
        fs::remove_all(copy);
        fs::copy(mailbox(), copy);
        ZTError error = nullptr;
        auto box = ZBRef<VMailboxLocal>::adopt(
            VMailboxLocalClass::classForExtension("mdir")->openMailbox(&alone, "INBOX", copy.c_str(), error, nullptr));
        std::string shown = error == nullptr ? snapshot(box.get()) : "<not opened>";
        box = nullptr;
        fs::remove_all(copy);
        fs::remove(copy + ".index");
        return shown;
    }

    // A reading that corrects the info takes a fresh UID validity each time: both must change
    // it or neither.
    static std::string validityAs(std::string shown, int64_t before)
    {
        size_t at = shown.rfind("validity ");
        size_t end = shown.find(' ', at + 9);
        bool kept = shown.substr(at + 9, end - at - 9) == std::to_string(before);
        return shown.replace(at + 9, end - at - 9, kept ? "kept" : "raised");
    }

    void expectAsRead(TestOwner& owner, const std::string& label)
    {
        int64_t validity = owner.item("INBOX", "UIDValidity");
        std::string expected = validityAs(readAlone(owner), validity);
        auto box = open(owner, "INBOX", "mdir");
        EXPECT_EQ(validityAs(snapshot(box.get()), validity), expected) << label;
        box->update();
    }

    std::string firstFile() const
    {
        std::string first;
        for (const auto& e : fs::directory_iterator(mailbox()))
            if (first.empty() || e.path().filename().string() < first) first = e.path().filename().string();
        return mailbox() + "/" + first;
    }
};

// The folder changed behind the mailbox's back (its time moves with it), the index left as it
// was; and the index changed, the folder left as it was.
TEST_F(DirMailboxIndexTest, ChangedFoldersAndDamagedIndexesReadAsTheFolderReads)
{
    const std::string added = "/7-S_______-20030105100000-2";
    struct Case {
        const char* label;
        std::function<void(DirMailboxIndexTest& t)> change;
    } cases[] = {
        {"unchanged", [](DirMailboxIndexTest&) {}},
        {"touched", [](DirMailboxIndexTest& t) { setTime(t.mailbox(), {time(nullptr) + 5, 0}); }},
        {"a message added", [&](DirMailboxIndexTest& t) { std::ofstream(t.mailbox() + added) << "Subject: a\n\nb\n"; }},
        {"a message removed", [](DirMailboxIndexTest& t) { fs::remove(t.firstFile()); }},
        {"flags renamed",
         [](DirMailboxIndexTest& t) {
             std::string f = t.firstFile();
             dirElement r;
             ASSERT_TRUE(r.parseFileName(fs::path(f).filename().c_str()));
             r.flags.add(FlagAnswered);
             fs::rename(f, t.mailbox() + "/" + r.fileName());
         }},
        {"a stopped append's temporary",
         [](DirMailboxIndexTest& t) { std::ofstream(t.mailbox() + "/.TempFile.another-1") << "half"; }},
        {"index missing", [](DirMailboxIndexTest& t) { fs::remove(t.index()); }},
        {"index empty", [](DirMailboxIndexTest& t) { std::ofstream(t.index(), std::ios::trunc); }},
        {"index cut short",
         [](DirMailboxIndexTest& t) { ASSERT_EQ(truncate(t.index().c_str(), (off_t)fs::file_size(t.index()) - 3), 0); }},
        {"a byte of the index changed",
         [](DirMailboxIndexTest& t) {
             std::string text = MailboxTest::fileText(t.index());
             text[text.size() / 2] ^= 0x10;
             std::ofstream(t.index(), std::ios::binary | std::ios::trunc) << text;
         }},
        {"a text mailbox's index in its place",
         [](DirMailboxIndexTest& t) {
             TestOwner other;
             {
                 auto box = t.open(other, "T");
                 ASSERT_TRUE(box->parse());
                 append(box.get(), "Subject: t\n\nt\n");
                 box->update();
             }
             fs::copy_file(t.path("T.mbox.index"), t.index(), fs::copy_options::overwrite_existing);
         }},
        {"bits no flag uses in the index's records, its hash made to fit",
         [](DirMailboxIndexTest& t) {
             MailboxTest::editIndexRecords(t.index(), 0, [](VMailboxBSDIndex::StoredRecord& r) {
                 r.flags |= 0xFFFFu & ~(1u << flagSeen | 1u << flagAnswered | 1u << flagFlagged |
                                        1u << flagDraft | 1u << flagDeleted);
             });
         }},
        {"index a link",
         [](DirMailboxIndexTest& t) { fs::remove(t.index()); fs::create_symlink("/etc/passwd", t.index()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(mailbox());
        fs::remove(index());
        TestOwner owner;
        fill(owner);
        c.change(*this);
        expectAsRead(owner, c.label);
        // And what the open left behind answers the next open as a reading does.
        settle(mailbox());
        expectAsRead(owner, std::string(c.label) + ", reopened");
    }
}

// The index is what an open reads, and it follows the mailbox's own changes at the close.
TEST_F(DirMailboxIndexTest, OwnChangesAreIndexedAndTheIndexIsRead)
{
    TestOwner owner;
    fill(owner);
    {
        auto box = open(owner, "INBOX", "mdir");
        mailboxView* view = box->createView(false);
        VMailboxMessageID uids[] = {VMailboxMessageID(2), VMailboxMessageID(4)};
        ASSERT_EQ(box->updateMessageFlags(FlagPurgable, flagsAdd, uids, 1, view, nullptr), nullptr);
        int removed = 0;
        ASSERT_EQ(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
        ASSERT_EQ(box->updateMessageFlags(FlagDraft, flagsAdd, uids + 1, 1, view, nullptr), nullptr);
        box->releaseView(view);
        append(box.get(), "Subject: 7\n\nseven\n");
        settle(mailbox());
        box->update();
    }
    struct timespec stamp = modified(mailbox());
    // A file slipped in with the folder's time put back (a change within one clock tick would
    // look so) goes unseen: the open read the index, not the folder.
    std::string before = readAlone(owner);
    std::ofstream(mailbox() + "/60-S_______-20030105100000-2") << "Subject: a\n\nb\n";
    setTime(mailbox(), stamp);
    {
        auto box = open(owner, "INBOX", "mdir");
        EXPECT_EQ(snapshot(box.get()), before);
    }
    fs::remove(mailbox() + "/60-S_______-20030105100000-2");
    setTime(mailbox(), stamp);
    expectAsRead(owner, "after removal, flags and an append");

    // A close whose records no longer match the folder writes no index.
    {
        auto box = open(owner, "INBOX", "mdir");
        ASSERT_TRUE(box->parse());
        std::ofstream(mailbox() + "/61-S_______-20030105100000-2") << "Subject: a\n\nb\n";
        settle(mailbox());
        std::string index = fileText(this->index());
        box->update();
        EXPECT_EQ(fileText(this->index()), index);
    }
    expectAsRead(owner, "a file added while open");

    // Rename and removal carry the index along.
    VMailboxLocalClass* c = VMailboxLocalClass::classForExtension("mdir");
    ASSERT_EQ(c->renameMailboxFile(mailbox().c_str(), path("Other.mdir").c_str()), nullptr);
    EXPECT_FALSE(fs::exists(index()));
    EXPECT_TRUE(fs::exists(path("Other.mdir.index")));
    ASSERT_EQ(c->removeMailboxFile(path("Other.mdir").c_str(), nullptr), nullptr);
    EXPECT_FALSE(fs::exists(path("Other.mdir.index")));
}

// A message file rewritten in place leaves the folder's time as it was: the open that reads
// the index serves the size it holds, but the next open shows what a reading of the folder
// shows, however the file changed.
TEST_F(DirMailboxIndexTest, AMessageRewrittenInPlaceIsReadFromTheFolderAtTheNextOpen)
{
    for (const char* text : {"Subject: rewritten\n\nlonger than it was\n", "Subject: r\n\n"}) {
        SCOPED_TRACE(text);
        fs::remove_all(mailbox());
        fs::remove(index());
        TestOwner owner;
        fill(owner);
        struct timespec stamp = modified(mailbox());
        std::ofstream(firstFile(), std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(modified(mailbox()).tv_nsec, stamp.tv_nsec);
        {
            auto box = open(owner, "INBOX", "mdir");
            (void)snapshot(box.get());
        }
        expectAsRead(owner, "reopened");
    }
}
