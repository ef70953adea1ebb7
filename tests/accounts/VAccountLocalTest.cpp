// File-stored accounts: the files of a new account, its type kept past the opener's string,
// settings changes on disk with "Default" removing a key, rules and subscriptions, failed reads
// at opening, a failing info write that keeps the account usable and loses nothing, info writes
// through reused spares, the Web Site limits and names, deletion.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTReadableSource.h"

// accounts
#include "accounts/VAccountLocal.h"

// this folder
#include "tests/domains/DomainTestSupport.h"

namespace {

// Returns the whole file as text. A file that cannot be opened gives an empty string and no
// failure, so a search for wanted text fails with its message, while a check that a text is absent
// also passes on a missing file.
std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives a test its own temporary folder holding one account, john, in the domain that the base
// fixture supplies as one. The static file calls take base, a path without extension, plus the
// extension; openAccount takes path, which already ends in .macnt.
class AccountLocal : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        // mkdtemp writes the final name into this array, so it has to be a writable copy and not a
        // pointer to the literal.
        char dir[] = "/tmp/acctlocal.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        base = ZBRef<ZTString>::adopt(new ZTString((folder + "/john").c_str(), ZTObject::plainObject));
        path = ZBRef<ZTString>::adopt(new ZTString((folder + "/john.macnt").c_str(), ZTObject::plainObject));
    }
    // The write permission comes back first: tests take it from the account folder, and one that
    // stops at a failed assertion leaves it so. Without it rm could not remove the folder's
    // entries for an ordinary user.
    void TearDown() override
    {
        (void)chmod((folder + "/john.macnt").c_str(), 0700);
        (void)std::system(("rm -rf " + folder).c_str());
        DomainsFixture::TearDown();
    }
    // The caller owns the result and has to adopt it. On a refused opening the result is null and
    // error says why.
    VAccountLocal* openJohn(ZTError& error)
    {
        return VAccountLocal::openAccount("john", one, path.get(), &VAccount::FolderAccountExtension,
                                          nullptr, error);
    }
    // Makes the files and opens them as an account, the usual start of a test. It checks with
    // EXPECT because ASSERT cannot be used in a function that returns a value, so the result may
    // be null and a caller that goes on to use it should check.
    ZBRef<VAccountLocal> createAndOpen(const char* realName = "John")
    {
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        s->addString(realName, &VAccount::keyRealName);
        EXPECT_EQ(VAccountLocal::createAccountFiles(base.get(), &VAccount::FolderAccountExtension, s.get()), nullptr);
        ZTError error = nullptr;
        ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(openJohn(error));
        EXPECT_EQ(error, nullptr);
        return john;
    }
    std::string settingsFile() const { return folder + "/john.macnt/account.settings"; }
    std::string infoFile() const { return folder + "/john.macnt/account.info"; }

    std::string folder;
    ZBRef<ZTString> base, path;
};

TEST_F(AccountLocal, NewFolderAccountFilesAreOwnerOnly)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    ASSERT_NE(john, nullptr);
    struct stat st {};
    for (const std::string& f : {settingsFile(), infoFile()}) {
        ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
        // The mask drops the file type bits: a regular file's 0100600 compares as 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    EXPECT_NE(readAll(infoFile()).find("\"#StorageUsed\" = 0;"), std::string::npos) << readAll(infoFile());
    EXPECT_EQ(john->getCurrentAccountSize(), 0u);
    EXPECT_TRUE(john->isFolder());
    EXPECT_STREQ(VAccount::typeForAccountExtension(&VAccount::FolderAccountExtension)->cString(), "MultiMailbox");
    // The type is spelled MultiMailbox above, so the lookup ignores case. It answers with the
    // constant itself, which is why the addresses are compared and not the text.
    EXPECT_EQ(VAccount::extensionForAccountType("multimailbox"), &VAccount::FolderAccountExtension);
    EXPECT_EQ(VAccount::extensionForAccountType("NoSuchType"), nullptr);

    ZBAutoreleasePool pool;
    ZBRef<ZTString> mbox = ZBRef<ZTString>::adopt(new ZTString("mbox", ZTObject::plainObject));
    // An account of another type keeps its settings beside the mailbox: base "john" gives
    // john.settings, where the folder account has john.macnt/account.settings.
    EXPECT_STREQ(VAccountLocal::serviceFileNameByAccountPathAndType(base.get(), mbox.get(), &SettingsExtension)->cString(),
                 (folder + "/john.settings").c_str());
    EXPECT_STREQ(VAccountLocal::infoFileNameByAccountPathAndType(base.get(), &VAccount::FolderAccountExtension)->cString(),
                 infoFile().c_str());
    // A rename onto the account's own name is refused.
    EXPECT_EQ(VAccountLocal::renameAccountFiles(base.get(), mbox.get(), base.get()), &VAccount::BadMailboxNameError);
}

// The openers hand over an extension string they free as soon as the account is open.
TEST_F(AccountLocal, AccountTypeOutlivesTheOpenersString)
{
    ASSERT_NE(createAndOpen(), nullptr);
    // The same characters as the usual extension but in an object of its own, so that an account
    // holding on to the caller's pointer would show up here.
    ZBRef<ZTString> extension = ZBRef<ZTString>::adopt(new ZTString("macnt", ZTObject::plainObject));
    ZTError error = nullptr;
    ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(
        VAccountLocal::openAccount("john", one, path.get(), extension.get(), nullptr, error));
    ASSERT_NE(john, nullptr);
    // Gives up the test's reference while the account is open. The string made next is also five
    // characters long, so a type that still pointed at the old memory could read as "mbox!" below.
    extension = nullptr;
    // Likely to take the freed string's memory.
    ZBRef<ZTString> other = ZBRef<ZTString>::adopt(new ZTString("mbox!", ZTObject::plainObject));
    ASSERT_NE(john->getAccountType(), nullptr);
    EXPECT_STREQ(john->getAccountType()->cString(), "macnt");
    EXPECT_TRUE(john->isFolder());
}

TEST_F(AccountLocal, SettingsChangesReachTheFileAndDefaultRemovesAKey)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setCStringForKey("Default", &VAccount::keyRealName);
    change->setCStringForKey("10K", &VAccount::keyStorageLimit);
    change->setCStringForKey("elsewhere", &VAccount::keyExternalINBOX);
    ZBRef<VSettings> domainDefaults = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    domainDefaults->addString("Domain Default", &VAccount::keyRealName);
    // A domain default stands behind the account's own value: "John" hides it until the key is
    // removed, then the same call gives "Domain Default".
    one->settings().initAccountDefaultSettings(domainDefaults.get());
    char name[40];
    john->getStringSetting(name, sizeof name, &VAccount::keyRealName);
    EXPECT_STREQ(name, "John");
    EXPECT_EQ(john->modifySettings(change.get()), nullptr);
    john->getStringSetting(name, sizeof name, &VAccount::keyRealName);
    EXPECT_STREQ(name, "Domain Default");
    // The defaults are taken away so that the checks below see what the account itself stores.
    one->settings().initAccountDefaultSettings(nullptr);
    EXPECT_EQ(john->getSetting(&VAccount::keyRealName), nullptr);
    // The external INBOX is not taken from modifySettings: the call succeeded, yet the key stays
    // unset.
    EXPECT_EQ(john->getSetting(&VAccount::keyExternalINBOX), nullptr);
    // K counts as 1024, so "10K" reads as 10 * 1024 = 10240.
    EXPECT_EQ(john->getSizeSetting(&VAccount::keyStorageLimit), 10240);

    ZBRef<ZTArray> rules = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    rules->addCString("5");
    EXPECT_EQ(john->setRules(rules.get()), nullptr);
    // setSettings keeps the rules it is not given.
    ZBRef<ZTDictionary> whole = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    whole->setCStringForKey("Jo", &VAccount::keyRealName);
    // Unlike modifySettings, this replaces the settings as a whole: the dictionary names the real
    // name alone, and the limit set above is gone from the file, while the rules stay.
    EXPECT_EQ(john->setSettings(whole.get()), nullptr);
    EXPECT_EQ(ZBRef<ZTArray>::adopt(john->getRules())->count(), 1);
    std::string text = readAll(settingsFile());
    EXPECT_NE(text.find("RealName = Jo;"), std::string::npos) << text;
    EXPECT_EQ(text.find("MaxAccountSize"), std::string::npos) << text;

    ZTError error = nullptr;
    // A second account object over the same files has to get the rules from disk, so this shows
    // that they were stored and not just held by john.
    ZBRef<VAccountLocal> again = ZBRef<VAccountLocal>::adopt(openJohn(error));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ZBRef<ZTArray>::adopt(again->getRules())->count(), 1);
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(0, ZTObject::plainObject));
    // An empty array removes the rules from the file; no empty list is stored in their place.
    EXPECT_EQ(again->setRules(none.get()), nullptr);
    EXPECT_EQ(readAll(settingsFile()).find("Rules"), std::string::npos);

    // A subscription stored as something else than an array reads as empty.
    again->updateInfo(ZBRef<ZTString>::adopt(new ZTString("x", ZTObject::plainObject)).get(), "#Subscription", 0);
    EXPECT_EQ(ZBRef<ZTArray>::adopt(again->getSubscription())->count(), 0);
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    list->addCString("Sent");
    EXPECT_EQ(again->updateSubscription(list.get()), nullptr);
    EXPECT_EQ(ZBRef<ZTArray>::adopt(again->getSubscription())->count(), 1);
}

TEST_F(AccountLocal, UnreadableFilesRefuseTheOpening)
{
    ZTError error = nullptr;
    // No account files exist yet. A missing settings file refuses the opening, whereas a missing
    // info file is accepted further down.
    EXPECT_EQ(openJohn(error), nullptr);
    EXPECT_EQ(error, &VAccountLocal::FailedToReadSettingsError);
    (void)createAndOpen();
    std::ofstream(infoFile()) << "{ broken";
    EXPECT_EQ(openJohn(error), nullptr);
    EXPECT_EQ(error, &VAccountLocal::FailedToReadInfoError);
    (void)unlink(infoFile().c_str());
    ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(openJohn(error));
    EXPECT_NE(john, nullptr);
    john = nullptr;
    // A hand-edited settings file that does not read is named with the reason and the line.
    std::ofstream(settingsFile()) << "{\n RealName = John;\n Password = x\n}\n";
    // Emptied so that the counts below cover the next opening alone.
    kerneltest::theLog->clear();
    EXPECT_EQ(openJohn(error), nullptr);
    EXPECT_EQ(error, &VAccountLocal::FailedToReadSettingsError);
    EXPECT_EQ(kerneltest::theLog->count("no ';' after a value at line 4 of " + settingsFile()), 1);
    // One that cannot be read at all has no line to name.
    ASSERT_EQ(unlink(settingsFile().c_str()), 0);
    // A folder in place of the file cannot be read as one by any user, root included, which taking
    // permissions away would not achieve.
    ASSERT_EQ(mkdir(settingsFile().c_str(), 0700), 0);
    kerneltest::theLog->clear();
    EXPECT_EQ(openJohn(error), nullptr);
    EXPECT_EQ(kerneltest::theLog->count(": " + settingsFile()), 1);
    EXPECT_EQ(kerneltest::theLog->count(" at line "), 0);
    ASSERT_EQ(rmdir(settingsFile().c_str()), 0);
}

TEST_F(AccountLocal, FailingInfoWriteKeepsTheAccountAndLosesNothing)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    std::string accountFolder = folder + "/john.macnt";
    // Without write permission on the folder no name in it can be made, replaced or removed. The
    // info file's own mode would not matter, since a write puts another file in its place.
    ASSERT_EQ(chmod(accountFolder.c_str(), 0500), 0);
    // Root writes through permissions: drop the effective user for the failing write.
    bool root = geteuid() == 0;
    kerneltest::theLog->clear();
    if (root) {
        // Just the effective user changes. The real and saved ones are still root, which is what
        // lets seteuid(0) succeed afterwards.
        ASSERT_EQ(seteuid(65534), 0);
    }
    // With 1 as the last argument the change is written at once, so this is the first failing
    // attempt and writeInfoNow the second: hence at least two log lines below.
    john->updateIntInfo(4242, "#StorageUsed", 1);
    john->writeInfoNow();  // one attempt, and it returns
    if (root) {
        ASSERT_EQ(seteuid(0), 0);
    }
    // The info has to stay marked as changed, because that mark is what the later write goes by.
    // Memory already holds 4242 and the file gets it once the folder is writable again.
    EXPECT_TRUE(john->infoIsDirty());
    EXPECT_GE(kerneltest::theLog->count("failed to update account info"), 2);
    EXPECT_EQ(john->getCurrentAccountSize(), 4242u);
    // The account was made without a storage limit, and an unset limit reads as -1.
    EXPECT_EQ(john->getSizeSetting(&VAccount::keyStorageLimit), -1);

    ASSERT_EQ(chmod(accountFolder.c_str(), 0700), 0);
    john->writeInfoNow();
    EXPECT_FALSE(john->infoIsDirty());
    EXPECT_NE(readAll(infoFile()).find("4242"), std::string::npos);
}

// Info writes go through a hidden spare: after the first two no write needs a new file, the
// live file is never rewritten in place (also when a stop left a spare linked to it), the
// spares are owner-only, and deletion takes them too.
TEST_F(AccountLocal, InfoWritesReuseTheirSparesAndNeverWriteTheLiveFile)
{
    // The inode number tells whether a name still stands for the same file. 0 stands for a missing
    // file and is left out of the set below.
    auto inode = [](const std::string& file) {
        struct stat st{};
        return stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    std::string spare = folder + "/john.macnt/.account.info.spare", spare2 = spare + "2";
    {
        // The inner block closes the account before its files are deleted.
        ZBRef<VAccountLocal> john = createAndOpen();
        std::set<ino_t> seen;
        // After a write the inodes of the live file and of both spares are noted. Values 1 and 2
        // may bring new files; from 3 on the file that goes live has to be one already seen. Six
        // writes thus get by with three files at most.
        for (int value = 1; value <= 6; value++) {
            ino_t before = inode(infoFile());
            john->updateIntInfo(value, "#StorageUsed", 1);
            EXPECT_NE(readAll(infoFile()).find("= " + std::to_string(value) + ";"), std::string::npos) << value;
            // A new inode under the same name shows that the file was replaced, not rewritten in
            // place.
            EXPECT_NE(inode(infoFile()), before) << value;
            if (value > 2) {
                EXPECT_TRUE(seen.count(inode(infoFile()))) << value;
            }
            for (const std::string& file : {infoFile(), spare, spare2})
                if (inode(file) != 0) seen.insert(inode(file));
        }
        EXPECT_LE(seen.size(), 3u);
        struct stat st{};
        ASSERT_EQ(stat(spare.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // A stop between link and rename: both spares name something, one the live file.
        std::string live = readAll(infoFile());
        (void)unlink(spare.c_str());
        (void)unlink(spare2.c_str());
        // The hard link makes the spare and the live file one inode, so writing through this spare
        // would change the live file as well.
        ASSERT_EQ(link(infoFile().c_str(), spare.c_str()), 0);
        std::ofstream(spare2) << "stale";
        ino_t before = inode(infoFile());
        john->updateIntInfo(77, "#StorageUsed", 1);
        EXPECT_NE(readAll(infoFile()).find("= 77;"), std::string::npos);
        EXPECT_NE(inode(infoFile()), before);
        // Either spare may hold the replaced file, so both are tried. It has to have the old inode
        // and the old text: the same inode with other text would mean that the live file was
        // written through the link.
        bool kept = false;
        for (const std::string& file : {spare, spare2}) kept = kept || (inode(file) == before && readAll(file) == live);
        EXPECT_TRUE(kept) << "the replaced file stays whole as a spare";
    }
    // Success here also means that the spares went: a file left in the folder would stop the
    // deletion, as in DeletionStopsAtAStrayFile.
    EXPECT_EQ(VAccountLocal::deleteAccountFiles(base.get(), &VAccount::FolderAccountExtension), nullptr);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(path->cString()));
}

// A copy of a running base (a backup) can catch the info file while a write reuses it as a
// spare: the newest earlier state that reads stands in. A file that cannot be read at all
// still refuses the opening: it may read later, and nothing is written over it meanwhile.
TEST_F(AccountLocal, AnInfoFileThatDoesNotParseIsTakenFromItsNewestSpare)
{
    std::string spare = folder + "/john.macnt/.account.info.spare", spare2 = spare + "2";
    {
        ZBRef<VAccountLocal> john = createAndOpen();
        // The last two rounds leave usage 3 with committed size 300, then usage 4 with 400. The
        // reopening below tells by these numbers which state it got.
        for (int value = 1; value <= 4; value++) {
            int64_t size = value * 100;
            john->updateMailboxInfo("INBOX", "CommittedSize", &size, false);
            john->updateIntInfo(value, "#StorageUsed", 1);
        }
    }
    ASSERT_TRUE(ZTFileManager::fileExistsAtPath(spare.c_str()) || ZTFileManager::fileExistsAtPath(spare2.c_str()));
    const std::string live = readAll(infoFile());
    // Half of the text lacks the closing brace and does not parse. The temporary stream is closed
    // at the end of the statement, so the cut file is on disk before the opening reads it.
    std::ofstream(infoFile()) << live.substr(0, live.size() / 2);
    ZTError error = nullptr;
    {
        ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(openJohn(error));
        ASSERT_NE(john, nullptr);
        EXPECT_EQ(john->getCurrentAccountSize(), 3u);  // the state before the last write
        // The usage is taken from the spare but the committed size is not. An older size would
        // make the next open of the mailbox cut off the mail that it does not cover; without one
        // there is nothing to cut by.
        int64_t committed = -1;
        EXPECT_FALSE(john->readMailboxInfo("INBOX", "CommittedSize", committed)) << committed;
    }
    ASSERT_EQ(unlink(infoFile().c_str()), 0);
    // A folder under the file's name fails to read without being a parse error. The spares are
    // still there, but they stand in for broken text and not for this.
    ASSERT_EQ(mkdir(infoFile().c_str(), 0700), 0);
    EXPECT_EQ(openJohn(error), nullptr);
    EXPECT_EQ(error, &VAccountLocal::FailedToReadInfoError);
    ASSERT_EQ(rmdir(infoFile().c_str()), 0);
    // Info written in place takes the spares away: they would be older than the file.
    VAccountLocal::accountInfoConservativeUpdate = false;
    {
        ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(openJohn(error));
        ASSERT_NE(john, nullptr);
        john->updateIntInfo(9, "#StorageUsed", 1);
    }
    // The switch is static and so shared by the accounts of the whole process; left off, it would
    // change how later tests write.
    VAccountLocal::accountInfoConservativeUpdate = true;
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(spare.c_str()) || ZTFileManager::fileExistsAtPath(spare2.c_str()));
    std::ofstream(infoFile()) << "{ broken";
    // The same broken text as a spare could have covered before, but with the spares gone nothing
    // can stand in and the opening is refused.
    EXPECT_EQ(openJohn(error), nullptr);
}

// A commit that waits for a sync (a mailbox's committed size): the new info is in a spare
// while the sync runs and the old one still live, so a stop there keeps the old; it goes live
// only after a sync that succeeded, and a change made during the sync is written too.
TEST_F(AccountLocal, InfoCommittedAfterASyncIsWrittenAheadAndLiveOnlyAfterIt)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    std::string spare = folder + "/john.macnt/.account.info.spare", spare2 = spare + "2";
    // Which of the two spares takes the next write is left open, so both are searched.
    auto inSpare = [&](const std::string& text) {
        return readAll(spare).find(text) != std::string::npos || readAll(spare2).find(text) != std::string::npos;
    };
    // Gives -1 when no committed size is stored, matching the value that live starts with.
    auto committed = [&]() {
        int64_t value = -1;
        (void)john->readMailboxInfo("INBOX", "CommittedSize", value);
        return value;
    };
    john->updateIntInfo(5, "#StorageUsed", 1);
    // Errors are compared by address, so the commit has to hand back the very object that the sync
    // returned.
    static constinit const ZTConstantString syncFailed{"sync failed"};
    struct Case {
        int64_t value;
        bool syncs;
        int storedDuring;  // a change made while the sync runs, 0 for none
    };
    // The value that the last successful commit left: -1 after 777001 fails, 777002 after the
    // second case and still after 777003 fails, then 777004. The values are unusual so that a text
    // search does not hit another number.
    int64_t live = -1;
    for (const Case& c : {Case{777001, false, 0}, Case{777002, true, 0}, Case{777003, false, 4343},
                          Case{777004, true, 4444}}) {
        const std::string value = std::to_string(c.value);
        std::string before = readAll(infoFile());
        bool ran = false;
        // The checks on the time before the commit run inside the sync itself: the live file is
        // still the old one and a spare already holds the new value. ran shows that they took
        // place at all.
        ZTError error = john->commitMailboxInfoAfter("INBOX", "CommittedSize", c.value, [&]() -> ZTError {
            ran = true;
            EXPECT_EQ(readAll(infoFile()), before) << value;
            EXPECT_TRUE(inSpare(value)) << value;
            if (c.storedDuring != 0) john->updateIntInfo(c.storedDuring, "#StorageUsed", 0);
            return c.syncs ? nullptr : &syncFailed;
        });
        EXPECT_TRUE(ran);
        std::string after = readAll(infoFile());
        if (!c.syncs) {
            EXPECT_EQ(error, &syncFailed);
            EXPECT_EQ(committed(), live) << value;
            // This holds for 777003 too, where 4343 was stored during the sync: a failed commit
            // leaves that change in memory and the live file untouched.
            EXPECT_EQ(after, before) << value;
            continue;
        }
        live = c.value;
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(committed(), c.value);
        // A change stored during the sync came too late for the spare written ahead of it, so the
        // commit has to write once more before it returns. Nothing may be left waiting.
        EXPECT_FALSE(john->infoIsDirty()) << value;
        EXPECT_NE(after.find(value), std::string::npos) << after;
        if (c.storedDuring != 0) {
            EXPECT_NE(after.find("= " + std::to_string(c.storedDuring) + ";"), std::string::npos) << after;
        }
    }
    // The failed commit's value never reaches the disk with a later write either.
    john->updateIntInfo(6, "#StorageUsed", 1);
    EXPECT_EQ(readAll(infoFile()).find("777003"), std::string::npos);
    EXPECT_EQ(readAll(infoFile()).find("777001"), std::string::npos);
    EXPECT_NE(readAll(infoFile()).find("777004"), std::string::npos);
}

// A committed size that cannot be written (a full disk) fails the commit: the caller takes its
// append back, and neither memory nor a later write keeps the size, which would make the next
// open cut off whatever the stale size does not cover.
TEST_F(AccountLocal, CommitWhoseInfoCannotBeWrittenFailsAndKeepsTheOldValue)
{
    ZBRef<ZTString> mbox = ZBRef<ZTString>::adopt(new ZTString("mbox", ZTObject::plainObject));
    struct Case {
        // info is the file to look at and unwritable the folder it lies in: the account's own
        // folder for a folder account, the temporary folder for a single mailbox, whose john.info
        // lies beside it.
        const char* label;
        const ZTString* extension;
        std::string info, unwritable;
    } cases[] = {
        {"folder account", &VAccount::FolderAccountExtension, infoFile(), folder + "/john.macnt"},
        {"single-mailbox account", mbox.get(), folder + "/john.info", folder},
    };
    bool root = geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        ASSERT_EQ(VAccountLocal::createAccountFiles(base.get(), c.extension, settings.get()), nullptr);
        ZTError error = nullptr;
        // Declared before the path and the account, so it is destroyed after them at the end of
        // the round.
        ZBAutoreleasePool pool;
        ZBRef<ZTString> at(base->stringByAppendingPathExtension(c.extension));
        ZBRef<VAccountLocal> john = ZBRef<VAccountLocal>::adopt(
            VAccountLocal::openAccount("john", one, at.get(), c.extension, nullptr, error));
        ASSERT_NE(john, nullptr);
        const auto synced = []() -> ZTError { return nullptr; };
        // A first commit that works sets the value to fall back to. Without it the failing one
        // below would have no old size to keep.
        ASSERT_EQ(john->commitMailboxInfoAfter("INBOX", "CommittedSize", 100, synced), nullptr);
        std::string before = readAll(c.info);
        ASSERT_NE(before.find("100"), std::string::npos) << before;

        ASSERT_EQ(chmod(c.unwritable.c_str(), 0500), 0);
        // Root writes through permissions: drop the effective user for the failing write.
        if (root) {
            ASSERT_EQ(seteuid(65534), 0);
        }
        // The sync succeeds here, so the error can come from the info write alone.
        error = john->commitMailboxInfoAfter("INBOX", "CommittedSize", 200, synced);
        if (root) {
            ASSERT_EQ(seteuid(0), 0);
        }
        ASSERT_EQ(chmod(c.unwritable.c_str(), 0700), 0);
        EXPECT_NE(error, nullptr);
        int64_t committed = -1;
        // Memory is back at 100 as well. Had it kept 200, the usage write below would carry that
        // size to the disk.
        EXPECT_TRUE(john->readMailboxInfo("INBOX", "CommittedSize", committed));
        EXPECT_EQ(committed, 100);
        EXPECT_EQ(readAll(c.info), before);

        john->updateIntInfo(7, "#StorageUsed", 1);
        std::string after = readAll(c.info);
        EXPECT_NE(after.find("CommittedSize=100;"), std::string::npos) << after;
        EXPECT_EQ(after.find("200"), std::string::npos) << after;
        john = nullptr;
        (void)std::system(("rm -rf " + folder + "/john*").c_str());
    }
}

TEST_F(AccountLocal, WebSiteLimitsAndNames)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    ZTReadableMemory ten("0123456789", 10, "\n");
    // Sets both limits in one change, given as text the way settings are stored.
    auto limits = [&](const char* size, const char* files) {
        ZBRef<ZTDictionary> c = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        c->setCStringForKey(size, &VAccount::keyWebSiteSizeLimit);
        c->setCStringForKey(files, &VAccount::keyWebSiteFileLimit);
        EXPECT_EQ(john->modifySettings(c.get()), nullptr);
    };
    limits("0", "5");
    EXPECT_EQ(john->putWebFile("a.txt", ten), &VAccountLocal::WebSiteDisabledError);
    // A size limit of 0 turned the site off above; a file limit of 0 counts as too many files
    // instead.
    limits("unlimited", "0");
    EXPECT_EQ(john->putWebFile("a.txt", ten), &VAccountLocal::TooManyWebFilesError);
    limits("20", "5");
    EXPECT_EQ(john->putWebFile("a.txt", ten), nullptr);
    EXPECT_EQ(john->putWebFile("b.txt", ten), nullptr);  // exactly at the limit
    // The two files fill the site, 10 + 10 = 20, so a single byte more is refused.
    EXPECT_EQ(john->putWebFile("c.txt", ZTReadableMemory("x", 1, "\n")), &VAccountLocal::NoWebSpaceError);
    // The site is full at this point, so the error also shows that the name is judged before the
    // space. The index name is refused in capitals too, and so are control characters, 0x7f among
    // them.
    for (const char* bad : {"", ".hidden", "../x", "a\\b", "INDEX.html", "a\tb", "a\x7f", "x\r\n"})
        EXPECT_EQ(john->putWebFile(bad, ten), &VAccountLocal::IllegalWebFileNameError) << bad;
    unsigned int count = 0;
    // The result is the total size, and the count comes back through the pointer. 20 bytes in 2
    // files means that the refused uploads left nothing behind.
    EXPECT_EQ(john->infoWebFiles(&count), 20u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ZBRef<ZTDictionary>::adopt(john->listWebFiles())->count(), 2u);
    EXPECT_EQ(john->renameWebFile("a.txt", "d.txt"), nullptr);
    unsigned int when = 0;
    ZBRef<ZTMutableData> got = ZBRef<ZTMutableData>::adopt(john->getWebFile("d.txt", &when));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->length(), 10u);
    EXPECT_GT(when, 0u);
    EXPECT_EQ(john->deleteWebFile("d.txt"), nullptr);
    EXPECT_EQ(john->putWebRoaming("r.txt", ten), nullptr);
    EXPECT_NE(ZBRef<ZTMutableData>::adopt(john->getWebRoaming("r.txt", nullptr)), nullptr);
    EXPECT_EQ(john->getWebRoaming("", nullptr), nullptr);
    // Static, so that the builder below can reach it without a capture.
    static std::string listed;
    VAccountLocal::setRoamingIndexBuilder([](const char* f, const char*) {
        listed = f;
        return new ZTMutableData("<html>", 6, ZTObject::plainObject);
    });
    for (const char* index : {"", "INDEX.HTML"}) {
        // Emptied in each round, so that a path left by the first name cannot pass for a call made
        // for the second.
        listed.clear();
        EXPECT_NE(ZBRef<ZTMutableData>::adopt(john->getWebRoaming(index, nullptr)), nullptr);
        EXPECT_EQ(listed, folder + "/john.macnt/account.roaming");
    }
    // The builder is set for the whole class and not for this account, so it is taken out again
    // for the tests that follow.
    VAccountLocal::setRoamingIndexBuilder(nullptr);
}

TEST_F(AccountLocal, UploadsOverTheFileLimitAreRefusedWhole)
{
    ZBRef<VAccountLocal> john = createAndOpen();
    auto limits = [&](const char* size, const char* files) {
        ZBRef<ZTDictionary> c = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        c->setCStringForKey(size, &VAccount::keyWebSiteSizeLimit);
        c->setCStringForKey(files, &VAccount::keyWebSiteFileLimit);
        EXPECT_EQ(john->modifySettings(c.get()), nullptr);
    };
    // Neither the total size nor the number of files stands in the way with these limits, which
    // leaves the limit on a single file as the reason for a refusal.
    limits("unlimited", "-1");
    // One byte past 4 * 1024 * 1024 = 4194304. Exactly that many bytes are accepted below, so the
    // limit itself still fits.
    std::string big(4194304 + 1, 'x');
    EXPECT_EQ(john->putWebFile("big.txt", ZTReadableMemory(big.data(), (unsigned)big.size(), "\n")),
              &VAccountLocal::WebFileTooLargeError);
    EXPECT_EQ(ZBRef<ZTMutableData>::adopt(john->getWebFile("big.txt", nullptr)), nullptr);
    EXPECT_EQ(john->putWebFile("big.txt", ZTReadableMemory(big.data(), 4194304, "\n")), nullptr);
    // Roaming files have a smaller limit of their own, 1024 * 1024 = 1048576 bytes, tried in the
    // same way: one byte over, then exact.
    big.resize(1048576 + 1);
    EXPECT_EQ(john->putWebRoaming("r.bin", ZTReadableMemory(big.data(), (unsigned)big.size(), "\n")),
              &VAccountLocal::WebFileTooLargeError);
    EXPECT_EQ(ZBRef<ZTMutableData>::adopt(john->getWebRoaming("r.bin", nullptr)), nullptr);
    EXPECT_EQ(john->putWebRoaming("r.bin", ZTReadableMemory(big.data(), 1048576, "\n")), nullptr);
}

TEST_F(AccountLocal, DeletionStopsAtAStrayFile)
{
    {
        ZBRef<VAccountLocal> john = createAndOpen();
        // Adds the public data file, so that the deletion has more to remove than a new account's
        // files.
        EXPECT_EQ(john->updatePublicData(john->getSettings()), nullptr);
        EXPECT_NE(ZBRef<VSettings>::adopt(john->readPublicData()), nullptr);
    }
    std::ofstream(folder + "/john.macnt/stray") << "x";
    EXPECT_NE(VAccountLocal::deleteAccountFiles(base.get(), &VAccount::FolderAccountExtension), nullptr);
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath((folder + "/john.macnt/stray").c_str()));
    // The deletion is not undone when it stops: the account's own files are gone, while the stray
    // file and with it the folder stay.
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(settingsFile().c_str()));
    (void)unlink((folder + "/john.macnt/stray").c_str());
    // The settings file is already missing here, so a missing file is no error and a stopped
    // deletion can be repeated once the stray file is gone.
    EXPECT_EQ(VAccountLocal::deleteAccountFiles(base.get(), &VAccount::FolderAccountExtension), nullptr);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(path->cString()));
}

TEST_F(AccountLocal, RenamedFolderAccountMovesEverything)
{
    (void)createAndOpen();
    // The new name is given like base, without the extension; the rename adds it, so jim becomes
    // jim.macnt.
    ZBRef<ZTString> other = ZBRef<ZTString>::adopt(new ZTString((folder + "/jim").c_str(), ZTObject::plainObject));
    EXPECT_EQ(VAccountLocal::renameAccountFiles(base.get(), &VAccount::FolderAccountExtension, other.get()), nullptr);
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath((folder + "/jim.macnt/account.settings").c_str()));
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(path->cString()));
}

}  // namespace
