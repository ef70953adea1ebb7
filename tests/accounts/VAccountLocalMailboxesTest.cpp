// Accounts on disk serving their mailboxes: opened by name through the domain layer, messages
// stored and read back across a restart, info records kept in step, other accounts' mailboxes
// behind their access lists, hostile names refused.

// system
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTReadableSource.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// directory
#include "directory/VDataSet.h"

// domains and accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailbox.h"
#include "accounts/VMailboxBSDIndex.h"
#include "accounts/VMailboxClass.h"
#include "domains/VDomainLocal.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace fs = std::filesystem;

namespace {

// Message i, Seen when i is odd.
void AppendNumbered(VMailbox* box, int i)
{
    // The body line starts with "From ", the words that open a separator in a text mailbox. A
    // store that took it for one would count two messages where one was appended.
    std::string text = "Subject: " + std::to_string(i) + "\n\nFrom the start\n";
    // The source is given a pointer into text, so text stays a named local that lives until the
    // append is done.
    ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
    VMailboxMessageID made;
    // A failed ASSERT returns only from this function. Callers that must stop on it wrap the call
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(box->appendMessage(&source, nullptr, nullptr, i % 2 != 0 ? FlagSeen : EmptyMessageFlags, 1041760800,
                                 &made),
              nullptr);
}

// Runs the domains over a folder made for the test. stop() followed by start() is a restart over
// the same files, and between the two a test changes those files as an outsider would. The account
// helpers hand back accounts that are in use, so the test closes them before it stops the domains.
class AccountsOnDisk : public LocalDomainRig {
protected:
    void SetUp() override
    {
        // A failure here leaves SetUp at once, so the domains are not started without their base
        // folder.
        ASSERT_NO_FATAL_FAILURE(makeBase("acctmbox"));
        start();
    }
    void TearDown() override
    {
        // The domains are stopped first, so nothing is still serving the folder when it is
        // deleted.
        stop();
        removeBase();
    }
    void start() { (void)startDomains(); }
    void stop() { stopDomains(); }
    VDomainLocal* mainDomain() { return domain(nullptr); }
    // The account as a protocol session gets it (in use; close it).
    VAccount* openNamed(const char* address)
    {
        // An EXPECT reports the error but lets the function return. Tests therefore check the
        // result against null before they use it.
        ZTError error = nullptr;
        VDomainAccount* a = VDomain::openNamedAccount(address, error, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(error, nullptr) << address;
        // The cast is unchecked and rests on the accounts these tests make: all are created with
        // the type "macnt". A null result stays null through it.
        return static_cast<VAccount*>(a);
    }
    // A new account of the main domain, opened as openNamed opens it.
    VAccount* made(const char* name)
    {
        // Creation returns null when it succeeds. EXPECT is used because gtest's ASSERT cannot
        // stand in a function that returns a value.
        EXPECT_EQ(mainDomain()->createAccount(name, "macnt", nullptr, false), nullptr) << name;
        return openNamed(name);
    }
    static std::string read(VMailbox* box, VMailboxMessageID uid)
    {
        // Reads the whole stored message by its UID, from offset 0 for its full size. A read error
        // comes back as the text "<error>", so a caller looking for the message's own text in it
        // fails with that shown.
        ReadableMailboxMessage message(box, uid);
        ZBMutableData data;
        if (message.read(0, data, 0, message.size()) != nullptr) return "<error>";
        return std::string(data.bytes(), data.length());
    }
    // A new account, open, whose mailbox "Box" holds messages 0 and 1 (closed again).
    VAccount* withTwoMessages(const char* name)
    {
        EXPECT_EQ(mainDomain()->createAccount(name, "macnt", nullptr, false), nullptr);
        VAccount* account = openNamed(name);
        // From here on a failure still has to return something: null if the account did not open,
        // the open account if the mailbox did not. Callers therefore test both the pointer and
        // HasFailure().
        if (account == nullptr) return nullptr;
        EXPECT_EQ(account->createMailboxByFullName("Box"), nullptr);
        ZTError error = nullptr;
        VMailbox* box = account->openMailboxByFullName("Box", error, 'i');
        EXPECT_NE(box, nullptr);
        if (box == nullptr) return account;
        // Message 0 is unseen and message 1 is Seen, so the mailbox starts with two messages, one
        // of them unseen.
        for (int i = 0; i < 2; i++) AppendNumbered(box, i);
        box->close();
        return account;
    }
    static VMailboxMessageID deliver(VMailbox* box, const std::string& text)
    {
        // Goes in by storeMessage with a sender, where AppendNumbered uses appendMessage without
        // one. The sender is what the restart test looks for later in the stored Return-Path line.
        ZTReadableMemory source(text.data(), (unsigned)text.size(), "\n");
        VMailboxDelivery delivery{&source, "sender@example.org", 7, 1041760800};
        VMailboxMessageID uid;
        EXPECT_EQ(box->storeMessage(delivery, &uid, nullptr, nullptr), nullptr);
        return uid;
    }
};

// Covers the whole way of one message: delivered through a mailbox that outlives its account's
// close, then found after a restart with the same UID and UID validity and with its text intact.
TEST_F(AccountsOnDisk, StoredMessageIsReadBackWithItsUIDAfterARestart)
{
    ASSERT_EQ(mainDomain()->createAccount("bob", "macnt", nullptr, false), nullptr);
    const std::string text = "Subject: hello\n\nbody line\n";
    VMailboxMessageID uid;
    // Taken before the restart and compared after it. UIDs are comparable across sessions only
    // while the UID validity stays the same.
    int64_t validity = 0;
    {
        VAccount* bob = openNamed("bob");
        ASSERT_NE(bob, nullptr);
        ZTError error = nullptr;
        // INBOX is opened without having been created by the test: it comes with the new account.
        VMailbox* inbox = bob->openMailboxByFullName("INBOX", error, 'i');
        ASSERT_NE(inbox, nullptr) << (error != nullptr ? error->cString() : "");
        // A second opener shares the one object.
        VMailbox* again = bob->openMailboxByFullName("inbox", error, 'r');
        EXPECT_EQ(again, inbox);
        // Both openers got the same object, so each closes it once. The first hold is still in
        // force after this line and is the one the delivery uses.
        again->close();
        bob->close();  // the open mailbox keeps the account in use
        uid = deliver(inbox, text);
        EXPECT_FALSE(uid.isEmpty());
        // Read before the last close. bob itself is already closed, and the open inbox is what
        // still keeps the account in use for this call.
        ASSERT_TRUE(bob->localAccount()->readMailboxInfo("INBOX", "UIDValidity", validity));
        inbox->close();
    }
    stop();
    start();
    // Opened by its full address this time. It must lead to the same account as the plain name did
    // before the restart.
    VAccount* bob = openNamed("bob@main.test");
    ASSERT_NE(bob, nullptr);
    ZTError error = nullptr;
    VMailbox* inbox = bob->openMailboxByFullName("INBOX", error, 'r');
    ASSERT_NE(inbox, nullptr);
    // A session's view parses the mailbox and shows the message under its old UID.
    mailboxView* view = inbox->createView(false);
    // A view is paired with releaseView, which comes before the mailbox is closed.
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(inbox->getUIDValidity(), validity);
    ASSERT_EQ(view->entries.size(), 1u);
    EXPECT_EQ(view->entries[0].uid, uid);
    std::string stored = read(inbox, uid);
    inbox->releaseView(view);
    // The stored form is more than the text handed in: the sender shows up as a Return-Path line.
    // That is why both checks search for a part and do not compare the whole.
    EXPECT_NE(stored.find("Return-Path: <sender@example.org>"), std::string::npos) << stored;
    EXPECT_NE(stored.find(text), std::string::npos) << stored;
    int64_t messages = 0;
    // The message count in the info record must agree with the one entry the view showed.
    EXPECT_TRUE(bob->localAccount()->readMailboxInfo("INBOX", "Messages", messages));
    EXPECT_EQ(messages, 1);
    inbox->close();
    bob->close();
}

// The message file of UID uid in a directory mailbox's folder.
std::string MessageFile(const std::string& folder, int uid)
{
    // The dash belongs to the prefix: "1-" finds UID 1 but not UID 10, whose name starts with
    // "10-". The rfind from position 0 below is a test for a name that starts with the prefix.
    const std::string prefix = std::to_string(uid) + "-";
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return e.path().string();
    // With no such message the path names a made-up file, so a rename of it throws and no other
    // message is changed by mistake.
    return folder + "/missing";
}

// The text mailbox's last separator trailer, "(" flags "-" UID ") " date, overwritten in place
// from its byte at.
void EditLastTrailer(const std::string& path, size_t at, const char* bytes)
{
    // The whole file is read to find the place. The change itself is then written through a second
    // stream.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Finds the end of the last line that starts with "From ". This depends on the body line of
    // AppendNumbered not standing unaltered in the file, because it would be found in place of the
    // separator.
    const size_t end = text.find('\n', text.rfind("\nFrom ") + 1);
    // Opening for both reading and writing does not truncate, so the file keeps its length and the
    // bytes around the edit.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The trailer is counted back from the line's end: "(" 1, flags 8, "-" 1, UID 12, ") " 2 and
    // date 24 make 48. So at = 1 is the first flag and at = 10 the first character of the UID.
    f.seekp((std::streamoff)(end - 48 + at));
    f.write(bytes, (std::streamsize)strlen(bytes));
}

// STATUS of a mailbox no session holds, first asked after a restart, counts from the mailbox's
// index only where that is what an open finds: the same counts, whatever changed meanwhile, for
// a text mailbox ("Box") and a directory one ("Dir") alike.
TEST_F(AccountsOnDisk, StatusAfterARestartCountsWhatAnOpenFinds)
{
    ASSERT_EQ(mainDomain()->createAccount("carol", "macnt", nullptr, false), nullptr);
    // On disk an account is a folder named after it, with its type as the extension.
    const std::string folder = base + "/Accounts/carol.macnt/";
    {
        VAccount* carol = openNamed("carol");
        ASSERT_NE(carol, nullptr);
        // The extension in "Dir.mdir" picks the directory format at creation. The mailbox's own
        // name is "Dir", so the open below uses the first three letters of either string.
        for (const char* name : {"Box", "Dir.mdir"}) {
            ASSERT_EQ(carol->createMailboxByFullName(name), nullptr) << name;
            ZTError error = nullptr;
            VMailbox* box = carol->openMailboxByFullName(std::string(name).substr(0, 3).c_str(), error, 'i');
            ASSERT_NE(box, nullptr) << name;
            for (int i = 0; i < 4; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
            // Creating a view takes the Recent mark from the four messages so far. Message 4,
            // appended next, is then the one Recent message that the first case expects.
            box->releaseView(box->createView(false));  // a session took these as Recent
            ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so it is indexed
            box->close();
        }
        carol->close();
    }
    // Both indexes must exist and hold something, or the cases below would pass without an index
    // ever being used.
    ASSERT_GT(fs::file_size(folder + "Box.mbox.index"), 0u);
    ASSERT_GT(fs::file_size(folder + "Dir.mdir.index"), 0u);
    using Change = void (*)(const std::string& path);
    // One change to the files or to the info. After it, both mailboxes are asked twice, once by
    // the account's own STATUS and once by a full open, and the two must agree.
    struct Case {
        const char* what;
        const char* mailbox;  // the one changed; both are asked
        Change whileStopped;
        const char* infoKey;  // set to 2 once started
        bool delivered = false;  // two messages stored into the closed "Box" first
    };
    // Overwrites one byte and keeps the file's length, so the damage cannot be told from the size.
    // The lambdas here capture nothing, which is what lets them convert to the plain function
    // pointer Change.
    const Change damageIndex = [](const std::string& p) {
        std::fstream f(p + ".index", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100);
        f.put('\x7f');
    };
    // Behind the header and the summary: a record's line count.
    const Change damageRecords = [](const std::string& p) {
        std::fstream f(p + ".index", std::ios::in | std::ios::out | std::ios::binary);
        // Lands 4 bytes into the first record. Header and summary keep their bytes, so counts may
        // still come from the summary while an open has to notice the bad record.
        f.seekp(sizeof(VMailboxBSDIndex::Header) + sizeof(VMailboxBSDIndex::Summary) + 4);
        f.put('\x7f');
    };
    // The cases run in this order on the same account, and what one appends or renames is still
    // there for the next. "As it was closed" has to stay first, because it is the one checked
    // against fixed numbers.
    const Case cases[] = {
        {"as it was closed", "Box", nullptr, nullptr},
        {"first Recent UID moved", "Box", nullptr, "FirstRecent"},
        {"records damaged, the summary whole", "Box", damageRecords, nullptr},
        {"delivered to, records damaged, the summary whole", "Box", damageRecords, nullptr, true},
        {"delivered to, first Recent UID moved", "Box", nullptr, "FirstRecent", true},
        {"next UID behind the last", "Box", nullptr, "UIDNext"},
        {"committed size moved", "Box", nullptr, "CommittedSize"},
        {"appended behind the server's back", "Box",
         [](const std::string& p) { std::ofstream(p, std::ios::app) << "From x@y Sun Jan  5 10:00:00 2003\n\nmore\n\n"; },
         nullptr},
        {"index damaged", "Box", damageIndex, nullptr},
        {"removal journal left", "Box", [](const std::string& p) { std::ofstream(p + ".expunge") << "torn"; }, nullptr},
        {"delivered to", "Box", nullptr, nullptr, true},
        {"delivered to, next UID behind the last", "Box", nullptr, "UIDNext", true},
        {"delivered to, then appended behind the server's back", "Box",
         [](const std::string& p) { std::ofstream(p, std::ios::app) << "From x@y Sun Jan  5 10:00:00 2003\n\nmore\n\n"; },
         nullptr, true},
        {"delivered to, then cut behind the server's back", "Box",
         [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); }, nullptr, true},
        {"delivered to, then a delivery marked seen behind the server's back", "Box",
         [](const std::string& p) { EditLastTrailer(p, 1, "S"); }, nullptr, true},
        {"delivered to, then a delivery given the UID before it", "Box",
         [](const std::string& p) { EditLastTrailer(p, 10, "000000000001"); }, nullptr, true},
        {"delivered to, then the index damaged", "Box", damageIndex, nullptr, true},
        {"next UID behind the last", "Dir", nullptr, "UIDNext"},
        {"flag renamed behind the server's back", "Dir",
         [](const std::string& p) {
             // UID 3 is the third message appended, i = 2, and an even i is stored without Seen.
             const std::string from = MessageFile(p, 3);  // not Seen
             std::string to = from;
             // In "/3-________-..." the slash is followed by the digit, the dash and then the
             // first flag, so the offset is 3. This holds for UIDs of one digit.
             to[to.rfind('/') + 3] = 'S';
             fs::rename(from, to);
         },
         nullptr},
        {"message removed behind the server's back", "Dir", [](const std::string& p) { fs::remove(MessageFile(p, 1)); },
         nullptr},
        {"message added behind the server's back", "Dir",
         [](const std::string& p) { std::ofstream(p + "/9-________-20030105100000-1") << "Subject: x\n"; }, nullptr},
        {"index damaged", "Dir", damageIndex, nullptr},
        {"index of another folder", "Dir",
         [](const std::string& p) {
             // Rebuilds the folder as a new directory of the same name with the same message files
             // in it. The index beside it is untouched and now describes a directory that is gone,
             // though the names still match.
             fs::rename(p, p + ".old");
             fs::create_directory(p);
             for (const auto& e : fs::directory_iterator(p + ".old")) fs::rename(e.path(), fs::path(p) / e.path().filename());
             // Removes the old directory only if it is empty. A message left behind would make
             // this throw.
             fs::remove(p + ".old");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        if (c.delivered) {
            VAccount* carol = openNamed("carol");
            ASSERT_NE(carol, nullptr);
            ZTError error = nullptr;
            VMailbox* box = carol->openMailboxByFullName("Box", error, 'i');
            ASSERT_NE(box, nullptr);
            // Adds an unseen message (6) and a Seen one (7), so a count that misses the two is
            // wrong in both messages and unseen.
            for (int i = 6; i < 8; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
            // Closed without the pause used at set-up, so the index still ends in front of these
            // two messages. STATUS then has to add what lies behind the index to what the index
            // holds.
            box->close();
            carol->close();
        }
        stop();
        // The counts kept at the last close would answer first: only the index is under test.
        fs::remove(folder + ".account.status");
        // The info key takes the plain name, but the file is found by its format's extension.
        const std::string changed = folder + c.mailbox + (strcmp(c.mailbox, "Dir") == 0 ? ".mdir" : ".mbox");
        // Runs while the domains are stopped, so the change is met for the first time by the
        // STATUS after the restart.
        if (c.whileStopped != nullptr) c.whileStopped(changed);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so an open indexes it
        start();
        VAccount* carol = openNamed("carol");
        ASSERT_NE(carol, nullptr);
        if (c.infoKey != nullptr) {
            const int64_t two = 2;
            // The info is changed before the first STATUS and through the running account, so it
            // reaches the count without touching the mailbox file.
            carol->localAccount()->updateMailboxInfo(c.mailbox, c.infoKey, &two, true);
        }
        // Both are asked in each case: a change to one mailbox must not disturb the answer for the
        // other.
        for (const char* name : {"Box", "Dir"}) {
            VMailboxStatusCounts counted, opened;
            const auto indexed = fs::file_size(folder + "Box.mbox.index");
            ASSERT_EQ(carol->mailboxStatus(name, counted), nullptr) << c.what;
            // Counted without an open, which would have indexed the deliveries at its close.
            if (c.delivered && c.whileStopped == nullptr && c.infoKey == nullptr) {
                // An open would have added the two deliveries to the index at its close and made
                // it longer. An unchanged size shows that the count got by without one.
                EXPECT_EQ(fs::file_size(folder + "Box.mbox.index"), indexed) << name;
            }
            // The qualified name bypasses the account's own override and runs the base class's
            // version, which serves as the full open to compare with. It has to come second,
            // because an open may renew the index and the kept counts that the first call is meant
            // to test.
            ASSERT_EQ(carol->VAccount::mailboxStatus(name, opened), nullptr) << c.what;
            EXPECT_EQ(
                std::make_tuple(counted.messages, counted.recent, counted.unseen, counted.uidNext, counted.uidValidity),
                std::make_tuple(opened.messages, opened.recent, opened.unseen, opened.uidNext, opened.uidValidity))
                << c.mailbox << " " << c.what << ", asked " << name;
            if (c.whileStopped == nullptr && c.infoKey == nullptr && !c.delivered) {
                // Five messages were appended, 0 to 4. Message 4 came after the view, so one is
                // Recent, and 0, 2 and 4 are unseen. Fixed numbers are needed once, since two
                // equal answers could both be wrong.
                EXPECT_EQ(std::make_tuple(counted.messages, counted.recent, counted.unseen), std::make_tuple(5u, 1u, 3u))
                    << name;
            }
        }
        carol->close();
    }
}

// The first STATUS of a directory mailbox without its index writes one beside it, which moves
// the account folder's time by the server's own hand: the folder's listing is kept, and what is
// changed behind the server's back afterwards (a message added or removed, a mailbox replaced
// by a file of another format, one put in with the folder's time put back) is still answered
// as an open finds it.
TEST_F(AccountsOnDisk, IndexWrittenByStatusKeepsEveryAnswer)
{
    ASSERT_EQ(mainDomain()->createAccount("dora", "macnt", nullptr, false), nullptr);
    const std::string folder = base + "/Accounts/dora.macnt/";
    // Three mailboxes, because each gets a different change later: D0 gains a message, D1 loses
    // one and D2 is replaced.
    const char* const names[] = {"D0", "D1", "D2"};
    {
        VAccount* dora = openNamed("dora");
        ASSERT_NE(dora, nullptr);
        for (const char* name : names) {
            ASSERT_EQ(dora->createMailboxByFullName((std::string(name) + ".mdir").c_str()), nullptr) << name;
            ZTError error = nullptr;
            VMailbox* box = dora->openMailboxByFullName(name, error, 'i');
            ASSERT_NE(box, nullptr) << name;
            for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
            box->close();
        }
        dora->close();
    }
    stop();
    fs::remove(folder + ".account.status");
    // With the kept counts and the indexes gone, the first STATUS has to count from the message
    // files.
    for (const char* name : names) fs::remove(folder + name + ".mdir.index");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so its listing is kept
    start();
    VAccount* dora = openNamed("dora");
    ASSERT_NE(dora, nullptr);
    // Also takes the expected number of messages, so that a change missed by both ways of counting
    // still fails.
    auto same = [&](const char* name, unsigned int messages, const char* what) {
        VMailboxStatusCounts counted, opened;
        ASSERT_EQ(dora->mailboxStatus(name, counted), nullptr) << name << " " << what;
        ASSERT_EQ(dora->VAccount::mailboxStatus(name, opened), nullptr) << name << " " << what;
        EXPECT_EQ(
            std::make_tuple(counted.messages, counted.recent, counted.unseen, counted.uidNext, counted.uidValidity),
            std::make_tuple(opened.messages, opened.recent, opened.unseen, opened.uidNext, opened.uidValidity))
            << name << " " << what;
        EXPECT_EQ(counted.messages, messages) << name << " " << what;
    };
    for (const char* name : names) {
        ASSERT_NO_FATAL_FAILURE(same(name, 2, "first asked"));
        EXPECT_TRUE(fs::exists(folder + name + ".mdir.index")) << name;
    }
    struct stat written;
    // Taken after the index files were written, so this is the folder time that the server itself
    // caused.
    ASSERT_EQ(::stat(folder.c_str(), &written), 0);

    // A message laid in by hand under UID 9, well past the two that were appended, with its eight
    // flag places empty. It makes three in D0.
    std::ofstream(folder + "D0.mdir/9-________-20030105100000-1") << "Subject: x\n";
    // This change and the one above happen inside the mailbox folders. They move those folders'
    // times but not the time of the account folder.
    fs::remove(MessageFile(folder + "D1.mdir", 1));
    fs::remove_all(folder + "D2.mdir");
    // The index goes with its folder. The name D2 is then found again as a text file with one
    // message.
    fs::remove(folder + "D2.mdir.index");
    const std::string text = "From x@y Sun Jan  5 10:00:00 2003\nSubject: laid\n\nbody\n";
    std::ofstream(folder + "D2.mbox") << text;
    // Slipped in under the time the server's own index write left.
    std::ofstream(folder + "Hidden.mbox") << text;
    // Puts back the access and modification times but cannot put back the inode's change time. A
    // listing judged by the modification time alone would miss Hidden and still show D2 as a
    // directory.
    const struct timespec times[2] = {written.st_atim, written.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest: read once more

    // Two messages and the one laid in make 3. D1 has one of its two left, and D2 and Hidden hold
    // the single message of the text written above.
    ASSERT_NO_FATAL_FAILURE(same("D0", 3, "message added behind the server's back"));
    ASSERT_NO_FATAL_FAILURE(same("D1", 1, "message removed behind the server's back"));
    ASSERT_NO_FATAL_FAILURE(same("D2", 1, "replaced by a text mailbox behind the server's back"));
    EXPECT_TRUE(dora->mailboxExists("Hidden"));
    ASSERT_NO_FATAL_FAILURE(same("Hidden", 1, "put in behind the server's back"));
    dora->close();
}

// The size kept for the account is what its mailbox files hold, from a new account's first
// message on and after a mailbox is found changed behind the server's back, whether or not the
// total was counted from the files before the open.
TEST_F(AccountsOnDisk, KeptAccountSizeIsWhatTheFilesHold)
{
    using Change = void (*)(const std::string& accountFolder);
    // Cuts out the entry from its key through the end of its line. The rest of account.info stays
    // readable, with just this total missing.
    const Change dropTotal = [](const std::string& a) {
        std::ifstream in(a + "account.info");
        std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = info.find("\"#StorageUsed\"");
        ASSERT_NE(at, std::string::npos) << info;
        info.erase(at, info.find('\n', at) + 1 - at);
        std::ofstream(a + "account.info", std::ios::trunc) << info;
    };
    // An edited or damaged figure that is no number, whole or with a number in front.
    static const auto garbleTotal = [](const std::string& a, const char* figure) {
        std::ifstream in(a + "account.info");
        std::string info((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = info.find("\"#StorageUsed\"");
        ASSERT_NE(at, std::string::npos) << info;
        const size_t end = info.find(';', at);
        // Replaces the text from the key up to the semicolon, which stays, so the record remains
        // well formed. For the figure "7x" the entry reads as a string with a digit in front, and
        // it must not be taken for 7.
        info.replace(at, end - at, std::string("\"#StorageUsed\" = ") + figure);
        std::ofstream(a + "account.info", std::ios::trunc) << info;
    };
    struct Case {
        const char* what;
        const char* mailbox;
        Change whileStopped;
        // Runs after whileStopped. It combines a change to the mailbox with the loss of the total.
        Change alsoWhileStopped;
    };
    const Case cases[] = {
        {"as it was closed", "INBOX", [](const std::string&) {}, nullptr},
        {"laid down without its info", "INBOX",
         [](const std::string& a) {
             // Leaves no record of the account's size at all, and an INBOX whose two messages were
             // written by hand with plain separators, which carry no flags or UID.
             fs::remove(a + "account.info");
             std::ofstream inbox(a + "INBOX.mbox", std::ios::trunc);
             for (int i = 0; i < 2; i++) inbox << "From a@b Mon Dec 28 10:00:00 2026\nSubject: " << i << "\n\n" << std::string(300, 'y') << "\n\n";
         },
         nullptr},
        {"appended behind the server's back, total lost", "INBOX",
         [](const std::string& a) { std::ofstream(a + "INBOX.mbox", std::ios::app) << "From x@y Sun Jan  5 10:00:00 2003\n\nmore\n\n"; },
         dropTotal},
        {"message added behind the server's back, total lost", "Dir",
         [](const std::string& a) { std::ofstream(a + "Dir.mdir/9-________-20030105100000-1") << "Subject: x\n\nmore\n"; },
         dropTotal},
        {"appended behind the server's back", "INBOX",
         [](const std::string& a) { std::ofstream(a + "INBOX.mbox", std::ios::app) << "From x@y Sun Jan  5 10:00:00 2003\n\nmore\n\n"; },
         nullptr},
        {"total no number", "INBOX", [](const std::string& a) { garbleTotal(a, "lots"); }, nullptr},
        {"total a number with more after it", "Dir", [](const std::string& a) { garbleTotal(a, "\"7x\""); }, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case has an account of its own, size0, size1 and so on, so unlike the STATUS cases
        // above none starts from what another left.
        const std::string name = "size" + std::to_string(n++);
        const std::string folder = base + "/Accounts/" + name + ".macnt/";
        ASSERT_EQ(mainDomain()->createAccount(name.c_str(), "macnt", nullptr, false), nullptr);
        {
            VAccount* account = openNamed(name.c_str());
            ASSERT_NE(account, nullptr);
            // Created in each account, though just some cases open it, so the total has to take in
            // both formats.
            ASSERT_EQ(account->createMailboxByFullName("Dir.mdir"), nullptr);
            ZTError error = nullptr;
            VMailbox* box = account->openMailboxByFullName(c.mailbox, error, 'i');
            ASSERT_NE(box, nullptr) << c.what;
            for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
            // The first messages of a new account must already be in the kept total, before any
            // restart or recount.
            EXPECT_EQ(account->getCurrentAccountSize(), account->calculateAccountSize()) << c.what << ", new account";
            box->close();
            account->close();
        }
        stop();
        fs::remove(folder + ".account.status");
        c.whileStopped(folder);
        // Both changes are made while the domains are stopped, so the edited account.info is read
        // afresh at the next start.
        if (c.alsoWhileStopped != nullptr) c.alsoWhileStopped(folder);
        start();
        VAccount* account = openNamed(name.c_str());
        ASSERT_NE(account, nullptr);
        // A session asks for the quota before it opens the mailbox.
        (void)account->getCurrentAccountSize();
        ZTError error = nullptr;
        VMailbox* box = account->openMailboxByFullName(c.mailbox, error, 'i');
        ASSERT_NE(box, nullptr) << c.what;
        // Parsing the mailbox is where a change made behind the server's back is found. If the
        // total was lost, the question above has already counted the added bytes from the files,
        // and adding them again here would make the total too high.
        box->releaseView(box->createView(false));
        EXPECT_EQ(account->getCurrentAccountSize(), account->calculateAccountSize()) << c.what;
        // An append on top shows that later additions start from the corrected total.
        ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, 5));
        EXPECT_EQ(account->getCurrentAccountSize(), account->calculateAccountSize()) << c.what << ", then appended";
        box->close();
        account->close();
    }
}

// A removal lowers the account's total by the bytes of mail that went: not by the index files
// beside the mailboxes, nor by the files of a directory mailbox that stayed.
TEST_F(AccountsOnDisk, RemovalLeavesTheTotalAtWhatTheFilesHold)
{
    ASSERT_EQ(mainDomain()->createAccount("rita", "macnt", nullptr, false), nullptr);
    VAccount* rita = openNamed("rita");
    ASSERT_NE(rita, nullptr);
    const std::string folder = base + "/Accounts/rita.macnt/";
    // The trailing slash makes a folder for sub-mailboxes without a mailbox of that name.
    ASSERT_EQ(rita->createMailboxByFullName("Work/"), nullptr);
    for (const char* name : {"Work/Text", "Work/Dir.mdir", "Kept.mdir"})
        ASSERT_EQ(rita->createMailboxByFullName(name), nullptr) << name;
    for (const char* name : {"INBOX", "Work/Text", "Work/Dir", "Kept"}) {
        ZTError error = nullptr;
        VMailbox* box = rita->openMailboxByFullName(name, error, 'i');
        ASSERT_NE(box, nullptr) << name;
        // Leaves some mail in each mailbox, so a removal that subtracts too much or too little
        // shows against INBOX, which stays.
        for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
        box->releaseView(box->createView(false));
        box->close();
    }
    ASSERT_EQ(rita->getCurrentAccountSize(), rita->calculateAccountSize());
    // At least one index must lie in the folder that is removed below. Without one, the check that
    // index files are not subtracted would prove nothing.
    EXPECT_TRUE(fs::exists(folder + "Work.folder/Text.mbox.index") || fs::exists(folder + "Work.folder/Dir.mdir.index"));

    // One message file that even root cannot unlink: the removal fails with the rest gone.
    std::string stuck;
    // Takes a message file of the mailbox and passes over names that start with a dot.
    for (const auto& entry : fs::directory_iterator(folder + "Kept.mdir"))
        if (entry.path().filename().string()[0] != '.') stuck = entry.path().string();
    int fd = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int attributes = 0;
    // Reads the file's attributes, adds the immutable one and writes them back. Each step runs
    // only if the one before it worked, and fixed stays false where the file system or the user's
    // rights do not allow it.
    bool fixed = ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 &&
                 (attributes |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0);
    if (fixed) {
        // The removal has to report an error, yet the messages it did unlink are gone and must be
        // off the total.
        EXPECT_NE(rita->removeMailboxByFullName("Kept", false), nullptr);
        attributes &= ~FS_IMMUTABLE_FL;
        // The attribute is cleared as soon as the removal has been tried. A file left immutable
        // could not be deleted with the test's base folder.
        EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &attributes), 0);
        EXPECT_TRUE(fs::exists(stuck));
        EXPECT_EQ(rita->getCurrentAccountSize(), rita->calculateAccountSize()) << "removal failed part way";
    }
    ::close(fd);

    // With true, the sub-mailboxes in both formats go together with the folder.
    EXPECT_EQ(rita->removeMailboxByFullName("Work", true), nullptr);
    EXPECT_FALSE(fs::exists(folder + "Work.folder"));
    EXPECT_EQ(rita->getCurrentAccountSize(), rita->calculateAccountSize()) << "sub-mailboxes removed";
    rita->close();
    // Stands last because GTEST_SKIP returns: the checks on the ordinary removal have run by then,
    // and the skip tells that the one with the stuck file did not.
    if (!fixed) GTEST_SKIP() << "no immutable files here";
}

// Counts kept for a resting mailbox follow every change of its info that leaves the file as
// it is, and a new mailbox alias is seen by the next name asked.
TEST_F(AccountsOnDisk, KeptStatusFollowsInfoChangesAndAliases)
{
    VAccount* erin = withTwoMessages("erin");
    ASSERT_NE(erin, nullptr);
    // withTwoMessages returns the account even when its mailbox failed, so the pointer alone does
    // not show that the messages are there.
    ASSERT_FALSE(HasFailure());
    auto same = [&](const char* asked, const char* what) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so it is kept
        // Asked twice on purpose: the first call may count and keep the result, the second can
        // answer from what was kept, and both must equal the open. The open names "Box" directly,
        // so asked may also be an alias for it.
        VMailboxStatusCounts counted, again, opened;
        ASSERT_EQ(erin->mailboxStatus(asked, counted), nullptr) << what;
        ASSERT_EQ(erin->mailboxStatus(asked, again), nullptr) << what;
        ASSERT_EQ(erin->VAccount::mailboxStatus("Box", opened), nullptr) << what;
        for (const VMailboxStatusCounts* c : {&counted, &again})
            EXPECT_EQ(std::make_tuple(c->messages, c->recent, c->unseen, c->uidNext, c->uidValidity),
                      std::make_tuple(opened.messages, opened.recent, opened.unseen, opened.uidNext, opened.uidValidity))
                << what;
    };
    ASSERT_NO_FATAL_FAILURE(same("Box", "as appended"));
    {
        // A session takes the Recent marks and leaves: only the info changes.
        ZTError error = nullptr;
        VMailbox* box = erin->openMailboxByFullName("Box", error, 'r');
        ASSERT_NE(box, nullptr);
        // The view takes the Recent marks, and the mailbox file stays as it is. Counts kept by the
        // file's size and time alone would still report the old Recent number.
        box->releaseView(box->createView(false));
        box->close();
    }
    ASSERT_NO_FATAL_FAILURE(same("Box", "Recent taken"));
    VMailboxStatusCounts counts;
    ASSERT_EQ(erin->mailboxStatus("Box", counts), nullptr);
    EXPECT_EQ(counts.recent, 0u);
    const int64_t validity = 7;
    // Sets a UID validity that STATUS must report from now on, again without a change to the file.
    erin->localAccount()->updateMailboxInfo("Box", "UIDValidity", &validity, true);
    ASSERT_NO_FATAL_FAILURE(same("Box", "UID validity changed"));
    ASSERT_EQ(erin->mailboxStatus("Box", counts), nullptr);
    EXPECT_EQ(counts.uidValidity, 7u);

    // Asked before the alias exists, so the name must fail here. The same name has to work below,
    // which shows that the failure was not remembered.
    EXPECT_NE(erin->mailboxStatus("Nick", counts), nullptr);
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    ZBRef<ZTString> target = ZBRef<ZTString>::adopt(new ZTString("Box", ZTObject::plainObject));
    // The value comes first and the key second: "Nick" is the new name and "Box" the mailbox it
    // stands for.
    aliases->setObjectForKey(target.get(), "Nick");
    ASSERT_EQ(erin->updateMailboxAliases(aliases.get()), nullptr);
    ASSERT_NO_FATAL_FAILURE(same("Nick", "by a new alias"));
    erin->close();
}

// Counts taken while the mailbox file has just changed are not kept: a change right after at
// the same size and time stamp (within one clock tick) is counted, as a full open counts it.
TEST_F(AccountsOnDisk, StatusOfAFileStillChangingIsCountedAgain)
{
    VAccount* frank = withTwoMessages("frank");
    ASSERT_NE(frank, nullptr);
    ASSERT_FALSE(HasFailure());
    VMailboxStatusCounts counted, opened;
    // Asked with no pause after the appends, unlike in the tests above. The file is still too
    // fresh for its time stamp to tell two states apart.
    ASSERT_EQ(frank->mailboxStatus("Box", counted), nullptr);
    EXPECT_EQ(counted.unseen, 1u);
    const std::string path = base + "/Accounts/frank.macnt/Box.mbox";
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Clears the flag of message 1, the last one, by overwriting a single byte, so the file's size
    // stays the same.
    EditLastTrailer(path, 1, "_");  // the Seen message no longer so
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // With the times put back as well, neither size nor modification time shows the edit. The
    // answer is right only if the first count was not kept.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(frank->mailboxStatus("Box", counted), nullptr);
    ASSERT_EQ(frank->VAccount::mailboxStatus("Box", opened), nullptr);
    // Message 0 was unseen from the start, and message 1 is too after the edit. This makes sure
    // the edit reached the flag, so the comparison below means something.
    EXPECT_EQ(opened.unseen, 2u);
    EXPECT_EQ(std::make_tuple(counted.messages, counted.unseen, counted.uidNext),
              std::make_tuple(opened.messages, opened.unseen, opened.uidNext));
    frank->close();
}

// The counts kept across a restart answer only for the file and info they were kept under, and
// only from a whole file of this account's own, and only where the name still finds that file:
// each case equals a full open's counts, or its error.
TEST_F(AccountsOnDisk, StatusKeptAcrossARestartIsUsedOnlyWhereItStillHolds)
{
    const std::string folder = base + "/Accounts/";
    // Fills one mailbox, lets it rest, asks its STATUS so that there are counts to keep, and
    // closes the account. The account must exist already.
    auto fill = [&](const char* account, int messages, const char* name) {
        VAccount* a = openNamed(account);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->createMailboxByFullName(name), nullptr);
        ZTError error = nullptr;
        VMailbox* box = a->openMailboxByFullName(name, error, 'i');
        ASSERT_NE(box, nullptr);
        for (int i = 0; i < messages; i++) ASSERT_NO_FATAL_FAILURE(AppendNumbered(box, i));
        box->close();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so it is kept
        VMailboxStatusCounts counts;
        ASSERT_EQ(a->mailboxStatus(name, counts), nullptr);
        a->close();
    };
    for (const char* account : {"carol", "dave"})
        ASSERT_EQ(mainDomain()->createAccount(account, "macnt", nullptr, false), nullptr);
    // Carol's mailboxes hold five messages and Dave's one, so an answer taken from Dave's file
    // would show in the numbers.
    fill("carol", 5, "Box");
    fill("carol", 5, "Sub/Box");
    fill("dave", 1, "Box");
    const std::string box = folder + "carol.macnt/Box.mbox";
    const std::string kept = folder + "carol.macnt/.account.status";
    const std::string sub = folder + "carol.macnt/Sub.folder";
    using Change = void (*)(const std::string& box, const std::string& kept, const std::string& folder);
    struct Case {
        const char* what;
        Change whileStopped;
        // Where true, the case removes the mailbox's index first. An open would write it again, so
        // its absence after the STATUS shows that the kept counts answered.
        bool fromFile;  // answered without reading the mailbox (its removed index stays away)
        const char* asked = "Box";
        // Puts the files back while the domains are stopped. Cases without it leave their change
        // in place.
        void (*undo)(const std::string& box) = nullptr;  // before the next case
    };
    // The order matters: the cases answered from the file expect five messages and three unseen,
    // so they run before the one that appends to Box.
    const Case cases[] = {
        {"as kept", [](const std::string& b, const std::string&, const std::string&) { fs::remove(b + ".index"); },
         true},
        {"in a sub-folder, as kept",
         [](const std::string& b, const std::string&, const std::string&) {
             fs::remove(fs::path(b).parent_path() / "Sub.folder/Box.mbox.index");
         },
         true, "Sub/Box"},
        {"counts in the file changed",
         [](const std::string&, const std::string& k, const std::string&) {
             // One byte is changed inside the file and its length stays the same, so the change
             // can be told only from the contents.
             std::fstream f(k, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(32 + 88);  // the first entry's message count
             f.put('\x40');
         },
         false},
        {"file cut short",
         [](const std::string&, const std::string& k, const std::string&) { fs::resize_file(k, fs::file_size(k) - 3); },
         false},
        {"another account's file",
         [](const std::string&, const std::string& k, const std::string& f) {
             // A whole, undamaged file, but written for another account that has a mailbox of the
             // same name.
             fs::copy_file(f + "dave.macnt/.account.status", k, fs::copy_options::overwrite_existing);
         },
         false},
        {"appended behind the server's back",
         [](const std::string& b, const std::string&, const std::string&) {
             std::ofstream(b, std::ios::app) << "From x@y Sun Jan  5 10:00:00 2003\n\nmore\n\n";
         },
         false},
        // The name finds no mailbox where its file is a link, even to the same file.
        {"file moved, a link left in its place",
         [](const std::string& b, const std::string&, const std::string&) {
             // The link leads to the very same file, so a check that follows links would find
             // everything as it was kept.
             fs::rename(b, b + ".moved");
             fs::create_symlink(b + ".moved", b);
         },
         false, "Box",
         [](const std::string& b) {
             fs::remove(b);
             fs::rename(b + ".moved", b);
         }},
        {"sub-folder moved, a link left in its place",
         [](const std::string& b, const std::string&, const std::string&) {
             const fs::path s = fs::path(b).parent_path() / "Sub.folder";
             fs::rename(s, s.string() + ".moved");
             fs::create_directory_symlink(s.string() + ".moved", s);
         },
         false, "Sub/Box",
         [](const std::string& b) {
             const fs::path s = fs::path(b).parent_path() / "Sub.folder";
             // Removes the link itself, not the folder behind it. It has to go first, because a
             // directory cannot be renamed onto a link.
             fs::remove(s);
             fs::rename(s.string() + ".moved", s);
         }},
        // Two files of the name: the folder's order picks one, as an open does.
        {"a directory mailbox of the name beside it",
         [](const std::string& b, const std::string&, const std::string&) {
             // Takes off the five characters of ".mbox" and puts ".mdir" in their place, which
             // gives an empty directory mailbox of the same name.
             fs::create_directory(b.substr(0, b.size() - 5) + ".mdir");
         },
         false, "Box", [](const std::string& b) { fs::remove(b.substr(0, b.size() - 5) + ".mdir"); }},
    };
    for (const Case& c : cases) {
        stop();
        // The kept file has to be there with more than its first 32 bytes, behind which the
        // entries start. Otherwise the case would test nothing.
        ASSERT_GT(fs::file_size(kept), 32u) << c.what;
        c.whileStopped(box, kept, folder);
        // Lets the changed files come to rest, so a wrong answer cannot be put down to a file that
        // looked too fresh to judge.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        start();
        VAccount* carol = openNamed("carol");
        ASSERT_NE(carol, nullptr);
        VMailboxStatusCounts counted, opened;
        const std::string asked = folder + "carol.macnt/" + (c.asked[0] == 'S' ? "Sub.folder/Box.mbox" : "Box.mbox");
        ZTError error = carol->mailboxStatus(c.asked, counted);
        if (c.fromFile) {
            // Checked before the full open below, which may write the index again.
            EXPECT_FALSE(fs::exists(asked + ".index")) << c.what;
        }
        ZTError openError = carol->VAccount::mailboxStatus(c.asked, opened);
        // Errors are compared by address, so STATUS must give the very error an open gives and not
        // just some failure. The linked names depend on this.
        EXPECT_EQ(error, openError) << c.what;
        if (error == nullptr && openError == nullptr) {
            EXPECT_EQ(
                std::make_tuple(counted.messages, counted.recent, counted.unseen, counted.uidNext, counted.uidValidity),
                std::make_tuple(opened.messages, opened.recent, opened.unseen, opened.uidNext, opened.uidValidity))
                << c.what;
        }
        if (c.fromFile) {
            // Messages 0 to 4 with the even ones unseen. These numbers hold for both "Box" and
            // "Sub/Box" as fill left them.
            EXPECT_EQ(std::make_tuple(counted.messages, counted.unseen), std::make_tuple(5u, 3u));
        }
        carol->close();
        if (c.undo != nullptr) {
            // The domains are stopped around the undo as well, so they do not serve the files
            // while those are moved back.
            stop();
            c.undo(box);
            start();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        carol = openNamed("carol");  // kept again, at rest, for the next case's file
        // Both mailboxes are asked so that their counts are kept again. The next round begins by
        // stopping the domains and looking for that file.
        for (const char* name : {"Box", "Sub/Box"}) ASSERT_EQ(carol->mailboxStatus(name, counted), nullptr) << c.what;
        carol->close();
    }
}

// Counting a closed mailbox is no reading of it: a mailbox delivered to keeps the access time
// that shows new mail, and neither file's inode is written for it.
TEST_F(AccountsOnDisk, StatusOfAClosedMailboxLeavesItsAccessTimes)
{
    const std::string box = base + "/Accounts/gina.macnt/Box.mbox";
    VAccount* gina = withTwoMessages("gina");
    ASSERT_NE(gina, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // at rest, so it is indexed
    gina->close();
    gina = openNamed("gina");
    ASSERT_NE(gina, nullptr);
    ZTError error = nullptr;
    VMailbox* opened = gina->openMailboxByFullName("Box", error, 'i');
    ASSERT_NE(opened, nullptr);
    // The third message lies behind what the index covers, so the STATUS below has to read both
    // the index and the end of the mailbox file.
    ASSERT_NO_FATAL_FAILURE(AppendNumbered(opened, 2));  // behind what the index holds
    opened->close();
    gina->close();
    stop();
    // Without the kept counts the answer must come from the files, which is where access times
    // could move.
    fs::remove(base + "/Accounts/gina.macnt/.account.status");
    // Read last before the delivery, as a mail reader leaves it.
    auto atime = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return std::make_pair((int64_t)st.st_atim.tv_sec, (int64_t)st.st_atim.tv_nsec);
    };
    for (const std::string& path : {box, box + ".index"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Sets the access time to 100 seconds before the modification time and leaves the latter
        // alone. On the usual relatime mounts a read moves an access time that is older than the
        // last change, so a read of either file would show here.
        const timespec times[2] = {{st.st_mtim.tv_sec - 100, 0}, {0, UTIME_OMIT}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
    // Noted while the domains are stopped, so the start and the opening of the account are covered
    // by the comparison too.
    const auto mailboxBefore = atime(box), indexBefore = atime(box + ".index");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    start();
    gina = openNamed("gina");
    ASSERT_NE(gina, nullptr);
    VMailboxStatusCounts counted, full;
    const auto indexed = fs::file_size(box + ".index");
    ASSERT_EQ(gina->mailboxStatus("Box", counted), nullptr);
    EXPECT_EQ(fs::file_size(box + ".index"), indexed);  // counted from the index, not opened
    EXPECT_EQ(atime(box), mailboxBefore);
    EXPECT_EQ(atime(box + ".index"), indexBefore);
    // The full open comes after the access time checks, because it reads the mailbox in the
    // ordinary way and may move them.
    ASSERT_EQ(gina->VAccount::mailboxStatus("Box", full), nullptr);
    EXPECT_EQ(std::make_tuple(counted.messages, counted.unseen, counted.uidNext),
              std::make_tuple(full.messages, full.unseen, full.uidNext));
    EXPECT_EQ(counted.messages, 3u);
    gina->close();
}

// Walks a guest through one mailbox of another account: refused without an entry, let in as an
// administrator, refused once that right is gone, then let in by an access list for just the
// rights it names.
TEST_F(AccountsOnDisk, OtherAccountsMailboxNeedsTheRightInItsAccessList)
{
    VDomainLocal* d = mainDomain();
    VAccount* owner = made("owner");
    VAccount* guest = made("guest");
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(guest, nullptr);
    ASSERT_EQ(owner->createMailboxByFullName("Shared"), nullptr);
    ZTError error = nullptr;
    // Without an access list the guest gets null and the access error. The listing of the same
    // account succeeds but comes back empty, so it does not give the name away.
    EXPECT_EQ(guest->openMailboxByFullName("~owner/Shared", error, 'r'), nullptr);
    EXPECT_EQ(error, &VMailbox::AccessDeniedError);
    ZBRef<ZTDictionary> hidden = ZBRef<ZTDictionary>::adopt(guest->listMailboxesByFullName("~owner/*", error));
    // The caller owns the returned dictionary, and adopt takes over that reference so it is
    // released at the end of the scope.
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden->count(), 0u);

    // A domain administrator with unlimited mailbox access needs no access list.
    ZBRef<ZTArray> admin = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    admin->addCString("Domain");
    admin->addCString("CanAccessMailboxes");
    ASSERT_EQ(d->setAccessRights("guest", admin.get()), nullptr);
    VMailbox* administered = guest->openMailboxByFullName("~owner/Shared", error, 'a');
    ASSERT_NE(administered, nullptr);
    // Closed before the rights are taken back, so the next open has to pass the check afresh.
    administered->close();
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    ASSERT_EQ(d->setAccessRights("guest", none.get()), nullptr);
    // The same request as before now fails: administrator rights are judged at the open, not
    // remembered from an earlier one.
    EXPECT_EQ(guest->openMailboxByFullName("~owner/Shared", error, 'a'), nullptr);

    // Written by hand in another case, the identifier still names the guest.
    ASSERT_EQ(owner->localAccount()->writeAccessList("Shared", {{"Guest", "lr"}, {"GUEST", "l"}}), nullptr);
    // The two entries for one name in different case are read back as a single one in lower case
    // with the rights "lr".
    EXPECT_EQ(owner->localAccount()->readAccessList("Shared"), (VMailboxAccessList{{"guest", "lr"}}));
    VMailbox* shared = guest->openMailboxByFullName("~owner/Shared", error, 'r');
    ASSERT_NE(shared, nullptr) << (error != nullptr ? error->cString() : "");
    // The mailbox belongs to the account it lies in, not to the one that opened it. The cast makes
    // both sides the same pointer type for the comparison.
    EXPECT_EQ(shared->inAccount(), static_cast<VMailboxOwner*>(owner->localAccount()));
    // Reading is granted, inserting is not.
    EXPECT_EQ(guest->openMailboxByFullName("~owner/Shared", error, 'i'), nullptr);
    // The mailbox is already open for the guest at this point. The right is still checked for the
    // new request, so sharing the open object does not widen access.
    EXPECT_EQ(error, &VMailbox::AccessDeniedError);
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(guest->listMailboxesByFullName("~owner/*", error));
    ASSERT_NE(listed, nullptr);
    EXPECT_NE(dynamic_cast<ZTDictionary*>(listed->objectForKey("~owner/Shared")), nullptr);
    // The listing shows what the guest may look up. INBOX has no entry for it and is left out.
    EXPECT_EQ(listed->objectForKey("~owner/INBOX"), nullptr);
    // Foreign mailboxes are not renamed or removed through a tilde name.
    EXPECT_NE(guest->removeMailboxByFullName("~owner/Shared", false), nullptr);
    EXPECT_NE(owner->removeMailboxByFullName("Shared", false), nullptr);  // in use
    shared->close();
    // The same removal that failed a moment ago succeeds once the guest's hold is gone.
    EXPECT_EQ(owner->removeMailboxByFullName("Shared", false), nullptr);
    ZBRef<VSettings> gone = ZBRef<VSettings>::adopt(owner->readMailboxInfo("Shared"));
    // The info record goes with the mailbox, so a later mailbox of this name cannot take up
    // anything from it.
    EXPECT_EQ(gone->count(), 0u);
    owner->close();
    guest->close();
}

TEST_F(AccountsOnDisk, AccessListThatCannotBeWrittenIsRefusedAndKeptAsItWas)
{
    VAccount* owner = made("sharer");
    ASSERT_NE(owner, nullptr);
    ASSERT_EQ(owner->createMailboxByFullName("Shared"), nullptr);
    ZTError error = nullptr;
    VMailbox* opened = owner->openMailboxByFullName("Shared", error, 'a');
    // Access lists are set through the local mailbox class, while the open returns the general
    // one.
    auto* box = dynamic_cast<VMailboxLocal*>(opened);
    ASSERT_NE(box, nullptr);
    const VMailboxAccessList granted{{"guest", "lr"}};
    ASSERT_EQ(box->setAccessList(granted), nullptr);
    const std::string folder = base + "/Accounts/sharer.macnt";
    // The folder can still be read and entered, but no file can be created or replaced in it, so
    // saving the new list fails.
    ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
    // Root writes through permissions: drop the effective user for the failing writes.
    const bool root = geteuid() == 0;
    // Only the effective user is changed. The real one stays root, which is what allows the way
    // back below.
    if (root) {
        ASSERT_EQ(seteuid(65534), 0);
    }
    // The three results are merely stored here. An ASSERT that returned at this point would leave
    // the process without its rights and the folder closed to writing for the clean-up.
    ZTError whole = box->setAccessList({{"guest", "lrswi"}});
    // Three ways to change the list are tried: the whole list, a single entry for another name,
    // and rights added to an existing entry. Each saves on its own and must report its own
    // failure.
    ZTError one = box->setAccessElement("anyone", "l");
    ZTError changed = box->updateAccessElement("guest", "+w");
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
    EXPECT_NE(whole, nullptr);
    EXPECT_NE(one, nullptr);
    EXPECT_NE(changed, nullptr);
    // The list in memory must be the old one too. A refused change that stayed in memory would
    // hold until the next restart.
    EXPECT_EQ(box->getAccessList(), granted);
    // Closed after the folder is writable again, so whatever the close saves can be written.
    opened->close();
    owner->close();
    stop();
    start();
    owner = openNamed("sharer");
    ASSERT_NE(owner, nullptr);
    // Read after a restart, so this comes from the disk: the failed writes did not damage the
    // saved list.
    EXPECT_EQ(owner->localAccount()->readAccessList("Shared"), granted);
    owner->close();
}

TEST_F(AccountsOnDisk, NamesAreCheckedAndInfoRecordsFollowRenames)
{
    ASSERT_EQ(mainDomain()->createAccount("carl", "macnt", nullptr, false), nullptr);
    VAccount* carl = openNamed("carl");
    ASSERT_NE(carl, nullptr);
    // Covers names that climb out of the account, empty parts, a dot as a part, the empty name, a
    // bare slash and a control character. In the last one the escape ends at the "n", which is no
    // hex digit.
    for (const char* bad : {"../evil", "a/../../b", "a//b", "", "/", "x/./y", "bad\x01name"}) {
        EXPECT_NE(carl->createMailboxByFullName(bad), nullptr) << bad;
        // The error is fresh for each name, so a message left from the name before cannot satisfy
        // the check.
        ZTError error = nullptr;
        EXPECT_EQ(carl->openMailboxByFullName(bad, error, 'r'), nullptr) << bad;
        EXPECT_NE(error, nullptr) << bad;
    }
    std::string account = base + "/Accounts/carl.macnt";
    // Where "../evil" would have ended up had the name been joined to the account's folder
    // unchecked.
    EXPECT_FALSE(fs::exists(base + "/Accounts/evil.mbox"));

    ASSERT_EQ(carl->createMailboxByFullName("Work/"), nullptr);
    ASSERT_EQ(carl->createMailboxByFullName("Work/Q1"), nullptr);
    // Shows how names map to files: the parent part becomes a ".folder" directory and the last
    // part a file with its format's extension.
    EXPECT_TRUE(fs::exists(account + "/Work.folder/Q1.mbox"));
    VAccountLocal* local = carl->localAccount();
    int64_t validity = 0;
    ASSERT_TRUE(local->readMailboxInfo("Work/Q1", "UIDValidity", validity));
    ASSERT_EQ(carl->renameMailboxByFullName("Work/Q1", "Work/Q2", false), nullptr);
    int64_t moved = 0;
    EXPECT_TRUE(local->readMailboxInfo("Work/Q2", "UIDValidity", moved));
    // A renamed mailbox keeps its UID validity, so the UIDs a client already knows stay usable
    // under the new name.
    EXPECT_EQ(moved, validity);
    // The old name must have no record left, or a new mailbox Q1 would start with the figures of
    // the moved one.
    EXPECT_FALSE(local->readMailboxInfo("Work/Q1", "UIDValidity", moved));
    EXPECT_EQ(carl->removeMailboxByFullName("INBOX", false), carl->removeMailboxByFullName("inbox", false));
    // The comparison above would also hold if both removals had succeeded. This makes sure that
    // INBOX is refused.
    EXPECT_NE(carl->removeMailboxByFullName("INBOX", false), nullptr);

    ASSERT_EQ(carl->subscribeMailbox("Work/Q2", true), nullptr);
    ZBRef<ZTDictionary> subscribed = ZBRef<ZTDictionary>::adopt(carl->listSubscription("*"));
    EXPECT_NE(dynamic_cast<ZTDictionary*>(subscribed->objectForKey("Work/Q2")), nullptr);
    carl->close();
}

TEST_F(AccountsOnDisk, OwnMailboxesNamedByTheTildeFormAreTheOwners)
{
    VAccount* erik = made("erik");
    VAccount* olga = made("olga");
    ASSERT_NE(erik, nullptr);
    ASSERT_NE(olga, nullptr);
    // Gives the other account a mailbox that really exists, so the refusals at the end are not
    // just about a missing name.
    ASSERT_EQ(olga->createMailboxByFullName("Theirs"), nullptr);
    std::string account = base + "/Accounts/erik.macnt";
    // The account's own name in any case, as a client copies it from a listing.
    EXPECT_EQ(erik->createMailboxByFullName("~erik/Box"), nullptr);
    EXPECT_TRUE(fs::exists(account + "/Box.mbox"));
    // The target's parent Work does not exist yet and is made by the rename. Source and target
    // spell the account in different case, and both must mean erik.
    EXPECT_EQ(erik->renameMailboxByFullName("~Erik/Box", "~erik/Work/Box", true), nullptr);
    EXPECT_TRUE(fs::exists(account + "/Work.folder/Box.mbox"));
    // Only the folder Work exists, with no mailbox of that name. With true, what lies in it moves
    // along.
    EXPECT_EQ(erik->renameMailboxByFullName("~erik/Work", "Moved", true), nullptr);
    EXPECT_TRUE(fs::exists(account + "/Moved.folder/Box.mbox"));
    bool isOwner = false;
    EXPECT_TRUE(erik->getEffectiveMailboxAccessByFullName("~erik/Moved/Box", 'a', &isOwner, nullptr));
    EXPECT_TRUE(isOwner);
    EXPECT_EQ(erik->removeMailboxByFullName("~erik/Moved/Box", false), nullptr);
    EXPECT_FALSE(fs::exists(account + "/Moved.folder/Box.mbox"));
    // The tilde form of INBOX must be recognised as the same mailbox and get the same answer as
    // the plain name.
    EXPECT_EQ(erik->removeMailboxByFullName("~erik/INBOX", false), erik->removeMailboxByFullName("INBOX", false));
    // Another account's mailbox stays out of reach by either name.
    EXPECT_NE(erik->renameMailboxByFullName("~olga/Theirs", "Mine", false), nullptr);
    // Tried in both directions: the line above would take a mailbox out of the other account, this
    // one would put one in.
    EXPECT_NE(erik->renameMailboxByFullName("Moved", "~olga/Mine", false), nullptr);
    EXPECT_NE(erik->removeMailboxByFullName("~olga/Theirs", false), nullptr);
    // Neither the rename nor the removal may have touched the other account's file.
    EXPECT_TRUE(fs::exists(base + "/Accounts/olga.macnt/Theirs.mbox"));
    erik->close();
    olga->close();
}

TEST_F(AccountsOnDisk, NewMailboxesTakeTheAccountsDefaultMailboxType)
{
    ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The value comes first, then the key. The setting belongs to this one account and is given at
    // its creation.
    settings->setCStringForKey("MailDirMailbox", "DefaultMailboxType");
    ASSERT_EQ(mainDomain()->createAccount("dora", "macnt", settings.get(), false), nullptr);
    VAccount* dora = openNamed("dora");
    ASSERT_NE(dora, nullptr);
    std::string account = base + "/Accounts/dora.macnt";
    // A name with a class's extension still takes that class.
    for (const char* name : {"Work", "Notes.mbox"}) ASSERT_EQ(dora->createMailboxByFullName(name), nullptr) << name;
    // A directory mailbox is a folder on disk and a text mailbox a plain file, so the kind of
    // entry tells which class was used.
    EXPECT_TRUE(fs::is_directory(account + "/Work.mdir"));
    EXPECT_TRUE(fs::is_regular_file(account + "/Notes.mbox"));
    ZTError error = nullptr;
    VMailbox* work = dora->openMailboxByFullName("Work", error, 'w');
    ASSERT_NE(work, nullptr) << error;
    // The mailbox must also work as what it is: it opens by its plain name and takes a message.
    AppendNumbered(work, 1);
    work->close();
    dora->close();

    ASSERT_EQ(mainDomain()->createAccount("tess", "macnt", nullptr, false), nullptr);
    VAccount* tess = openNamed("tess");
    ASSERT_NE(tess, nullptr);
    ASSERT_EQ(tess->createMailboxByFullName("Work"), nullptr);
    // Without the setting the same name gives a text mailbox, which shows that the folder above
    // came from the setting.
    EXPECT_TRUE(fs::is_regular_file(base + "/Accounts/tess.macnt/Work.mbox"));
    tess->close();
}

TEST_F(AccountsOnDisk, RightsByFullNameAndMailboxesOpenedOnBehalfOfAUser)
{
    VDomainLocal* d = mainDomain();
    ASSERT_EQ(d->createAccount("owner", "macnt", nullptr, false), nullptr);
    ASSERT_EQ(d->createAccount("guest", "macnt", nullptr, false), nullptr);
    VAccount* owner = openNamed("owner");
    VAccount* guest = openNamed("guest");
    ASSERT_EQ(owner->createMailboxByFullName("Shared"), nullptr);
    // A name with a dash in front takes rights away: guest has l, r, s and w, loses w and gains p
    // from "anyone".
    ASSERT_EQ(owner->localAccount()->writeAccessList("Shared", {{"guest", "lrsw"}, {"-guest", "w"}, {"anyone", "p"}}),
              nullptr);
    // Starts as true, so the check below shows that the call really set it to false.
    bool isOwner = true;
    std::string rights;
    EXPECT_TRUE(guest->getEffectiveMailboxAccessByFullName("~owner/Shared", 'r', &isOwner, &rights));
    EXPECT_FALSE(isOwner);
    // The result of "lrsw" without "w", with "p" from "anyone" added.
    EXPECT_EQ(rights, "lrsp");
    EXPECT_FALSE(guest->getEffectiveMailboxAccessByFullName("~owner/Shared", 'w', nullptr, nullptr));
    // A negative entry for anyone holds for the guest too.
    ASSERT_EQ(owner->localAccount()->writeAccessList("Shared", {{"guest", "lrsw"}, {"-anyone", "s"}}), nullptr);
    EXPECT_TRUE(guest->getEffectiveMailboxAccessByFullName("~owner/Shared", 'r', nullptr, &rights));
    // Here "lrsw" loses "s" through the entry against anyone, although the guest's own entry
    // grants it.
    EXPECT_EQ(rights, "lrw");
    // Puts the first list back, because the cases further down depend on its "p" for anyone and
    // its missing "w" for the guest.
    ASSERT_EQ(owner->localAccount()->writeAccessList("Shared", {{"guest", "lrsw"}, {"-guest", "w"}, {"anyone", "p"}}),
              nullptr);
    EXPECT_FALSE(guest->getEffectiveMailboxAccessByFullName("~owner/INBOX", 'l', nullptr, &rights));
    // The string still held "lrw" from the call before, so a refusal has to empty it and not leave
    // it alone.
    EXPECT_EQ(rights, "");
    EXPECT_TRUE(guest->getEffectiveMailboxAccessByFullName("INBOX", 'a', &isOwner, &rights));
    EXPECT_TRUE(isOwner);
    // An account has the full set of rights on its own mailbox without an access list.
    EXPECT_EQ(rights, "lrswipcda");
    EXPECT_FALSE(guest->getEffectiveMailboxAccessByFullName("~nobody/INBOX", 'l', nullptr, nullptr));

    // On behalf of a user known by name: its entry, "anyone", never more.
    struct Case {
        // The mailbox's full name with its tilde part. The user stands apart from it, because no
        // account is open for that user here.
        const char* name;
        const char* user;
        char right;
        // The expected error, compared by address. Null means that the open must succeed.
        const ZTConstantString* error;
    } cases[] = {
        {"~owner/Shared", "guest", 'r', nullptr},
        {"~owner/Shared", "guest@main.test", 'r', nullptr},
        {"~owner/Shared", "list@lists.test", 'p', nullptr},
        {"~owner/Shared", "list@lists.test", 'r', &VMailbox::AccessDeniedError},
        {"~owner/Shared", "guest", 'w', &VMailbox::AccessDeniedError},
        {"~owner/INBOX", "owner", 'i', nullptr},
        {"Shared", "guest", 'r', &VAccount::NotQualifiedMailboxError},
        {"~owner", "guest", 'r', &VAccountMailboxes::IllegalUserError},
        {"~nobody/INBOX", "guest", 'r', &VAccount::AccountNotFoundError},
    };
    for (const Case& c : cases) {
        ZTError error = nullptr;
        // A static call, so it works from the two names alone. What it returns is open and has to
        // be closed by the caller.
        VMailbox* box = VAccount::openForeignMailboxOnBehalf(c.name, c.user, error, c.right);
        EXPECT_EQ(error, c.error) << c.name << " " << c.user << " " << (error ? error->cString() : "");
        EXPECT_EQ(box != nullptr, c.error == nullptr) << c.name << " " << c.user;
        if (box != nullptr) box->close();
    }
    owner->close();
    guest->close();
}

TEST_F(AccountsOnDisk, CreationMakesTheTemplatesMailboxesSubscriptionAndAliases)
{
    VDomainLocal* d = mainDomain();
    ZBRef<VSettings> t = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    ZBRef<ZTArray> boxes = ZBRef<ZTArray>::adopt(new ZTArray(3, ZTObject::plainObject));
    // The lower-case "inbox" must give the account's INBOX and not a second mailbox beside it.
    for (const char* n : {"inbox", "Sent", "Drafts"}) boxes->addCString(n);
    ZBRef<ZTArray> subscribed = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    subscribed->addCString("Sent");
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // "Outbox" is the alias and "Sent" the mailbox it stands for: the target is the value and
    // comes first.
    aliases->setCStringForKey("Sent", "Outbox");
    t->setObjectForKey(boxes.get(), "InitialMailboxes");
    t->setObjectForKey(subscribed.get(), "InitialSubscription");
    t->setObjectForKey(aliases.get(), "InitialMailboxAliases");
    // The template has to be in place before the account is created, since it is applied at
    // creation.
    ASSERT_EQ(d->setAccountTemplate(t.get()), nullptr);
    ASSERT_EQ(d->createAccount("dana", "macnt", nullptr, false), nullptr);

    std::string account = base + "/Accounts/dana.macnt";
    for (const char* f : {"/INBOX.mbox", "/Sent.mbox", "/Drafts.mbox"})
        EXPECT_TRUE(fs::exists(account + f)) << f;
    std::string settings = [&] {
        std::ifstream in(account + "/account.settings");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // The three lists are used up when the account is made. Copied into the account's own settings
    // they would be found here by their common start "Initial".
    EXPECT_EQ(settings.find("Initial"), std::string::npos) << settings;

    VAccount* dana = openNamed("dana");
    ASSERT_NE(dana, nullptr);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(dana->listMailboxesByFullName("*", error));
    ASSERT_NE(listed, nullptr);
    for (const char* n : {"INBOX", "Sent", "Drafts"}) {
        auto* record = dynamic_cast<ZTDictionary*>(listed->objectForKey(n));
        ASSERT_NE(record, nullptr) << n;
        // The mailboxes made from the template have a full info record, as one created by hand
        // would have.
        EXPECT_NE(record->stringForKey("UIDValidity"), nullptr) << n;
    }
    // The alias is listed beside the mailboxes, its target's sub-mailboxes under its name.
    auto* alias = dynamic_cast<ZTArray*>(listed->objectForKey("Outbox"));
    ASSERT_NE(alias, nullptr);
    // An alias appears as an array, where a mailbox appears as a dictionary. It is empty because
    // Sent has no sub-mailboxes yet.
    EXPECT_EQ(alias->count(), 0);
    ASSERT_EQ(dana->createMailboxByFullName("Sent/2024"), nullptr);
    ZBRef<ZTDictionary> below = ZBRef<ZTDictionary>::adopt(dana->listMailboxesByFullName("Out*", error));
    ASSERT_NE(below, nullptr);
    // The alias itself and Outbox/2024, which is the new Sent/2024 seen through the alias.
    EXPECT_EQ(below->count(), 2u);
    EXPECT_NE(dynamic_cast<ZTDictionary*>(below->objectForKey("Outbox/2024")), nullptr);
    ZBRef<ZTDictionary> subscription = ZBRef<ZTDictionary>::adopt(dana->listSubscription(nullptr));
    EXPECT_EQ(subscription->count(), 1u);
    EXPECT_NE(subscription->objectForKey("Sent"), nullptr);
    // The alias names the mailbox it stands for.
    VMailbox* sent = dana->openMailboxByFullName("Sent", error, 'r');
    VMailbox* outbox = dana->openMailboxByFullName("Outbox", error, 'r');
    EXPECT_NE(sent, nullptr);
    // Both names lead to the same open object, and each of the two opens is closed on its own
    // below.
    EXPECT_EQ(outbox, sent);
    if (outbox != nullptr) outbox->close();
    if (sent != nullptr) sent->close();
    dana->close();
}

// The subscription's entries come from one listing of the account; each must be what the
// listing of that name alone gives: a record, a folder with or without its same-named
// mailbox, an alias, another account's mailbox, or nothing for a name that does not open.
TEST_F(AccountsOnDisk, SubscriptionEntriesAreTheirOwnListings)
{
    VAccount* erin = made("erin");
    VAccount* frank = made("frank");
    ASSERT_NE(erin, nullptr);
    ASSERT_NE(frank, nullptr);
    ASSERT_EQ(frank->createMailboxByFullName("Shared"), nullptr);
    ASSERT_EQ(frank->localAccount()->writeAccessList("Shared", {{"erin", "lr"}}), nullptr);
    // Gives the kinds that differ in a listing: Work is a mailbox and a folder, Plain is just a
    // folder, and Deep comes into being as the parent of Leaf.
    for (const char* n : {"Work", "Work/Q1", "Plain/", "Plain/Deep/Leaf", "Sent"})
        ASSERT_EQ(erin->createMailboxByFullName(n), nullptr) << n;
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    aliases->setCStringForKey("Sent", "Outbox");
    ASSERT_EQ(erin->updateMailboxAliases(aliases.get()), nullptr);
    ASSERT_EQ(erin->createMailboxByFullName("Sent/2024"), nullptr);
    // Includes names that do not exist and a mailbox of the other account that was never made.
    // Subscribing accepts them all, so the listing has to cope with them.
    const char* names[] = {"INBOX", "Work", "Work/Q1", "Plain", "Plain/Deep", "Plain/Deep/Leaf", "Gone",
                           "Work/Gone", "Outbox", "Outbox/2024", "~frank/Shared", "~frank/Hidden"};
    for (const char* n : names) ASSERT_EQ(erin->subscribeMailbox(n, true), nullptr) << n;
    // Kind and size of an entry: a record (-1) or an array of its count.
    auto shape = [](ZTObject* entry) -> int {
        // The codes are negative, so none can be mistaken for an array's count: -2 for no entry,
        // -1 for a record and -3 for another type.
        if (entry == nullptr) return -2;
        if (dynamic_cast<ZTDictionary*>(entry) != nullptr) return -1;
        auto* array = dynamic_cast<ZTArray*>(entry);
        return array != nullptr ? array->count() : -3;
    };
    ZBRef<ZTDictionary> subscription = ZBRef<ZTDictionary>::adopt(erin->listSubscription(nullptr));
    // No subscribed name is dropped, not even one that leads nowhere.
    ASSERT_EQ(subscription->count(), std::size(names));
    for (const char* n : names) {
        ZTError error = nullptr;
        ZBRef<ZTDictionary> alone = ZBRef<ZTDictionary>::adopt(erin->listMailboxesByFullName(n, error));
        // A name whose own listing is empty is expected as 0, an empty array, and not as a missing
        // entry.
        int expected = alone != nullptr && alone->objectForKey(n) != nullptr ? shape(alone->objectForKey(n)) : 0;
        EXPECT_EQ(shape(subscription->objectForKey(n)), expected) << n;
    }
    // These fixed values keep the loop above from passing on two equal but wrong listings. Work is
    // a folder with a mailbox of the same name, so its array holds one item.
    EXPECT_EQ(shape(subscription->objectForKey("Work")), 1);
    EXPECT_EQ(shape(subscription->objectForKey("Plain")), 0);
    // A missing mailbox looks the same as the plain folder above: an empty array.
    EXPECT_EQ(shape(subscription->objectForKey("Gone")), 0);
    EXPECT_EQ(shape(subscription->objectForKey("Outbox/2024")), -1);
    EXPECT_EQ(shape(subscription->objectForKey("~frank/Shared")), -1);
    // A pattern keeps the names it matches.
    ZBRef<ZTDictionary> work = ZBRef<ZTDictionary>::adopt(erin->listSubscription("Work*"));
    // Work, Work/Q1 and Work/Gone match. The pattern works on the subscribed names, so the one
    // without a mailbox counts as well.
    EXPECT_EQ(work->count(), 3u);
    EXPECT_EQ(shape(work->objectForKey("Work/Q1")), -1);
    erin->close();
    frank->close();
}

}  // namespace
