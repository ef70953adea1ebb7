// Mailbox names mapped to files and folders of an account: creation with folders and formats,
// renames (the INBOX too), removals with and without sub-mailboxes, listings, sizes, hostile
// names and the external INBOX's confinement.

// system
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTUnixError.h"

// accounts
#include "accounts/VAccountMailboxes.h"
#include "tests/accounts/MailboxTestSupport.h"
#include "tests/kernel/KernelTestSupport.h"

namespace fs = std::filesystem;

namespace {

class AccountMailboxes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/mailboxes.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        base = folder;
        fs::create_directory(base + "/a.macnt");
        account.path = base + "/a.macnt";
        account.list = &list;  // as the account object runs it
    }
    void TearDown() override { fs::remove_all(base); }
    std::set<std::string> listed(const char* pattern)
    {
        VAccountMailboxes boxes(account);
        ZBRef<ZTDictionary> d = ZBRef<ZTDictionary>::adopt(boxes.listMailboxes(pattern));
        std::set<std::string> names;
        for (unsigned int i = 0; i < d->count(); i++)
            names.insert(std::string(d->keyAtIndex(i)) + (ZTArray::inClass(d->objectAtIndex(i)) ? "/" : ""));
        return names;
    }
    // The folder's last change moved back by seconds (kept entries need a settled folder).
    static void age(const std::string& folder, int seconds)
    {
        struct stat st;
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        times[1].tv_sec -= seconds;
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    }
    std::string base;
    VAccountMailboxList list;
    VAccountMailboxes::Account account;
};

TEST_F(AccountMailboxes, CreateFoldersFormatsAndLookups)
{
    VAccountMailboxes boxes(account);
    // Missing parents become folders.
    ASSERT_EQ(boxes.createMailbox("Work/2024/Q1"), nullptr);
    EXPECT_TRUE(fs::is_regular_file(account.path + "/Work.folder/2024.folder/Q1.mbox"));
    EXPECT_EQ(boxes.createMailbox("Work/2024/"), &VAccount::MailboxAlreadyExistsError);
    EXPECT_EQ(boxes.createMailbox("Work/2024/Q1"), &VAccount::MailboxAlreadyExistsError);
    ASSERT_EQ(boxes.createMailbox("Work/2025/"), nullptr);
    EXPECT_TRUE(fs::is_directory(account.path + "/Work.folder/2025.folder"));
    ASSERT_EQ(boxes.createMailbox("Drafts.mdir"), nullptr);
    EXPECT_TRUE(fs::is_directory(account.path + "/Drafts.mdir"));
    ASSERT_EQ(boxes.createMailbox("Notes.txt"), nullptr);
    EXPECT_TRUE(fs::exists(account.path + "/Notes.txt.mbox"));
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    EXPECT_EQ(boxes.createMailbox("inbox"), &VAccount::MailboxAlreadyExistsError);
    EXPECT_EQ(boxes.createMailbox(".mdir"), &VAccountMailboxes::BadMailboxNameError);
    EXPECT_EQ(boxes.createMailbox("Work/.mdir"), &VAccountMailboxes::BadMailboxNameError);
    // Below the top a level named inbox is an ordinary name, listed as it is opened.
    ASSERT_EQ(boxes.createMailbox("Work/inbox"), nullptr);

    ZTError error = nullptr;
    EXPECT_EQ(boxes.pathToOpen("Missing", error), "");
    EXPECT_EQ(error, &VAccount::MailboxDoesNotExistButCanBeCreatedError);
    EXPECT_EQ(boxes.pathToOpen("Work", error), "");
    EXPECT_EQ(error, &VAccount::OnlyFolderExistButMailboxCanBeCreatedError);
    EXPECT_EQ(boxes.pathToOpen("Work/2024/Q1", error), account.path + "/Work.folder/2024.folder/Q1.mbox");

    EXPECT_EQ(boxes.pathToOpen("Work/inbox", error), account.path + "/Work.folder/inbox.mbox");

    EXPECT_EQ(listed("*"), (std::set<std::string>{"Drafts", "INBOX", "Notes.txt", "Work/", "Work/2024/",
                                                  "Work/2024/Q1", "Work/2025/", "Work/inbox"}));
    EXPECT_EQ(listed("%"), (std::set<std::string>{"Drafts", "INBOX", "Notes.txt", "Work/"}));
    EXPECT_EQ(listed("Work/%"), (std::set<std::string>{"Work/2024/", "Work/2025/", "Work/inbox"}));
}

// The folder entries are kept while the folder stands still: a change by another program shows
// once the folder's time moves, one of the account's own at once, even within one clock tick.
TEST_F(AccountMailboxes, KeptEntriesFollowChanges)
{
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    age(account.path, 10);
    EXPECT_TRUE(boxes.mailboxExists("Work"));
    EXPECT_FALSE(boxes.mailboxExists("Other"));

    // Made behind the account's back with the folder's time put back as it was: the kept
    // entries still answer (what a change in the same clock tick would look like).
    struct stat before;
    ASSERT_EQ(::stat(account.path.c_str(), &before), 0);
    { std::ofstream(account.path + "/Other.mbox") << ""; }
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    EXPECT_FALSE(boxes.mailboxExists("Other"));
    // The folder's time moved: read again.
    age(account.path, 5);
    EXPECT_TRUE(boxes.mailboxExists("Other"));
    EXPECT_EQ(listed("%"), (std::set<std::string>{"Other", "Work"}));

    // The account's own changes are seen at once, whatever the folder's time says.
    ASSERT_EQ(::stat(account.path.c_str(), &before), 0);
    ASSERT_EQ(boxes.createMailbox("Third"), nullptr);
    times[0] = before.st_atim;
    times[1] = before.st_mtim;
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    EXPECT_TRUE(boxes.mailboxExists("Third"));
    uint64_t removed = 0;
    ASSERT_EQ(boxes.removeMailbox("Work", false, removed), nullptr);
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    EXPECT_FALSE(boxes.mailboxExists("Work"));
    ASSERT_EQ(boxes.renameMailbox("Third", "Fourth", false), nullptr);
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    EXPECT_EQ(listed("*"), (std::set<std::string>{"Fourth", "Other"}));

    // A link put in place of a mailbox is no mailbox, kept or not.
    fs::remove(account.path + "/Other.mbox");
    fs::create_symlink("/etc/passwd", account.path + "/Other.mbox");
    age(account.path, 3);
    EXPECT_FALSE(boxes.mailboxExists("Other"));
}

// A file of the account's own that is no mailbox (its info) moves the folder's time but keeps
// the entries, until the folder is at rest: then it is read once more, for another program's
// change that may share the new time. A change of another program first is never covered.
TEST_F(AccountMailboxes, OwnChangesOfOtherFilesKeepTheEntries)
{
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    // A text mailbox's index is made with it, so that its first writing adds no entry.
    EXPECT_TRUE(fs::is_regular_file(account.path + "/Work.mbox.index"));
    EXPECT_EQ(fs::file_size(account.path + "/Work.mbox.index"), 0u);
    age(account.path, 10);
    EXPECT_TRUE(boxes.mailboxExists("Work"));

    auto ownWrite = [&] {
        struct stat before;
        ASSERT_EQ(::stat(account.path.c_str(), &before), 0);
        fs::remove(account.path + "/account.info");
        { std::ofstream(account.path + "/account.info") << "{}"; }
        list.ownChange(account.path, before);
    };
    ownWrite();
    // Slipped in with the time put back to what the own write left: unseen while kept.
    struct stat after;
    ASSERT_EQ(::stat(account.path.c_str(), &after), 0);
    { std::ofstream(account.path + "/Hidden.mbox") << ""; }
    struct timespec times[2] = {after.st_atim, after.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    const uint64_t changes = list.changes();
    EXPECT_FALSE(boxes.mailboxExists("Hidden"));
    // At rest, read once more.
    usleep(150 * 1000);
    EXPECT_TRUE(boxes.mailboxExists("Hidden"));
    EXPECT_EQ(list.changes(), changes);

    // Another program's change ahead of the own write is read.
    age(account.path, 10);
    EXPECT_TRUE(boxes.mailboxExists("Work"));
    { std::ofstream(account.path + "/Outside.mbox") << ""; }
    ownWrite();
    EXPECT_TRUE(boxes.mailboxExists("Outside"));
}

// Entries read while the folder's time is recent answer until the folder is at rest, then it
// is read once more: a change of another program in the same clock tick shows then, one that
// moves the folder's time at once.
TEST_F(AccountMailboxes, EntriesReadWhileRecentAreReadAgainAtRest)
{
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    EXPECT_TRUE(boxes.mailboxExists("Work"));  // read with the folder just changed
    struct stat read;
    ASSERT_EQ(::stat(account.path.c_str(), &read), 0);
    { std::ofstream(account.path + "/Same.mbox") << ""; }
    const struct timespec times[2] = {read.st_atim, read.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), times, 0), 0);
    EXPECT_FALSE(boxes.mailboxExists("Same"));
    usleep(150 * 1000);
    EXPECT_TRUE(boxes.mailboxExists("Same"));

    // Recent again by another program's hand: seen at once.
    { std::ofstream(account.path + "/Moved.mbox") << ""; }
    EXPECT_TRUE(boxes.mailboxExists("Moved"));
}

// A folder whose time is ahead of the clock never comes to rest: what is read then is not kept.
TEST_F(AccountMailboxes, AFolderTimeAheadOfTheClockIsNotKept)
{
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    struct timespec ahead[2];
    clock_gettime(CLOCK_REALTIME, &ahead[0]);
    ahead[0].tv_sec += 3600;
    ahead[1] = ahead[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), ahead, 0), 0);
    EXPECT_TRUE(boxes.mailboxExists("Work"));
    { std::ofstream(account.path + "/Same.mbox") << ""; }
    ASSERT_EQ(::utimensat(AT_FDCWD, account.path.c_str(), ahead, 0), 0);
    EXPECT_TRUE(boxes.mailboxExists("Same"));
}

// Out of descriptors a folder cannot be read: its mailboxes are not missing, and once the
// descriptors are back they are found, not the empty read kept.
TEST_F(AccountMailboxes, AFolderThatCannotBeReadNowIsNotKeptEmpty)
{
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Work/Old"), nullptr);
    age(account.path, 10);
    ZTError error = nullptr;
    {
        // The soft limit at the lowest free number: nothing more opens.
        rlimit before{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
        int lowest = ::dup(0);
        ASSERT_GE(lowest, 0);
        ::close(lowest);
        rlimit none = before;
        none.rlim_cur = rlim_t(lowest);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        std::string inbox = boxes.pathToOpen("INBOX", error);
        ZTError inboxError = error;
        std::string work = boxes.pathToOpen("Work", error);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_EQ(inbox, "");
        EXPECT_EQ(inboxError, ZTUnixError(EMFILE));
        EXPECT_EQ(work, "");
        EXPECT_EQ(error, ZTUnixError(EMFILE));
    }
    EXPECT_EQ(boxes.pathToOpen("INBOX", error), account.path + "/INBOX.mbox");
    EXPECT_EQ(boxes.pathToOpen("Work", error), account.path + "/Work.mbox");
    EXPECT_EQ(listed("*"), (std::set<std::string>{"INBOX", "Work/", "Work/Old"}));
}

TEST_F(AccountMailboxes, HostileNamesCreateNothing)
{
    VAccountMailboxes boxes(account);
    fs::create_directories(base + "/outside");
    fs::create_directory_symlink(base + "/outside", account.path + "/link.folder");
    const char* names[] = {"../x", "a/../../x", "/etc/x", ".hidden", "a//b", "..", "a/./b", "x\ny",
                           "x\x01", "a\\b", "link/x", ""};
    for (const char* n : names) EXPECT_NE(boxes.createMailbox(n), nullptr) << n;
    EXPECT_NE(boxes.createMailbox(std::string(300, 'a').c_str()), nullptr);
    EXPECT_TRUE(fs::is_empty(base + "/outside"));
    EXPECT_EQ(listed("*"), std::set<std::string>{});
}

TEST_F(AccountMailboxes, RenamesAndRemovals)
{
    std::set<std::string> open;
    account.isOpen = [&open](const std::string& n, bool prefix) {
        for (const std::string& o : open)
            if (prefix ? o.rfind(n, 0) == 0 : o == n) return true;
        return false;
    };
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    { std::ofstream(account.path + "/INBOX.mbox") << "From x\n"; }
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Work/"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Work/A"), nullptr);

    EXPECT_EQ(boxes.renameMailbox("Work", "Work/", true), &VAccountMailboxes::BadMailboxNameError);
    // Into its own submailboxes: refused before any folder is made.
    EXPECT_EQ(boxes.renameMailbox("Work", "Work/Kid/Deeper", true), &VAccountMailboxes::BadMailboxNameError);
    EXPECT_FALSE(fs::exists(account.path + "/Work.folder/Kid.folder"));
    EXPECT_EQ(boxes.renameMailbox("INBOX", "Work", false), &VAccount::MailboxAlreadyExistsError);
    ASSERT_EQ(boxes.renameMailbox("INBOX", "Old", false), nullptr);
    EXPECT_EQ(fs::file_size(account.path + "/Old.mbox"), 7u);
    EXPECT_EQ(fs::file_size(account.path + "/INBOX.mbox"), 0u);

    open.insert("Work/A");
    EXPECT_EQ(boxes.renameMailbox("Work", "Job", true), &VAccountMailboxes::SubInUseError);
    uint64_t removed = 0;
    EXPECT_EQ(boxes.removeMailbox("Work/A", false, removed), &VAccountMailboxes::InUseError);
    open.clear();
    ASSERT_EQ(boxes.renameMailbox("Work", "Job", true), nullptr);
    EXPECT_TRUE(fs::exists(account.path + "/Job.folder/A.mbox"));
    // Missing parents of the new name become folders; a missing source makes none.
    EXPECT_EQ(boxes.renameMailbox("Missing", "New/Deep/Box", true), &VAccountMailboxes::MailboxNotFoundError);
    EXPECT_FALSE(fs::exists(account.path + "/New.folder"));
    ASSERT_EQ(boxes.renameMailbox("Old", "New/Deep/Box", true), nullptr);
    EXPECT_EQ(fs::file_size(account.path + "/New.folder/Deep.folder/Box.mbox"), 7u);
    ASSERT_EQ(boxes.renameMailbox("New/Deep/Box", "Old", true), nullptr);

    EXPECT_EQ(boxes.removeMailbox("inbox", false, removed), &VAccountMailboxes::InboxRemoveError);
    ASSERT_EQ(boxes.removeMailbox("Job", false, removed), nullptr);  // the folder stays
    EXPECT_TRUE(fs::exists(account.path + "/Job.folder/A.mbox"));
    EXPECT_EQ(boxes.removeMailbox("Job", false, removed), &VAccountMailboxes::SubExistError);
    ASSERT_EQ(boxes.removeMailbox("Job", true, removed), nullptr);
    EXPECT_FALSE(fs::exists(account.path + "/Job.folder"));
    EXPECT_EQ(boxes.removeMailbox("Job", true, removed), &VAccountMailboxes::MailboxNotFoundError);

    { std::ofstream(account.path + "/account.settings") << "{ a = b; }"; }
    EXPECT_EQ(boxes.calculateSize(), 7u);  // Old only: service files do not count
}

TEST_F(AccountMailboxes, ExternalInboxStaysInItsFolder)
{
    fs::create_directories(base + "/spool");
    account.externalPrefix = base + "/spool";
    account.owner = "root";
    account.external = base + "/spool/a";
    EXPECT_EQ(VAccountMailboxes(account).createMailbox("INBOX"), &VAccountMailboxes::ExternalPlaceError);  // never root
    account.owner = "nobody";
    account.external = base + "/spool/../a";
    EXPECT_EQ(VAccountMailboxes(account).createMailbox("INBOX"), &VAccountMailboxes::ExternalPlaceError);
    fs::create_symlink(base + "/victim", base + "/spool/b");
    account.external = base + "/spool/b";
    (void)VAccountMailboxes(account).createMailbox("INBOX");  // an existing entry is left as it is
    EXPECT_FALSE(fs::exists(base + "/victim"));
    account.external = base + "/spool/c";
    VAccountMailboxes boxes(account);
    if (getuid() == 0) {
        ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
        struct stat st;
        ASSERT_EQ(::stat(account.external.c_str(), &st), 0);
        EXPECT_NE(st.st_uid, 0u);
        EXPECT_EQ(boxes.renameMailbox("INBOX", "x", false), &VAccountMailboxes::ExternalRenameError);
    }
    EXPECT_EQ(listed("*").count("INBOX"), 1u);
}

// With the mailbox layer running, files are made, opened, sized and removed by their classes.
TEST_F(AccountMailboxes, RegisteredClassesMakeAndOpenMailboxes)
{
    ZTThread::init();
    VMailboxClass::initAll();
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Drafts.mdir"), nullptr);
    EXPECT_EQ(boxes.createMailbox("Drafts.mdir"), &VAccount::MailboxAlreadyExistsError);
    TestOwner owner;
    ZTError error = nullptr;
    ZBRef<VMailboxLocal> inbox = ZBRef<VMailboxLocal>::adopt(boxes.openMailbox(&owner, "inbox", error));
    ASSERT_TRUE(inbox) << error->cString();
    inbox.reset();
    ZBRef<VMailboxLocal> drafts = ZBRef<VMailboxLocal>::adopt(boxes.openMailbox(&owner, "Drafts", error));
    ASSERT_TRUE(drafts) << error->cString();
    drafts.reset();
    EXPECT_EQ(boxes.openMailbox(&owner, "Missing", error), nullptr);
    EXPECT_EQ(error, &VAccount::MailboxDoesNotExistButCanBeCreatedError);
    uint64_t removed = 0;
    ASSERT_EQ(boxes.removeMailbox("Drafts", false, removed), nullptr);
    EXPECT_FALSE(fs::exists(account.path + "/Drafts.mdir"));
}

// A text mailbox past 4 GB (a sparse file: only its size is read) is counted and, removed,
// taken off the account's total whole, alone or inside a removed folder.
TEST_F(AccountMailboxes, MailboxesPastFourGBAreCountedWhole)
{
    ZTThread::init();
    VMailboxClass::initAll();
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Archive"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Old/"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Old/Years"), nullptr);
    const uint64_t big = 4521468796ull, bigger = (uint64_t(1) << 32) + 7;
    fs::resize_file(account.path + "/Archive.mbox", big);
    fs::resize_file(account.path + "/Old.folder/Years.mbox", bigger);
    EXPECT_EQ(boxes.calculateSize(), big + bigger);
    uint64_t removed = 0;
    ASSERT_EQ(boxes.removeMailbox("Archive", false, removed), nullptr);
    EXPECT_EQ(removed, big);
    removed = 0;
    ASSERT_EQ(boxes.removeMailbox("Old", true, removed), nullptr);
    EXPECT_EQ(removed, bigger);
    EXPECT_EQ(boxes.calculateSize(), 0u);
}

// An account whose new mailboxes are directories gets a directory INBOX again after renaming
// its INBOX away, and names without an extension take that format too.
TEST_F(AccountMailboxes, RenamedInboxComesBackInTheDefaultFormat)
{
    ZTThread::init();
    VMailboxClass::initAll();
    account.defaultExtension = "mdir";
    VAccountMailboxes boxes(account);
    ASSERT_EQ(boxes.createMailbox("INBOX"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Notes.mbox"), nullptr);
    ASSERT_EQ(boxes.createMailbox("Work"), nullptr);
    ASSERT_EQ(boxes.renameMailbox("INBOX", "Old", false), nullptr);
    for (const char* made : {"/INBOX.mdir", "/Old.mdir", "/Work.mdir"})
        EXPECT_TRUE(fs::is_directory(account.path + made)) << made;
    EXPECT_TRUE(fs::is_regular_file(account.path + "/Notes.mbox"));
    EXPECT_FALSE(fs::exists(account.path + "/INBOX.mbox"));
}

TEST(MailboxFullNames, SplitIntoAccountAndName)
{
    struct Case {
        const char* full;
        const char* domain;
        const char* user;
        const char* name;
        ZTError error;
    } cases[] = {
        {nullptr, nullptr, "", "INBOX", nullptr},
        {"inbox/Drafts", nullptr, "", "INBOX/Drafts", nullptr},
        {"inboxes", nullptr, "", "inboxes", nullptr},
        {"~/Work", nullptr, "", "Work", nullptr},
        {"//Work", nullptr, "", "Work", nullptr},
        {"~bob/Sent", nullptr, "bob", "Sent", nullptr},
        {"~bob/Sent", "one.test", "bob@one.test", "Sent", nullptr},
        {"~bob%x/Sent", "one.test", "bob%x", "Sent", nullptr},
        {"~bob", nullptr, "", "", &VAccountMailboxes::IllegalUserError},
        {"~/", nullptr, "", "", nullptr},
    };
    for (const Case& c : cases) {
        std::string user, name;
        ZTError error = VAccountMailboxes::splitFullName(c.full, c.domain, user, name);
        EXPECT_EQ(error, c.error) << (c.full ? c.full : "null");
        if (error != nullptr) continue;
        EXPECT_EQ(user, c.user) << c.full;
        EXPECT_EQ(name, c.name) << c.full;
    }
    std::string user, name;
    EXPECT_EQ(VAccountMailboxes::splitFullName(std::string(255, 'a').c_str(), nullptr, user, name),
              &VAccount::BadMailboxNameError);
}

TEST(MailboxFullNames, ExternalLocationGivesPathAndConfiningFolder)
{
    std::string path, prefix;
    ASSERT_TRUE(VAccountMailboxes::composeExternalMailboxFilePath("/var/mail/*", "bob", path, prefix));
    EXPECT_EQ(path, "/var/mail/bob");
    EXPECT_EQ(prefix, "/var/mail");
    ASSERT_TRUE(VAccountMailboxes::composeExternalMailboxFilePath("/home/*/mail/inbox", "bob", path, prefix));
    EXPECT_EQ(path, "/home/bob/mail/inbox");
    EXPECT_EQ(prefix, "/home");
    EXPECT_FALSE(VAccountMailboxes::composeExternalMailboxFilePath("", "bob", path, prefix));
    EXPECT_FALSE(VAccountMailboxes::composeExternalMailboxFilePath("mail/*", "bob", path, prefix));
    EXPECT_FALSE(VAccountMailboxes::composeExternalMailboxFilePath(("/" + std::string(250, 'a') + "/*").c_str(), "bobby", path, prefix));
}

TEST(MailboxFullNames, AdministrationRights)
{
    ZBRef<ZTArray> master = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    master->addCString("Master");
    ZBRef<ZTArray> admin = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    admin->addCString("Domain");
    admin->addCString("CanCreateAccounts");
    EXPECT_TRUE(VAccountMailboxes::hasServerAccessRight(true, master.get(), "Monitor"));
    EXPECT_FALSE(VAccountMailboxes::hasServerAccessRight(false, master.get(), "Monitor"));
    EXPECT_EQ(VAccountMailboxes::getDomainSettingsAccessRight(true, "main.test", master.get(), "x.test", "CanCreateLists"), nullptr);
    EXPECT_EQ(VAccountMailboxes::getDomainSettingsAccessRight(false, "one.test", admin.get(), "one.test", "CanCreateAccounts"), nullptr);
    EXPECT_EQ(VAccountMailboxes::getDomainSettingsAccessRight(false, "one.test", admin.get(), "two.test", nullptr),
              &VAccountMailboxes::SystemAccessDeniedError);
    EXPECT_EQ(VAccountMailboxes::getDomainSettingsAccessRight(false, "one.test", admin.get(), "one.test", "CanCreateLists"),
              &VAccountMailboxes::SystemAccessDeniedError);
    EXPECT_EQ(VAccountMailboxes::getDomainSettingsAccessRight(false, "one.test", nullptr, "one.test", nullptr),
              &VAccountMailboxes::SystemAccessDeniedError);
}

}  // namespace
