// Domain, alert, group and forwarder commands against real local domains on disk: the server
// administrator's whole path, a domain administrator's rights, refused changes that leave the
// old state whole, hostile names, and a domain's default WebUser settings kept across starts.

// system
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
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
#include "domains/VDomainLocal.h"

// admin
#include "admin/VAdminCommander.h"

// pwd
#include "pwd/VCLICommands.h"

// crypto
#include "crypto/BERCertificate.h"

// tests
#include "tests/support/CommandOutput.h"
#include "tests/support/LocalDomainRig.h"

namespace fs = std::filesystem;

namespace {

// A plain array here, so it can stand in the const char* fields of the Case tables. The checks
// compare it with a std::string, thus by content and not by address.
const char denied[] = "you do not have the required access right";

// Fixture with one current administrator at a time, the postmaster at first. Commands go through
// run() when the error matters and through result() when they must succeed; tree() and fileText()
// look at the disk behind them, and restart() shows what survives there.
class DomainCommands : public LocalDomainRig {
protected:
    // Runs once before the first test of the suite, so the file classes, the domain reader and the
    // command tables are in place before any SetUp starts the domains.
    static void SetUpTestSuite()
    {
        VDataSetFileClass::initAll();
        VAccessMode::installDomainReader();
        VAdminCommander::setCommandTables(VCLICommandTables);
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(makeBase("clidom"));
        start();
    }
    void TearDown() override
    {
        stop();
        removeBase();
    }
    // Used by SetUp and again after a stop. The administrator has to be made anew each time
    // because stop() drops it, so a test that had switched to another one is the postmaster again.
    void start()
    {
        (void)startDomains();
        useAdministrator("postmaster", nullptr);
    }
    // Taken down in reverse order of dependence: the commander was built on the account's raw
    // pointer and the account on its domain, so each goes before the thing it refers to.
    void stop()
    {
        commander = nullptr;
        administrator = nullptr;
        stopDomains();
    }
    // What a test reads after this comes from the files, since the domains were stopped and
    // started in between. It is the way to tell a stored change from one held in memory.
    void restart()
    {
        stop();
        start();
    }
    // The old commander is dropped first because it was given the raw pointer of the account being
    // replaced. The account object is built directly from a name and a domain, without opening it,
    // so the name needs no account made for it beforehand.
    void useAdministrator(const char* name, const char* domainName)
    {
        commander = nullptr;
        administrator = ZBRef<VAccount>::adopt(new VAccount(name, domain(domainName)));
        commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(administrator.get()));
    }
    // The error text ("" for success); out receives the result as a text property list.
    std::string run(const std::string& line, std::string* out = nullptr)
    {
        ZBAutoreleasePool inner;
        ZBRef<ZTObject> result;
        ZTError error = commander->executeCommand(line.c_str(), result);
        // out is overwritten even when the command fails or returns nothing; it is then an empty
        // string and cannot keep text from an earlier call.
        if (out != nullptr) {
            ZBMutableData text;
            if (result) result->dumpAsText(text);
            *out = std::string(text.bytes(), text.length());
        }
        return error != nullptr ? error->cString() : "";
    }
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. The test goes on after a failure, with the command line in the message.
    std::string result(const std::string& line)
    {
        std::string out;
        std::string error = run(line, &out);
        EXPECT_EQ(error, "") << line;
        return out;
    }
    // Collects paths relative to the base, so two snapshots can be compared directly. It shows
    // entries that appeared or vanished, not changed contents; for those the tests use fileText().
    std::set<std::string> tree() const
    {
        std::set<std::string> all;
        for (const auto& entry : fs::recursive_directory_iterator(base))
            all.insert(fs::relative(entry.path(), base).string());
        return all;
    }
    std::string fileText(const std::string& relative) const
    {
        std::string path = base + "/" + relative;
        FILE* f = fopen(path.c_str(), "rb");
        // A marker and not "", so a file that is gone does not compare equal to one that is empty.
        if (f == nullptr) return "<missing>";
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        fclose(f);
        return text;
    }

    bool writeFile(const std::string& path, const std::string& text) const
    {
        FILE* f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose stands first so that the file is closed even after a short write. Its result
        // counts too, as buffered data may fail to reach the disk only at that moment.
        return fclose(f) == 0 && written;
    }

    // Members are destroyed in reverse order of declaration, so the commander goes before the
    // account whose pointer it was given. Keep the two in this order.
    ZBRef<VAccount> administrator;
    ZBRef<VAdminCommander> commander;
};

// Follows a few domains from creation through settings, aliases and rename to deletion, as the
// postmaster. Folders are checked beside the replies, because a refused rename or delete must
// leave them where they were.
TEST_F(DomainCommands, ServerAdministratorCreatesRenamesAndDeletesDomains)
{
    EXPECT_EQ(run("CREATEDOMAIN Two.Test {AccountsLimit = 7;}"), "");
    EXPECT_EQ(run("crdmn one.test"), "");
    EXPECT_EQ(run("CREATEDOMAIN one.test"), "domain with this name already exists");
    // Two.Test was made first and in mixed case, yet it is listed as two.test and after one.test:
    // names are folded to lower case and the list is sorted.
    EXPECT_EQ(result("LISTDOMAINS"), "(main.test,one.test,two.test)");
    EXPECT_EQ(run("LISTDOMAINS now"), "Syntax Error");
    EXPECT_EQ(result("GETDOMAIN two.test"), "{AccountsLimit=7;}");

    // The administrator's own domain three ways, and SETDOMAIN straight before the dictionary.
    EXPECT_EQ(run("SETDOMAIN {AccountsLimit = 9;}"), "");
    std::string own = result("GETDOMAIN");
    EXPECT_NE(own.find("AccountsLimit=9;"), std::string::npos) << own;
    // No name, "*" and the full name of the own domain must give the same text.
    EXPECT_EQ(result("GETDOMAIN *"), own);
    EXPECT_EQ(result("GTDMN main.test"), own);
    EXPECT_EQ(run("UPDATEDOMAIN two.test {AccountsLimit = Default; WebBanner = hi;}"), "");
    // The update removed AccountsLimit through the value Default and added WebBanner, so one key
    // is left.
    EXPECT_EQ(result("GETDOMAIN two.test"), "{WebBanner=hi;}");
    EXPECT_EQ(run("GETDOMAIN none.test"), "unknown secondary domain name");

    EXPECT_EQ(run("SETDOMAINALIASES two.test (second.test, deux.test)"), "");
    // Domain aliases keep the order in which they were given; they are not sorted the way the
    // domain list is.
    EXPECT_EQ(result("GETDOMAINALIASES two.test"), "(second.test,deux.test)");
    EXPECT_EQ(run("UPDATEDOMAINDEFAULTS {AccountsLimit = 3;}"), "");
    EXPECT_NE(result("GETDOMAINDEFAULTS").find("AccountsLimit=3;"), std::string::npos);
    EXPECT_EQ(run("UPDATEALLACCOUNTSDEFAULTS {MaxAccountSize = 1024;}"), "");
    EXPECT_NE(result("GTALACNDFL").find("MaxAccountSize=1024;"), std::string::npos);
    std::string info = result("GETDOMAININFO two.test");
    EXPECT_NE(info.find("NAccounts=0;"), std::string::npos) << info;

    // Renames: INTO required, the main domain refused, nothing moves on a refusal.
    EXPECT_EQ(run("RENAMEDOMAIN two.test three.test"), "Syntax Error");
    // The main domain exists, but it is not a secondary domain, and the command reports it as an
    // unknown one. DELETEDOMAIN does the same further down, even with force.
    EXPECT_EQ(run("RENAMEDOMAIN main.test INTO other.test"), "unknown secondary domain name");
    EXPECT_EQ(run("RENAMEDOMAIN two.test INTO one.test"), "domain with this name already exists");
    EXPECT_TRUE(fs::is_directory(base + "/Domains/two.test"));
    EXPECT_EQ(run("RNDMN two.test into three.test"), "");
    EXPECT_FALSE(fs::exists(base + "/Domains/two.test"));
    // Settings and aliases are asked for under the new name, which shows that they moved with the
    // folder.
    EXPECT_EQ(result("GETDOMAIN three.test"), "{WebBanner=hi;}");
    EXPECT_EQ(result("GETDOMAINALIASES three.test"), "(second.test,deux.test)");

    // Deletion: refused while accounts exist, "force" (any case) deletes them first.
    ASSERT_EQ(domain("three.test")->createAccount("ann", "macnt", nullptr, false), nullptr);
    EXPECT_EQ(run("DELETEDOMAIN three.test"), "domain has some accounts");
    // The refused deletion must not have removed the account it was refused for.
    EXPECT_TRUE(fs::exists(base + "/Domains/three.test/ann.macnt"));
    EXPECT_EQ(run("DELETEDOMAIN main.test force"), "unknown secondary domain name");
    EXPECT_EQ(run("DLDMN three.test FORCE"), "");
    EXPECT_EQ(result("LISTDOMAINS"), "(main.test,one.test)");
    EXPECT_FALSE(fs::exists(base + "/Domains/three.test"));

    // A private key given with the settings goes to the owner-only key file, never into the
    // settings file; a key that is refused fails the creation whole.
    EXPECT_EQ(run("CREATEDOMAIN keyed.test {PrivateSecureKey = \"MIIBOgIBAAJBAKj3\"; WebBanner = b;}"),
              "Private Key is corrupted");
    // The failed creation is checked in the domain list and on disk. The same name can then be
    // created without the key, so nothing of the first attempt blocks it.
    EXPECT_EQ(result("LISTDOMAINS"), "(main.test,one.test)");
    EXPECT_FALSE(fs::exists(base + "/Domains/keyed.test"));
    ASSERT_EQ(run("CREATEDOMAIN keyed.test {WebBanner = b;}"), "");
    EXPECT_EQ(run("SETDOMAIN keyed.test {PrivateSecureKey = \"MIIBOgIBAAJBAKj3\";}"), "Private Key is corrupted");
    EXPECT_EQ(fileText("Domains/keyed.test/Settings/domain.settings").find("MIIB"), std::string::npos);
    EXPECT_EQ(run("DELETEDOMAIN keyed.test"), "");

    EXPECT_EQ(run("CREATESHAREDDOMAIN shared.test"), "Dynamic Cluster is not active");
    // one.test exists and there is no cluster either. The name error is the one expected, so the
    // name is looked at before the cluster state.
    EXPECT_EQ(run("CREATESHAREDDOMAIN one.test"), "domain with this name already exists");
}

// Sends bad names and bad lines as the postmaster, who has the rights for these commands, and then
// compares the whole directory tree with a snapshot taken before.
TEST_F(DomainCommands, RefusedNamesAndLinesCreateNothing)
{
    std::set<std::string> before = tree();
    // Names that the command reader can read, mostly quoted ones, get as far as the name check and
    // its fixed message. The unquoted ../evil.test fails earlier, so any error text will do for
    // it.
    struct Case {
        const char* line;
        const char* error;  // "*": a reader's error, whatever its text
    } cases[] = {
        {"CREATEDOMAIN \"../evil.test\"", "illegal name for a domain"},
        {"CREATEDOMAIN ../evil.test", "*"},
        {"CREATEDOMAIN \"a/b.test\"", "illegal name for a domain"},
        {"CREATEDOMAIN .hidden", "illegal name for a domain"},
        {"CREATEDOMAIN \"x\\ty.test\"", "illegal name for a domain"},
        {"CREATEDOMAIN ..", "illegal name for a domain"},
        {"CREATEDOMAIN new.test junk", "*"},
        {"CREATEDOMAIN new.test {a = b;} more", "Syntax Error"},
        {"RENAMEDOMAIN new.test INTO", "*"},
        {"CREATEGROUP \"../g\"", "illegal name for an account"},
        {"CREATEGROUP \"g/h\"", "illegal name for an account"},
        {"CREATEGROUP g words", "Syntax Error"},
        {"SETDOMAINALIASES (fine.test, \"../up.test\")", "illegal name for a domain"},
        {"SETDOMAINALIASES (\"a b.test\")", "illegal name for a domain"},
        {"CREATEFORWARDER f x@y.test", "Syntax Error"},
        {"CREATEFORWARDER .f TO x@y.test", "illegal name for an account"},
        {"CREATEFORWARDER f TO \"a@\"", "Incorrect Email Address"},
    };
    for (const Case& c : cases) {
        std::string got = run(c.line);
        // The rights message is ruled out here: an answer about missing rights would mean that the
        // line was refused for the wrong reason.
        if (std::string(c.error) == "*") EXPECT_TRUE(got != "" && got != denied) << c.line << ": " << got;
        else EXPECT_EQ(got, c.error) << c.line;
    }
    // 250 letters and ".test" make 255 characters. The group name on the next line is also 255
    // long, but there the expected answer is a syntax error and not a message about the name.
    std::string longName(250, 'a');
    EXPECT_EQ(run("CREATEDOMAIN " + longName + ".test"), "illegal name for a domain");
    EXPECT_EQ(run("GETGROUP " + std::string(255, 'g')), "Syntax Error");
    EXPECT_EQ(tree(), before);
}

// Groups and forwarders share their names with accounts and with each other, and groups can be
// members of groups. The test follows both facts through create, rename and delete.
TEST_F(DomainCommands, GroupsAndForwardersOneAtATime)
{
    // ann serves twice: as a member of sales and as a name already taken when a group called ann
    // is tried.
    ASSERT_EQ(domain(nullptr)->createAccount("ann", "macnt", nullptr, false), nullptr);
    EXPECT_EQ(result("LISTGROUPS"), "()");
    EXPECT_EQ(result("GETDOMAINALERTS"), "{}");

    EXPECT_EQ(run("CREATEGROUP Staff"), "");
    EXPECT_EQ(result("GETGROUP STAFF"), result("GETGROUP staff"));
    std::string defaults = result("GETGROUP staff");
    // A group made without settings gets defaults, and Expand=YES is one of them.
    EXPECT_NE(defaults.find("Expand=YES;"), std::string::npos) << defaults;
    EXPECT_EQ(run("CREATEGROUP sales {Members = (ann, bob@other.test); SetReplyTo = NO;}"), "");
    std::string sales = result("GETGROUP sales");
    EXPECT_NE(sales.find("Members=(ann,bob@other.test);"), std::string::npos) << sales;
    EXPECT_NE(sales.find("SetReplyTo=NO;"), std::string::npos) << sales;
    EXPECT_EQ(run("CREATEGROUP ann"), "account with this name already exists");
    EXPECT_EQ(run("CREATEGROUP sales"), "group with this name already exists");
    EXPECT_EQ(result("LISTGROUPS *"), "(sales,staff)");

    EXPECT_EQ(run("SETGROUP staff {Members = (sales);}"), "");
    // SETGROUP replaces the whole record: Expand and the other defaults are gone, and just the
    // given Members key is left.
    EXPECT_EQ(result("GETGROUP staff"), "{Members=(sales);}");
    EXPECT_EQ(run("RENAMEGROUP sales staff2"), "Syntax Error");
    EXPECT_EQ(run("RENAMEGROUP sales INTO team"), "");
    // The member naming the renamed group follows it.
    EXPECT_EQ(result("GETGROUP staff"), "{Members=(team);}");
    EXPECT_EQ(run("GETGROUP sales"), "group is not found");
    EXPECT_EQ(run("DELETEGROUP team"), "");
    // Deleting the group also takes it out of the member list that named it. The key stays with an
    // empty list, so the record does not fall back to having no Members.
    EXPECT_EQ(result("GETGROUP staff"), "{Members=();}");
    EXPECT_EQ(run("DELETEGROUP team"), "group is not found");
    // SETGROUP changes an existing group and does not create a missing one.
    EXPECT_EQ(run("SETGROUP team {Members = ();}"), "group is not found");

    EXPECT_EQ(run("CREATEFORWARDER Boss TO ann@main.test"), "");
    // staff is a group, so the name is refused for a forwarder. Boss two lines up was free and is
    // stored in lower case.
    EXPECT_EQ(run("CREATEFORWARDER staff TO ann@main.test"), "group with this name already exists");
    EXPECT_EQ(result("GETFORWARDER BOSS"), "ann@main.test");
    EXPECT_EQ(result("LISTFORWARDERS"), "(boss)");
    EXPECT_EQ(result("GETDOMAINFORWARDERS"), "{boss=ann@main.test;}");
    EXPECT_EQ(run("DELETEFORWARDER boss"), "");
    EXPECT_EQ(run("GETFORWARDER boss"), "forwarder is not found");
    EXPECT_EQ(run("DELETEFORWARDER boss"), "forwarder is not found");

    EXPECT_EQ(run("SETDOMAINALERTS {20261227T030000Z = \"maintenance tonight\";}"), "");
    EXPECT_EQ(result("GTALRT"), "{20261227T030000Z=\"maintenance tonight\";}");
    restart();
    // Read after a restart, so the alert was written to disk and not just kept in memory. The
    // group list after it is checked in the same way.
    EXPECT_EQ(result("GETDOMAINALERTS"), "{20261227T030000Z=\"maintenance tonight\";}");
    EXPECT_EQ(result("LISTGROUPS"), "(staff)");
}

// Whole sets are replaced in one step or not at all. The replies and the bytes of both files are
// compared after a series of refused sets.
TEST_F(DomainCommands, RefusedWholeSetsLeaveTheOldSetsWhole)
{
    EXPECT_EQ(run("SETDOMAINGROUPS {A = {Members = (x);}; b = {};}"), "");
    EXPECT_EQ(result("LISTGROUPS"), "(a,b)");
    EXPECT_EQ(run("SETDOMAINFORWARDERS {F = \"x@y.test\";}"), "");
    ASSERT_EQ(run("SETACCOUNTALIASES postmaster (pm)"), "");
    std::string groups = fileText("Accounts/Settings/groups.data");
    std::string forwarders = fileText("Accounts/Settings/forwarders.data");
    // Each line begins with a valid new entry, c or g, and the bad one comes second. A store that
    // worked entry by entry would leave c or g behind. The pair c and C collides because names are
    // folded to lower case.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"SETDOMAINGROUPS {c = {}; \"../d\" = {};}", "illegal name for a group"},
        {"SETDOMAINGROUPS {c = {}; d = text;}", "illegal name for a group"},
        {"SETDOMAINGROUPS {c = {}; C = {};}", "group with this name already exists"},
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; \".h\" = \"x@y.test\";}", "illegal name for a forwarder"},
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; h = \"@b.test\";}", "Incorrect Email Address"},
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; h = (a);}", "Incorrect Email Address"},
        // One name space with the accounts, their aliases and the other set: a forwarder named
        // after an account took its mail.
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; Postmaster = \"x@y.test\";}", "account with this name already exists"},
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; pm = \"x@y.test\";}", "account alias with this name already exists"},
        {"SETDOMAINFORWARDERS {g = \"x@y.test\"; a = \"x@y.test\";}", "group with this name already exists"},
        {"SETDOMAINGROUPS {c = {}; postmaster = {};}", "account with this name already exists"},
        {"SETDOMAINGROUPS {c = {}; f = {};}", "forwarder with this name already exists"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.error) << c.line;
    EXPECT_EQ(result("LISTGROUPS"), "(a,b)");
    EXPECT_EQ(result("GETDOMAINFORWARDERS"), "{f=x@y.test;}");
    // The lists above could be right in memory while the files had been rewritten, so the stored
    // text is compared as well.
    EXPECT_EQ(fileText("Accounts/Settings/groups.data"), groups);
    EXPECT_EQ(fileText("Accounts/Settings/forwarders.data"), forwarders);
    // Replaced whole, a set keeping its own names.
    EXPECT_EQ(run("SETDOMAINGROUPS {a = {}; c = {};}"), "");
    // a was in the old set and is accepted again: a set's own former names do not count as taken.
    // b was not sent and is gone.
    EXPECT_EQ(result("LISTGROUPS"), "(a,c)");
    // An empty dictionary is a valid set and removes the forwarders.
    EXPECT_EQ(run("SETDOMAINFORWARDERS {}"), "");
    EXPECT_EQ(result("LISTFORWARDERS"), "()");
}

// A domain's key changed with its settings: a refused change leaves the key file and the pair
// as they were; a stored one puts the new key in place.
TEST_F(DomainCommands, ARefusedKeyChangeKeepsTheDomainsPair)
{
    BERCertificate::init();
    std::string keys[2], certificates[2];
    // Makes two independent RSA keys, each with a certificate of its own. Index 0 and index 1 each
    // form a matching pair, and mixing them gives the mismatch the test needs.
    for (int i = 0; i < 2; i++) {
        std::string pem = base + "/k" + std::to_string(i);
        testsupport::commandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out " + pem +
                                   ".pem 2>/dev/null");
        testsupport::commandOutput("openssl req -x509 -new -key " + pem + ".pem -subj /CN=keyed.test -days 2 -out " +
                                   pem + ".crt 2>/dev/null");
        // base64 -w0 writes a single line, so the text fits into the quoted string of a command
        // and can be compared directly with the key file.
        keys[i] = testsupport::commandOutput("openssl rsa -in " + pem +
                                             ".pem -traditional -outform DER 2>/dev/null | base64 -w0");
        certificates[i] = testsupport::commandOutput("openssl x509 -in " + pem + ".crt -outform DER | base64 -w0");
        // The error output of most of these commands is thrown away, so a failing openssl shows up
        // here as an empty string, before the test draws conclusions from it.
        ASSERT_FALSE(keys[i].empty() || certificates[i].empty());
    }
    // Equal arguments send a matching pair; change(1, 0) sends the second key with the first
    // certificate.
    auto change = [&](int key, int certificate) {
        return run("UPDATEDOMAIN keyed.test {PrivateSecureKey = \"" + keys[key] + "\"; SecureCertificate = \"" +
                   certificates[certificate] + "\"; CertificateType = Custom;}");
    };
    ASSERT_EQ(run("CREATEDOMAIN keyed.test"), "");
    // The key file lies under the settings directory and not in the domain's own folder.
    // fileText() expects a path relative to the base, which keyText converts to.
    const std::string keyFile = std::string(SettingsDirectoryName->cString()) + "/DomainKeys/keyed.test.key";
    auto keyText = [&] { return fileText(fs::relative(keyFile, base).string()); };
    ASSERT_EQ(change(0, 0), "");
    ASSERT_EQ(keyText(), keys[0]);
    EXPECT_EQ(change(1, 0), "Certificate Key does not match the Private Key");
    EXPECT_EQ(run("SETDOMAIN keyed.test {PrivateSecureKey = \"" + keys[1] + "\"; SecureCertificate = \"" +
                  certificates[0] + "\";}"),
              "Certificate Key does not match the Private Key");
    EXPECT_EQ(keyText(), keys[0]);
    // The .new file must be gone after a refusal as well as after a stored change; the same check
    // follows the second pair.
    EXPECT_FALSE(fs::exists(keyFile + ".new"));
    EXPECT_TRUE(domain("keyed.test")->keys().hasActiveCert());
    // The first certificate is still in the settings file, so key file, settings and active pair
    // belong together after both refused changes.
    EXPECT_NE(fileText("Domains/keyed.test/Settings/domain.settings").find(certificates[0]), std::string::npos);
    ASSERT_EQ(change(1, 1), "");
    EXPECT_EQ(keyText(), keys[1]);
    EXPECT_FALSE(fs::exists(keyFile + ".new"));
    EXPECT_TRUE(domain("keyed.test")->keys().hasActiveCert());
    // After a restart the stored pair is read again.
    stop();
    start();
    EXPECT_TRUE(domain("keyed.test")->keys().hasActiveCert());
}

// Aliases are checked against groups and forwarders, the other direction of the checks made when
// whole sets are stored. Names are compared without regard to case, as Team and AWAY show.
TEST_F(DomainCommands, AnAliasTakesNoNameOfAGroupOrForwarder)
{
    // Mail to such a name goes to the group or the forwarder, so the alias would be dead.
    ASSERT_EQ(run("CREATEGROUP team"), "");
    ASSERT_EQ(run("CREATEFORWARDER away TO x@y.test"), "");
    ASSERT_EQ(run("SETACCOUNTALIASES postmaster (pm)"), "");
    std::string aliases = fileText("Accounts/Settings/aliases.data");
    // pm2 would be free, but Team is taken, so the whole list is refused. The checks after the
    // loop find the old list with pm alone, in the reply and in the file.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"SETACCOUNTALIASES postmaster (pm2, Team)", "group with this name already exists"},
        {"SETACCOUNTALIASES postmaster (AWAY)", "forwarder with this name already exists"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.error) << c.line;
    EXPECT_EQ(result("GETACCOUNTALIASES postmaster"), "(pm)");
    EXPECT_EQ(fileText("Accounts/Settings/aliases.data"), aliases);
    // Once the group is gone its name is free for an alias.
    ASSERT_EQ(run("DELETEGROUP team"), "");
    EXPECT_EQ(run("SETACCOUNTALIASES postmaster (pm, team)"), "");
    // pm is sent again although postmaster already has it; an account's own alias is no collision.
    EXPECT_EQ(result("GETACCOUNTALIASES postmaster"), "(pm,team)");
}

// The postmaster prepares two domains and gives boss rights in one.test. The commander is then
// switched, and from there on the lines run as boss.
TEST_F(DomainCommands, DomainAdministratorStaysInItsDomain)
{
    ASSERT_EQ(run("CREATEDOMAIN one.test"), "");
    ASSERT_EQ(run("CREATEDOMAIN two.test"), "");
    ASSERT_EQ(run("CREATEGROUP g@two.test"), "");
    ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
    // These three rights decide the table: Domain opens the own domain, CanCreateGroups its
    // groups, and WebBanner is the one settings key boss may change. Forwarders, alerts and
    // aliases are not covered.
    for (const char* r : {"Domain", "CanCreateGroups", "WebBanner"}) rights->addCString(r);
    ASSERT_EQ(domain("one.test")->setAccessRights("boss", rights.get()), nullptr);
    useAdministrator("boss", "one.test");

    // An empty error means the line is allowed. Two rows fix the order of checks: an extra word
    // after two.test gives a syntax error, and a domain that does not exist is reported as
    // unknown, both in place of the rights message.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"GETDOMAIN", ""},
        {"GETDOMAIN one.test", ""},
        {"GETDOMAIN two.test", denied},
        {"GETDOMAIN two.test extra", "Syntax Error"},
        {"GETDOMAIN nowhere.test", "unknown secondary domain name"},
        {"SETDOMAIN {WebBanner = x;}", denied},
        {"LISTDOMAINS", denied},
        {"CREATEDOMAIN mine.test", denied},
        {"DELETEDOMAIN two.test", denied},
        {"GETDOMAINDEFAULTS", denied},
        {"CREATEGROUP team", ""},
        {"GETGROUP team", ""},
        {"LISTGROUPS", ""},
        {"GETDOMAINGROUPS", ""},
        {"GETGROUP g@two.test", denied},
        {"DELETEGROUP g@two.test", denied},
        {"LISTGROUPS two.test", denied},
        {"SETDOMAINGROUPS {x = {};}", denied},
        {"SETDOMAINFORWARDERS {}", denied},
        {"CREATEFORWARDER f TO a@b.test", denied},
        {"SETDOMAINALERTS {}", denied},
        {"GETDOMAINALERTS", ""},
        {"SETDOMAINALIASES (alias.test)", denied},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.line), c.error) << c.line;

    // Keys the administrator does not hold as rights are dropped without an error.
    EXPECT_EQ(run("UPDATEDOMAIN {WebBanner = mine; AccountsLimit = 1;}"), "");
    // WebBanner was stored because boss holds a right of that name. AccountsLimit in the same line
    // was dropped, though the reply was "".
    EXPECT_EQ(result("GETDOMAIN"), "{WebBanner=mine;}");
    EXPECT_EQ(run("UPDATEDOMAIN two.test {WebBanner = theirs;}"), denied);
}

// A value that would be refused today passes if the same record already holds it. one.test has
// such values in its files; two.test has none and serves as the comparison.
TEST_F(DomainCommands, RecordsHoldingValuesRefusedTodayStoreAgainWhole)
{
    // Values stored before they were checked, written into the files as an older server left
    // them: a record read back and sent whole stores again; a changed value is still refused.
    ASSERT_EQ(run("CREATEDOMAIN one.test"), "");
    ASSERT_EQ(run("CREATEDOMAIN two.test"), "");
    // The domains are stopped before the files are written, so that the following start reads
    // them.
    stop();
    std::string settings = base + "/Domains/one.test/Settings/";
    ASSERT_TRUE(writeFile(settings + "domain.settings",
                          "{DomainAccessModes = None; IPAddresses = \"127.0.0.1\"; StorageLimit = 10abc; "
                          "MailToUnknwn = Discarded; "
                          "AccountDefaults = {AccessModes = None; MaxAccountSize = unlimted;};}"));
    ASSERT_TRUE(writeFile(settings + "template.settings",
                          "{AccessModes = None; InitialMailboxes = (Sent); PasswordEncryption = rot13;}"));
    start();
    // The server's own output is kept as text and sent back unchanged further down, as an
    // administrator's tool would do with a whole record.
    std::string domainRecord = result("GETDOMAIN one.test");
    ASSERT_NE(domainRecord.find("MailToUnknwn"), std::string::npos) << domainRecord;
    std::string templateRecord = result("GETACCOUNTTEMPLATE one.test");
    std::string defaults = result("GETACCOUNTDEFAULTS one.test");
    ASSERT_NE(defaults.find("unlimted"), std::string::npos) << defaults;
    EXPECT_EQ(run("SETDOMAIN one.test " + domainRecord), "");
    // The unchanged value passes in an update too, and its key is recognised although it is
    // written in another case than in the file.
    EXPECT_EQ(run("UPDATEDOMAIN one.test {StorageLimit = 10abc; mailtounknwn = Discarded;}"), "");
    EXPECT_EQ(run("SETACCOUNTTEMPLATE one.test " + templateRecord), "");
    EXPECT_EQ(run("UPDATEACCOUNTTEMPLATE one.test {PasswordEncryption = rot13;}"), "");
    EXPECT_EQ(run("SETACCOUNTDEFAULTS one.test " + defaults), "");
    // The records must read exactly as before: storing them again neither dropped nor corrected
    // the old values.
    EXPECT_EQ(result("GETDOMAIN one.test"), domainRecord);
    EXPECT_EQ(result("GETACCOUNTTEMPLATE one.test"), templateRecord);
    EXPECT_EQ(result("GETACCOUNTDEFAULTS one.test"), defaults);
    // The rows differ slightly from what is stored, such as 10abd for 10abc. In the account
    // defaults row AccessModes = None is the stored value and passes, so the detail names
    // MaxAccountSize.
    struct Case {
        const char* line;
        const char* detail;
    } refused[] = {
        {"SETDOMAIN one.test {DomainAccessModes = Nothing;}", "DomainAccessModes = Nothing"},
        {"SETDOMAIN one.test {IPAddresses = \"127.0.0.2\";}", "IPAddresses is no list of addresses"},
        {"UPDATEDOMAIN one.test {StorageLimit = 10abd;}", "StorageLimit = 10abd"},
        {"UPDATEDOMAIN one.test {MailToUnknwn = Rejected;}", "unknown key MailToUnknwn"},
        {"SETACCOUNTTEMPLATE one.test {AccessModes = Nothing;}", "AccessModes = Nothing"},
        {"UPDATEACCOUNTTEMPLATE one.test {PasswordEncryption = rot14;}", "PasswordEncryption = rot14"},
        {"SETACCOUNTDEFAULTS one.test {AccessModes = None; MaxAccountSize = unlimitd;}", "MaxAccountSize = unlimitd"},
        // Another record holding none of them is checked as ever.
        {"UPDATEDOMAIN two.test {StorageLimit = 10abc;}", "StorageLimit = 10abc"},
        {"SETACCOUNTTEMPLATE two.test {AccessModes = None;}", "AccessModes = None"},
        {"UPDATEDOMAINDEFAULTS {MailToUnknwn = Discarded;}", "unknown key MailToUnknwn"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(run(c.line), "Illegal Settings Value") << c.line;
        // The reply itself is the same text for every row; the detail tells which key was at
        // fault. It can be asked for here because run() keeps using the fixture's one commander.
        EXPECT_EQ(commander->errorDetail(), c.detail) << c.line;
    }
    EXPECT_EQ(result("GETDOMAIN one.test"), domainRecord);
    EXPECT_EQ(result("GETACCOUNTTEMPLATE one.test"), templateRecord);
    EXPECT_EQ(result("GETACCOUNTTEMPLATE two.test"), "{}");
}

// Stores Skin once under the old domain name and once under the new one, with restarts between, so
// that both writing to disk and following the rename are covered.
TEST_F(DomainCommands, DomainDefaultWebUserSettingsLastAcrossStartsAndRenames)
{
    ASSERT_EQ(run("CREATEDOMAIN one.test"), "");
    // A new domain has no preferences file, and asking for its default settings gives a null
    // pointer.
    EXPECT_FALSE(fs::exists(base + "/Domains/one.test/Settings/preferences.data"));
    EXPECT_EQ(ZBRef<VSettings>::adopt(domain("one.test")->settings().getDefaultWebUserSettings()).get(), nullptr);
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    s->setCStringForKey("Dark", "Skin");
    ASSERT_EQ(domain("one.test")->setDefaultWebUserSettings(s.get()), nullptr);
    restart();
    ASSERT_EQ(run("RENAMEDOMAIN one.test INTO uno.test"), "");
    s->setCStringForKey("Light", "Skin");
    // Stored a second time after the rename, with Light in place of Dark, so the later read can
    // tell which of the two writes it got.
    ASSERT_EQ(domain("uno.test")->setDefaultWebUserSettings(s.get()), nullptr);
    restart();
    ZBRef<VSettings> read = ZBRef<VSettings>::adopt(domain("uno.test")->settings().getDefaultWebUserSettings());
    // Fatal, because the next line uses the pointer.
    ASSERT_NE(read.get(), nullptr);
    EXPECT_STREQ(read->cStringForKey("Skin"), "Light");
    EXPECT_EQ(run("DELETEDOMAIN uno.test"), "");
    // The domain has no accounts, so it is deleted without force, and its folder goes together
    // with the stored preferences.
    EXPECT_FALSE(fs::exists(base + "/Domains/uno.test"));
}

}  // namespace
