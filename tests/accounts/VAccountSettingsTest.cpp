// Account settings fall back from the account to its domain's account defaults and then to the
// server-wide account defaults; the access modes in them decide the service check.

// system
#include <string>
#include <utility>

// domains
#include "domains/VDomainRegistry.h"

// this folder
#include "tests/domains/DomainTestSupport.h"

namespace {

// Checks how an account's effective settings and service rights are worked out, and how its names
// are printed, cut and compared. The fixture loads the server-wide defaults after the domains are
// set up; each test then opens accounts by address and installs dictionaries at the account or
// domain level while those accounts stay open. The same getters are read again after each
// installation, so a changed answer shows which level supplied it. Tests that open accounts close
// them before they empty the domain cache. Cutting real names needs no domain and runs without a
// fixture.
class AccountSettings : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        VAccount::initDefaultSettings();
    }
    // The pairs are written key first, while addString takes the value first. The caller owns the
    // returned object, so each use hands it to ZBRef::adopt.
    static VSettings* settings(std::initializer_list<std::pair<const ZTString*, const char*>> values)
    {
        VSettings* s = new VSettings(ZTObject::plainObject);
        for (const auto& [key, value] : values) s->addString(value, key);
        return s;
    }
};

TEST_F(AccountSettings, AccountThenDomainThenServer)
{
    ZTError error = nullptr;
    VAccount* bob = static_cast<VAccount*>(open("bob@one.test", error));
    ASSERT_NE(bob, nullptr);
    // Nothing is set on the account or its domain yet, so these four values come from the
    // server-wide defaults.
    EXPECT_EQ(bob->getSizeSetting(&VAccount::keyStorageLimit), -1);
    EXPECT_STREQ(bob->getEnumSetting(VAccount::rulesAllowedModes, &VAccount::keyCanModifyRules), "No");
    EXPECT_TRUE(bob->getBooleanSetting(&VAccount::keyAcceptMailToAll));
    EXPECT_EQ(bob->getIntSetting(&VAccount::keyWebSiteFileLimit), 0);

    ZBRef<VSettings> domainDefaults = ZBRef<VSettings>::adopt(
        settings({{&VAccount::keyStorageLimit, "10K"}, {&VAccount::keyCanModifyRules, "yes"},
                  {&VAccount::keyRealName, "Domain Default"}}));
    // Bob is already open here: the fallback is looked up at each read, so new domain defaults
    // count without a reopen. "10K" reads as 10 * 1024 = 10240, and "yes" comes back as the mode
    // name "Any".
    one->settings().initAccountDefaultSettings(domainDefaults.get());
    EXPECT_EQ(bob->getSizeSetting(&VAccount::keyStorageLimit), 10240);
    EXPECT_STREQ(bob->getEnumSetting(VAccount::rulesAllowedModes, &VAccount::keyCanModifyRules), "Any");

    // The account's dictionary holds the storage limit alone. Fallback goes key by key, so the
    // limit becomes 1024 * 1024 = 1048576 while the real name still comes from the domain.
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(settings({{&VAccount::keyStorageLimit, "1M"}}));
    bob->installSettings(own.get());
    EXPECT_EQ(bob->getSizeSetting(&VAccount::keyStorageLimit), 1048576);
    char name[40];
    bob->getStringSetting(name, sizeof name, &VAccount::keyRealName);
    EXPECT_STREQ(name, "Domain Default");

    // Another domain's accounts see only the server-wide defaults.
    VAccount* other = static_cast<VAccount*>(open("bob@two.test", error));
    EXPECT_EQ(other->getSizeSetting(&VAccount::keyStorageLimit), -1);
    other->close();
    bob->close();
    VDomainRegistry::cleanCache(0);
}

TEST_F(AccountSettings, AccessModesOfAccountAndDomain)
{
    ZTError error = nullptr;
    VAccount* alice = static_cast<VAccount*>(open("alice@one.test", error));
    EXPECT_EQ(alice->checkServiceEnabled(VAccessMode::IMAP), nullptr);
    // The modes are an array of strings: "9" first, then the names of the enabled services. IMAP
    // is left out, so it is refused, while POP passes.
    ZBRef<ZTArray> modes = ZBRef<ZTArray>::adopt(new ZTArray(3, ZTObject::plainObject));
    modes->addCString("9");
    modes->addCString("POP");
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    own->setObjectForKey(modes.get(), &VAccount::keyAccessModes);
    alice->installSettings(own.get());
    EXPECT_EQ(alice->checkServiceEnabled(VAccessMode::IMAP), &VAccount::ServiceDisabledError);
    EXPECT_EQ(alice->checkServiceEnabled(VAccessMode::POP), nullptr);
    // NoServiceCheck passes although the list does not name it.
    EXPECT_EQ(alice->checkLoginService(VAccessMode::NoServiceCheck), nullptr);
    bool relay = true;
    EXPECT_EQ(alice->checkOutsideLogin(relay), &VAccount::MobileDisabledError);

    ZBRef<VSettings> domain = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // With "9" alone the domain enables no service by name. POP is then refused although the
    // account's own list still has it, and the error tells the domain's refusal from the
    // account's.
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    none->addCString("9");
    domain->setObjectForKey(none.get(), &VDomain::keyAccessModes);
    EXPECT_EQ(one->settings().initDomainSettings(domain.get()), nullptr);
    EXPECT_EQ(alice->checkServiceEnabled(VAccessMode::POP), &VAccount::DomainAccessDisabledError);
    alice->close();
    VDomainRegistry::cleanCache(0);
}

TEST(RealNames, CutWithinTheLimitAndNeverInsideACharacter)
{
    std::string accented;
    for (int i = 0; i < 60; i++) accented += "\xC3\xA9";  // 120 bytes
    // Each pair is the stored name and what is left of it within 99 bytes. Each accented letter
    // takes two bytes, so 49 letters fill 98 and the 50th would be split; it is dropped whole.
    const std::pair<std::string, std::string> cases[] = {
        {"Ann Example", "Ann Example"},
        {accented, accented.substr(0, 98)},  // the 99th byte begins a letter
        {std::string(99, 'a'), std::string(99, 'a')},
        {std::string(120, 'b'), std::string(99, 'b')},
    };
    VAccount::RealNameBuffer cut;
    for (const auto& [stored, shown] : cases) {
        VAccount::CutRealName(stored.c_str(), cut);
        EXPECT_EQ(std::string(cut), shown) << stored;
    }
    // The buffer still holds 99 letters from the last case, so a null name must overwrite it with
    // an empty string.
    VAccount::CutRealName(nullptr, cut);
    EXPECT_STREQ(cut, "");
}

}  // namespace

namespace {

class AccountNames : public domaintest::DomainsFixture {};

TEST_F(AccountNames, ShortAndFullNamesAndAddressMatch)
{
    ZTError error = nullptr;
    VAccount* here = static_cast<VAccount*>(open("Bob", error));
    VAccount* there = static_cast<VAccount*>(open("BOB@one.test", error));
    ASSERT_NE(here, nullptr);
    ASSERT_NE(there, nullptr);
    EXPECT_STREQ(there->getName(), "bob");
    // The put methods return the end of what they wrote and add no terminator; the limit passed is
    // one byte short of the buffer to leave room for it.
    char buffer[64];
    *here->putShortName(buffer, buffer + sizeof buffer - 1) = 0;
    EXPECT_STREQ(buffer, "bob");
    *there->putShortName(buffer, buffer + sizeof buffer - 1) = 0;
    EXPECT_STREQ(buffer, "bob@one.test");
    *here->putFullName(buffer, buffer + sizeof buffer - 1) = 0;
    EXPECT_STREQ(buffer, "bob@main.test");
    *there->putFullName(buffer, buffer + 5) = 0;
    EXPECT_STREQ(buffer, "bob@o");
    // Case is ignored, and a name without a domain stands for the main domain, so "bob" matches
    // only the account there. Longer and shorter names sharing a prefix must not match.
    struct Case {
        VAccount* account;
        const char* address;
        bool equal;
    } cases[] = {{here, "BOB", true},          {here, "bob@MAIN.test", true},
                 {there, "bob", false},        {there, "Bob@One.Test", true},
                 {there, "bobby@one.test", false}, {there, "bo@one.test", false},
                 {there, "bob@two.test", false}};
    for (const Case& c : cases) EXPECT_EQ(c.account->nameEquals(c.address), c.equal) << c.address;
    here->close();
    there->close();
    VDomainRegistry::cleanCache(0);
}

}  // namespace
