// Directory-stored domains on a real base: hostile storage locations refused at opening with
// nothing made or read outside the domain's folder, files made for a "*" record, accounts,
// aliases and rights that follow a rename and a restart, the template, defaults, WebUser
// defaults and alerts kept as setting records, a local domain's name left to it, the services
// such a domain lacks; and mirrored domains: a failed account creation takes its record away
// again, and deleting all records keeps those of another server.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// directory
#include "directory/VCentralDirectory.h"
#include "directory/VCentralDirectoryState.h"
#include "directory/VDirectory.h"

// domains and accounts
#include "accounts/VAccount.h"
#include "domains/VDomainDirectory.h"
#include "domains/VDomainDirectoryRecords.h"
#include "domains/VDomainHash.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainRegistry.h"

// tests
#include "tests/directory/DataTestSupport.h"
#include "tests/support/LocalDomainRig.h"

namespace fs = std::filesystem;

namespace {

// Runs each test on a base directory of its own, with that directory as the working directory and
// the central directory and domain layer started on it. Stopping and starting can also happen in
// the middle of a test: the files stay until TearDown, so a test can check what was really stored,
// or change it between two runs.
class DirectoryDomains : public LocalDomainRig {
protected:
    void SetUp() override
    {
        // A fatal failure inside a helper returns from that helper alone; the wrapper also ends
        // SetUp, so the lines below do not run without a base.
        ASSERT_NO_FATAL_FAILURE(makeBase("dirdom", true));
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        saved = here;
        // Storage locations such as "DirectoryDomains/dir.test/john.macnt" are relative, and the
        // tests look for them below base, so the process has to stand there before anything
        // starts.
        ASSERT_EQ(chdir(base.c_str()), 0);
        start();
    }
    void TearDown() override
    {
        stop();
        // The process goes back before base is removed. Left standing in a deleted directory, it
        // would make getcwd fail in the next test's SetUp.
        EXPECT_EQ(chdir(saved.c_str()), 0);
        removeBase();
    }
    // The order matters: the central directory comes up first, the two switches are set before the
    // domains start, and directory-stored domains load last, when the names of local domains are
    // already taken. directoryDomainsNeeded alone is enough for createDirectoryDomain to work;
    // with both switches false it answers NotEnabledError.
    void start()
    {
        VCentralDirectory::init();
        VCentralDirectory::directoryDomainsNeeded = true;
        VCentralDirectory::directoryDomainsEnabled = false;
        (void)startDomains();
        VDomainDirectory::initDirectory();
    }
    // Takes the layers down in the reverse order of start(), so the directory domains are retired
    // while the central directory they keep their records in is still there.
    void stop()
    {
        VDomainDirectory::retireDirectory();
        stopDomains();
        VCentralDirectory::retire();
    }
    // Base is left as it is, so what a test reads afterwards comes from stored records and files
    // and not from memory. Domain pointers obtained earlier are stale after this call; the tests
    // look them up again with find() or directory().
    void restart()
    {
        stop();
        start();
    }
    // Gives back the hold that openDomain took before returning, so callers have nothing to close.
    // The pointer is borrowed and must not be used past stop(). Null means that no such domain
    // could be opened.
    static VDomain* find(const char* name)
    {
        ZTError error = nullptr;
        VDomain* d = VDomain::openDomain(name, error);
        if (d != nullptr) d->close();
        return d;
    }
    // A null from find() passes through the cast, so null here means either no domain of that name
    // or one of another kind. Tests use this to tell a directory-stored domain from a local one.
    static VDomainDirectory* directory(const char* name) { return dynamic_cast<VDomainDirectory*>(find(name)); }

    // An account record written as another party would write it.
    static ZTError plant(const char* name, const char* location, const char* host = "main.test")
    {
        // The record goes straight into the central directory and not through createAccount, so a
        // location the domain itself would never write can be put in place.
        ZBRef<ZTDictionary> record = dict("{objectclass = PelandoriumAccount; cn = \"\"; sn = \"\"; userPassword = pw;}");
        record->setCStringForKey(host, "hostServer");
        // A null location leaves the attribute out altogether, which is a different case from an
        // empty one; the record "none" below relies on it.
        if (location != nullptr) record->setCStringForKey(location, "StorageLocation");
        return VCentralDirectory::addDomainObject("dir.test", name, record.get());
    }
    // Null means the account opened, otherwise the result is the reason it did not. The holder
    // ends with the function, so callers that need just the outcome keep no account in hand.
    static ZTError openError(const char* address)
    {
        ZTError error = nullptr;
        ZBOpened<VDomainAccount> account(VDomain::openNamedAccount(address, error, nullptr, nullptr, nullptr, nullptr));
        return account ? nullptr : error;
    }
    // Every path below the base but the directory's own files.
    std::set<std::string> tree() const
    {
        // Paths are kept relative to base in a sorted set, so two snapshots can be compared
        // directly. The iterator lists a symbolic link to a directory but does not descend into
        // it, so content outside base does not get in by way of planted links.
        std::set<std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(base)) {
            std::string path = fs::relative(entry.path(), base).string();
            // rfind from position 0 matches at the start of the path alone. The slash in the
            // prefix matters: "Directory/x" is left out, while
            // "DirectoryDomains/dir.test/john.macnt" stays in because a "D" follows "Directory"
            // there.
            if (path.rfind("Directory/", 0) != 0) all.insert(path);
        }
        return all;
    }

    std::string saved;
};

TEST_F(DirectoryDomains, StorageLocationsAreConfinedToTheDomainsFolder)
{
    struct Case {
        const char* location;
        const char* path;  // null: refused
    };
    // The three accepted forms show the normalizing: backslashes become slashes and one trailing
    // slash is dropped, so "DirectoryDomains\dir.test\john.macnt" and its slashed form give the
    // same path. Refused are an empty text, absolute forms, a drive prefix, "..", names starting
    // with a dot, doubled slashes, colons, a control character, folders other than this domain's,
    // the domain's folder itself, and its name in another case.
    const Case cases[] = {
        {"DirectoryDomains/dir.test/john.macnt", "DirectoryDomains/dir.test/john.macnt"},
        {"DirectoryDomains/dir.test/jo.sub/john.mbox/", "DirectoryDomains/dir.test/jo.sub/john.mbox"},
        {"DirectoryDomains\\dir.test\\john.macnt", "DirectoryDomains/dir.test/john.macnt"},
        {"", nullptr},
        {"/etc/passwd", nullptr},
        {"\\john.macnt", nullptr},
        {":john.macnt", nullptr},
        {"C:/john.macnt", nullptr},
        {"../john.macnt", nullptr},
        {"DirectoryDomains/dir.test/../other.test/john.macnt", nullptr},
        {"DirectoryDomains/dir.test/.hidden.macnt", nullptr},
        {"DirectoryDomains//dir.test/john.macnt", nullptr},
        {"DirectoryDomains/dir.test//john.macnt", nullptr},
        {"DirectoryDomains/dir.test/john.macnt//", nullptr},
        {"Settings/john.macnt", nullptr},
        {"Accounts/postmaster.macnt", nullptr},
        {"DirectoryDomains/other.test/john.macnt", nullptr},
        {"DirectoryDomains/DIR.TEST/john.macnt", nullptr},
        {"DirectoryDomains/dir.test", nullptr},
        {"DirectoryDomains/dir.test/a:b.macnt", nullptr},
        {"DirectoryDomains/dir.test/a\x01.macnt", nullptr},
    };
    for (const Case& c : cases) {
        // A fresh string for each case, so a path left by an earlier one cannot satisfy the
        // comparison below.
        std::string path;
        ZTError error = VDomainDirectory::checkStorageLocation(c.location, "dir.test", path);
        if (c.path == nullptr) {
            // Errors are told apart by address, so this asks for exactly StorageLocationError and
            // not just some failure.
            EXPECT_EQ(error, &VDomainDirectory::StorageLocationError) << c.location;
        } else {
            EXPECT_EQ(error, nullptr) << c.location;
            EXPECT_EQ(path, c.path) << c.location;
        }
    }
}

TEST_F(DirectoryDomains, HostileRecordsOpenNothingOutsideTheDomainsFolder)
{
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", nullptr), nullptr);
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("other.test", nullptr), nullptr);
    // A real account in the neighbouring domain gives "DirectoryDomains/other.test/victim.macnt"
    // something to find, so its refusal cannot be explained by a missing file.
    ASSERT_EQ(find("other.test")->createAccount("victim", "macnt", nullptr, false), nullptr);
    // A folder outside with what an account would hold, and links to it planted in the folder.
    std::string outside = base + "-outside";
    // This folder stands beside base and not in it, so tree() cannot see changes there. That is
    // why its time stamp and the absence of n.macnt are checked separately at the end.
    fs::create_directories(outside + "/x.macnt");
    std::ofstream(outside + "/x.macnt/account.info") << "{}\n";
    fs::create_directories(base + "/DirectoryDomains/dir.test");
    fs::create_directory_symlink(outside + "/x.macnt", base + "/DirectoryDomains/dir.test/link.macnt");
    // Here the link is a folder on the way and not the account itself.
    // "DirectoryDomains/dir.test/via.sub/x.macnt" is faultless as text and still leads outside, so
    // checking the text alone would let it pass.
    fs::create_directory_symlink(outside, base + "/DirectoryDomains/dir.test/via.sub");
    // Locations starting with "*" ask for files to be made, the others name files that should
    // exist. Both kinds are needed: one could create something outside the folder, the other could
    // read something there.
    const char* const hostile[] = {
        "/tmp/x.macnt", "../x.macnt", "Settings/x.macnt", "Accounts/postmaster.macnt",
        "DirectoryDomains/other.test/victim.macnt", "DirectoryDomains/dir.test/link.macnt",
        "DirectoryDomains/dir.test/via.sub/x.macnt", "*../y.macnt", "*DirectoryDomains/dir.test/via.sub/n.macnt",
        "*/tmp/z.macnt", "DirectoryDomains/dir.test/.x.macnt", "DirectoryDomains/dir.test/x.unknowntype",
    };
    int n = 0;
    // Names are numbered in list order, h0 to h11 for the twelve locations, and the loop below
    // rebuilds the same names to match each error with its location.
    for (const char* location : hostile) ASSERT_EQ(plant(("h" + std::to_string(n++)).c_str(), location), nullptr);
    ASSERT_EQ(plant("none", nullptr), nullptr);
    // Taken after the links and records are in place, so a difference later can come from the
    // opening attempts alone.
    std::set<std::string> before = tree();
    auto outsideTime = fs::last_write_time(outside + "/x.macnt/account.info");
    for (int i = 0; i < n; i++) {
        std::string address = "h" + std::to_string(i) + "@dir.test";
        ZTError error = openError(address.c_str());
        // Either error will do, because a location may be refused for where it points or for an
        // account type that is not known. An opened account gives a null error and fails here.
        EXPECT_TRUE(error == &VDomainDirectory::StorageLocationError || error == &VDomainLocal::UnknownAccountTypeError)
            << hostile[i] << ": " << (error != nullptr ? error->cString() : "opened");
    }
    EXPECT_EQ(openError("none@dir.test"), &VDomainDirectory::StorageLocationError);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(fs::last_write_time(outside + "/x.macnt/account.info"), outsideTime);
    EXPECT_FALSE(fs::exists(outside + "/n.macnt"));
    EXPECT_FALSE(fs::exists("/tmp/z.macnt"));
    fs::remove_all(outside);
}

// A location of "*" means that the account has no files yet: the first opening makes them in the
// domain's folder and writes the real path back into the record, which later openings then use.
TEST_F(DirectoryDomains, StarRecordsGetTheirFilesOnceAndOtherServersRecordsStayClosed)
{
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", nullptr), nullptr);
    ASSERT_EQ(plant("john", "*"), nullptr);
    // The location is a proper one for this domain, so the host server is what keeps the account
    // closed; the expected error is OtherServerError and not one about the location.
    ASSERT_EQ(plant("far", "DirectoryDomains/dir.test/far.macnt", "other.server"), nullptr);
    EXPECT_EQ(openError("john@dir.test"), nullptr);
    EXPECT_TRUE(fs::is_directory(base + "/DirectoryDomains/dir.test/john.macnt"));
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
        VCentralDirectory::readDomainObject("dir.test", "john", list("(StorageLocation)").get(), error));
    ASSERT_TRUE(record);
    // One attribute was asked for, so index 0 is its value. It no longer reads "*" but the path
    // that was made.
    EXPECT_STREQ(record->cStringAtIndex(0), "DirectoryDomains/dir.test/john.macnt");
    // The cache is cleaned between the two openings so that the second one is put to the rewritten
    // record.
    VDomainRegistry::cleanCache(0);
    EXPECT_EQ(openError("john@dir.test"), nullptr);
    EXPECT_EQ(openError("far@dir.test"), &VDomainDirectory::OtherServerError);
    EXPECT_EQ(openError("nobody@dir.test"), &VAccount::AccountNotFoundError);
}

TEST_F(DirectoryDomains, AccountsAliasesAndRightsFollowRenamesAndRestarts)
{
    EXPECT_EQ(VDomainDirectory::createDirectoryDomain("local.test", nullptr), nullptr);
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*dict("{AccountsLimit = 2;}"), ZTObject::plainObject));
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", settings.get()), nullptr);
    VDomain* d = find("dir.test");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->createAccount("ann", "macnt", dict("{RealName = Ann; Password = pw;}").get(), false), nullptr);
    ASSERT_EQ(d->createAccount("bob", "mbox", nullptr, false), nullptr);
    // The limit is 2, and ann and bob have used it up, so a third account fails.
    EXPECT_EQ(d->createAccount("cy", "macnt", nullptr, false), &VDomainHash::LimitError);
    // The domain is still full, yet the answer is AccountExistsError and not LimitError: the name
    // is checked before the limit, and without regard to case. The alias "annie" below is likewise
    // reported as taken and not as over the limit.
    EXPECT_EQ(d->createAccount("ANN", "macnt", nullptr, false), &VDomain::AccountExistsError);
    ASSERT_EQ(d->setAccountAliases("ann", list("(annie, a1)").get()), nullptr);
    EXPECT_EQ(d->createAccount("annie", "macnt", nullptr, false), &VDomain::AliasExistsError);
    ASSERT_EQ(d->setAccessRights("ann", list("(Domain, CanCreateAccounts)").get()), nullptr);
    ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(d->listAccounts(nullptr, 100, nullptr));
    EXPECT_EQ(compact(listed.get()), "{ann=macnt;bob=mbox;}");

    ASSERT_EQ(d->renameAccount("ann", "anna"), nullptr);
    char real[255];
    // The array is passed with its size as part of its type, and the call fills in the account's
    // real name. The alias set for "ann" now has to lead to "anna", while the old name leads
    // nowhere.
    EXPECT_TRUE(d->accountOrAliasExists("annie", &real));
    EXPECT_STREQ(real, "anna");
    EXPECT_FALSE(d->accountOrAliasExists("ann", &real));
    EXPECT_EQ(d->renameAccount("anna", "bob"), &VDomain::AccountExistsError);
    // 255 characters and the terminator need 256 bytes, one more than the 255-byte buffer that
    // real names are returned in.
    EXPECT_EQ(d->renameAccount("anna", std::string(255, 'a').c_str()), &VDomain::BadAccountNameError);
    EXPECT_EQ(openError("a1@dir.test"), nullptr);
    // The settings are in the record, the password as userPassword.
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject("dir.test", "anna", nullptr, error));
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->cStringForKey("userPassword"), "pw");
    EXPECT_EQ(record->objectForKey("Password"), nullptr);

    restart();
    // The old pointer belongs to the domain that was stopped, so the domain is looked up again
    // before use.
    d = find("dir.test");
    ASSERT_NE(directory("dir.test"), nullptr);
    EXPECT_EQ(d->settings().getIntSetting(&VDomain::keyAccountsLimit), 2);
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(d->getAccessRights("anna"));
    EXPECT_EQ(compact(rights.get()), "(Domain,CanCreateAccounts)");
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(d->getAccountAliases("anna"));
    // Sorted first, so that the comparison does not depend on the order in which aliases are
    // returned.
    aliases->sortStrings();
    EXPECT_EQ(compact(aliases.get()), "(a1,annie)");
    ZTError opened = nullptr;
    ZBOpened<VDomainAccount> account(VDomain::openNamedAccount("anna@dir.test", opened, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(account);
    EXPECT_EQ(account->checkPassword("pw", "CLRTXT", nullptr, nullptr), nullptr);
    account.reset();
    // An empty list takes the rights away. Reading them afterwards gives an empty array and not
    // null, which is why count() can be called directly.
    ASSERT_EQ(d->setAccessRights("anna", list("()").get()), nullptr);
    rights = ZBRef<ZTArray>::adopt(d->getAccessRights("anna"));
    EXPECT_EQ(rights->count(), 0);

    // A private key goes to the key file, never into the domain's record.
    ASSERT_EQ(d->modifySettings(dict("{PrivateSecureKey = \"\"; AccountsLimit = 3;}").get()), nullptr);
    ZBRef<ZTDictionary> domainRecord = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainSettings("dir.test", error));
    ASSERT_TRUE(domainRecord);
    // The whole record is compared, so an entry for the key under whatever name would show. The
    // limit appears as accountsLimit, the spelling used in the record for the AccountsLimit
    // setting.
    EXPECT_EQ(compact(domainRecord.get()), "{accountsLimit=3;}");

    // Removing accounts and creating lists or forwarders are refused with an error of their own,
    // so a caller can tell an unsupported operation from a failed one.
    EXPECT_EQ(d->removeAccount("anna"), &VDomainDirectory::NotImplementedError);
    EXPECT_EQ(d->createList("l", "anna"), &VDomainDirectory::NotImplementedError);
    EXPECT_EQ(d->createForwarder("f", "x@y.z"), &VDomainDirectory::NotImplementedError);
    EXPECT_EQ(d->readDomainRPOPRecords(), nullptr);
}

TEST_F(DirectoryDomains, TemplateDefaultsWebUserDefaultsAndAlertsAreSettingRecords)
{
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", nullptr), nullptr);
    auto* d = directory("dir.test");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->modifyAccountTemplate(dict("{MaxAccountSize = 5M; InitialMailboxes = (Drafts);}").get()), nullptr);
    ASSERT_EQ(d->modifyAccountDefaults(dict("{RulesAllowed = \"Filter Only\";}").get()), nullptr);
    ZBRef<VSettings> webUser = ZBRef<VSettings>::adopt(new VSettings(*dict("{Language = German;}"), ZTObject::plainObject));
    ASSERT_EQ(d->setDefaultWebUserSettings(webUser.get()), nullptr);
    ASSERT_EQ(d->setAlerts(dict("{t1 = one; t2 = two;}").get()), nullptr);
    // The second call replaces the set and does not add to it: t1 goes, t2 takes its new text and
    // t3 is added, which leaves {t2=second;t3=three;} here and after the restart.
    ASSERT_EQ(d->setAlerts(dict("{t2 = second; t3 = three;}").get()), nullptr);
    // The template reaches a new account's record; its initial mailboxes become mailboxes.
    ASSERT_EQ(d->createAccount("ann", "macnt", nullptr, false), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject("dir.test", "ann", nullptr, error));
    ASSERT_TRUE(record);
    EXPECT_STREQ(record->cStringForKey("MaxAccountSize"), "5M");
    // InitialMailboxes is an instruction for the creation, not a setting of the account, so it
    // must not be copied into the record as MaxAccountSize is.
    EXPECT_EQ(record->objectForKey("InitialMailboxes"), nullptr);
    // Either mailbox format counts, so the test does not depend on which one is the default.
    EXPECT_TRUE(fs::exists(base + "/DirectoryDomains/dir.test/ann.macnt/Drafts.mdir") ||
                fs::exists(base + "/DirectoryDomains/dir.test/ann.macnt/Drafts.mbox"));
    // Each alert is a record of its own below the domain's settings; the call puts them together
    // again, with alertTimeStamp as the key and alertText as the value.
    ZBRef<ZTDictionary> elements = ZBRef<ZTDictionary>::adopt(VCentralDirectory::getDomainSettingSubElements(
        "dir.test", "alert", "alertTimeStamp", "PelandoriumAlert", "alertText", error));
    EXPECT_EQ(compact(elements.get()), "{t2=second;t3=three;}");

    restart();
    d = directory("dir.test");
    ASSERT_NE(d, nullptr);
    ZBRef<VSettings> accountTemplate = ZBRef<VSettings>::adopt(d->readAccountTemplate(error));
    ASSERT_TRUE(accountTemplate);
    EXPECT_STREQ(accountTemplate->cStringForKey("MaxAccountSize"), "5M");
    ZBRef<VSettings> defaults = ZBRef<VSettings>::adopt(d->settings().readAccountDefaults());
    EXPECT_STREQ(defaults->cStringForKey("RulesAllowed"), "Filter Only");
    ZBRef<VSettings> readWebUser = ZBRef<VSettings>::adopt(d->settings().getDefaultWebUserSettings());
    ASSERT_TRUE(readWebUser);
    EXPECT_STREQ(readWebUser->cStringForKey("Language"), "German");
    ZBRef<ZTDictionary> alerts = ZBRef<ZTDictionary>::adopt(d->objects().readAlerts());
    EXPECT_EQ(compact(alerts.get()), "{t2=second;t3=three;}");
    // The account sees its own value and the domain's default, whatever case the records
    // give their names.
    ZTError failure = nullptr;
    ZBOpened<VDomainAccount> account(VDomain::openNamedAccount("ann@dir.test", failure, nullptr, nullptr, nullptr, nullptr));
    auto* opened = dynamic_cast<VAccount*>(account.get());
    ASSERT_NE(opened, nullptr);
    char size[20];
    // This value comes from the account's own record, where the template put it at creation.
    // RulesAllowed was set in the domain's account defaults instead, so the next check covers the
    // fallback.
    opened->getStringSetting(size, sizeof size, &VAccount::keyStorageLimit);
    EXPECT_STREQ(size, "5M");
    EXPECT_STREQ(opened->getEnumSetting(VAccount::rulesAllowedModes, &VAccount::keyCanModifyRules), "Filter Only");
    account.reset();
    // "Default" takes a key out of the stored template.
    ASSERT_EQ(d->modifyAccountTemplate(dict("{MaxAccountSize = Default;}").get()), nullptr);
    accountTemplate = ZBRef<VSettings>::adopt(d->readAccountTemplate(error));
    ASSERT_TRUE(accountTemplate);
    EXPECT_EQ(accountTemplate->objectForKey("MaxAccountSize"), nullptr);
}

// Settings the directory refuses (here its record went behind the domain's back) fail the
// change, and the domain keeps the settings it had.
TEST_F(DirectoryDomains, SettingsTheDirectoryRefusesAreNotKeptInForce)
{
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", nullptr), nullptr);
    auto* d = directory("dir.test");
    ASSERT_NE(d, nullptr);
    // Deleted by its DN through the directory itself, so the domain does not notice and still has
    // its settings in memory. The next change then fails at storing.
    ASSERT_EQ(VDirectory::deleteDirectoryRecordByDN(CentralNaming()->domainDNText("dir.test").c_str(), nullptr),
              nullptr);
    EXPECT_NE(d->modifySettings(dict("{MailToUnknown = Reject;}").get()), nullptr);
    // The change must be undone in memory as well, or the running domain would act on a value that
    // is gone after a restart.
    EXPECT_EQ(ZBRef<VSettings>::adopt(d->settings().readSettings())->objectForKey("MailToUnknown"), nullptr);
}

TEST_F(DirectoryDomains, ARenamedDomainTakesItsAccountsFilesAlong)
{
    ASSERT_EQ(VDomainDirectory::createDirectoryDomain("dir.test", nullptr), nullptr);
    VDomain* d = find("dir.test");
    ASSERT_EQ(d->createAccount("ann", "macnt", dict("{Password = pw;}").get(), false), nullptr);
    ASSERT_EQ(d->setAccountAliases("ann", list("(annie)").get()), nullptr);
    VDomainRegistry::cleanCache(0);
    ASSERT_EQ(VDomain::renameDomain("dir.test", "moved.test"), nullptr);
    EXPECT_FALSE(fs::exists(base + "/DirectoryDomains/dir.test"));
    EXPECT_TRUE(fs::is_directory(base + "/DirectoryDomains/moved.test/ann.macnt"));
    // Opening by the alias before the restart tests the running domain; the checks after it test
    // what was stored under the new name.
    EXPECT_EQ(openError("annie@moved.test"), nullptr);
    restart();
    EXPECT_NE(directory("moved.test"), nullptr);
    EXPECT_EQ(find("dir.test"), nullptr);
    EXPECT_EQ(openError("ann@moved.test"), nullptr);
}

TEST_F(DirectoryDomains, ARenameCutShortAfterItsRecordsMovedIsFinishedAtTheNextStart)
{
    // Killed once the records moved: before the files' folder did, and after.
    for (bool folderMoved : {false, true}) {
        SCOPED_TRACE(folderMoved);
        // Each pass has a pair of names of its own, b.test to b2.test and then a.test to a2.test,
        // so what the first leaves behind cannot affect the second.
        const std::string from = folderMoved ? "a.test" : "b.test", to = folderMoved ? "a2.test" : "b2.test";
        ASSERT_EQ(VDomainDirectory::createDirectoryDomain(from.c_str(), nullptr), nullptr);
        VDomain* d = find(from.c_str());
        ASSERT_EQ(d->createAccount("ann", "macnt", dict("{Password = pw;}").get(), false), nullptr);
        ASSERT_EQ(d->setAccountAliases("ann", list("(annie)").get()), nullptr);
        VDomainRegistry::cleanCache(0);
        stop();
        // The marker is what a rename leaves on disk while it is under way: the old name is in the
        // file's name, the new one is its content. Together they tell the next start which change
        // to finish.
        const std::string marker = std::string(SettingsDirectoryName->cString()) + "/.renaming-domain-" + from;
        std::ofstream(marker) << to;
        // The central directory runs alone here, without the domain layer, so the records move and
        // the files stay where they are. That is the state of a rename stopped halfway.
        VCentralDirectory::init();
        ASSERT_EQ(VCentralDirectory::renameDomain(from.c_str(), to.c_str()), nullptr);
        VCentralDirectory::retire();
        if (folderMoved) fs::rename(base + "/DirectoryDomains/" + from, base + "/DirectoryDomains/" + to);
        start();
        // In the first pass the folder still has to be moved, in the second it is already in
        // place, and both must end the same way. The marker has to be gone afterwards, so that a
        // finished rename is not taken up again.
        VDomainRegistry::finishInterruptedChanges();
        EXPECT_NE(directory(to.c_str()), nullptr);
        EXPECT_EQ(openError(("annie@" + to).c_str()), nullptr);
        EXPECT_EQ(openError(("ann@" + to).c_str()), nullptr);
        EXPECT_TRUE(fs::is_directory(base + "/DirectoryDomains/" + to + "/ann.macnt"));
        EXPECT_FALSE(fs::exists(base + "/DirectoryDomains/" + from));
        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(DirectoryDomains, ARecordNamedLikeALocalDomainIsIgnored)
{
    ASSERT_EQ(VDomainLocal::createDomain("both.test", nullptr), nullptr);
    // Making the bare record succeeds although a local domain has the name; the clash is settled
    // at loading, where the local domain wins. "only.test" shows that an unclaimed record does
    // load.
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("both.test"), nullptr);
    ASSERT_EQ(VCentralDirectory::createDirectoryDomainRecord("only.test"), nullptr);
    restart();
    EXPECT_NE(dynamic_cast<VDomainLocal*>(find("both.test")), nullptr);
    EXPECT_NE(directory("only.test"), nullptr);
    // Off: nothing loads, and none can be made.
    stop();
    // The steps of start() are written out because start() would turn directoryDomainsNeeded on
    // again. The same layers are running at the end, so TearDown can stop them as usual.
    VCentralDirectory::init();
    VCentralDirectory::directoryDomainsNeeded = false;
    VCentralDirectory::directoryDomainsEnabled = false;
    (void)startDomains();
    VDomainDirectory::initDirectory();
    EXPECT_EQ(find("only.test"), nullptr);
    EXPECT_EQ(VDomainDirectory::createDirectoryDomain("new.test", nullptr), &VDomainDirectory::NotEnabledError);
}

TEST_F(DirectoryDomains, AMirroredDomainsFailedCreationTakesItsRecordAway)
{
    // With two letters and one level of foldering, "ann" belongs in "an.sub" and "bob" in
    // "bo.sub". A plain file named "an.sub" therefore blocks ann and leaves bob alone.
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(
        new VSettings(*dict("{CentralDirectory = \"Keep In Sync\"; Foldering = \"2 Letters 1 Level\";}"),
                      ZTObject::plainObject));
    ASSERT_EQ(VDomainLocal::createDomain("sync.test", settings.get()), nullptr);
    VDomain* d = find("sync.test");
    ASSERT_EQ(d->createAccount("bob", "macnt", dict("{RealName = Bob;}").get(), false), nullptr);
    // A file where the new account's subfolder must go makes the creation fail after its record.
    std::ofstream(base + "/Domains/sync.test/an.sub") << "x";
    EXPECT_NE(d->createAccount("ann", "macnt", dict("{RealName = Ann;}").get(), false), nullptr);
    ZTError error = nullptr;
    ZBRef<ZTDictionary> gone = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject("sync.test", "ann", nullptr, error));
    EXPECT_FALSE(gone);
    // The error is checked too, since a null record could also come from a read that failed for
    // another reason.
    EXPECT_EQ(error, &VDirectory::RecordDNNotFoundError);
    ZBRef<ZTDictionary> kept = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject("sync.test", "bob", nullptr, error));
    ASSERT_TRUE(kept);
    // The mirrored record holds the RealName setting as cn.
    EXPECT_STREQ(kept->cStringForKey("cn"), "Bob");
}

TEST_F(DirectoryDomains, AMirroredDomainsRecordsGoAndComeBackAndOtherServersRecordsStay)
{
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(
        new VSettings(*dict("{CentralDirectory = \"Keep In Sync\";}"), ZTObject::plainObject));
    ASSERT_EQ(VDomainLocal::createDomain("sync.test", settings.get()), nullptr);
    VDomain* d = find("sync.test");
    for (const char* name : {"ann", "bob"}) ASSERT_EQ(d->createAccount(name, "macnt", nullptr, false), nullptr);
    // An account another server of the cluster keeps.
    ZBRef<ZTDictionary> far = dict("{objectclass = PelandoriumAccount; cn = \"\"; sn = \"\"; hostServer = other.server;}");
    ASSERT_EQ(VCentralDirectory::addDomainObject("sync.test", "far", far.get()), nullptr);
    auto exists = [](const char* name) {
        ZTError error = nullptr;
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(VCentralDirectory::readDomainObject("sync.test", name, nullptr, error));
        return bool(record);
    };
    auto domainRecord = [] {
        ZTError error = nullptr;
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(
            VDirectory::readDirectoryRecordByDN("cn=sync.test", error, nullptr, nullptr));
        return bool(record);
    };

    // Removes the records of this server's accounts and nothing else: "far" stays because its
    // hostServer names another server, and the domain's own record stays as well.
    ASSERT_EQ(d->directoryRecords().deleteDomainObjectsFromDirectory(), nullptr);
    EXPECT_FALSE(exists("ann"));
    EXPECT_FALSE(exists("bob"));
    EXPECT_TRUE(exists("far"));
    EXPECT_TRUE(domainRecord());
    // The accounts themselves still exist in the local domain, so its own list is enough to build
    // their records again.
    ZBRef<ZTDictionary> accounts = ZBRef<ZTDictionary>::adopt(d->listAccounts(nullptr, 100, nullptr));
    ASSERT_EQ(d->directoryRecords().insertDomainObjectsIntoDirectory(accounts.get()), nullptr);
    EXPECT_TRUE(exists("ann"));
    EXPECT_TRUE(exists("bob"));

    // The other server's record is taken out first, because the domain's deletion of its records
    // leaves such a record standing, and the last check expects the domain's own record to be gone
    // too.
    ASSERT_EQ(VCentralDirectory::deleteDomainObject("sync.test", "far"), nullptr);
    // Removing the domain takes its records and then the domain's own.
    ASSERT_EQ(VDomain::removeDomain("sync.test", false), nullptr);
    EXPECT_FALSE(exists("ann"));
    EXPECT_FALSE(domainRecord());
}

}  // namespace
