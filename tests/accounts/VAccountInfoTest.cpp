// Account info data: the storage-size bookkeeping, renaming and removing mailbox info records,
// mailbox aliases and their resolution, the X-Real-To header, quota arithmetic and the quota
// alert.

// system
#include <atomic>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomainRegistry.h"

// this folder
#include "tests/domains/DomainTestSupport.h"

namespace {

// Exercises the info data of a VAccount: tests put values in through the update calls, set limits
// through the settings, and read the results back from the size, quota, alias and mailbox calls.
// The fixture's account is built directly and starts with null info data. Tests about failed
// writes instead open accounts by address in a FailingStoreDomain, whose accounts share static
// counters and a failure switch. Those tests end by emptying the domain cache, so that no account
// stays behind for the next one.
class AccountInfo : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        account = new VAccount("user", "example.test");
        account->setInfoData(nullptr);
    }
    void TearDown() override
    {
        // Tests leave changed info behind, so it is written while the account is still held. The
        // release then gives up the reference that came from new.
        account->writeInfoNow();
        account->release();
        DomainsFixture::TearDown();
    }
    void record(const char* name)
    {
        ZBRef<ZTString> one = ZBRef<ZTString>::adopt(new ZTString("1", ZTObject::plainObject));
        // The returned record belongs to the caller and is adopted just to be released. The
        // account keeps the record, as hasRecord shows.
        ZBRef<VSettings> r = ZBRef<VSettings>::adopt(account->updateMailboxInfo(name, one.get(), "UIDNext", 0));
    }
    bool hasRecord(const char* name)
    {
        ZBRef<ZTObject> r = ZBRef<ZTObject>::adopt(account->getInfoForKey(name));
        return r != nullptr;
    }
    // Takes the limit as typed text, so that units such as K and M go through the account's own
    // reading of sizes.
    void limit(const char* size)
    {
        ZBRef<ZTDictionary> c = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        c->setCStringForKey(size, &VAccount::keyStorageLimit);
        ASSERT_EQ(account->modifySettings(c.get()), nullptr);
    }

    // Sets the total directly from decimal text, without going through sizeModified.
    void used(const char* bytes)
    {
        ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(bytes, ZTObject::plainObject));
        account->updateInfo(text.get(), "#StorageUsed", 0);
    }

    VAccount* account = nullptr;
};

TEST_F(AccountInfo, StorageSizeAddsAndDeletes)
{
    account->updateIntInfo(10000, "#StorageUsed", 0);
    // The log lines counted below are expected with this global switch on. It is turned off again
    // so that later tests are not affected.
    LogEverything = true;
    // The size is given as a positive number and the message count picks the direction. 10000 +
    // 3000 = 13000; a count of -1 takes off 500, giving 12500; a count of 0 also subtracts, giving
    // 12000.
    account->sizeModified(2, 3000);
    EXPECT_EQ(account->getCurrentAccountSize(), 13000u);
    account->sizeModified(-1, 500);
    account->sizeModified(0, 500);
    EXPECT_EQ(account->getCurrentAccountSize(), 12000u);
    LogEverything = false;
    EXPECT_EQ(kerneltest::theLog->count("2 message(s) added, size=3000, total=13000"), 1);
    EXPECT_EQ(kerneltest::theLog->count("1 message(s) deleted, size=500, total=12500"), 1);
    EXPECT_TRUE(account->infoIsDirty());
    // The change stays marked as unsaved until it is written.
    account->writeInfoNow();
    EXPECT_FALSE(account->infoIsDirty());
}

// An account that never deletes mail holds several GB: its total, its quota and the changes
// to it are not cut at 2 GB (a quota of 10000M read as 2047M refused every message once the
// account held 2 GB, and a 4 GB mailbox removed left the total 4 GB too high).
TEST_F(AccountInfo, StorageAndQuotaPastFourGB)
{
    used("4521468796");
    EXPECT_EQ(account->getCurrentAccountSize(), 4521468796ull);
    limit("10000M");
    EXPECT_EQ(account->canAddMessage(110), nullptr);
    // 10000M is 10485760000 bytes. 4521468796 + 110 stays below that, while adding 6000000000
    // gives 10521468796, which is over.
    EXPECT_EQ(account->canAddMessage(6000000000ull), &VAccount::AccountIsFullError);
    // 4521468796 of 10485760000 is 43.1 percent, cut to 43.
    EXPECT_EQ(account->getPercentFull(), 43);
    int64_t max = 0;
    uint64_t current = 0;
    account->getAccountMaxAndCurrentSize(&max, &current);
    EXPECT_EQ(max, 10485760000ll);
    EXPECT_EQ(current, 4521468796ull);
    limit("4G");  // no such unit: read as 4 bytes, as before
    EXPECT_EQ(account->canAddMessage(1), &VAccount::AccountIsFullError);
    limit("unlimited");
    // 4521468796 + 2200950796 = 6722419592. Taking the first amount off again must leave exactly
    // the second, with both the change and the total beyond 32 bits.
    account->sizeModified(1, 2200950796ull);
    EXPECT_EQ(account->getCurrentAccountSize(), 6722419592ull);
    account->sizeModified(-1, 4521468796ull);
    EXPECT_EQ(account->getCurrentAccountSize(), 2200950796ull);
}

TEST_F(AccountInfo, QuotaAndAlert)
{
    account->updateIntInfo(5000, "#StorageUsed", 0);
    limit("10K");
    // 5000 of 10240 bytes is 48.8 percent, rounded down.
    EXPECT_EQ(account->getPercentFull(), 48);
    EXPECT_EQ(account->canAddMessage(6000), &VAccount::AccountIsFullError);
    // 5000 + 5240 is exactly 10240: a message that fills the account to the limit is accepted, and
    // 11000 above was refused.
    EXPECT_EQ(account->canAddMessage(5240), nullptr);
    // A limit of zero means a disabled account, with its own error, and counts as 100 percent
    // full. It is not the same as unlimited, which counts as 0 percent.
    limit("0");
    EXPECT_EQ(account->getPercentFull(), 100);
    EXPECT_EQ(account->canAddMessage(1), &VAccount::AccountDisabledError);
    limit("unlimited");
    EXPECT_EQ(account->getPercentFull(), 0);
    EXPECT_EQ(account->canAddMessage(4000000000u), nullptr);
    account->updateIntInfo(150000, "#StorageUsed", 0);
    limit("200000");
    EXPECT_EQ(account->getPercentFull(), 75);
    // 192000 of 200000 is 96 percent: the alert comes while the total is still below the limit.
    account->updateIntInfo(192000, "#StorageUsed", 0);
    char text[200];
    unsigned int seen = 0;
    EXPECT_STREQ(account->getAlert(seen, text, sizeof text), "account is over quota");
    // With the same seen variable passed again the alert is not repeated, and null is returned.
    EXPECT_EQ(account->getAlert(seen, text, sizeof text), nullptr);
}

TEST_F(AccountInfo, MailboxRecordsRenamedAndRemoved)
{
    for (const char* name : {"Work", "Work/A", "Work/A/B", "Workshop"}) record(name);
    // Taken before the changes, to be compared at the end of the test.
    ZBRef<VSettings> held = ZBRef<VSettings>::adopt(account->readMailboxInfo("Work"));
    // With false just the named record moves, and Work/A stays where it is.
    account->renameOrRemoveMailboxInfo("Work", "Job", false);
    EXPECT_TRUE(hasRecord("Job"));
    EXPECT_TRUE(hasRecord("Work/A"));
    // With true the records below the name move, even though Work itself has already gone. The
    // match ends at the slash, so Workshop is left alone.
    account->renameOrRemoveMailboxInfo("Work", "Job", true);
    EXPECT_TRUE(hasRecord("Job/A"));
    EXPECT_TRUE(hasRecord("Job/A/B"));
    EXPECT_TRUE(hasRecord("Workshop"));
    EXPECT_FALSE(hasRecord("Work/A"));
    // A null new name removes. With true this again applies below the name: Job/A goes and Job
    // itself stays.
    account->renameOrRemoveMailboxInfo("Job", nullptr, true);
    EXPECT_FALSE(hasRecord("Job/A"));
    EXPECT_TRUE(hasRecord("Job"));
    // A record handed out before the change stays as it was.
    ZBRef<ZTString> two = ZBRef<ZTString>::adopt(new ZTString("2", ZTObject::plainObject));
    // The key is matched without regard to case: written as uidnext, the value is read back under
    // UIDNext. The update must not alter the record in held, which still says 1.
    ZBRef<VSettings> changed = ZBRef<VSettings>::adopt(account->updateMailboxInfo("Job", two.get(), "uidnext", 0));
    ZBRef<VSettings> before = ZBRef<VSettings>::adopt(account->readMailboxInfo("Job"));
    EXPECT_EQ(before->numberAtKey("UIDNext"), 2);
    EXPECT_EQ(held->numberAtKey("UIDNext"), 1);
}

TEST_F(AccountInfo, MailboxAliases)
{
    ZBRef<ZTDictionary> aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The target comes first and the alias second, so Sent stands for Sent Items.
    aliases->setCStringForKey("Sent Items", "Sent");
    aliases->setCStringForKey("x", "a/b");
    // One bad name makes the call return an error, but the good aliases of the same set are still
    // taken.
    EXPECT_EQ(account->updateMailboxAliases(aliases.get()), &VAccount::BadAliasNameError);
    EXPECT_TRUE(account->mailboxAliasExists("Sent"));
    EXPECT_FALSE(account->mailboxAliasExists("a/b"));
    // An alias has to match the whole first level of the name. The rest is kept, so Sent/2001
    // becomes Sent Items/2001, and Sentx is no match.
    struct Case {
        const char* name;
        bool resolved;
        const char* result;
    } cases[] = {{"Sent/2001", true, "Sent Items/2001"}, {"Sent", true, "Sent Items"},
                 {"Sentx", false, "Sentx"}, {"Sentx/y", false, "Sentx/y"}};
    for (const Case& c : cases) {
        // The name is rewritten in place, so it needs a writable buffer with room for the longer
        // result.
        char name[255];
        strcpy(name, c.name);
        EXPECT_EQ(account->resolveMailboxAlias(name), c.resolved) << c.name;
        EXPECT_STREQ(name, c.result);
    }
    char longName[255];
    // The target of 250 characters and the remaining "/12345" make 256, too long for the 255-byte
    // buffer. The call still returns true but leaves "?" as the name.
    std::string target(250, 't');
    aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    aliases->setCStringForKey(target.c_str(), "L");
    aliases->setCStringForKey("x", "INBOX");
    EXPECT_EQ(account->updateMailboxAliases(aliases.get()), &VAccount::MailboxAlreadyExistsError);
    strcpy(longName, "L/12345");
    EXPECT_TRUE(account->resolveMailboxAlias(longName));
    EXPECT_STREQ(longName, "?");
    aliases = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    aliases->setCStringForKey("x", "#news");
    EXPECT_EQ(account->updateMailboxAliases(aliases.get()), &VAccount::BadMailboxNameError);
    // Each update replaces the whole set: with its one entry refused, the new set is empty and the
    // earlier alias L is gone too.
    EXPECT_EQ(ZBRef<ZTDictionary>::adopt(account->getMailboxAliases())->count(), 0u);
}

TEST_F(AccountInfo, WebUserSettingsInTheInfo)
{
    // With nothing stored the result is an empty dictionary, not null.
    EXPECT_EQ(ZBRef<ZTDictionary>::adopt(account->getWebUserSettings())->count(), 0u);
    // A plain string under this key still reads as empty settings, and does not prevent new ones
    // from being set afterwards.
    account->updateInfo(ZBRef<ZTString>::adopt(new ZTString("x", ZTObject::plainObject)).get(), "#Viewer", 0);
    EXPECT_EQ(ZBRef<ZTDictionary>::adopt(account->getWebUserSettings())->count(), 0u);
    ZBRef<ZTDictionary> web = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    web->setCStringForKey("20", "MessagesPerPage");
    EXPECT_EQ(account->setWebUserSettings(web.get()), nullptr);
    EXPECT_STREQ(ZBRef<ZTDictionary>::adopt(account->getWebUserSettings())->cStringForKey("MessagesPerPage"), "20");
}

TEST_F(AccountInfo, EnvelopeHeaderFolds)
{
    ZBMutableData buffer;
    // Carries the line position from call to call. Zero starts the header; a later call adds a
    // comma and folds when the line would get too long.
    int column = 0;
    std::string a(10, 'a'), b(10, 'b'), c(10, 'c');
    for (const std::string& local : {a, b, c}) VAccount::addXRealToHeaders(buffer, (local + "@host.test").c_str(), column);
    std::string text(buffer.bytes(), buffer.length());
    // The heading takes 11 characters and each address 20, so two addresses with their comma reach
    // 52. The third would bring the line to 73 and goes to a new one, where the leading space and
    // the address make 21.
    EXPECT_EQ(text, "X-Real-To: " + a + "@host.test," + b + "@host.test,\n " + c + "@host.test");
    EXPECT_EQ(column, 21);
    ZBMutableData other;
    column = 0;
    // Without an @ the percent sign becomes one. An address that already has an @ keeps its
    // percent sign, as the next call shows.
    VAccount::addXRealToHeaders(other, "name%relay.test", column);
    VAccount::addXRealToHeaders(other, "x%y@z.test", column);
    EXPECT_EQ(std::string(other.bytes(), other.length()), "X-Real-To: name@relay.test,x%y@z.test");
}

// An account whose info store always fails, in a domain that opens only such accounts.
class FailingStoreAccount : public VAccount {
public:
    using VAccount::VAccount;
    ZTError storeAccountInfo(ZTDictionary* info) override
    {
        // Counted before the switch is looked at, so that failed attempts are included.
        attempts++;
        if (failing) return &VAccount::IncorrectPasswordError;
        const char* used = info->cStringForKey("#StorageUsed");
        stored = used != nullptr ? used : "";
        return nullptr;
    }
    // Static because the domain creates the accounts and a test has no hold on one after closing
    // it. The values outlive each test, so tests reset what they count.
    static inline std::atomic<int> attempts{0};
    static inline std::atomic<bool> failing{true};
    static inline std::string stored;
};

class FailingStoreDomain : public domaintest::TestDomain {
public:
    using TestDomain::TestDomain;
    // Makes an account for whatever name is asked, with no lookup, and hands the new object to the
    // caller.
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error, unsigned int*) override
    {
        error = nullptr;
        return new FailingStoreAccount(name, this);
    }
};

TEST_F(AccountInfo, FailingWriteIsTriedOncePerClose)
{
    // The domain needs no variable here: open finds it by the name in the address. Each test uses
    // a domain name of its own.
    new FailingStoreDomain("three.test");
    ZTError error = nullptr;
    VAccount* bob = static_cast<VAccount*>(open("bob@three.test", error));
    ASSERT_NE(bob, nullptr);
    FailingStoreAccount::attempts = 0;
    bob->updateIntInfo(7, "#StorageUsed", 0);
    bob->close();  // returns after one attempt
    EXPECT_EQ(FailingStoreAccount::attempts.load(), 1);
    bob = static_cast<VAccount*>(open("bob@three.test", error));
    ASSERT_NE(bob, nullptr);
    // The failed write loses nothing: after reopening, the total is still 7 and still marked
    // unsaved, so the next close tries once more.
    EXPECT_TRUE(bob->infoIsDirty());
    EXPECT_EQ(bob->getCurrentAccountSize(), 7u);
    bob->close();
    EXPECT_EQ(FailingStoreAccount::attempts.load(), 2);
    // Comes after the counts are checked, because letting a changed account go can cause another
    // write attempt.
    VDomainRegistry::cleanCache(0);
}

TEST_F(AccountInfo, UnsavedInfoIsWrittenWhenTheCacheLetsTheAccountGo)
{
    new FailingStoreDomain("four.test");
    ZTError error = nullptr;
    VAccount* bob = static_cast<VAccount*>(open("bob@four.test", error));
    ASSERT_NE(bob, nullptr);
    FailingStoreAccount::attempts = 0;
    FailingStoreAccount::failing = true;
    // Emptied first, so that the "9" found at the end can only come from this test.
    FailingStoreAccount::stored.clear();
    bob->updateIntInfo(9, "#StorageUsed", 0);
    bob->close();
    FailingStoreAccount::failing = false;
    VDomainRegistry::cleanCache(0);  // as at a shutdown, with room again
    // Put back to the starting value, on which FailingWriteIsTriedOncePerClose relies without
    // setting it.
    FailingStoreAccount::failing = true;
    // One failed attempt at the close and one that succeeds when the cache drops the account.
    EXPECT_EQ(FailingStoreAccount::attempts.load(), 2);
    EXPECT_EQ(FailingStoreAccount::stored, "9");
}

TEST_F(AccountInfo, WebUserSettingsNotWrittenAreReportedAndNotKept)
{
    new FailingStoreDomain("five.test");
    ZTError error = nullptr;
    VAccount* bob = static_cast<VAccount*>(open("bob@five.test", error));
    ASSERT_NE(bob, nullptr);
    FailingStoreAccount::failing = true;
    ZBRef<ZTDictionary> web = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    web->setCStringForKey("20", "MessagesPerPage");
    // These settings are written at once and the error reaches the caller. Unlike the storage
    // total, which is kept for a later attempt, the refused settings are dropped again.
    EXPECT_NE(bob->setWebUserSettings(web.get()), nullptr);
    EXPECT_EQ(ZBRef<ZTDictionary>::adopt(bob->getWebUserSettings())->count(), 0u);
    bob->close();
    VDomainRegistry::cleanCache(0);
}

TEST(MailboxNames, CheckedByTheNameRules)
{
    // One level of a name may have 126 characters, and 127 is too many. The strings are named so
    // that the pointers in the lists below stay valid.
    std::string level126(126, 'l'), level127(127, 'l');
    // A slash at the end is accepted, as are bytes above 127.
    for (const char* good : {"INBOX", "a/b", "a/", level126.c_str(), "\xC3\xA9t\xC3\xA9"})
        EXPECT_EQ(VAccount::checkMailboxName(good), nullptr) << good;
    // Refused are the empty name, a slash or # at the start, an empty level, the levels "." and
    // "..", a tilde and a tab.
    for (const char* bad : {"", "/a", "#a", "a//b", "a/./b", "..", "a~b", "a\tb", level127.c_str()})
        EXPECT_EQ(VAccount::checkMailboxName(bad), &VAccount::BadMailboxNameError) << bad;
    EXPECT_EQ(VAccount::checkMailboxName(std::string(255, 'n').c_str()), &VAccount::BadMailboxNameError);
}

}  // namespace
