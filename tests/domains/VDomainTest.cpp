// The domain registry, account opening and the account cache, aliases and address mapping,
// settings with defaults, domain IP addresses, alerts, forwarders and groups.

// system
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"
#include "mailformats/RFC822Parser.h"

// domains
#include "domains/VDomainAliases.h"
#include "domains/VDomainObjects.h"
#include "domains/VDomainLayer.h"
#include "domains/VDomainRegistry.h"

// this folder
#include "DomainTestSupport.h"

namespace {

using domaintest::DomainsFixture;
using domaintest::TestDomain;
using kerneltest::theLog;

// The caller owns the returned array and adopts it into a ZBRef. The size passed is one more than
// the number of texts, so an empty list asks for 1 and not 0.
ZTArray* strings(std::initializer_list<const char*> texts)
{
    ZTArray* a = new ZTArray(int(texts.size()) + 1, ZTObject::plainObject);
    for (const char* t : texts) a->addCString(t);
    return a;
}

class Registry : public DomainsFixture {};

TEST_F(Registry, OpenDomainByNameAndMainDomainForms)
{
    // Null and the empty string both stand for the main domain, and letter case is ignored. A null
    // expected domain also means that UnknownDomainNameError must be set; with a domain, error
    // must stay null.
    struct Case {
        const char* name;
        VDomain* expected;
    } cases[] = {{nullptr, main}, {"", main}, {"MAIN.test", main}, {"main.test", main},
                 {"ONE.TEST", one}, {"two.test", two}, {"three.test", nullptr}};
    for (const Case& c : cases) {
        ZTError error = nullptr;
        VDomain* d = VDomain::openDomain(c.name, error);
        EXPECT_EQ(d, c.expected) << (c.name ? c.name : "null");
        EXPECT_EQ(error, c.expected ? nullptr : &VDomain::UnknownDomainNameError);
        if (d != nullptr) d->close();
    }
    EXPECT_EQ(one->getOpenCounter(), 0);
    // The loop closes each domain it opens, yet main is expected at 1 while one is back at 0. A
    // test must not take 0 as the resting count of the main domain.
    EXPECT_EQ(main->getOpenCounter(), 1);
    EXPECT_STREQ(main->getName(), "main.test");
    EXPECT_STREQ(one->getName(), "one.test");
}

TEST_F(Registry, CloseComplainsOnlyBelowZero)
{
    // Earlier lines are dropped so that the counts below cover this test alone.
    theLog->clear();
    ZTError error = nullptr;
    VDomain* d = VDomain::openDomain("one.test", error);
    d->close();  // back to 0: no complaint
    EXPECT_EQ(theLog->count("open counter < 0"), 0);
    // This close has no matching open. It is reported once and the counter stays at 0 instead of
    // going to -1, so a later open starts from a correct count.
    d->close();
    EXPECT_EQ(theLog->count("open counter < 0"), 1);
    EXPECT_EQ(d->getOpenCounter(), 0);
}

TEST_F(Registry, ListDomainsIgnoresLimitAndSorts)
{
    // Constructing a TestDomain is enough to register it, so the pointers are not kept. With main,
    // one and two from the fixture this makes six domains.
    for (const char* n : {"c.test", "a.test", "b.test"}) (void)new TestDomain(n);
    int total = 0;
    // The limit of 1 has no effect on the list: all six names come back, sorted, so a.test, b.test
    // and c.test take indexes 0 to 2 and main.test is at 3.
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(VDomain::listDomains(nullptr, 1, &total));
    EXPECT_EQ(total, 6);
    ASSERT_EQ(names->count(), 6);
    EXPECT_STREQ(names->cStringAtIndex(0), "a.test");
    EXPECT_STREQ(names->cStringAtIndex(3), "main.test");
    // The filter ignores case and shortens the list to one name, while total still reports all six
    // domains.
    names = ZBRef<ZTArray>::adopt(VDomain::listDomains("ONE", 10, &total));
    ASSERT_EQ(names->count(), 1);
    EXPECT_EQ(total, 6);
}

TEST_F(Registry, NameChecks)
{
    // Domain and account names follow different rules. A domain name may have 63 characters and an
    // account name 254, one more being refused in both cases. A trailing dot is accepted for a
    // domain but not for an account; a leading dot is refused for both.
    struct Case {
        std::string name;
        bool domainOk;
        bool accountOk;
    } cases[] = {{"a-b.c_d", true, true},     {std::string(63, 'x'), true, true},
                 {std::string(64, 'x'), false, true}, {".lead", false, false},
                 {"trail.", true, false},     {"with@at", false, false},
                 {"with space", false, false}, {"", false, false},
                 {std::string(254, 'y'), false, true}, {std::string(255, 'y'), false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(VDomain::checkUniqueName(c.name.c_str()) == nullptr, c.domainOk) << c.name;
        EXPECT_EQ(VDomain::checkAccountName(c.name.c_str()) == nullptr, c.accountOk) << c.name;
    }
    // A well-formed name that is already taken gives an error of its own, for the main domain as
    // well as for a secondary one.
    EXPECT_EQ(VDomain::checkUniqueName("one.test"), &VDomain::DomainExistsError);
    EXPECT_EQ(VDomain::checkUniqueName("main.test"), &VDomain::DomainExistsError);
}

TEST_F(Registry, RenameAndRemoveRefusals)
{
    // Rename and remove work on secondary domains only: the main domain is answered as an unknown
    // name, even though openDomain finds it.
    EXPECT_EQ(VDomain::renameDomain("main.test", "x.test"), &VDomain::UnknownDomainNameError);
    EXPECT_EQ(VDomain::removeDomain("main.test", true), &VDomain::UnknownDomainNameError);
    EXPECT_EQ(VDomain::renameDomain("one.test", "two.test"), &VDomain::DomainExistsError);

    ZTError error = nullptr;
    // The domain is held here without any open account. Rename then reports the use, while a
    // removal that demands an empty domain reports the accounts first.
    VDomain* held = VDomain::openDomain("one.test", error);
    EXPECT_EQ(VDomain::renameDomain("one.test", "x.test"), &VDomain::DomainInUseError);
    EXPECT_EQ(VDomain::removeDomain("one.test", true), &VDomain::DomainHasAccountsError);
    held->close();

    VDomainAccount* bob = open("bob@one.test", error);
    ASSERT_NE(bob, nullptr);
    // With an account in use, rename names the open account as the reason, not just a domain in
    // use.
    EXPECT_EQ(VDomain::renameDomain("one.test", "x.test"), &VDomain::DomainAccountsOpenError);
    // Refused before any account is deleted.
    EXPECT_EQ(VDomain::removeDomain("one.test", false), &VDomain::DomainAccountsOpenError);
    // From here bob is no longer in use but remains in the cache, which is the state the rename
    // below has to cope with.
    bob->close();

    // A merely cached account does not keep the domain.
    EXPECT_EQ(VDomain::renameDomain("ONE.test", "Renamed.test"), nullptr);
    // The old name stops working at once, and the new one leads to the same object. Pointers to
    // the domain therefore stay valid across a rename.
    EXPECT_EQ(VDomain::openDomain("one.test", error), nullptr);
    VDomain* renamed = VDomain::openDomain("renamed.test", error);
    EXPECT_EQ(renamed, one);
    renamed->close();
    // With false, the domain goes together with its accounts; true would have refused, as shown
    // above.
    EXPECT_EQ(VDomain::removeDomain("renamed.test", false), nullptr);
    EXPECT_EQ(VDomain::openDomain("renamed.test", error), nullptr);
}

TEST_F(Registry, DomainInfoCountsOpensAndAccounts)
{
    ZTError error = nullptr;
    // Three opens and closes in a row: each counts as a hit, although the later ones can be served
    // from the cache.
    for (int i = 0; i < 3; i++) open("alice@two.test", error)->close();
    ZBRef<ZTDictionary> info = ZBRef<ZTDictionary>::adopt(two->getDomainInfo(error));
    EXPECT_STREQ(info->cStringForKey("NHits"), "3");
    EXPECT_STREQ(info->cStringForKey("NAccounts"), "2");
    // The account is closed but still cached, and a cached account counts as open here.
    EXPECT_STREQ(info->cStringForKey("OpenAccounts"), "1");
    EXPECT_STREQ(info->cStringForKey("NLists"), "0");
    EXPECT_NE(info->cStringForKey("LastOpen"), nullptr);
}

class Accounts : public DomainsFixture {};

TEST_F(Accounts, OneObjectPerAccountWhateverTheCase)
{
    ZTError error = nullptr;
    // The same account is reached by two full addresses and by a direct call on the domain, each
    // in another spelling. The object is made once, which physicalOpens shows, and the three opens
    // add up in its usage count.
    VDomainAccount* a = open("Bob@one.test", error);
    VDomainAccount* b = open("bob@ONE.test", error);
    VDomainAccount* c = one->openAccount("BOB", error, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(a->getUsageCount(), 3);
    EXPECT_EQ(one->physicalOpens, 1);
    // A reservation is refused while the account is in use, and the name is matched without regard
    // to case.
    EXPECT_EQ(one->checkAccountNotOpenedAndLockName("bOB"), &VDomain::AccountInUseError);
    // The list holds one pointer three times, since three opens need three closes.
    for (VDomainAccount* x : {a, b, c}) x->close();
}

TEST_F(Accounts, CacheKeepsTheTenLastClosed)
{
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Level 5 is set because the cache messages counted below are written at level 4.
    s->addInt(5, &VDomain::keyAccountsLogLevel);
    EXPECT_EQ(two->settings().initDomainSettings(s.get()), nullptr);
    theLog->clear();
    ZTError error = nullptr;
    VDomainAccount* first = open("alice@two.test", error);
    first->close();
    // The pointer is compared after its last close. This works because the cache still holds the
    // object, so the second open hands back the same one and physicalOpens stays at 1.
    EXPECT_EQ(open("alice@two.test", error), first);
    first->close();
    EXPECT_EQ(two->physicalOpens, 1);
    // Two closes put the account in the cache twice, and the single reopening took it out once.
    EXPECT_EQ(theLog->count("alice@two.test|4|placed in cache"), 2);
    EXPECT_EQ(theLog->count("alice@two.test|4|taken from cache"), 1);

    // Alice would otherwise take up one of the ten places shared by the domains, and the count for
    // one would come out differently.
    VDomainRegistry::cleanCache(0);
    // Eleven accounts, closed in the order user0 to user10, are one more than the cache holds. The
    // longest closed, user0, falls out, and ten remain.
    for (int i = 0; i < 11; i++) one->addAccount("user" + std::to_string(i));
    for (int i = 0; i < 11; i++) {
        VDomainAccount* u = one->openAccount(("user" + std::to_string(i)).c_str(), error, nullptr);
        ASSERT_NE(u, nullptr);
        u->close();
    }
    EXPECT_EQ(one->nOpenAccounts(), 10);
    int before = one->physicalOpens;
    // Reopening user0 is a new physical open, and closing it pushes out user1, not user10. The
    // next line therefore finds user10 in the cache, and the total rises by exactly 1.
    one->openAccount("user0", error, nullptr)->close();  // evicted: opened again
    one->openAccount("user10", error, nullptr)->close();  // still cached
    EXPECT_EQ(one->physicalOpens, before + 1);
    // This empties the cache for one domain, in contrast to VDomainRegistry::cleanCache, which
    // works across domains.
    one->cleanDomainCache();
    EXPECT_EQ(one->nOpenAccounts(), 0);
}

TEST_F(Accounts, ReservationReleasesACachedAccount)
{
    ZTError error = nullptr;
    open("bob@one.test", error)->close();
    EXPECT_EQ(one->nOpenAccounts(), 1);
    // An account that is only cached does not block a reservation. It is let go first, so the open
    // count falls from 1 to 0 and no object is left for the reserved name.
    EXPECT_EQ(one->checkAccountNotOpenedAndLockName("Bob"), nullptr);
    EXPECT_EQ(one->nOpenAccounts(), 0);
    // The name was reserved as "Bob" and is released as "bob": both spellings mean the same
    // reservation. Until this call the account could not be opened.
    one->unlockName("bob");
    EXPECT_NE(open("bob@one.test", error), nullptr);
    VDomainRegistry::cleanCache(0);
}

TEST_F(Accounts, CloseBelowZeroIsReportedOnly)
{
    ZTError error = nullptr;
    VDomainAccount* a = open("bob@one.test", error);
    // The extra reference keeps the object alive after the cache lets go, so that the second close
    // below works on valid memory. It is given back by the release at the end.
    a->retain();
    a->close();
    VDomainRegistry::cleanCache(0);  // the cache lets go; our extra reference keeps the object
    theLog->clear();
    // The usage count is already 0, so this close only writes a line to the log and does not count
    // further down.
    a->close();
    EXPECT_EQ(theLog->count("usage count = 0 on close"), 1);
    a->release();
}

// The address forms the login path and delivery hand in.
TEST_F(Accounts, AddressMapping)
{
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(strings({"Alias.Test", "other.test"}));
    ASSERT_EQ(VDomainAliases::setDomainAliases(*one, aliases.get()), nullptr);
    aliases = ZBRef<ZTArray>::adopt(strings({"m-alias.test"}));
    ASSERT_EQ(VDomainAliases::setDomainAliases(*main, aliases.get()), nullptr);
    // An address that no domain in this test has as its own.
    unsigned int unassigned = 0x0A0B0C0D;
    // A null client means that no address is known for the connection. A null domain means that
    // the open must fail with the given error.
    struct Case {
        const char* address;
        const unsigned int* client;
        TestDomain* domain;
        ZTError error;
    } cases[] = {
        {"bob@alias.test", nullptr, one, nullptr},
        {"bob@OTHER.test", nullptr, one, nullptr},
        {"bob@m-alias.test", nullptr, main, nullptr},
        {"bob", nullptr, main, nullptr},
        {"bob", &unassigned, main, nullptr},  // the main domain takes every unassigned address
        {"bob@two.test", &unassigned, two, nullptr},
        {"bob@nowhere.test", nullptr, nullptr, &VDomain::UnknownDomainNameError},
        {"nobody@one.test", nullptr, nullptr, &VAccount::AccountNotFoundError},
        {"bad name@one.test", nullptr, nullptr, &VDomain::BadAccountNameError},
        {".bob@one.test", nullptr, nullptr, &VDomain::BadAccountNameError},
        {"@one.test", nullptr, nullptr, &VDomain::BadAccountNameError},
    };
    for (const Case& c : cases) {
        ZTError error = nullptr;
        // The buffer is made anew for each case, so nothing a previous address left in it carries
        // over.
        char route[255] = {};
        VDomainAccount* a = VDomain::openNamedAccount(c.address, error, c.client, nullptr, &route,
                                                      nullptr);
        EXPECT_EQ(error, c.error) << c.address;
        // The account's domain is compared, not just success: an alias must lead to the real
        // domain, and a domain written in the address takes precedence over the client address.
        EXPECT_EQ(a != nullptr ? a->getDomain() : nullptr, c.domain) << c.address;
        if (a != nullptr) a->close();
    }
    ZTError error = nullptr;
    // The address has 250 + 5 = 255 characters. A name of 250 is allowed by itself and x.ts is not
    // a domain, yet the error is the one for a bad account name: the whole address is refused for
    // its length before the domain is looked up.
    std::string tooLong = std::string(250, 'b') + "@x.ts";
    EXPECT_EQ(open(tooLong.c_str(), error), nullptr);
    EXPECT_EQ(error, &VDomain::BadAccountNameError);
    VDomainRegistry::cleanCache(0);
}

TEST_F(Accounts, UnassignedAddressWithoutTakeAllDomain)
{
    // Applying settings without "All Available" releases the role.
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    s->addString("Manually Defined", (const ZTString*)&VDomain::keyIPMode);
    // With the role given up, no domain answers for unassigned addresses.
    EXPECT_EQ(main->settings().initDomainSettings(s.get()), nullptr);
    ZTError error = nullptr;
    unsigned int unassigned = 0x0A0B0C0D;
    // The same bare name opens bob of the main domain when no client address is given. Here the
    // address decides, and it belongs to no domain, so the error concerns the address and not the
    // account.
    EXPECT_EQ(VDomain::openNamedAccount("bob", error, &unassigned, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(error, &VDomain::UnknownIPAddressError);
}

class Aliases : public DomainsFixture {};

TEST_F(Aliases, SetListRenameAndRefusals)
{
    // Both spellings become a1.test, so the list is stored as one alias, which the count further
    // down confirms.
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(strings({"A1.test", "a1.test"}));
    ASSERT_EQ(VDomainAliases::setDomainAliases(*one, list.get()), nullptr);
    // A list with one refused name stores none of it, whatever the refusal.
    struct Case {
        std::vector<std::string> names;
        ZTError error;
    } refused[] = {
        {{"c3.test", "two.test"}, &VDomain::DomainExistsError},
        {{"c3.test", "MAIN.test"}, &VDomain::DomainExistsError},
        {{"c3.test", std::string(65, 'l')}, &VDomain::BadDomainNameError},
        {{"c3.test", "bad name.test"}, &VDomain::BadDomainNameError},
        {{"c3.test", ".lead.test"}, &VDomain::BadDomainNameError},
        {{"c3.test", "a..b"}, &VDomain::BadDomainNameError},
        {{"c3.test", ""}, &VDomain::BadDomainNameError},
        {{"c3.test", "<b>.test"}, &VDomain::BadDomainNameError},
        {{"c3.test", "a1.test"}, &VDomain::DomainAliasExistsError},
    };
    for (const Case& c : refused) {
        ZBRef<ZTArray> given = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
        for (const std::string& n : c.names) given->addCString(n.c_str());
        // The check and the set must agree on the error, so a caller can test a list beforehand
        // and rely on the answer.
        EXPECT_EQ(VDomainAliases::checkDomainAliases(*two, given.get()), c.error) << c.names.back();
        EXPECT_EQ(VDomainAliases::setDomainAliases(*two, given.get()), c.error) << c.names.back();
        ZBRef<ZTArray> kept = ZBRef<ZTArray>::adopt(VDomainAliases::getDomainAliases(*two));
        // An empty result proves that c3.test was not stored ahead of the refused name.
        EXPECT_EQ(kept->count(), 0) << c.names.back();
    }
    ZBRef<ZTArray> got = ZBRef<ZTArray>::adopt(VDomainAliases::getDomainAliases(*one));
    ASSERT_EQ(got->count(), 1);
    EXPECT_STREQ(got->cStringAtIndex(0), "a1.test");
    // A label of 64 characters is the longest accepted, against the 65 refused above.
    list = ZBRef<ZTArray>::adopt(strings({std::string(64, 'l').c_str(), "b2.test"}));
    EXPECT_EQ(VDomainAliases::checkDomainAliases(*two, list.get()), nullptr);
    EXPECT_EQ(VDomainAliases::setDomainAliases(*two, list.get()), nullptr);
    // Its own aliases again are no conflict.
    EXPECT_EQ(VDomainAliases::checkDomainAliases(*two, list.get()), nullptr);
    // Each mapping below is asked before and after a change, so a kept answer would show.
    char longName[255] = {};
    // mapDomain overwrites the name in the buffer with the domain it finds. The alias has to be
    // written in again before each call, or the next question would be about two.test.
    auto mapsLong = [&]() {
        std::snprintf(longName, sizeof longName, "%s", std::string(64, 'l').c_str());
        return VDomainAliases::mapDomain(&longName);
    };
    EXPECT_TRUE(mapsLong());
    EXPECT_STREQ(longName, "two.test");
    // Setting a list replaces the earlier one as a whole: the long alias is left out here and so
    // stops mapping, while b2.test remains.
    list = ZBRef<ZTArray>::adopt(strings({"b2.test"}));
    EXPECT_EQ(VDomainAliases::setDomainAliases(*two, list.get()), nullptr);
    EXPECT_FALSE(mapsLong());
    // Aliases and domains share one set of names, so an alias blocks a new domain of that name,
    // with its own error.
    EXPECT_EQ(VDomain::checkUniqueName("b2.test"), &VDomain::DomainAliasExistsError);

    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(VDomainAliases::listAllAliases(nullptr, 10));
    EXPECT_EQ(all->count(), 2u);
    EXPECT_STREQ(all->cStringForKey("b2.test"), "two.test");
    // The limit is honoured here, unlike in listDomains: of the two aliases, one is returned.
    all = ZBRef<ZTDictionary>::adopt(VDomainAliases::listAllAliases(nullptr, 1));
    EXPECT_EQ(all->count(), 1u);

    char mapped[255] = "a1.test";
    EXPECT_TRUE(VDomainAliases::mapDomain(&mapped));
    EXPECT_STREQ(mapped, "one.test");
    // The alias belongs to the domain and not to its name, so after the rename a1.test leads to
    // uno.test without being set again.
    EXPECT_EQ(VDomain::renameDomain("one.test", "uno.test"), nullptr);
    // The previous call left the domain name in the buffer, so the alias is restored before asking
    // again.
    strcpy(mapped, "a1.test");
    EXPECT_TRUE(VDomainAliases::mapDomain(&mapped));
    EXPECT_STREQ(mapped, "uno.test");
    // The aliases end with their domain. If one remained, it would map mail to a name that no
    // longer opens.
    EXPECT_EQ(VDomain::removeDomain("uno.test", false), nullptr);
    strcpy(mapped, "a1.test");
    EXPECT_FALSE(VDomainAliases::mapDomain(&mapped));
}

class Settings : public DomainsFixture {};

// A hand-edited limit that is no number refuses every new account as "no more accounts": the
// domain's log names it, and it is no error that would keep the domain's other changes unstored.
TEST_F(Settings, ALimitThatIsNoNumberIsNamed)
{
    // The stored text is read up to the first character that is no digit, so "5x" gives 5 and
    // "abc" gives 0. Spaces around a number are accepted without a log line, but a leading TAB is
    // reported even though 12 is still read. A negative result means no limit, while 0 allows
    // none.
    struct Case {
        const ZTConstantString* key;
        const char* stored;
        const char* read;  // the rest of the line, or null where none is written
    } cases[] = {{&VDomain::keyAccountsLimit, "abc", "read as 0, which allows none"},
                 {&VDomain::keyListsLimit, "5x", "read as 5"},
                 {&VDomain::keyAccountsLimit, "10 accounts", "read as 10"},
                 {&VDomain::keyRPOPLimit, "\t12", "read as 12"},
                 {&VDomain::keyListsLimit, "-1x", "read as -1, which sets no limit"},
                 {&VDomain::keyRPOPLimit, "", "read as 0, which allows none"},
                 {&VDomain::keyAccountsLimit, "-1", nullptr},
                 {&VDomain::keyRPOPLimit, " 12 ", nullptr}};
    for (const Case& c : cases) {
        // Each case counts its own lines, so those of the case before must go first.
        theLog->clear();
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        s->addString(c.stored, c.key);
        EXPECT_EQ(one->settings().initDomainSettings(s.get()), nullptr) << c.stored;
        // Matched apart from the value: the log rewrites a TAB in it.
        std::string named = std::string(c.key->cString()) + " = ";
        // A bad value is named once and a good one not at all. The rest of the line is checked
        // separately below.
        EXPECT_EQ(theLog->count(named), c.read != nullptr ? 1 : 0) << c.stored;
        if (c.read != nullptr) {
            EXPECT_EQ(theLog->count(std::string(" is not a number; ") + c.read), 1) << c.stored;
        }
        // The value in force must be the one the log line claims, so it is compared with what
        // strtol reads from the same text.
        EXPECT_EQ(one->settings().getIntSetting(c.key), (int)std::strtol(c.stored, nullptr, 10)) << c.stored;
    }
}

TEST_F(Settings, DefaultsOldWordsAndGetters)
{
    // Nothing has been set in this domain, so the answer is the default.
    EXPECT_EQ(one->settings().getEnumSetting(VDomain::actionsForUnknown, &VDomain::keyActionForUnknown),
              VDomain::actionReject);
    // Older keys and words are still understood. "Distributed" under MailToAll, for example, is
    // read back under keyActionForAll as anybody, so code that asks for the setting sees the
    // current words only.
    struct Case {
        const char* stored;
        const char* key;
        const char* expected;
    } cases[] = {{"Distributed", "MailToAll", VDomain::anybody},
                 {"No", "MailToAllAction", VDomain::nobody},
                 {"Yes", "MailToAllAction", VDomain::clientsOnly},
                 {"Authenticated Users", "MailToAllAction", VDomain::authenticatedUsers}};
    for (const Case& c : cases) {
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        ZBRef<ZTString> key = ZBRef<ZTString>::adopt(new ZTString(c.key, ZTObject::plainObject));
        s->addString(c.stored, key.get());
        EXPECT_EQ(one->settings().initDomainSettings(s.get()), nullptr) << c.stored;
        EXPECT_EQ(one->settings().getEnumSetting(VDomain::actionsForAll, &VDomain::keyActionForAll), c.expected)
            << c.stored;
    }
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Good and bad values are given together. The call reports an error, but the good ones still
    // take effect: "12K" becomes 12 * 1024 = 12288 and "+on" reads as true. "true" is no accepted
    // word and reads as false.
    s->addString("12K", &VDomain::keyStorageLimit);
    s->addString("+on", &VDomain::keyAutoSignup);
    s->addString("true", &VDomain::keyUseFolderIndex);
    s->addString("Hashed 2 levels", &VDomain::keyFolderingMethod);
    s->addString("9", &VDomain::keyAccountsLogLevel);
    EXPECT_EQ(one->settings().initDomainSettings(s.get()), &ParameterErrorCode);
    EXPECT_EQ(one->settings().getSizeSetting(&VDomain::keyStorageLimit), 12 * 1024);
    // A size that was not set reads as -1, which keeps it apart from a limit of 0.
    EXPECT_EQ(one->settings().getSizeSetting(&VDomain::keyTrailerText), -1);
    EXPECT_TRUE(one->settings().getBooleanSetting(&VDomain::keyAutoSignup));
    EXPECT_FALSE(one->settings().getBooleanSetting(&VDomain::keyUseFolderIndex));
    EXPECT_EQ(one->settings().getEnumSetting(VDomain::folderingMethods, &VDomain::keyFolderingMethod),
              VDomain::folderingMethods[4]);
    // The stored "12K" is not among the words of the given table, so the result is an empty string
    // and not null.
    EXPECT_STREQ(one->settings().getEnumSetting(VDomain::certTypes, &VDomain::keyStorageLimit), "");
    EXPECT_EQ(one->settings().getIntSetting(&VDomain::keyAccountsLimit), -1);
    // The 9 was refused, so the level stays at 3.
    EXPECT_EQ(one->getAccountsLogLevel(), 3);

    // "Default" removes the domain's own value: the server-wide one applies again.
    EXPECT_EQ(one->settings().initDomainSettings(nullptr), nullptr);
    ZBRef<ZTDictionary> change = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    change->setCStringForKey("Discarded", &VDomain::keyActionForUnknown);
    EXPECT_EQ(one->modifySettings(change.get()), nullptr);
    EXPECT_EQ(one->settings().getEnumSetting(VDomain::actionsForUnknown, &VDomain::keyActionForUnknown),
              VDomain::actionDiscard);
    // The word is recognised in lower case too. It removes the stored value instead of storing
    // "default" as an action.
    change->setCStringForKey("default", &VDomain::keyActionForUnknown);
    EXPECT_EQ(one->modifySettings(change.get()), nullptr);
    EXPECT_EQ(one->settings().getEnumSetting(VDomain::actionsForUnknown, &VDomain::keyActionForUnknown),
              VDomain::actionReject);

    ZTError error = nullptr;
    EXPECT_EQ(one->settings().getSizeAccountSetting("bob", &VDomain::keyStorageLimit, error), 0);
    ZBRef<ZTObject> own = ZBRef<ZTObject>::adopt(one->settings().getAccountSetting("bob", &VAccount::ID, error));
    // Null alone does not mean failure: for bob it says that the account has no such value, while
    // for a missing account error is set as well.
    EXPECT_EQ(own.get(), nullptr);
    EXPECT_EQ(one->settings().getAccountSetting("ghost", &VDomain::keyStorageLimit, error), nullptr);
    EXPECT_EQ(error, &VAccount::AccountNotFoundError);
}

TEST_F(Settings, DomainAccessModes)
{
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // The list leaves out IMAP, so the domain refuses that service while POP stays open.
    ZBRef<ZTArray> modes = ZBRef<ZTArray>::adopt(strings({"9", "Mail", "POP"}));
    s->setObjectForKey(modes.get(), &VDomain::keyAccessModes);
    EXPECT_EQ(one->settings().initDomainSettings(s.get()), nullptr);
    EXPECT_EQ(one->checkServiceEnabled(VAccessMode::POP), nullptr);
    EXPECT_EQ(one->checkServiceEnabled(VAccessMode::IMAP), &VDomain::ServiceDisabledError);
    ZTError error = nullptr;
    VDomainAccount* bob = open("bob@one.test", error);
    bool relay = true;
    // The account passes on the domain's refusal under an error of its own, so a caller at login
    // does not see ServiceDisabledError.
    EXPECT_EQ(static_cast<VAccount*>(bob)->checkLoginService(VAccessMode::IMAP),
              &VAccount::DomainAccessDisabledError);
    EXPECT_EQ(static_cast<VAccount*>(bob)->checkOutsideLogin(relay), &VAccount::MobileDisabledError);
    bob->close();
    // One unknown word refuses the whole list. The new list has no POP, so POP still being enabled
    // afterwards proves that the earlier set was kept and "Mail" was not applied alone.
    modes = ZBRef<ZTArray>::adopt(strings({"Mail", "Nonsense"}));
    s->setObjectForKey(modes.get(), &VDomain::keyAccessModes);
    EXPECT_EQ(one->settings().initDomainSettings(s.get()), &ParameterErrorCode);
    EXPECT_EQ(one->checkServiceEnabled(VAccessMode::POP), nullptr);  // the previous set stays
    VDomainRegistry::cleanCache(0);
}

class Addresses : public DomainsFixture {
protected:
    // Mode and list are written together on each call, so an empty list takes away the addresses
    // the domain had. The result is the error of the whole change, and some of it may have been
    // applied even then.
    ZTError setAddresses(TestDomain* d, const char* mode, std::initializer_list<const char*> list)
    {
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        s->addString(mode, &VDomain::keyIPMode);
        ZBRef<ZTArray> a = ZBRef<ZTArray>::adopt(strings(list));
        s->setObjectForKey(a.get(), &VDomain::keyIPAddresses);
        return d->settings().initDomainSettings(s.get());
    }
};

TEST_F(Addresses, DedicationRules)
{
    EXPECT_EQ(setAddresses(one, "Manually Defined", {"[127.0.0.1]", "bogus", "192.0.2.1"}),
              &VDomain::IPAddressNotLocalError);
    EXPECT_TRUE(one->addresses().isDomainIPAddress(0x7F000001));
    ZTError error = nullptr;
    VDomain* owner = VDomainRegistry::openDomainByIPAddress(0x7F000001, error);
    EXPECT_EQ(owner, one);
    // A lookup by address opens the domain, so it needs a close like any other open.
    owner->close();
    ZBRef<ZTMutableString> text = ZBRef<ZTMutableString>::adopt(one->addresses().stringWithIPAddresses());
    EXPECT_STREQ(text->cString(), "[127.0.0.1]");

    // An address has one owner at a time, and one took this address first.
    EXPECT_EQ(setAddresses(two, "Manually Defined", {"127.0.0.1"}), &VDomain::IPAddressAssignedError);
    // Only one domain can take all unassigned addresses, and main has that role. The refused
    // request leaves two in manual mode.
    EXPECT_EQ(setAddresses(two, "All Available", {}), &VDomain::AllAvailableTakenError);
    EXPECT_EQ(two->settings().getIPMode(), VDomain::ipManual);

    // A bare name on an address dedicated to a secondary domain opens that domain's account.
    unsigned int dedicated = 0x7F000001;
    VDomainAccount* a = VDomain::openNamedAccount("bob", error, &dedicated, nullptr, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getDomain(), one);
    a->close();
    VDomainRegistry::cleanCache(0);

    // The take-all role ends with its domain.
    EXPECT_EQ(setAddresses(main, "Manually Defined", {}), nullptr);
    EXPECT_EQ(setAddresses(two, "All Available", {}), nullptr);
    EXPECT_EQ(VDomainRegistry::openDomainByIPAddress(0x0A0B0C0D, error), two);
    two->close();
    // Removal with true demands a domain without accounts, so both are dropped beforehand.
    two->dropAccount("bob");
    two->dropAccount("alice");
    EXPECT_EQ(VDomain::removeDomain("two.test", true), nullptr);
    // The role is not handed on when its domain goes: until another domain asks for it, unassigned
    // addresses have no owner.
    EXPECT_EQ(VDomainRegistry::openDomainByIPAddress(0x0A0B0C0D, error), nullptr);
    EXPECT_EQ(error, &VDomain::UnknownIPAddressError);
    // Success here shows that the removed domain no longer holds the role.
    EXPECT_EQ(setAddresses(main, "All Available", {}), nullptr);
}

// The owner by address follows each change of the lists and of the domains, among many
// domains that own none.
TEST_F(Addresses, OwnerFollowsEveryChange)
{
    for (int i = 0; i < 200; i++) new TestDomain(("idle" + std::to_string(i) + ".test").c_str());
    const unsigned int local = 0x7F000001;
    // The domain is closed before its pointer is returned, so a lookup leaves no open behind that
    // would make the rename and removals below fail. The result is used for comparison only.
    auto owner = [&]() {
        ZTError error = nullptr;
        VDomain* found = VDomainRegistry::openDomainByIPAddress(local, error);
        if (found != nullptr) found->close();
        return found;
    };
    // The answer before any dedication is the one the address must fall back to whenever its owner
    // lets go.
    VDomain* unassigned = owner();
    ASSERT_EQ(setAddresses(one, "Manually Defined", {"127.0.0.1"}), nullptr);
    EXPECT_EQ(owner(), one);
    ASSERT_EQ(setAddresses(one, "Manually Defined", {}), nullptr);
    EXPECT_EQ(owner(), unassigned);
    ASSERT_EQ(setAddresses(two, "Manually Defined", {"127.0.0.1"}), nullptr);
    EXPECT_EQ(owner(), two);
    // A rename must not lose the dedicated address: the same object answers under its new name.
    ASSERT_EQ(VDomain::renameDomain("two.test", "zz.test"), nullptr);
    EXPECT_EQ(owner(), two);
    two->dropAccount("bob");
    two->dropAccount("alice");
    ASSERT_EQ(VDomain::removeDomain("zz.test", true), nullptr);
    // Its domain has been removed, so nothing below may go through this pointer.
    two = nullptr;
    EXPECT_EQ(owner(), unassigned);
    // The address is free again after the removal, so a domain made later can claim it without
    // IPAddressAssignedError.
    auto* three = new TestDomain("three.test");
    ASSERT_EQ(setAddresses(three, "Manually Defined", {"127.0.0.1"}), nullptr);
    EXPECT_EQ(owner(), three);
}

class Objects : public DomainsFixture {};

TEST_F(Objects, AlertsKeepTenWithDistinctKeys)
{
    // One more than a domain keeps: the oldest, "alert 0", drops out, and "alert 1" to "alert 10"
    // remain in order of posting.
    for (int i = 0; i < 11; i++) EXPECT_EQ(one->objects().addAlert(("alert " + std::to_string(i)).c_str()), nullptr);
    ZBRef<ZTDictionary> alerts = ZBRef<ZTDictionary>::adopt(one->objects().readAlerts());
    ASSERT_EQ(alerts->count(), 10u);  // eleven within a second or two: none replaced another
    EXPECT_STREQ(alerts->cStringAtIndex(0), "alert 1");
    EXPECT_STREQ(alerts->cStringAtIndex(9), "alert 10");

    VDomainLayer::addAllDomainsAlert("to all");
    unsigned int since = 0;
    bool fromDomain = true;
    char text[100];
    int seen = 0, fromAll = 0;
    // Each call moves since to the alert it returned, so the loop visits every newer alert once.
    // The domain's ten and the one for all domains make 11, and fromDomain tells the two sources
    // apart.
    while (one->objects().getAlert(since, &fromDomain, text, sizeof text)) {
        seen++;
        if (!fromDomain) fromAll++;
    }
    EXPECT_EQ(seen, 11);
    EXPECT_EQ(fromAll, 1);
    // since now lies past the alert for all domains, so two has nothing newer to show. Asked from
    // 0 it does return that alert, as seen below.
    EXPECT_FALSE(two->objects().getAlert(since, nullptr, text, sizeof text));

    // The key is the time of the alert as text, and removal takes that time as a number, so it is
    // converted first.
    unsigned int first = ReadACAPDateFromBuffer(alerts->keyAtIndex(0));
    EXPECT_EQ(one->objects().removeAlert(first), nullptr);
    alerts = ZBRef<ZTDictionary>::adopt(one->objects().readAlerts());
    EXPECT_EQ(alerts->count(), 9u);

    // A domain's alert and one for all domains posted at once each get a second of their own:
    // a user who has seen the first still gets the second.
    EXPECT_EQ(two->objects().addAlert("two's own"), nullptr);
    since = 0;
    ASSERT_TRUE(two->objects().getAlert(since, &fromDomain, text, sizeof text));  // "to all"
    ASSERT_TRUE(two->objects().getAlert(since, &fromDomain, text, sizeof text));
    EXPECT_STREQ(text, "two's own");
    // since stands at the time of two's own alert. If this one were given the same second, it
    // would not count as newer and the next call would find nothing.
    VDomainLayer::addAllDomainsAlert("everyone");
    ASSERT_TRUE(two->objects().getAlert(since, &fromDomain, text, sizeof text));
    EXPECT_STREQ(text, "everyone");
    EXPECT_FALSE(fromDomain);
}

TEST_F(Objects, Forwarders)
{
    // Only the address is kept from the text with a display name, in its original letter case. The
    // forwarder's own name is matched without regard to case.
    EXPECT_EQ(one->createForwarder("Sales", "Sales Team <Team@Example.COM>"), nullptr);
    char address[255];
    EXPECT_TRUE(one->objects().hasForwarder("SALES", &address));
    EXPECT_STREQ(address, "Team@Example.COM");
    // Forwarders and accounts share their names within a domain, so the name of an account is
    // refused.
    EXPECT_EQ(one->createForwarder("bob", "x@y.test"), &VDomain::AccountExistsError);
    EXPECT_EQ(one->createForwarder("x", "not an address <"), &IncorrectEMailAddressError);
    EXPECT_EQ(one->createForwarder(std::string(255, 'f').c_str(), "x@y.test"),
              &VDomain::BadForwarderNameError);
    // One stored change: a failed edit leaves the old forwarder in place.
    EXPECT_EQ(one->replaceForwarder("sales", "bob", "x@y.test"), &VDomain::AccountExistsError);
    EXPECT_TRUE(one->objects().hasForwarder("sales", nullptr));
    // Keeping the name while changing the address is no conflict with itself.
    EXPECT_EQ(one->replaceForwarder("sales", "sales", "new@y.test"), nullptr);
    EXPECT_TRUE(one->objects().hasForwarder("sales", &address));
    EXPECT_STREQ(address, "new@y.test");
    // With a new name, the entry moves: the old name is gone afterwards and only "office" remains
    // to be removed.
    EXPECT_EQ(one->replaceForwarder("sales", "office", "new@y.test"), nullptr);
    EXPECT_FALSE(one->objects().hasForwarder("sales", nullptr));
    EXPECT_EQ(one->removeForwarder("office"), nullptr);
    EXPECT_EQ(one->removeForwarder("office"), &VDomain::UnknownForwarderError);
}

TEST_F(Objects, GroupsAndTheirMembers)
{
    // Created as "Staff" and used as "staff" below: group names ignore case.
    EXPECT_EQ(one->createGroup("Staff", nullptr), nullptr);
    EXPECT_EQ(one->createGroup("all", nullptr), nullptr);
    // Renaming a group to its own name counts as a conflict, unlike replaceForwarder with an
    // unchanged name.
    EXPECT_EQ(one->renameGroup("staff", "staff"), &VDomain::GroupExistsError);
    EXPECT_EQ(one->setGroup("ghost", nullptr), &VDomain::UnknownGroupError);
    // The stored record is read, given a new member list and written back, so its other fields are
    // kept. The group must exist, because the record is used without a null test.
    auto setMembers = [&](const char* group, std::initializer_list<const char*> members) {
        ZBRef<ZTDictionary> record = ZBRef<ZTDictionary>::adopt(one->objects().readGroup(group));
        ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(strings(members));
        record->setObjectForKey(list.get(), &VDomain::keyGroupMembers);
        EXPECT_EQ(one->setGroup(group, record.get()), nullptr);
    };
    setMembers("staff", {"Alice", "BOB"});
    setMembers("all", {"staff", "bob"});
    // A null new name removes the member from all groups of the domain. "BOB" in staff is matched
    // too, and "Alice" keeps its spelling.
    EXPECT_EQ(one->objects().renameOrRemoveMemberInGroups("bob", nullptr), nullptr);
    ZBRef<ZTDictionary> staff = ZBRef<ZTDictionary>::adopt(one->objects().readGroup("staff"));
    ZTArray* members = staff->arrayForKey(&VDomain::keyGroupMembers);
    ASSERT_EQ(members->count(), 1);
    EXPECT_STREQ(members->cStringAtIndex(0), "Alice");
    // This field was not set by the test, and it still has its value after the member list was
    // changed twice.
    EXPECT_STREQ(staff->cStringForKey(&VDomain::keyGroupExpandGroups), "YES");

    setMembers("staff", {"robert", "bob"});
    // The new name is already a member, so a plain replacement would list robert twice. The two
    // entries become one.
    EXPECT_EQ(one->objects().renameOrRemoveMemberInGroups("bob", "robert"), nullptr);
    staff = ZBRef<ZTDictionary>::adopt(one->objects().readGroup("staff"));
    EXPECT_EQ(staff->arrayForKey(&VDomain::keyGroupMembers)->count(), 1);

    // Groups can be members of groups. all held staff and bob, bob was removed above, and the
    // remaining entry follows the rename to team.
    EXPECT_EQ(one->renameGroup("staff", "team"), nullptr);
    ZBRef<ZTDictionary> all = ZBRef<ZTDictionary>::adopt(one->objects().readGroup("all"));
    EXPECT_STREQ(all->arrayForKey(&VDomain::keyGroupMembers)->cStringAtIndex(0), "team");
    // Removing a group also takes it out of the groups that list it, so no entry is left for a
    // group that does not exist.
    EXPECT_EQ(one->removeGroup("team"), nullptr);
    all = ZBRef<ZTDictionary>::adopt(one->objects().readGroup("all"));
    EXPECT_EQ(all->arrayForKey(&VDomain::keyGroupMembers)->count(), 0);
    EXPECT_FALSE(one->objects().hasGroup("team"));
}

}  // namespace
