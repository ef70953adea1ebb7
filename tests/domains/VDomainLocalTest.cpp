// Local domains on disk: start-up folders, accounts created, renamed and removed through the
// hash and its index, hostile names, a killed writer, and the first postmaster.

// system
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// directory
#include "directory/VDataSet.h"

// domains and accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccount.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailboxClass.h"
#include "accounts/VMailboxLocal.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainLocal.h"
#include "domains/VDomainSettings.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace fs = std::filesystem;

namespace {

// Runs the local domain code against a real folder tree below a temporary base and checks both
// what the domain calls answer and what lies on disk. SetUp makes the base and starts the domains,
// a test changes accounts or plants files, and often a restart shows what the next start makes of
// them. Files planted or damaged to imitate a crash are written between stop() and start(), so
// that the running domains do not work on them at the same time. The console text of the latest
// start is kept for the tests, while access-name hooks, home-server hooks and the console sink are
// process-wide and must be put back before the next test.
class LocalDomains : public LocalDomainRig {
protected:
    // Runs once, before the first SetUp, so these static set-up calls are in place by the time any
    // domain is started.
    static void SetUpTestSuite()
    {
        VDataSetFileClass::initAll();
        VAccessMode::installDomainReader();
        VMailboxClass::initAll();
    }
    void SetUp() override
    {
        // A memory file system where there is one: these tests check names and files, and the
        // ten thousand accounts would otherwise spend minutes in fsync.
        ASSERT_NO_FATAL_FAILURE(makeBase("localdom", true));
        // Reached only when makeBase had no fatal failure: the macro above returns from SetUp
        // otherwise, and the domains are not started without a base folder.
        start();
    }
    void TearDown() override
    {
        // The program starts without the account layer's access-list scans; a test that
        // installed them would make every rename of the next one open every account.
        VDomainLayer::setAccessNameRenamers(nullptr, nullptr);
        // The domains stop before their folder is deleted, so nothing is still writing below the
        // base while it goes. A test must therefore end with the domains started, as this stop
        // belongs to that start.
        stop();
        removeBase();
    }
    void start()
    {
        // Replaced, not appended, at each start: after a restart the field holds only what the
        // latest start printed, and stays empty if it printed nothing.
        console = startDomains();
    }
    void stop() { stopDomains(); }
    void restart()
    {
        stop();
        start();
    }
    // The fatal assertion at the end returns only from this helper. A test that must not go on
    // with the old settings wraps the call in ASSERT_NO_FATAL_FAILURE.
    void useSettings(VDomainLocal* d, const char* foldering, bool index)
    {
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        s->setCStringForKey(foldering, "Foldering");
        s->setCStringForKey(index ? "YES" : "NO", "FolderIndex");
        ASSERT_EQ(d->setSettings(s.get()), nullptr);
    }
    // Every file and folder below the base, as paths relative to it.
    std::set<std::string> tree() const
    {
        // Directory order is unspecified, so a sorted set makes two snapshots comparable. Only
        // names are compared, not contents, and the iterator does not descend into symbolic links
        // to folders.
        std::set<std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(base))
            all.insert(fs::relative(entry.path(), base).string());
        return all;
    }

    std::string console;
};

TEST_F(LocalDomains, FirstStartMakesFoldersRightsAndPostmasterOnce)
{
    for (const char* p : {"Accounts/Settings", "Accounts/WebUser", "Accounts/WebAdmin", "Domains"})
        EXPECT_TRUE(fs::is_directory(base + "/" + p)) << p;
    const std::string prefix = "postmaster account was created with the password: ";
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    ASSERT_EQ(console.rfind(prefix, 0), 0u) << console;
    // Takes everything between the prefix and the final character, which closes the message. Any
    // further console text would end up in the password and fail the letters-and-digits check
    // below.
    std::string password = console.substr(prefix.size(), console.size() - prefix.size() - 1);
    EXPECT_GE(password.size(), 16u);
    for (char c : password) EXPECT_TRUE(isalnum((unsigned char)c)) << password;
    // Masks out the group bits alone: 0700 gives 0 and passes, 0750 leaves 0050 and fails.
    EXPECT_EQ(fs::status(base + "/Accounts/postmaster.macnt").permissions() & fs::perms::group_all,
              fs::perms::none);

    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(domain(nullptr)->getAccessRights("postmaster"));
    ASSERT_EQ(rights->count(), 1);
    EXPECT_STREQ(rights->cStringAtIndex(0), "Master");

    // The password logs in, a wrong one does not.
    ZTError error = nullptr;
    VDomainAccount* account = VDomain::openNamedAccount("postmaster", error, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(account, nullptr) << error->cString();
    EXPECT_EQ(account->checkPassword(password.c_str(), "CLRTXT", nullptr, nullptr), nullptr);
    EXPECT_NE(account->checkPassword("wrong", "CLRTXT", nullptr, nullptr), nullptr);
    account->close();

    // The second start finds the postmaster in place, so it must neither make the account again
    // nor print another password.
    restart();
    EXPECT_EQ(console, "");
}

TEST_F(LocalDomains, DomainsAreCreatedRenamedRemovedAndOldFilesMoved)
{
    ASSERT_EQ(VDomainLocal::createDomain("One.Test", nullptr), nullptr);
    // Names are compared without regard to case: the domain made as One.Test is already one.test,
    // so this is refused as a duplicate.
    EXPECT_NE(VDomainLocal::createDomain("one.test", nullptr), nullptr);
    EXPECT_NE(VDomainLocal::createDomain("../evil", nullptr), nullptr);
    ASSERT_NE(domain("one.test"), nullptr);
    ASSERT_EQ(domain("one.test")->createAccount("bob", "macnt", nullptr, false), nullptr);
    ASSERT_EQ(VDomain::renameDomain("one.test", "two.test"), nullptr);
    EXPECT_TRUE(fs::exists(base + "/Domains/two.test/bob.macnt"));
    EXPECT_FALSE(fs::exists(base + "/Domains/one.test"));

    // A folder of an older version with upper-case letters and old file names.
    fs::create_directories(base + "/Domains/Old.Test");
    {
        // The settings file lies directly in the domain folder under its old name. The next start
        // has to lower-case the folder and move the file to Settings/domain.settings.
        std::FILE* f = std::fopen((base + "/Domains/Old.Test/DOMAIN.settings").c_str(), "w");
        std::fputs("{ MailToAll = Reject; }", f);
        std::fclose(f);
    }
    restart();
    ASSERT_NE(domain("old.test"), nullptr);
    EXPECT_TRUE(fs::exists(base + "/Domains/old.test/Settings/domain.settings"));
    EXPECT_NE(domain("two.test"), nullptr);
    EXPECT_TRUE(domain("two.test")->accountOrAliasExists("bob", nullptr));

    // With false as the second argument the domain goes although bob still has an account in it.
    ASSERT_EQ(VDomain::removeDomain("two.test", false), nullptr);
    EXPECT_FALSE(fs::exists(base + "/Domains/two.test"));
    for (const std::string& p : tree()) EXPECT_EQ(p.find(".removing-"), std::string::npos) << p;
}

// What the domain layer asks of the access lists, recorded in place of the account layer's
// scans until the test ends.
std::vector<std::string> accessScans;
// There is no destructor, because TearDown clears the hooks after each test. Creating the object
// empties the list first, so entries of an earlier test do not count.
struct RecordedAccessScans {
    RecordedAccessScans()
    {
        accessScans.clear();
        // The lambdas capture nothing and so have no object to write to, which is why the list is
        // at namespace scope. A null new name means removal and is recorded as a dash.
        VDomainLayer::setAccessNameRenamers(
            [](VDomain*, const char* oldName, const char* newName) {
                accessScans.push_back(std::string(oldName) + " > " + (newName != nullptr ? newName : "-"));
            },
            [](const char* oldDomain, const char* newDomain) {
                accessScans.push_back(std::string("*@") + oldDomain + " > " + (newDomain != nullptr ? newDomain : "-"));
            });
    }
};

TEST_F(LocalDomains, ADomainRenamedOrRemovedHasItsAccessNamesScannedOnce)
{
    ASSERT_EQ(VDomainLocal::createDomain("one.test", nullptr), nullptr);
    for (const char* name : {"ann", "ben", "cy"})
        ASSERT_EQ(domain("one.test")->createAccount(name, "macnt", nullptr, false), nullptr);
    // Installed after the accounts are made, so the list holds only what the removals and the
    // rename below ask for.
    RecordedAccessScans recorded;
    ASSERT_EQ(domain("one.test")->removeAccount("cy"), nullptr);
    ASSERT_EQ(VDomain::renameDomain("one.test", "two.test"), nullptr);
    // With true the removal is refused while ann and ben are still there; the same call with false
    // then succeeds.
    EXPECT_NE(VDomain::removeDomain("two.test", true), nullptr);
    ASSERT_EQ(VDomain::removeDomain("two.test", false), nullptr);
    // The domain rename and the domain removal give one entry each, with none for ann or ben on
    // their own, and the refused removal adds nothing.
    EXPECT_EQ(accessScans, (std::vector<std::string>{"cy > -", "*@one.test > two.test", "*@two.test > -"}));
}

TEST_F(LocalDomains, TenThousandAccountsThroughTheIndex)
{
    VDomainLocal* d = domain(nullptr);
    // Set while postmaster is the only account, so the accounts made below are placed in hashed
    // subfolders and kept in the index from the start.
    useSettings(d, "Hashed 2 Levels", true);
    const int n = 10000;
    char name[32];
    for (int i = 0; i < n; i++) {
        std::snprintf(name, sizeof name, "user%05d", i);
        ASSERT_EQ(d->createAccount(name, "macnt", nullptr, false), nullptr) << name;
    }
    // Even numbers are renamed, and the next loop removes 1, 5, 9 and so on. What stays is 5000
    // moved names and the 2500 user names whose number leaves 3 when divided by 4.
    for (int i = 0; i < n; i += 2) {
        char to[32];
        std::snprintf(name, sizeof name, "user%05d", i);
        std::snprintf(to, sizeof to, "moved%05d", i);
        ASSERT_EQ(d->renameAccount(name, to), nullptr) << name;
    }
    for (int i = 1; i < n; i += 4) {
        std::snprintf(name, sizeof name, "user%05d", i);
        ASSERT_EQ(d->removeAccount(name), nullptr) << name;
    }
    // 10000 - 2500 + 1 = 7501. Renames do not change the count.
    int expected = n - n / 4 + 1;  // and postmaster
    EXPECT_EQ(d->accountsInDomain(), expected);

    restart();
    d = domain(nullptr);
    EXPECT_TRUE(d->indexIsCurrent());  // loaded from the index, no scan
    EXPECT_EQ(d->accountsInDomain(), expected);
    // One name for each fate: 0 was renamed, so only its new name is found; 3 was left alone; 1
    // was removed.
    EXPECT_TRUE(d->accountOrAliasExists("moved00000", nullptr));
    EXPECT_TRUE(d->accountOrAliasExists("user00003", nullptr));
    EXPECT_FALSE(d->accountOrAliasExists("user00001", nullptr));
    EXPECT_FALSE(d->accountOrAliasExists("user00000", nullptr));

    // An index that is still current is not written again at close.
    std::string index = base + "/Accounts/Index.data";
    // The first stat is taken once the restarted domains have loaded the index, the second after
    // they stop. A replaced file would show another inode, and one rewritten in place another
    // modification time.
    struct stat loaded {}, closed {};
    ASSERT_EQ(::stat(index.c_str(), &loaded), 0);

    // A damaged index is discarded and the folder scanned again.
    stop();
    ASSERT_EQ(::stat(index.c_str(), &closed), 0);
    EXPECT_EQ(closed.st_ino, loaded.st_ino);
    EXPECT_EQ(closed.st_mtim.tv_nsec, loaded.st_mtim.tv_nsec);
    {
        std::FILE* f = std::fopen((base + "/Accounts/Index.data").c_str(), "a");
        // The added line names an account whose path climbs out of the folder. The whole index has
        // to be dropped, not just this line: the count is still 7501 because the folder scan
        // supplies it.
        std::fputs("evil\tmacnt\t\"../../..\"\n", f);
        std::fclose(f);
    }
    start();
    d = domain(nullptr);
    EXPECT_FALSE(d->indexIsCurrent());
    EXPECT_EQ(d->accountsInDomain(), expected);
    EXPECT_FALSE(d->accountOrAliasExists("evil", nullptr));
}

TEST_F(LocalDomains, HostileNamesAreRefusedAndNothingLeavesTheDomainFolder)
{
    fs::create_directories(base + "/outside");
    fs::create_directory_symlink(base + "/outside", base + "/Accounts/link.macnt");
    restart();  // the scan meets the link and skips it
    VDomainLocal* d = domain(nullptr);
    EXPECT_FALSE(d->accountOrAliasExists("link", nullptr));
    // Taken after the restart, so whatever the start itself writes is in both snapshots and only
    // the refused calls can make a difference.
    std::set<std::string> before = tree();
    // Each name is tried both as a new account and as the new name of postmaster. The name "link"
    // is well formed and no account has it, but link.macnt is already on disk as a symbolic link,
    // so it must be refused too.
    const char* names[] = {"../x", "..", ".", ".hidden", "a/b", "/etc", "a\\b", "a\nb", "a\x01",
                           "", "link", "x.", "..sub"};
    for (const char* n : names) {
        EXPECT_NE(d->createAccount(n, "macnt", nullptr, false), nullptr) << n;
        EXPECT_NE(d->renameAccount("postmaster", n), nullptr) << n;
    }
    // One character more than the longest name tried in the long-name test below, which stops at
    // 254.
    std::string tooLong(255, 'a');
    EXPECT_EQ(d->createAccount(tooLong.c_str(), "macnt", nullptr, false), &VDomain::BadAccountNameError);
    // The account kind becomes the extension of the file name, so a path in it has to be refused
    // just like one in the name.
    EXPECT_NE(d->createAccount("ok", "../mbox", nullptr, false), nullptr);
    // The exact error matters: the name is turned down as malformed, before it could be looked up
    // as a merely absent account.
    EXPECT_EQ(d->removeAccount("../outside"), &VDomain::BadAccountNameError);
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(fs::is_empty(base + "/outside"));
}

// Near the length limit a name's hidden staging names outgrow one path component: an account
// is made (or renamed into) only where its removal can move its files aside.
TEST_F(LocalDomains, EveryLongNamedAccountThatIsMadeCanBeRemoved)
{
    VDomainLocal* d = domain(nullptr);
    ASSERT_EQ(d->createAccount("first", "macnt", nullptr, false), nullptr);
    ASSERT_EQ(d->removeAccount("first"), nullptr);  // the index file goes at the first change
    // Taken after one change has already removed the index file; an earlier snapshot would differ
    // from the final one for that reason alone.
    std::set<std::string> before = tree();
    for (const char* kind : {"macnt", "mbox", "mdir"}) {
        int longest = 0;
        // The range runs across the point where names stop fitting. For a name of 240 letters,
        // ".removing-", the name and ".settings" make 10 + 240 + 9 = 259 characters, more than the
        // usual 255 for one path component.
        for (int n = 220; n <= 254; n++) {
            std::string made(std::size_t(n), 'm'), renamed(std::size_t(n), 'r');
            // A refused creation is no failure here. The rule is only that an account which was
            // made can also be removed.
            if (d->createAccount(made.c_str(), kind, nullptr, false) == nullptr) {
                longest = n;
                EXPECT_EQ(d->removeAccount(made.c_str()), nullptr) << kind << " " << n;
            }
            ASSERT_EQ(d->createAccount("short", kind, nullptr, false), nullptr);
            // Whichever name the account has after the attempt is the one removed, so "short" is
            // free again for the next length.
            if (d->renameAccount("short", renamed.c_str()) == nullptr)
                EXPECT_EQ(d->removeAccount(renamed.c_str()), nullptr) << kind << " " << n;
            else
                EXPECT_EQ(d->removeAccount("short"), nullptr);
        }
        // Keeps the loop from passing with every name refused: lengths up to at least 225 must be
        // reached.
        EXPECT_GE(longest, 225) << kind;
        // Only postmaster is left, so each account made for this kind has gone.
        EXPECT_EQ(d->accountsInDomain(), 1) << kind;
    }
    EXPECT_EQ(tree(), before);
}

std::string consoleText;
// Appends, as the text may arrive in several calls, and takes exactly the given length instead of
// looking for a terminator.
void captureConsole(const char* text, unsigned length) { consoleText.append(text, length); }

TEST_F(LocalDomains, RemovedAndRenamedAccountsLeaveOtherAccessListsWithoutAlarms)
{
    VDomainLocal* d = domain(nullptr);
    for (const char* name : {"ann", "ben", "cy"}) ASSERT_EQ(d->createAccount(name, "macnt", nullptr, false), nullptr);
    {
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> opened(d->openAccount("ann", error, nullptr));
        auto* ann = dynamic_cast<VAccount*>(opened.get());
        ASSERT_NE(ann, nullptr);
        // INBOX and Shared name both ben and cy, while Plain stores an empty list, so the scan
        // also meets a mailbox in which there is nothing to change.
        for (const char* mailbox : {"INBOX", "Shared", "Plain"}) {
            ZBRef<ZTDictionary> access = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
            if (std::strcmp(mailbox, "Plain") != 0) {
                access->setCStringForKey("lr", "ben");
                access->setCStringForKey("lrs", "cy");
            }
            ZBRef<VSettings> stored = ZBRef<VSettings>::adopt(
                ann->updateMailboxInfo(mailbox, access.get(), VMailboxLocal::keyAccessList, 1));
        }
    }
    // The account layer's real scans are installed only after ann's lists are stored, and TearDown
    // takes them out again.
    VDomainLayer::setAccessNameRenamers(VAccount::renameAccessNames, VAccount::renameAccessDomain);
    consoleText.clear();
    ZTSetConsoleSink(captureConsole);
    // The results are kept and checked only after the sink is taken off. A fatal assertion in
    // between would return from the test and leave the capture in place for the tests that follow.
    ZTError removed = d->removeAccount("ben");
    ZTError renamed = d->renameAccount("cy", "dora");
    ZTSetConsoleSink(nullptr);
    ASSERT_EQ(removed, nullptr);
    ASSERT_EQ(renamed, nullptr);
    // Nothing went wrong: no alarm reaches the system log for the scan of ann's lists.
    EXPECT_EQ(consoleText, "");

    ZTError error = nullptr;
    ZBOpened<VDomainAccount> opened(d->openAccount("ann", error, nullptr));
    auto* ann = dynamic_cast<VAccount*>(opened.get());
    ASSERT_NE(ann, nullptr);
    ZBRef<VSettings> inbox = ZBRef<VSettings>::adopt(ann->readMailboxInfo("INBOX"));
    ZTDictionary* access = inbox->dictionaryForKey(VMailboxLocal::keyAccessList);
    ASSERT_NE(access, nullptr);
    // Removal drops ben's entry, and the rename carries cy's rights "lrs" over to dora unchanged,
    // leaving no entry under the old name.
    EXPECT_EQ(access->cStringForKey("ben"), nullptr);
    EXPECT_EQ(access->cStringForKey("cy"), nullptr);
    ASSERT_NE(access->cStringForKey("dora"), nullptr);
    EXPECT_STREQ(access->cStringForKey("dora"), "lrs");
}

TEST_F(LocalDomains, RemovalRefusedByAnOpenAccountDeletesNothing)
{
    VDomainLocal* d = domain(nullptr);
    ASSERT_EQ(d->createAccount("carol", "macnt", nullptr, false), nullptr);
    // Rights and an alias are stored as well as the account, so the rename has to carry both along
    // and the removal has to drop both.
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    rights->addCString("Users");
    ASSERT_EQ(d->setAccessRights("carol", rights.get()), nullptr);
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    aliases->addCString("caro");
    ASSERT_EQ(d->setAccountAliases("carol", aliases.get()), nullptr);

    ZTError error = nullptr;
    VDomainAccount* open = d->openAccount("carol", error, nullptr);
    ASSERT_NE(open, nullptr);
    // The refusal has to come before any file is touched: the settings file is still there, and
    // once the account is closed the rename works on a whole account.
    EXPECT_NE(d->removeAccount("carol"), nullptr);
    EXPECT_TRUE(fs::exists(base + "/Accounts/carol.macnt/account.settings"));
    open->close();

    ASSERT_EQ(d->renameAccount("carol", "dora"), nullptr);
    ZBRef<ZTArray> moved = ZBRef<ZTArray>::adopt(d->getAccessRights("dora"));
    EXPECT_EQ(moved->count(), 1);
    // Receives the real account name behind an alias. After the rename caro must lead to dora, not
    // to the old name carol.
    char real[255];
    ASSERT_TRUE(d->accountOrAliasExists("caro", &real));
    EXPECT_STREQ(real, "dora");
    ASSERT_EQ(d->removeAccount("dora"), nullptr);
    EXPECT_FALSE(d->accountOrAliasExists("caro", &real));
    // An account that no longer exists answers with an empty list, not with the rights it had.
    ZBRef<ZTArray> gone = ZBRef<ZTArray>::adopt(d->getAccessRights("dora"));
    EXPECT_EQ(gone->count(), 0);
    EXPECT_FALSE(fs::exists(base + "/Accounts/dora.macnt"));
}

TEST_F(LocalDomains, KilledWriterLeavesEveryAccountWholeOrAbsent)
{
    // Stopped before the fork, so the child does not inherit running domains and parent and child
    // never work on the folder at the same time.
    stop();
    for (int round = 0; round < 4; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this branch: its loop has no end, and only the kill stops it. It
        // therefore cannot run on into the checks or the next round.
        if (child == 0) {
            start();
            VDomainLocal* d = domain(nullptr);
            char name[32];
            for (int i = 0;; i++) {
                // Fifty names are used over and over. When a name is taken the creation fails and
                // the account is removed instead, so later passes alternate between the two and
                // the kill can interrupt either.
                std::snprintf(name, sizeof name, "k%d", i % 50);
                // Odd names hold a single mailbox (text or folder): settings and info beside it.
                int n = i % 50;
                // k0 and k2 are macnt, k1 is mdir, k3 is mbox, and the pattern repeats every four
                // names. The checks below work out the same kind from the number.
                const char* kind = n % 2 == 0 ? "macnt" : n % 4 == 1 ? "mdir" : "mbox";
                if (d->createAccount(name, kind, nullptr, false) != nullptr) (void)d->removeAccount(name);
            }
        }
        // Waits of 20, 35, 50 and 65 milliseconds make the kill fall at a different point in each
        // round.
        usleep(useconds_t(20000 + round * 15000));
        kill(child, SIGKILL);
        int status = 0;
        // Returns once the child is gone, so the start below finds the folder exactly as the kill
        // left it.
        waitpid(child, &status, 0);
        start();
        VDomainLocal* d = domain(nullptr);
        ZBRef<ZTDictionary> kinds = ZBRef<ZTDictionary>::adopt(d->listAccounts(nullptr, 100, nullptr));
        for (int i = 0; i < 50; i++) {
            std::string n = "k" + std::to_string(i);
            bool listed = d->accountOrAliasExists(n.c_str(), nullptr);
            std::string stem = base + "/Accounts/" + n;
            if (i % 2 != 0) {
                // Its settings file makes the account; the mailbox may follow at the first open.
                const char* kind = i % 4 == 1 ? "mdir" : "mbox";
                EXPECT_EQ(listed, fs::exists(stem + ".settings")) << n;
                if (listed) {
                    EXPECT_TRUE(fs::exists(stem + ".info")) << n;
                    EXPECT_TRUE(fs::exists(stem + "." + kind)) << n;
                    EXPECT_STREQ(kinds->cStringForKey(n.c_str()), kind) << n;
                }
                // The other direction: a mailbox file must not stay behind when its settings file
                // is gone and the account is not listed.
                EXPECT_FALSE(fs::exists(stem + "." + kind) && !listed) << n;
                continue;
            }
            std::string folder = stem + ".macnt";
            // A folder account is all or nothing: the folder exists exactly when the account is
            // listed, and then its first files are in it.
            EXPECT_EQ(listed, fs::exists(folder)) << n;
            if (listed) {
                for (const char* f : {"account.settings", "account.info", "INBOX.mbox"})
                    EXPECT_TRUE(fs::exists(folder + "/" + f)) << n << " " << f;
            }
        }
        for (const std::string& p : tree()) {
            EXPECT_EQ(p.find(".creating-"), std::string::npos) << p;
            EXPECT_EQ(p.find(".removing-"), std::string::npos) << p;
        }
        stop();
    }
    // The last round ended with a stop, and TearDown will stop the domains once more, so they are
    // started again for it.
    start();
}

TEST_F(LocalDomains, CutShortChangesOfSingleMailboxAccountsAreFinishedByTheScan)
{
    VDomainLocal* d = domain(nullptr);
    // The name gone.x begins with "gone.", so finishing the removal of gone must match its files
    // exactly and not sweep up everything with that beginning.
    for (const char* name : {"ren", "gone", "gone.x"})
        ASSERT_EQ(d->createAccount(name, "mbox", nullptr, false), nullptr) << name;
    stop();
    std::string accounts = base + "/Accounts/";
    auto touch = [&](const std::string& name) { std::ofstream(accounts + name) << "x"; };
    // A rename cut after the settings moved; a removal after the settings went aside; a
    // creation after one of its files arrived.
    std::ofstream(accounts + ".renaming-ren") << "neu";
    // The marker file .renaming-ren holds the new name, neu. The settings already have it while
    // the info and mailbox files are still called ren, so the scan has to carry the rename
    // forward.
    fs::rename(accounts + "ren.settings", accounts + "neu.settings");
    // With its settings set aside gone is no longer an account, and the scan must delete the info,
    // mailbox and journal files that remain.
    fs::rename(accounts + "gone.settings", accounts + ".removing-gone.settings");
    // The journals of removals in the mailboxes, cut short too: one follows its mailbox.
    touch("ren.mbox.expunge");
    touch("gone.mbox.expunge");
    touch(".creating-half.info");
    // One file of half has its final name and the other still its staging name. Such a creation is
    // undone, not completed.
    touch("half.settings");
    // Without the index the start has to scan the folder, and it is the scan that finishes the
    // interrupted changes.
    fs::remove(accounts + "Index.data");
    start();
    d = domain(nullptr);
    EXPECT_FALSE(d->accountOrAliasExists("ren", nullptr));
    EXPECT_TRUE(d->accountOrAliasExists("neu", nullptr));
    for (const char* f : {"neu.settings", "neu.info", "neu.mbox", "neu.mbox.expunge", "gone.x.mbox", "gone.x.settings"})
        EXPECT_TRUE(fs::exists(accounts + f)) << f;
    EXPECT_FALSE(d->accountOrAliasExists("gone", nullptr));
    EXPECT_FALSE(d->accountOrAliasExists("half", nullptr));
    EXPECT_TRUE(d->accountOrAliasExists("gone.x", nullptr));
    for (const std::string& p : tree()) {
        // The patterns end or continue so that survivors do not match: "gone.info" is not part of
        // gone.x.info, and the marker .renaming-ren, which has no "ren.", is looked for
        // separately.
        EXPECT_EQ(p.find("ren."), std::string::npos) << p;
        EXPECT_EQ(p.find("half"), std::string::npos) << p;
        EXPECT_EQ(p.find("gone.info"), std::string::npos) << p;
        EXPECT_EQ(p.find("gone.mbox"), std::string::npos) << p;
        EXPECT_EQ(p.find("renaming"), std::string::npos) << p;
    }
}

TEST_F(LocalDomains, ARenameOntoANameWithLeftoversKeepsTheRenamedAccount)
{
    VDomainLocal* d = domain(nullptr);
    ASSERT_EQ(d->createAccount("old", "mbox", nullptr, false), nullptr);
    std::string accounts = base + "/Accounts/";
    // What a removal of "x" that could not delete its set-aside files leaves.
    std::ofstream(accounts + ".removing-x.settings") << "x";
    std::ofstream(accounts + ".removing-x.mbox") << "x";
    // At the next scan the leftovers look like an unfinished removal of x. If the rename let them
    // stand, the scan could finish that removal on the account that has just taken the name.
    ASSERT_EQ(d->renameAccount("old", "x"), nullptr);
    stop();
    // Forces a scan at the next start, which is where the leftovers would do their damage.
    fs::remove(accounts + "Index.data");
    start();
    d = domain(nullptr);
    EXPECT_TRUE(d->accountOrAliasExists("x", nullptr));
    for (const char* f : {"x.settings", "x.mbox"}) EXPECT_TRUE(fs::exists(accounts + f)) << f;
    for (const std::string& p : tree()) EXPECT_EQ(p.find(".removing-"), std::string::npos) << p;
}

TEST_F(LocalDomains, RewriteLeftoversInAccountSubfoldersAreSweptAtStart)
{
    VDomainLocal* d = domain(nullptr);
    // The first two letters choose the subfolder, so sam is stored in sa.sub. The leftovers lie
    // one level down, where the sweep has to reach them.
    ASSERT_NO_FATAL_FAILURE(useSettings(d, "2 Letters 1 Level", false));
    ASSERT_EQ(d->createAccount("sam", "mbox", nullptr, false), nullptr);
    stop();
    std::string sub = base + "/Accounts/sa.sub/";
    ASSERT_TRUE(fs::exists(sub + "sam.settings"));
    // What a kill between the write and the rename of the account's files leaves.
    for (const char* f : {"sam.info.81234567", "sam.settings.-4455"}) std::ofstream(sub + f) << "{}";
    start();
    // Only names with a number after the full file name go, whether or not it has a minus sign;
    // sam.settings itself must stay.
    EXPECT_FALSE(fs::exists(sub + "sam.info.81234567"));
    EXPECT_FALSE(fs::exists(sub + "sam.settings.-4455"));
    EXPECT_TRUE(fs::exists(sub + "sam.settings"));
    EXPECT_TRUE(domain(nullptr)->accountOrAliasExists("sam", nullptr));
}

TEST_F(LocalDomains, ServerWideDefaultsAreStoredAndMerged)
{
    ZBRef<VSettings> accounts = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    accounts->setCStringForKey("100K", "MaxAccountSize");
    ASSERT_EQ(VDomainLocal::setAllAccountsDefaults(accounts.get()), nullptr);
    ZBRef<ZTDictionary> changes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    changes->setCStringForKey("Reject", "MailToUnknown");
    ASSERT_EQ(VDomainLocal::modifyDomainDefaults(changes.get()), nullptr);
    // Prepared here for use after the restart. What was stored above must not follow this edit, as
    // the check for "Reject" shows.
    changes->setCStringForKey("default", "MailToUnknown");
    ZBRef<VSettings> webUser = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    webUser->setCStringForKey("Blue", "Skin");
    ASSERT_EQ(VDomainLocal::setAllAccountsDefaultWebUserSettings(webUser.get()), nullptr);

    restart();
    ZBRef<VSettings> domains = ZBRef<VSettings>::adopt(VDomainLocal::readDomainDefaults());
    EXPECT_STREQ(domains->cStringForKey("MailToUnknown"), "Reject");
    ZBRef<VSettings> back = ZBRef<VSettings>::adopt(VDomainLocal::readAllAccountsDefaults());
    EXPECT_STREQ(back->cStringForKey("MaxAccountSize"), "100K");
    EXPECT_STREQ(VDomainSettings::allAccountsWebUserDefaultSettings->cStringForKey("Skin"), "Blue");
    // The value "default" takes the own setting away. The own value "Reject" and the built-in
    // "Rejected" differ by two letters, so the check can tell which of them is in force.
    ASSERT_EQ(VDomainLocal::modifyDomainDefaults(changes.get()), nullptr);
    domains = ZBRef<VSettings>::adopt(VDomainLocal::readDomainDefaults());
    // The own value goes; the built-in one takes its place at once.
    EXPECT_STREQ(domains->cStringForKey("MailToUnknown"), "Rejected");
}

// A settings file that cannot be written (here a folder in its place, as a full disk would
// refuse it) fails the change, and the change is not left in force until the next start.
TEST_F(LocalDomains, SettingsThatCannotBeStoredAreNotKeptInForce)
{
    ASSERT_EQ(VDomainLocal::createDomain("one.test", nullptr), nullptr);
    VDomainLocal* d = domain("one.test");
    ASSERT_NE(d, nullptr);
    ZBRef<ZTDictionary> changes = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    changes->setCStringForKey("Reject", "MailToUnknown");
    changes->setCStringForKey("100K", "MaxAccountSize");
    // Runs a change while a folder stands where its settings file belongs, then restores the
    // earlier state and returns the error of the change. An existing file is moved aside first and
    // put back afterwards, so the later successful changes find it again.
    auto blocked = [](const std::string& file, auto change) {
        bool kept = fs::exists(file);
        if (kept) fs::rename(file, file + ".kept");
        // The folder is given something inside, so it can neither be replaced by a renamed file
        // nor removed as an empty folder.
        fs::create_directories(file + "/inside");
        ZTError error = change();
        fs::remove_all(file);
        if (kept) fs::rename(file + ".kept", file);
        return error;
    };
    const std::string own = base + "/Domains/one.test/Settings/domain.settings";
    const std::string all = std::string(SettingsDirectoryName->cString()) + "/DomainDefault.settings";
    EXPECT_NE(blocked(own, [&] { return d->modifySettings(changes.get()); }), nullptr);
    // The temporary reference lives until the comparison is done, so the string it is asked for is
    // still valid there. A null string shows that the refused value is not in force.
    EXPECT_EQ(ZBRef<VSettings>::adopt(d->settings().readSettings())->cStringForKey("MailToUnknown"), nullptr);
    EXPECT_NE(blocked(own, [&] { return d->modifyAccountDefaults(changes.get()); }), nullptr);
    EXPECT_EQ(ZBRef<VSettings>::adopt(d->settings().readAccountDefaults())->cStringForKey("MaxAccountSize"),
              nullptr);
    // Earlier tests of this program may have left server-wide values: those stay as they were.
    auto serverWide = [] {
        ZBRef<VSettings> domains = ZBRef<VSettings>::adopt(VDomainLocal::readDomainDefaults());
        ZBRef<VSettings> accounts = ZBRef<VSettings>::adopt(VDomainLocal::readAllAccountsDefaults());
        const char* a = domains->cStringForKey("MailToUnknown");
        const char* b = accounts->cStringForKey("MaxAccountSize");
        return std::string(a != nullptr ? a : "-") + "/" + (b != nullptr ? b : "-");
    };
    // New values, because an earlier test stores 100K as a server-wide default: had the refused
    // change brought the same value, an unchanged result would prove nothing.
    changes->setCStringForKey("Discard", "MailToUnknown");
    changes->setCStringForKey("321K", "MaxAccountSize");
    const std::string before = serverWide();
    EXPECT_NE(blocked(all, [&] { return VDomainLocal::modifyDomainDefaults(changes.get()); }), nullptr);
    EXPECT_NE(blocked(all, [&] { return VDomainLocal::modifyAllAccountsDefaults(changes.get()); }), nullptr);
    EXPECT_EQ(serverWide(), before);

    // Stored, they take effect at once as before.
    ASSERT_EQ(d->modifySettings(changes.get()), nullptr);
    EXPECT_STREQ(ZBRef<VSettings>::adopt(d->settings().readSettings())->cStringForKey("MailToUnknown"), "Discard");
    ASSERT_EQ(d->modifyAccountDefaults(changes.get()), nullptr);
    EXPECT_STREQ(ZBRef<VSettings>::adopt(d->settings().readAccountDefaults())->cStringForKey("MaxAccountSize"),
                 "321K");
}

// A domain whose accounts all live on server 7, whose administration answer is always that
// the account lives elsewhere.
class ProxiedDomain : public VDomainLocal {
public:
    ProxiedDomain() : VDomainLocal("proxied.test", false) {}
    // Opening fails each time with the answer that the account lives on server 7, which is what
    // makes the command calls turn to the home-server hooks. The caller may pass no place for the
    // server number.
    VDomainAccount* openPhysicalAccount(const char*, ZTError& error, unsigned int* server) override
    {
        if (server != nullptr) *server = 7;
        error = &AccountShouldProxy;
        return nullptr;
    }
    // Static because the hooks are plain functions without an object, and shared by both of them,
    // so the count runs on from one command to the next.
    static inline int commands = 0;
    static ZTObject* get(unsigned int server, const char* command, const char*, const char*,
                         const ZTString*, ZTError& error, const char* parameter)
    {
        commands++;
        EXPECT_EQ(server, 7u);
        EXPECT_STREQ(command, "LISTMAILBOXES");
        EXPECT_STREQ(parameter, "FILTER \"*\"");
        // The home server in turn says that the account lives elsewhere. Without a limit the
        // caller could go on asking for ever.
        error = &AccountShouldProxy;
        return nullptr;
    }
    static ZTError set(unsigned int, const char*, const char*, const char*, ZTObject*)
    {
        commands++;
        return &AccountShouldProxy;
    }
};

TEST_F(LocalDomains, HomeServerIsAskedThreeTimesAtMost)
{
    // Static, as only its address is handed over and the table has to stay valid for as long as
    // the hooks are set.
    static const VDomainFile::HomeServer hooks{&ProxiedDomain::set, &ProxiedDomain::get};
    VDomainFile::setHomeServer(&hooks);
    ProxiedDomain::commands = 0;  // a static: an earlier run in this program counted too
    ProxiedDomain* d = new ProxiedDomain();
    d->close();
    ZTError error = nullptr;
    auto local = [](VDomainAccount&, ZTError&) -> ZTObject* { return nullptr; };
    // With false for the flag before the parameter no command goes out, and the caller gets the
    // error with the count still at 0.
    EXPECT_EQ(d->accountGetCommand("x", local, "LISTMAILBOXES", nullptr, error, false, "FILTER \"*\""), nullptr);
    EXPECT_EQ(error, &VDomain::AccountShouldProxy);
    EXPECT_EQ(ProxiedDomain::commands, 0);
    // With true the home server is asked three times, and then the same error is returned.
    EXPECT_EQ(d->accountGetCommand("x", local, "LISTMAILBOXES", nullptr, error, true, "FILTER \"*\""), nullptr);
    EXPECT_EQ(error, &VDomain::AccountShouldProxy);
    EXPECT_EQ(ProxiedDomain::commands, 3);
    EXPECT_EQ(d->accountSetCommand("x", [](VDomainAccount&) -> ZTError { return nullptr; }, "SETACCOUNT",
                                   nullptr, true),
              &VDomain::AccountShouldProxy);
    // The count is not reset in between: three for the get command and three for the set command
    // make 6.
    EXPECT_EQ(ProxiedDomain::commands, 6);
    // Taken out again so that later tests in this program do not reach these hooks.
    VDomainFile::setHomeServer(nullptr);
}

}  // namespace
