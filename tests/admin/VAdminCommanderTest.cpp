// The interpreter frame: word matching, the order of parsing before rights (the line's end
// included), the account argument's length limit, and the settings key filter.

// system
#include <gtest/gtest.h>

#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"

// accounts
#include "accounts/VAccount.h"

// admin
#include "admin/VAdminCommander.h"

// pwd
#include "pwd/VCLICommands.h"

// lists
#include "lists/VCLIListCommands.h"

namespace {

// Ignores which account asks and grants the single right Monitor in the main domain. A command
// that needs another right is therefore denied, but only once its line has been parsed.
ZBRef<ZTArray> monitorOnly(VAccount*, bool& mainDomain)
{
    mainDomain = true;
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    rights->addCString("Monitor");
    return rights;
}

// The rights reader and the command tables are static settings of VAdminCommander, so TearDown
// resets both to null and no later test inherits them. Account and commander are members, built
// anew for each test before SetUp runs and destroyed after TearDown.
class Commander : public ::testing::Test {
protected:
    void SetUp() override
    {
        VAdminCommander::setRightsReader(monitorOnly);
        VAdminCommander::setCommandTables(VCLICommandTables);
    }
    void TearDown() override
    {
        VAdminCommander::setRightsReader(nullptr);
        VAdminCommander::setCommandTables(nullptr);
    }

    // Gives the error's text, or an empty string when the command succeeded; the result object is
    // dropped. The text is copied into the returned string before the result and then the pool are
    // destroyed.
    std::string run(const std::string& line)
    {
        ZBAutoreleasePool pool;
        ZBRef<ZTObject> result;
        ZTError error = commander->executeCommand(line.c_str(), result);
        return error != nullptr ? error->cString() : "";
    }

    // Must stay declared before the commander, whose initializer uses it: members are initialized
    // in declaration order.
    ZBRef<VAccount> account = ZBRef<VAccount>::adopt(new VAccount("admin", "example.test"));
    ZBRef<VAdminCommander> commander =
        ZBRef<VAdminCommander>::adopt(new VAdminCommander(account.get()));
};

TEST_F(Commander, ParsingComesBeforeRights)
{
    // This text doubles as proof that the whole line parsed: "GETMODULE NOSUCH" gets it, so an
    // unknown module name is not reported ahead of the missing right, while "GETMODULE PWD extra"
    // fails earlier.
    const char* denied = "you do not have the required access right";
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"", "Unknown Command"},
        {"   \t ", "Unknown Command"},
        {"GETMODULES PWD", "Unknown Command"},
        {"getmodule PWD", denied},
        {"GETMODULE NOSUCH", denied},
        {"GETMODULE PWD extra", "Syntax Error"},
        {"GETMODULE", "*"},
        {"SETMODULE PWD {LogLevel = 5;}", denied},
        {"SETMODULE PWD {LogLevel = 5;", "*"},
        {"UPDATEMODULE PWD ()", "*"},
        {"GETSERVERRULES x", "Syntax Error"},
        {"SETSERVERRULES (a, b)", denied},
        {"SETSERVERRULES (a b)", "*"},
        {"ROUTE a@b c", "Syntax Error"},
        {"ROUTE a@b", denied},
    };
    // "*": the error of the reader that found the fault, whatever its text.
    for (const Case& c : cases) {
        std::string got = run(c.line);
        // With the reader's wording left open, three outcomes are still ruled out: success, a
        // denial that came too early, and a command word that was not matched.
        if (std::string(c.error) == "*") {
            EXPECT_NE(got, "") << c.line;
            EXPECT_NE(got, denied) << c.line;
            EXPECT_NE(got, "Unknown Command") << c.line;
        } else {
            EXPECT_EQ(got, c.error) << c.line;
        }
    }
}

// The commands whose last value is an array or a dictionary: anything after it is refused before
// the rights are looked at, so the Monitor-only administrator meets the syntax error.
TEST_F(Commander, TextAfterTheLastValueIsRefusedBeforeRights)
{
    VCLIListCommands::install();
    // The values before the extra text are complete, so only the tail can cause the error. A
    // second well-formed value counts as a tail too, as in "SETDOMAIN {} {}".
    const char* lines[] = {
        "SETGROUP g {} junk",
        "SETACCOUNTRIGHTS boss (Master) junk",
        "SETSERVERRULES () junk",
        "UPDATEDOMAIN {WebBanner = x;} junk",
        "SETDOMAIN {} {}",
        "UPDATEACCOUNT ann {} junk",
        "SETACCOUNT ann {} junk",
        "SETWEBUSER ann {} junk",
        "UPDATEDIRECTORYINTEGRATION {} junk",
        "UPDATELIST team {} junk",
        "UPDATEDOMAINDEFAULTS {} junk",
        "UPDATEALLACCOUNTSDEFAULTS {} junk",
        "SETDOMAINALIASES (alias.test) junk",
        "SETDOMAINALIASES (alias.test) ()",
    };
    for (const char* line : lines) EXPECT_EQ(run(line), "Syntax Error") << line;
    // Reached even when a line above fails, because EXPECT_EQ records the failure and goes on; an
    // ASSERT there would skip this call.
    VCLIListCommands::remove();
}

TEST_F(Commander, AccountNamesUpTo254Characters)
{
    // Both sides of the limit: 254 characters are read whole, 255 are a syntax error.
    std::string name(254, 'a');
    domainedAccount ok(nullptr);
    const char* cursor = name.c_str();
    EXPECT_EQ(ok.readName(cursor), nullptr);
    EXPECT_EQ(ok.getName(), name);
    std::string longer(255, 'a');
    domainedAccount tooLong(nullptr);
    cursor = longer.c_str();
    EXPECT_EQ(tooLong.readName(cursor), &VAdminCommander::SyntaxError);

    // A star is accepted as a domain but leaves it null. Leading blanks are skipped and the cursor
    // stops right behind the star, so the blank before "rest" is still unread.
    optionedDomain keep(nullptr);
    cursor = "  * rest";
    EXPECT_EQ(keep.readDomain(cursor), nullptr);
    EXPECT_EQ(keep.getDomain(), nullptr);
    EXPECT_STREQ(cursor, " rest");
}

TEST_F(Commander, SettingsFilterKeepsOnlyAllowedKeys)
{
    ZTError error = nullptr;
    ZBRef<ZTObject> read = ZBRef<ZTObject>::adopt(
        ZTPropertyList::readFromCStringWhole("{RealName = x; Password = y; realname = z; Other = w;}", error));
    auto* settings = static_cast<ZTDictionary*>(read.get());
    ZBArray allowed(2);
    allowed.addCString("RealName");
    allowed.addCString("Other");
    // Filters the dictionary in place, which is why the same object is dumped below. Keys match by
    // exact case: "realname" goes along with Password, though RealName is allowed.
    VAdminCommander::filterSettingsKeys(settings, &allowed);
    ZBMutableData out;
    settings->dumpAsText(out);
    EXPECT_EQ(std::string(out.bytes(), out.length()), "{Other=w;RealName=x;}");
    // Null settings are accepted and give no error.
    EXPECT_EQ(VAdminCommander::filterSettingsKeys(nullptr, &allowed), nullptr);
}

}  // namespace
