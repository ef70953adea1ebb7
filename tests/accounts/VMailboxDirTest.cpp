// Directory mailboxes: file names, parse with foreign and duplicate names, flag renames,
// removal, hard links between deliveries of one queued message, and the files byte for byte.

// system
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

// this folder
#include "MailboxTestSupport.h"

namespace {

// The folder's entries; with hidden, the temporary files too.
std::set<std::string> names(const std::string& folder, bool hidden = false)
{
    std::set<std::string> out;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (hidden && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0))
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

}  // namespace

using DirMailboxTest = MailboxTest;

TEST(DirElementTest, FileNames)
{
    dirElement r;
    ASSERT_TRUE(r.parseFileName("7-S_______-20030105100000-12"));
    EXPECT_EQ(r.uid.numericValue(), 7);
    EXPECT_TRUE(r.flags.get(flagSeen));
    EXPECT_EQ(r.date, 1041760800u);
    EXPECT_EQ(r.lines, 12u);
    EXPECT_EQ(r.fileName(), "7-S_______-20030105100000-12");
    for (const char* bad : {"07-S_______-20030105100000", "0-S_______-20030105100000",
                            "7-S_______20030105100000", "7-S_______-2003010510000x",
                            "7-S_______-20030105100000-", "7-S_______-20030105100000x1"})
        EXPECT_FALSE(r.parseFileName(bad)) << bad;
}

TEST_F(DirMailboxTest, FilesHoldTheTextByteForByteAndFlagsRenameThem)
{
    TestOwner owner;
    auto box = open(owner, "INBOX", "mdir");
    ASSERT_TRUE(box->parse());
    // The last line gets its line feed, as in a text mailbox: POP sends one and must announce
    // the size it sends.
    std::string text = "Subject: x\n\nFrom here\nlast";
    append(box.get(), text, FlagSeen);
    text += "\n";
    std::string folder = path("INBOX.mdir");
    auto files = names(folder);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(*files.begin(), "1-S_______-20030105100000-4");
    EXPECT_EQ(fileText(folder + "/" + *files.begin()), text);
    EXPECT_EQ(box->getMessageCRLFSize(VMailboxMessageID(1)), text.size() + 4);
    VMailboxMessageID uid(1);
    ASSERT_EQ(box->updateMessageFlags(FlagAnswered, flagsAdd, &uid, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(*names(folder).begin(), "1-SA______-20030105100000-4");
    EXPECT_EQ(read(box.get(), uid), text);
}

TEST_F(DirMailboxTest, ParseSkipsBadNamesDeletesTempFileAndGivesDuplicatesFreshUIDs)
{
    TestOwner owner;
    { auto box = open(owner, "INBOX", "mdir"); }
    std::string folder = path("INBOX.mdir");
    for (const char* n : {"5-________-20030105100000-1", "5-S_______-20030105100000-1",
                          "6-________-20030105100000-1", "TempFile", ".TempFile.1-2.3", "junk"}) {
        FILE* f = fopen((folder + "/" + n).c_str(), "w");
        fputs("x\n", f);
        fclose(f);
    }
    int64_t validity = owner.item("INBOX", "UIDValidity");
    auto box = open(owner, "INBOX", "mdir");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), 3u);
    EXPECT_EQ(view->entries[0].uid.numericValue(), 5);
    EXPECT_EQ(view->entries[1].uid.numericValue(), 6);  // unchanged
    EXPECT_EQ(view->entries[2].uid.numericValue(), 7);
    EXPECT_EQ(owner.item("INBOX", "UIDNext"), 8);
    EXPECT_GT(owner.item("INBOX", "UIDValidity"), validity);  // the counter was behind
    EXPECT_EQ(names(folder).count("TempFile"), 0u);
    EXPECT_NE(access((folder + "/.TempFile.1-2.3").c_str(), F_OK), 0);  // a killed process's
    EXPECT_EQ(owner.item("INBOX", "Messages"), 3);
    box->releaseView(view);
}

TEST_F(DirMailboxTest, AFileNamedWithoutItsLineCountGetsItCountedForItsCRLFSize)
{
    TestOwner owner;
    { auto box = open(owner, "INBOX", "mdir"); }
    std::string folder = path("INBOX.mdir");
    const std::string text = "Subject: dropped\n\none\ntwo\n";
    for (const char* n : {"4-________-20030105100000", "5-________-20030105100000"}) {
        FILE* f = fopen((folder + "/" + n).c_str(), "w");
        fputs(n[0] == '4' ? text.c_str() : "no line feed", f);
        fclose(f);
    }
    auto box = open(owner, "INBOX", "mdir");
    ASSERT_TRUE(box->parse());
    VMailboxMessageID uid(4);
    EXPECT_EQ(box->getMessageCRLFSize(uid), text.size() + 4);
    EXPECT_EQ(box->getMessageCRLFSize(VMailboxMessageID(5)), 12u);
    EXPECT_EQ(names(folder), (std::set<std::string>{"4-________-20030105100000-4",
                                                    "5-________-20030105100000"}));
    EXPECT_EQ(read(box.get(), uid), text);
    ASSERT_EQ(box->updateMessageFlags(FlagSeen, flagsAdd, &uid, 1, nullptr, nullptr), nullptr);
    EXPECT_EQ(read(box.get(), uid), text);
}

// A text source that looks at the mailbox while the append reads it: taking the shared lock
// throws "recursive locking" if the append holds the exclusive one.
class WatchingSource : public ZTReadableMemory {
public:
    WatchingSource(const std::string& text, VMailbox* box, std::string folder)
        : ZTReadableMemory(text.data(), (unsigned)text.size(), "\n"), box(box), folder(std::move(folder))
    {
    }
    ZTError read(unsigned bufferOffset, ZBMutableData& data, unsigned sourceOffset,
                 unsigned maxLength) const override
    {
        box->Slock();
        box->Sunlock();
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (strncmp(e->d_name, ".TempFile.", 10) == 0) temporaries.push_back(e->d_name);
            closedir(d);
        }
        return ZTReadableMemory::read(bufferOffset, data, sourceOffset, maxLength);
    }

    VMailbox* box;
    std::string folder;
    mutable std::vector<std::string> temporaries;
};

TEST_F(DirMailboxTest, TextIsWrittenBeforeTheLockAndTheCounterIsOnDiskOnReturn)
{
    std::string info = path("info");
    TestOwner owner("owner", info);
    auto box = open(owner, "INBOX", "mdir");
    mailboxView* view = box->createView(true);
    std::string folder = path("INBOX.mdir"), text = "Subject: w\n\nbody\n";
    WatchingSource source(text, box.get(), folder);
    VMailboxMessageID uid;
    int64_t validity = owner.item("INBOX", "UIDValidity");
    ZTError error = nullptr;
    ASSERT_NO_THROW(error = box->appendMessage(&source, nullptr, nullptr, FlagSeen, 1041760800, &uid));
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(uid.numericValue(), 1);
    // Its own temporary file, which a parse meanwhile would leave alone, and gone after.
    ASSERT_FALSE(source.temporaries.empty());
    EXPECT_FALSE(VMailboxDir::isLeftOverTemporary(source.temporaries[0].c_str()));
    std::set<std::string> all;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) all.insert(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(all, (std::set<std::string>{".", "..", "1-S_______-20030105100000-3"}));
    // What a restart reads: the counter past the new UID, so no UID validity change.
    TestOwner restarted("owner", info);
    EXPECT_EQ(restarted.item("INBOX", "UIDNext"), 2);
    auto again = open(restarted, "INBOX", "mdir");
    mailboxView* reread = again->createView(true);
    ASSERT_EQ(reread->entries.size(), 1u);
    EXPECT_EQ(read(again.get(), reread->entries[0].uid), text);
    EXPECT_EQ(restarted.item("INBOX", "UIDValidity"), validity);
    again->releaseView(reread);
    view->mergeNew();
    EXPECT_EQ(view->entries.size(), 1u);
    box->releaseView(view);
}

TEST_F(DirMailboxTest, EachDeliveryIsOneInfoWriteThatLeavesNothingBehind)
{
    std::string infoFile = path("info");
    std::vector<VMailboxMessageID> uids;
    uint64_t bytes = 0;
    {
        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX", "mdir");
        // A plain append, then batches of one and three deliveries, the first of the three
        // linked to the file of the one before (the same queued message).
        owner.updateMailboxInfo("INBOX", "FirstRecent", nullptr, false);
        int before = owner.immediateWrites;
        uids.push_back(append(box.get(), "Subject: first\n\nbody\n"));
        EXPECT_EQ(owner.immediateWrites, before + 1);
        EXPECT_EQ(owner.changesAfterWrite, 0);
        std::string text = "Subject: m\n\nbody\n";
        ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
        for (size_t count : {1u, 3u}) {
            std::vector<VMailboxBatchItem> items(count);
            for (size_t i = 0; i < count; i++)
                items[i].delivery = {&source, "w@x", (uint64_t)(i == 0 ? 300 : 300 + count + i), 1041760800};
            owner.updateMailboxInfo("INBOX", "FirstRecent", nullptr, false);
            before = owner.immediateWrites;
            box->storeMessages(items.data(), items.size());
            for (const VMailboxBatchItem& item : items) {
                ASSERT_EQ(item.error, nullptr);
                uids.push_back(item.uid);
            }
            // A batch of several: the counter past them all before, their counts after.
            EXPECT_EQ(owner.immediateWrites, before + (count == 1 ? 1 : 2)) << count;
            EXPECT_EQ(owner.changesAfterWrite, 0) << count;
            EXPECT_EQ(owner.item("INBOX", "FirstRecent"), (int64_t)items[0].uid.numericValue()) << count;
        }
        for (const std::string& name : names(path("INBOX.mdir")))
            bytes += fileText(path("INBOX.mdir/") + name).size();
    }
    TestOwner saved("owner", infoFile);
    EXPECT_EQ(saved.item("INBOX", "UIDNext"), (int64_t)uids.back().numericValue() + 1);
    EXPECT_EQ(saved.item("INBOX", "Messages"), (int64_t)uids.size());
    EXPECT_EQ(saved.item("INBOX", "Size"), (int64_t)bytes);
    int64_t validity = saved.item("INBOX", "UIDValidity");
    auto box = open(saved, "INBOX", "mdir");
    mailboxView* view = box->createView(true);
    ASSERT_EQ(view->entries.size(), uids.size());
    for (size_t i = 0; i < uids.size(); i++) EXPECT_EQ(view->entries[i].uid, uids[i]);
    box->releaseView(view);
    EXPECT_EQ(saved.item("INBOX", "UIDValidity"), validity);
    EXPECT_GT(append(box.get(), "Subject: after\n\nbody\n").numericValue(), uids.back().numericValue());
}

// Each delivery, linked or written, is one info write and leaves no temporary file or link.
TEST_F(DirMailboxTest, OneQueuedMessageIsLinkedIntoTheSecondMailbox)
{
    TestOwner owner;
    auto a = open(owner, "A", "mdir");
    auto b = open(owner, "B", "mdir");
    auto c = open(owner, "C", "mdir");
    std::string text = "Subject: q\n\nbody\n";
    ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
    VMailboxDelivery delivery{&source, "s@x", 4242, 1041760800};
    ASSERT_EQ(a->storeMessage(delivery, nullptr, nullptr, nullptr), nullptr);
    int before = owner.immediateWrites;
    ASSERT_EQ(b->storeMessage(delivery, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(owner.immediateWrites, before + 1);
    EXPECT_EQ(names(path("B.mdir"), true).size(), 1u);
    ZBData extra("X-Real-To: <r@x>\n", 17);
    // The queue's form of the return path, brackets included: the field gets one pair.
    VMailboxDelivery bracketed{&source, "<s@x>", 4243, 1041760800};
    ASSERT_EQ(c->storeMessage(bracketed, nullptr, &extra, nullptr), nullptr);
    struct stat sa, sb, sc;
    std::string fa = path("A.mdir/") + *names(path("A.mdir")).begin();
    std::string fb = path("B.mdir/") + *names(path("B.mdir")).begin();
    std::string fc = path("C.mdir/") + *names(path("C.mdir")).begin();
    ASSERT_EQ(stat(fa.c_str(), &sa), 0);
    ASSERT_EQ(stat(fb.c_str(), &sb), 0);
    ASSERT_EQ(stat(fc.c_str(), &sc), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_NE(sa.st_ino, sc.st_ino);
    EXPECT_EQ(fileText(fa), "Return-Path: <s@x>\n" + text);
    EXPECT_EQ(fileText(fc), "Return-Path: <s@x>\nX-Real-To: <r@x>\n" + text);
    // A removed file is not linked to again.
    mailboxView* view = b->createView(true);
    view->entries[0].flags.set(flagMarked);
    int removed;
    ASSERT_EQ(b->deleteMarkedMessages(view, nullptr, false, removed), nullptr);
    EXPECT_EQ(removed, 1);
    b->releaseView(view);
    EXPECT_TRUE(names(path("B.mdir")).empty());
    // A remembered file gone behind the mailbox's back: the text is written instead.
    ASSERT_EQ(unlink(fa.c_str()), 0);
    auto d = open(owner, "D", "mdir");
    before = owner.immediateWrites;
    ASSERT_EQ(d->storeMessage(delivery, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(owner.immediateWrites, before + 1);
    std::set<std::string> left = names(path("D.mdir"), true);
    ASSERT_EQ(left.size(), 1u);
    std::string stored = fileText(path("D.mdir/") + *left.begin());
    EXPECT_EQ(stored, "Return-Path: <s@x>\n" + text);
    EXPECT_EQ(owner.item("D", "Messages"), 1);
    EXPECT_EQ(owner.item("D", "Size"), (int64_t)stored.size());
}

// The mailbox of a remembered file renamed away or removed, and a new one in its place: the
// new one's message of the same UID, second and line count bears the remembered name, and is
// not another message's text.
TEST_F(DirMailboxTest, AFileNowBearingARememberedNameIsNotLinkedTo)
{
    std::string first = "Subject: q\n\nfirst\n", second = "Subject: q\n\nother\n";
    ZTReadableMemory one(first.data(), (unsigned)first.size(), "\n");
    ZTReadableMemory two(second.data(), (unsigned)second.size(), "\n");
    VMailboxLocalClass* dir = VMailboxLocalClass::classForExtension("mdir");
    for (bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        TestOwner owner;
        uint64_t number = renamed ? 5151 : 5161;
        VMailboxDelivery queued{&one, "s@x", number, 1041760800};
        VMailboxDelivery later{&two, "s@x", number + 1, 1041760800};
        std::string a = renamed ? "A" : "R", b = renamed ? "B" : "S";
        ASSERT_EQ(open(owner, a, "mdir")->storeMessage(queued, nullptr, nullptr, nullptr), nullptr);
        std::set<std::string> before = names(path(a + ".mdir"));
        if (renamed) ASSERT_EQ(dir->renameMailboxFile(path(a + ".mdir").c_str(), path("Old.mdir").c_str()), nullptr);
        else ASSERT_EQ(dir->removeMailboxFile(path(a + ".mdir").c_str(), nullptr), nullptr);
        ASSERT_EQ(open(owner, a, "mdir")->storeMessage(later, nullptr, nullptr, nullptr), nullptr);
        ASSERT_EQ(names(path(a + ".mdir")), before);

        ASSERT_EQ(open(owner, b, "mdir")->storeMessage(queued, nullptr, nullptr, nullptr), nullptr);
        std::set<std::string> stored = names(path(b + ".mdir"), true);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(fileText(path(b + ".mdir/") + *stored.begin()), "Return-Path: <s@x>\n" + first);
        EXPECT_EQ(fileText(path(a + ".mdir/") + *stored.begin()), "Return-Path: <s@x>\n" + second);
    }
}

TEST_F(DirMailboxTest, AFileThatCannotBeRemovedKeepsItsEntry)
{
    if (geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
    TestOwner owner;
    auto box = open(owner, "INBOX", "mdir");
    mailboxView* view = box->createView(true);
    append(box.get(), "x\n");
    view->mergeNew();
    view->entries[0].flags.set(flagDeleted);
    chmod(path("INBOX.mdir").c_str(), 0500);
    int removed = 0;
    EXPECT_NE(box->deleteMarkedMessages(view, nullptr, true, removed), nullptr);
    chmod(path("INBOX.mdir").c_str(), 0700);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(view->entries[0].state, 0);
    EXPECT_EQ(read(box.get(), view->entries[0].uid), "x\n");
    box->releaseView(view);
}

// A message file at or next to the top of the UID range (put there by another program): the
// counter goes past it once, an append that would need a UID beyond the range is refused,
// and every message stored before is there at the next open, under the UID it was given.
TEST_F(DirMailboxTest, UIDsAtTheTopOfTheRangeAreNeverWrappedOrHidden)
{
    for (int32_t highest : {0x7fffffff, 0x7ffffffe}) {
        SCOPED_TRACE(highest);
        std::string folder = path("Top" + std::to_string(highest) + ".mdir");
        TestOwner owner;
        { auto box = open(owner, "Top" + std::to_string(highest), "mdir"); }
        std::ofstream(folder + "/" + std::to_string(highest) + "-________-20030105100000-2") << "Subject: t\n\nt\n";
        // A second file of that UID has no fresh one to take: it keeps its name, unlisted.
        std::string twin = std::to_string(highest) + "-S_______-20030105100000-2";
        if (highest == 0x7fffffff) std::ofstream(folder + "/" + twin) << "Subject: u\n\nu\n";
        std::vector<int32_t> stored = {highest};
        std::string name = "Top" + std::to_string(highest);
        {
            auto box = open(owner, name, "mdir");
            ASSERT_TRUE(box->parse());
            EXPECT_EQ(owner.item(name.c_str(), "UIDNext"), (int64_t)highest + 1);
            for (int k = 0; k < 2; k++) {
                std::string text = "Subject: " + std::to_string(k) + "\n\nbody\n";
                ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
                VMailboxMessageID uid;
                ZTError error = box->appendMessage(&source, "a@b.c", nullptr, EmptyMessageFlags, 1041760800, &uid);
                // Only the UIDs left in the range are given.
                EXPECT_EQ(error == nullptr, k < 0x7fffffff - highest);
                if (error == nullptr) stored.push_back(uid.numericValue());
            }
        }
        EXPECT_EQ(names(folder).size(), stored.size() + (highest == 0x7fffffff));
        if (highest == 0x7fffffff) {
            EXPECT_EQ(names(folder).count(twin), 1u);
            EXPECT_EQ(names(folder).count(std::to_string(highest) + "-________-20030105100000-2"), 1u);
        }
        int64_t validity = owner.item(name.c_str(), "UIDValidity");
        auto box = open(owner, name, "mdir");
        mailboxView* view = box->createView(true);
        std::vector<int32_t> shown;
        for (const messageView& e : view->entries) shown.push_back(e.uid.numericValue());
        box->releaseView(view);
        std::sort(stored.begin(), stored.end());
        EXPECT_EQ(shown, stored);
        EXPECT_EQ(owner.item(name.c_str(), "UIDValidity"), validity);  // not raised at every open
    }
}

// Another program's file under the UID of one of ours: either may keep the UID, so the UID
// validity is raised and clients forget what they held under it; both messages stay.
TEST_F(DirMailboxTest, AForeignFileUnderOneOfOurUIDsRaisesTheUIDValidity)
{
    TestOwner owner;
    std::string folder = path("INBOX.mdir");
    {
        auto box = open(owner, "INBOX", "mdir");
        for (int k = 1; k <= 3; k++) append(box.get(), "Subject: own " + std::to_string(k) + "\n\nx\n");
    }
    for (const char* flags : {"_A______", "S_______"})
        std::ofstream(folder + "/2-" + flags + "-20030105100000-2") << "Subject: foreign\n\nx\n";
    int64_t validity = owner.item("INBOX", "UIDValidity");
    auto box = open(owner, "INBOX", "mdir");
    mailboxView* view = box->createView(true);
    std::multiset<std::string> texts;
    for (const messageView& e : view->entries) texts.insert(read(box.get(), e.uid));
    box->releaseView(view);
    EXPECT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts.count("Subject: foreign\n\nx\n"), 2u);
    EXPECT_EQ(owner.item("INBOX", "UIDNext"), 6);
    EXPECT_GT(owner.item("INBOX", "UIDValidity"), validity);
}
