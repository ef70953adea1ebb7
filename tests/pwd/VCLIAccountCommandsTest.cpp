// The account, template and account defaults commands against a real base directory: a main
// domain with its postmaster (Master), a secondary domain with its own administrator, accounts
// of each kind made, changed, renamed and removed on disk.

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
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"
#include "tests/kernel/KernelTestSupport.h"

// directory
#include "directory/VDataSet.h"

// domains and accounts
#include "accounts/VAccessMode.h"
#include "accounts/VAccountLocal.h"
#include "accounts/VAccountLocalOpener.h"
#include "accounts/VMailboxClass.h"
#include "domains/VDomainLocal.h"

// admin
#include "admin/VAdminCommander.h"

// pwd
#include "pwd/VCLICommands.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace fs = std::filesystem;

namespace {

const std::string denied = "you do not have the required access right";

// Fixture for two administrators: the postmaster in the main domain and boss in other.test. A test
// sends one command line through asMaster or asBoss and compares the returned text, then looks at
// the folder with files() where the change must show on disk.
class AccountCommands : public LocalDomainRig {
protected:
    // The steps depend on each other: the domains must be running before other.test can be made,
    // boss must exist before it gets rights, and both accounts are opened last. A fatal assertion
    // in makeBase would end just that helper, hence the wrapper that makes SetUp stop as well.
    void SetUp() override
    {
        VAdminCommander::setCommandTables(VCLICommandTables);
        ASSERT_NO_FATAL_FAILURE(makeBase("cliacct"));
        (void)startDomains();
        ASSERT_EQ(VDomainLocal::createDomain("other.test", nullptr), nullptr);
        other = domain("other.test");
        ASSERT_EQ(other->createAccount("boss", "macnt", nullptr, false), nullptr);
        ZBRef<ZTArray> rights = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
        rights->addCString("Domain");
        rights->addCString("CanCreateAccounts");
        // boss holds these two rights and no key rights such as BasicSettings. The tests count on
        // that: its settings changes are expected to return "" and yet store nothing.
        ASSERT_EQ(other->setAccessRights("boss", rights.get()), nullptr);
        postmaster = open(domain(nullptr), "postmaster");
        boss = open(other, "boss");
    }
    void TearDown() override
    {
        // Both accounts were opened in SetUp and stay open through the test, so they are closed
        // here while their domains still run. The command tables are static state of
        // VAdminCommander and are taken out again before the domains stop.
        postmaster->close();
        boss->close();
        VAdminCommander::setCommandTables(nullptr);
        stopDomains();
        removeBase();
    }
    // The error text is dropped, so a test that depends on the account checks the pointer, as the
    // one opening ann does. Whoever calls this has to close() the account: an open one cannot be
    // deleted or have its cache cleared.
    static VAccount* open(VDomainLocal* d, const char* name)
    {
        ZTError error = nullptr;
        return static_cast<VAccount*>(d->openAccount(name, error, nullptr));
    }
    // The error text, or the result as a text property list after "=".
    static std::string run(VAccount* administrator, const std::string& line)
    {
        // Declared first, the pool is destroyed last, after the commander and the result. The
        // returned std::string is built before either goes, so it holds its own copy of the error
        // text.
        ZBAutoreleasePool scope;
        // A new commander for each line, so nothing one command leaves in it can influence the
        // next.
        ZBRef<VAdminCommander> commander = ZBRef<VAdminCommander>::adopt(new VAdminCommander(administrator));
        ZBRef<ZTObject> result;
        ZTError error = commander->executeCommand(line.c_str(), result);
        // Three outcomes stay distinct: an error is its bare text, success without a result is "",
        // and a result starts with "=". An empty list thus reads "=()" and cannot be taken for a
        // command that returned nothing.
        if (error != nullptr) return error->cString();
        if (!result) return "";
        ZBMutableData out;
        result->dumpAsText(out);
        return "=" + std::string(out.bytes(), out.length());
    }
    std::string asMaster(const std::string& line) { return run(postmaster, line); }
    std::string asBoss(const std::string& line) { return run(boss, line); }
    // The names in the secondary domain's folder, sorted, the index and settings left out.
    std::string files()
    {
        // Directory iteration has no defined order, so the names pass through a set first. Each
        // name gets a trailing space, which the expected strings must carry too; a folder with
        // nothing left to report gives "".
        std::string names;
        std::set<std::string> sorted;
        for (const auto& entry : fs::directory_iterator(std::string(other->folder()->cString())))
            sorted.insert(entry.path().filename().string());
        // Any name starting with a capital W is left out as well. The accounts made by these tests
        // have lower-case names, so none of them is hidden by this.
        for (const std::string& n : sorted)
            if (n != "Settings" && n != "Index.data" && n != "boss.macnt" && n[0] != 'W') names += n + " ";
        return names;
    }

    VDomainLocal* other = nullptr;
    VAccount* postmaster = nullptr;
    VAccount* boss = nullptr;
};

// Covers the three storage kinds: no kind given makes macnt, TextMailbox makes mbox,
// MailDirMailbox makes mdir. Long command names, short forms and lower case are mixed on purpose
// of coverage, since each must reach the same command.
TEST_F(AccountCommands, EachKindIsCreatedListedRenamedAndDeletedWithItsFiles)
{
    EXPECT_EQ(asMaster("CREATEACCOUNT ann@other.test"), "");
    EXPECT_EQ(asMaster("CRACNT bob@other.test TextMailbox {RealName = \"Bob B\";}"), "");
    EXPECT_EQ(asMaster("createaccount cy@other.test MailDirMailbox EXTERNAL"), "");
    // A macnt account is a single entry, while mbox and mdir accounts have .info and .settings
    // files beside the mailbox. Rename and delete therefore have three entries to handle for bob
    // and cy, but one for ann.
    EXPECT_EQ(files(), "ann.macnt bob.info bob.mbox bob.settings cy.info cy.mdir cy.settings ");
    EXPECT_TRUE(fs::is_directory(std::string(other->folder()->cString()) + "/cy.mdir"));
    EXPECT_EQ(asMaster("LISTACCOUNTSANDTOTAL other.test 10"),
              "=(4,{ann=macnt;bob=mbox;boss=macnt;cy=mdir;})");
    // The filter ignores case and fits both bob and boss; the limit of 1 then leaves bob. The
    // total stays 4 because it counts the accounts of the domain, not those that passed the
    // filter.
    EXPECT_EQ(asMaster("LISTACCOUNTSANDTOTAL other.test FILTER B 1"), "=(4,{bob=mbox;})");
    // Without a limit the command returns the count with an empty dictionary, so a caller who
    // wants names has to pass a number.
    EXPECT_EQ(asMaster("LISTACCOUNTSANDTOTAL other.test"), "=(4,{})");
    EXPECT_EQ(asMaster("LISTACCOUNTSANDTOTAL other.test -1"), "Syntax Error");
    EXPECT_EQ(asMaster("LSTACNT other.test"), "={ann=macnt;bob=mbox;boss=macnt;cy=mdir;}");
    std::string bob = asMaster("GETACCOUNT bob@other.test");
    EXPECT_NE(bob.find("RealName=\"Bob B\""), std::string::npos) << bob;
    EXPECT_NE(asMaster("GETACCOUNT cy@other.test").find("ExternalINBOX=YES"), std::string::npos);
    // The first 8 characters are exactly "={INBOX=". What follows describes the mailbox and is
    // left open here.
    EXPECT_EQ(asMaster("LISTMAILBOXES bob@other.test").substr(0, 8), "={INBOX=");
    EXPECT_EQ(asMaster("GETACCOUNTLOCATION bob@other.test"), "=bob.mbox");

    EXPECT_EQ(asMaster("RENAMEACCOUNT bob@other.test INTO dan@other.test"), "");
    EXPECT_EQ(asMaster("RNACNT cy@other.test INTO eve@other.test"), "");
    // Every file of dan and eve carries the new name and none is left under bob or cy. The next
    // check reads the real name back, so the settings moved along with the files.
    EXPECT_EQ(files(), "ann.macnt dan.info dan.mbox dan.settings eve.info eve.mdir eve.settings ");
    EXPECT_NE(asMaster("GETACCOUNT dan@other.test").find("Bob B"), std::string::npos);

    EXPECT_EQ(asMaster("DELETEACCOUNT dan@other.test"), "");
    EXPECT_EQ(asMaster("DLACNT eve@other.test"), "");
    EXPECT_EQ(asMaster("DELETEACCOUNT ann@other.test"), "");
    EXPECT_EQ(files(), "");
    EXPECT_EQ(asMaster("GETACCOUNT dan@other.test"), "unknown user account");
}

// Runs lines that must fail against two existing accounts, then compares the folder with its
// listing from before. A refusal that had already made, moved or removed a file would show up in
// that comparison.
TEST_F(AccountCommands, RefusedChangesLeaveTheOldStateWhole)
{
    ASSERT_EQ(asMaster("CREATEACCOUNT ann@other.test TextMailbox"), "");
    ASSERT_EQ(asMaster("CREATEACCOUNT bob@other.test"), "");
    std::string before = files();
    // "*" accepts any error text. The doubled backslashes leave an escape such as \000 in the
    // command line itself, so the command reader meets the zero byte and not the C string. "INTO
    // bob" has no domain and so means the postmaster's main domain, which makes it a move between
    // domains.
    struct Case {
        const char* line;
        const char* error;
    } cases[] = {
        {"RENAMEACCOUNT ann@other.test INTO bob@other.test", "account with this name already exists"},
        {"RENAMEACCOUNT ann@other.test bob@other.test", "Syntax Error"},
        {"RENAMEACCOUNT ann@other.test INTO bob", "Cannot move accounts between domains"},
        {"RENAMEACCOUNT ann@other.test INTO \"../x\"@other.test", "*"},
        {"CREATEACCOUNT \"../up\"@other.test", "*"},
        {"CREATEACCOUNT \".hidden\"@other.test TextMailbox", "*"},
        {"CREATEACCOUNT \"a/b\"@other.test", "*"},
        {"CREATEACCOUNT \"a\\001b\"@other.test MailDirMailbox", "*"},
        {"CREATEACCOUNT \"ab\\000cd\"@other.test", "failed to read a string: non-text data"},
        {"CREATEACCOUNT \"nul\\000\"", "failed to read a string: non-text data"},
        {"RENAMEACCOUNT ann@other.test INTO \"ann\\000x\"@other.test", "failed to read a string: non-text data"},
        {"CREATEACCOUNT x@other.test EXTERNAL TextMailbox", "*"},
        {"CREATEACCOUNT x@nowhere.test", "unknown secondary domain name"},
        {"DELETEACCOUNT nobody@other.test", "unknown user account"},
        {"DELETEACCOUNT ann@other.test now", "Syntax Error"},
        {"SETACCOUNTALIASES ann@other.test (\"../al\")", "*"},
        {"SETACCOUNTRIGHTS nobody@other.test (Domain)", "unknown user account"},
    };
    for (const Case& c : cases) {
        std::string got = asMaster(c.line);
        // An error is neither empty, which would be success, nor led by "=", which would be a
        // result.
        if (std::string(c.error) == "*") EXPECT_TRUE(got != "" && got[0] != '=') << c.line << ": " << got;
        else EXPECT_EQ(got, c.error) << c.line;
    }
    // An open account is not removed, and nothing of it goes.
    VAccount* ann = open(other, "ann");
    ASSERT_NE(ann, nullptr);
    // The open handle is what blocks the deletion, so this check has to come before ann->close().
    // The comparison after it covers both the table above and this attempt.
    EXPECT_EQ(asMaster("DELETEACCOUNT ann@other.test"), "account is in use");
    ann->close();
    EXPECT_EQ(files(), before);
    EXPECT_EQ(asMaster("LISTACCOUNTS other.test"), "={ann=mbox;bob=macnt;boss=macnt;}");
    EXPECT_FALSE(fs::exists(fs::path(base) / "up.macnt"));
}

// boss may create, rename and delete in other.test, and names without a domain mean that domain.
// Settings keys and other domains are outside its rights.
TEST_F(AccountCommands, DomainAdministratorWorksInItsDomainWithItsKeysOnly)
{
    // Keys it does not hold as rights are dropped without an error.
    EXPECT_EQ(asBoss("CREATEACCOUNT carl {RealName = Carl; Password = secret; MaxAccountSize = 5;}"), "");
    // Read as the postmaster, who sees more than boss does: a missing key here means it was not
    // stored, not that it was merely hidden.
    std::string carl = asMaster("GETACCOUNT carl@other.test");
    EXPECT_EQ(carl.find("RealName"), std::string::npos) << carl;
    EXPECT_EQ(carl.find("secret"), std::string::npos) << carl;
    EXPECT_EQ(carl.find("MaxAccountSize"), std::string::npos) << carl;
    EXPECT_EQ(asMaster("UPDATEACCOUNT carl@other.test {Password = s3cret; RealName = Carl;}"), "");
    // The stored password form is not shown to it, the rest is.
    std::string seen = asBoss("GETACCOUNT carl");
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    EXPECT_NE(seen.find("RealName=Carl"), std::string::npos) << seen;
    // The postmaster does find the password, so its absence from boss's view comes from hiding and
    // not from a failed update.
    EXPECT_NE(asMaster("GETACCOUNT carl@other.test").find("s3cret"), std::string::npos);
    EXPECT_EQ(asBoss("UPDATEACCOUNT carl {RealName = Other;}"), "");
    // The update by boss returned "" but the old name is still there. An empty reply therefore
    // does not prove that a key was taken over.
    EXPECT_NE(asMaster("GETACCOUNT carl@other.test").find("RealName=Carl"), std::string::npos);

    EXPECT_EQ(asBoss("RENAMEACCOUNT carl INTO dora"), "");
    EXPECT_EQ(asBoss("LISTACCOUNTSANDTOTAL * 5"), "=(2,{boss=macnt;dora=macnt;})");
    EXPECT_EQ(asBoss("GETACCOUNTALIASES dora"), "=()");
    EXPECT_EQ(asBoss("DELETEACCOUNT dora"), "");

    // In this table "*" stands for "Syntax Error", unlike the table in the test before. That row
    // names a foreign domain and also has an extra word, so it fixes which error is reported when
    // both apply: the syntax one.
    struct Case {
        const char* line;
        std::string error;
    } refused[] = {
        {"CREATEACCOUNT x@main.test", denied},
        {"CREATEACCOUNT x@main.test {RealName = x;} extra", "*"},
        {"GETACCOUNT postmaster@main.test", denied},
        {"DELETEACCOUNT postmaster@main.test", denied},
        {"LISTACCOUNTS main.test", denied},
        {"SETACCOUNT boss {RealName = x;}", denied},
        {"SETACCOUNTRIGHTS boss (Master)", denied},
        {"SETACCOUNTALIASES boss (bb)", denied},
        {"GETACCOUNTLOCATION boss", denied},
        {"SETACCOUNTDEFAULTS {MaxAccountSize = 1;}", denied},
        {"SETACCOUNTTEMPLATE * {MaxAccountSize = 1;}", denied},
        {"GETACCOUNTTEMPLATE main.test", denied},
        {"UPDATEACCOUNTDEFAULTS main.test {RealName = x;}", denied},
    };
    for (const Case& c : refused) {
        std::string got = asBoss(c.line);
        if (c.error == "*") EXPECT_EQ(got, "Syntax Error") << c.line;
        else EXPECT_EQ(got, c.error) << c.line;
    }
    // None of the refused lines made an account in the main domain; the postmaster is still alone
    // there.
    EXPECT_EQ(asMaster("LISTACCOUNTS"), "={postmaster=macnt;}");
}

// Three levels in the main domain: plain without rights, ua with UserAccounts, and the postmaster.
// "*" as account name means the caller's own account.
TEST_F(AccountCommands, OwnAccountAndRightsOfTheServerAdministrators)
{
    ASSERT_EQ(asMaster("CREATEACCOUNT plain"), "");
    ASSERT_EQ(asMaster("CREATEACCOUNT ua"), "");
    ASSERT_EQ(asMaster("SETACCOUNTRIGHTS ua (UserAccounts)"), "");
    EXPECT_EQ(asMaster("GETACCOUNTRIGHTS ua"), "=(UserAccounts)");
    VAccount* plain = open(domain(nullptr), "plain");
    VAccount* ua = open(domain(nullptr), "ua");
    // Without any right: its own settings, WebUser settings, mailboxes and info only.
    EXPECT_NE(run(plain, "gtacnt *").find("ExternalINBOX"), std::string::npos);
    EXPECT_EQ(run(plain, "SETWEBUSER plain {Skin = Blue;}"), "");
    EXPECT_EQ(run(plain, "GETWEBUSER *"), "={Skin=Blue;}");
    EXPECT_EQ(run(plain, "SETACCOUNT plain {RealName = x;}"), denied);
    EXPECT_EQ(run(plain, "GETACCOUNT ua"), denied);
    EXPECT_EQ(run(plain, "GETACCOUNTINFO * #Created"), "Syntax Error");
    // An info key that does not exist gives an empty string as the result, not an error.
    EXPECT_EQ(run(plain, "GETACCOUNTINFO * KEY Nothing"), "=\"\"");
    EXPECT_EQ(run(plain, "LISTMAILBOXES * FILTER IN* extra"), "Syntax Error");
    EXPECT_EQ(run(plain, "GETACCOUNTRULES *"), "=()");
    // "UserAccounts" serves every domain but the main domain's rights need "Master".
    EXPECT_EQ(run(ua, "SETACCOUNTRIGHTS plain (Domain)"), denied);
    EXPECT_EQ(run(ua, "SETACCOUNTRIGHTS boss@other.test (Domain, CanCreateAliases)"), "");
    EXPECT_EQ(run(ua, "SETACCOUNTALIASES plain (pl, \"p.l\")"), "");
    // The aliases come back in another order than they were given: "p.l" sorts before "pl".
    EXPECT_EQ(run(ua, "GETACCOUNTALIASES plain"), "=(p.l,pl)");
    EXPECT_EQ(run(ua, "SETACCOUNTRULES plain ((1, rule, (), ()))"), "");
    EXPECT_EQ(run(ua, "GETACCOUNTRULES plain"), "=((1,rule,(),()))");
    // Stored in priority order: the engine stops at the first rule below 1.
    EXPECT_EQ(run(ua, "SETACCOUNTRULES plain ((0, off, (), ((Discard))), (2, low, (), ()), (10, high, (), ()))"), "");
    EXPECT_EQ(run(ua, "GETACCOUNTRULES plain"), "=((10,high,(),()),(2,low,(),()),(0,off,(),((Discard))))");
    // On behalf of a user, only what its rights let it see.
    EXPECT_EQ(run(ua, "LISTMAILBOXES plain AUTH boss@other.test"), "={}");
    // plain looks at its own mailboxes here, so INBOX is listed. The line before asked on behalf
    // of boss, who gets an empty dictionary and no error.
    EXPECT_EQ(run(ua, "LISTMAILBOXES plain FILTER \"IN*\" AUTH plain").substr(0, 8), "={INBOX=");
    EXPECT_EQ(run(ua, "LISTMAILBOXES plain AUTH nobody"), "unknown user account");
    // plain is still open at this point, which blocks the command. The same line is accepted once
    // plain->close() has run, so the order of these three lines matters.
    EXPECT_EQ(run(ua, "CLEARACCOUNTCACHE plain"), "account is in use");
    plain->close();
    EXPECT_EQ(run(ua, "CLEARACCOUNTCACHE plain"), "");
    ua->close();
}

// The protection depends on the target account: postmaster holds Master, the callers do not. The
// same commands on plain, which has no rights, must go through for the same callers.
TEST_F(AccountCommands, AnAccountHoldingServerRightsIsChangedOnlyByTheirHolders)
{
    // A main-domain administrator and a holder of "UserAccounts" hold every right these
    // commands ask for, but not "Master", which the postmaster holds.
    ASSERT_EQ(asMaster("CREATEACCOUNT plain"), "");
    ASSERT_EQ(asMaster("CREATEACCOUNT md"), "");
    ASSERT_EQ(asMaster("CREATEACCOUNT ua"), "");
    ASSERT_EQ(asMaster("SETACCOUNTRIGHTS md (Domain, BasicSettings, RulesAllowed, WebUserSettings, CanCreateAliases, "
                       "CanCreateAccounts, RPOPAllowed)"),
              "");
    ASSERT_EQ(asMaster("SETACCOUNTRIGHTS ua (UserAccounts)"), "");
    VAccount* md = open(domain(nullptr), "md");
    VAccount* ua = open(domain(nullptr), "ua");
    // The lines reach the account by different ways: rules, WebUser settings, aliases, RPOP
    // records, password and deletion. The postmaster account is open during the test, yet the
    // deletion must report the missing right and not "account is in use".
    const char* lines[] = {
        "SETACCOUNTRULES postmaster ((1, steal, (), ((\"Redirect to\", \"x@other.test\"))))",
        "SETWEBUSER postmaster {Skin = Blue;}",
        "SETACCOUNTALIASES postmaster (pm)",
        "SETACCOUNTRPOP postmaster ((0, \"\", \"198.51.100.1\", u, pw, 3600, \"\"))",
        "UPDATEACCOUNT postmaster {Password = stolen;}",
        "DELETEACCOUNT postmaster",
    };
    for (VAccount* caller : {md, ua}) {
        for (const char* line : lines) EXPECT_EQ(run(caller, line), denied) << caller->getName() << ": " << line;
        // The control case, which shows that the refusals come from the target. The rule is named
        // after the caller, and ua runs after md, so the rule left on plain at the end is ua's; a
        // later check relies on it.
        std::string plain = std::string("SETACCOUNTRULES plain ((1, ") + caller->getName() + ", (), ()))";
        EXPECT_EQ(run(caller, plain), "") << caller->getName();
        EXPECT_EQ(run(caller, "SETWEBUSER plain {Skin = Blue;}"), "") << caller->getName();
    }
    // Nor may they read its stored password form.
    ASSERT_EQ(asMaster("UPDATEACCOUNT postmaster {Password = pmSecret9; RealName = Pm;}"), "");
    // Without this the checks below would prove little: the secret has to be visible to the
    // postmaster before its absence elsewhere means anything.
    ASSERT_NE(asMaster("GETACCOUNT postmaster").find("Password=pmSecret9"), std::string::npos);
    for (VAccount* caller : {md, ua}) {
        std::string seen = run(caller, "GETACCOUNT postmaster");
        EXPECT_EQ(seen.find("pmSecret9"), std::string::npos) << caller->getName() << ": " << seen;
        // The real name must be there, so an error text or an empty reply cannot pass as a
        // properly hidden password.
        EXPECT_NE(seen.find("RealName=Pm"), std::string::npos) << caller->getName() << ": " << seen;
    }
    EXPECT_NE(run(ua, "GETACCOUNT plain").find("ExternalINBOX"), std::string::npos);
    // The three empty results show that the denied lines changed nothing. The postmaster can then
    // set its own rules, since it holds Master.
    EXPECT_EQ(asMaster("GETACCOUNTRULES postmaster"), "=()");
    EXPECT_EQ(asMaster("GETWEBUSER postmaster"), "={}");
    EXPECT_EQ(asMaster("GETACCOUNTALIASES postmaster"), "=()");
    EXPECT_EQ(asMaster("SETACCOUNTRULES postmaster ((1, own, (), ()))"), "");
    EXPECT_EQ(asMaster("GETACCOUNTRULES plain"), "=((1,ua,(),()))");
    md->close();
    ua->close();
}

// With RulesAllowed boss may set rules, but not those with the "Write To Log" action, unless
// exactly that rule is already stored.
TEST_F(AccountCommands, ADomainAdministratorSetsOnlyTheRuleActionsThePagesOfferIt)
{
    ASSERT_EQ(asMaster("SETACCOUNTRIGHTS boss@other.test (Domain, RulesAllowed)"), "");
    ASSERT_EQ(asMaster("CREATEACCOUNT carl@other.test"), "");
    const std::string logged = "(1, logged, (), ((\"Write To Log\", x)))";
    const std::string kept = "(2, kept, (), ((\"Forward to\", \"a@other.test\"), (Execute, prog)))";
    EXPECT_EQ(asBoss("SETACCOUNTRULES carl (" + logged + ")"), "this condition or action is not allowed here");
    // One action that is not allowed refuses the whole set, even beside an allowed Discard, and
    // writing its name in lower case does not get it past the check.
    EXPECT_EQ(asBoss("SETACCOUNTRULES carl ((1, mixed, (), ((Discard), (\"write to log\", x))))"),
              "this condition or action is not allowed here");
    EXPECT_EQ(asMaster("GETACCOUNTRULES carl@other.test"), "=()");
    EXPECT_EQ(asBoss("SETACCOUNTRULES carl (" + kept + ")"), "");
    // A rule stored by a full administrator may be kept as it is, not changed nor added anew.
    ASSERT_EQ(asMaster("SETACCOUNTRULES carl@other.test (" + logged + ")"), "");
    EXPECT_EQ(asBoss("SETACCOUNTRULES carl (" + logged + ", " + kept + ")"), "");
    // Name and priority equal the stored rule, but the argument is y where x is stored, so it
    // counts as a new rule and is refused.
    EXPECT_EQ(asBoss("SETACCOUNTRULES carl ((1, logged, (), ((\"Write To Log\", y))))"),
              "this condition or action is not allowed here");
    // The set sent two steps earlier is still in place, sorted by priority: kept has 2 and comes
    // before logged with 1, although they were sent the other way round.
    EXPECT_EQ(asMaster("GETACCOUNTRULES carl@other.test"),
              "=((2,kept,(),((\"Forward to\",a@other.test),(Execute,prog))),(1,logged,(),((\"Write To Log\",x))))");
}

// The server-wide rules go through another command but must follow the same order: 0, 2, 10 go in
// and 10, 2, 0 come out.
TEST_F(AccountCommands, ServerRulesAreKeptInPriorityOrder)
{
    EXPECT_EQ(asMaster("SETSERVERRULES ((0, off, (), ((Discard))), (2, low, (), ()), (10, high, (), ()))"), "");
    EXPECT_EQ(asMaster("GETSERVERRULES"), "=((10,high,(),()),(2,low,(),()),(0,off,(),((Discard))))");
}

// SET stores the given dictionary, UPDATE merges into the stored one, and the value Default in an
// update removes the key.
TEST_F(AccountCommands, TemplateAndDefaultsAreMergedOrReplaced)
{
    EXPECT_EQ(asMaster("SETACCOUNTTEMPLATE other.test {RealName = Tmpl; MaxAccountSize = 7;}"), "");
    EXPECT_EQ(asMaster("UPDATEACCOUNTTEMPLATE other.test {MaxAccountSize = Default; Skin = x;}"), "");
    // MaxAccountSize was removed by Default, Skin was added, and RealName stays because the update
    // did not mention it.
    EXPECT_EQ(asMaster("GETACCOUNTTEMPLATE other.test"), "={RealName=Tmpl;Skin=x;}");
    // An initial password in the template is for server administrators' eyes only.
    EXPECT_EQ(asMaster("UPDATEACCOUNTTEMPLATE other.test {password = Initial1;}"), "");
    EXPECT_NE(asMaster("GETACCOUNTTEMPLATE other.test").find("Initial1"), std::string::npos);
    // The key was written as "password" in lower case and must still be held back from boss, while
    // the other keys are shown.
    EXPECT_EQ(asBoss("GETACCOUNTTEMPLATE"), "={RealName=Tmpl;Skin=x;}");
    ASSERT_EQ(asBoss("CREATEACCOUNT tina"), "");
    // The template's RealName reaches the new account although boss itself may not set that key:
    // the limit on its keys does not cut what the template supplies.
    EXPECT_NE(asMaster("GETACCOUNT tina@other.test").find("RealName=Tmpl"), std::string::npos);

    EXPECT_EQ(asMaster("SETACCOUNTDEFAULTS * {MaxAccountSize = 9;}"), "");
    EXPECT_EQ(asMaster("GETACCOUNTDEFAULTS"), "={MaxAccountSize=9;}");
    EXPECT_EQ(asMaster("STACNDFL other.test {RealName = D;}"), "");
    // The domain administrator's changes keep only the keys it holds as rights: none here.
    EXPECT_EQ(asBoss("UPDATEACCOUNTDEFAULTS {RealName = Changed;}"), "");
    EXPECT_EQ(asBoss("GTACNDFL"), "={RealName=D;}");
    // The closing brace is missing. The reply must be an error about the text, so neither success,
    // a result nor the rights message will do.
    std::string unclosed = asBoss("UPDATEACCOUNTDEFAULTS {RealName = Changed;");
    EXPECT_TRUE(unclosed != "" && unclosed[0] != '=' && unclosed != denied) << unclosed;
    EXPECT_EQ(asBoss("GETACCOUNTDEFAULTS * x"), "Syntax Error");

    // WebUser defaults: never missing, and the domain's own administrator may replace them.
    EXPECT_EQ(asBoss("GETWEBUSERDEFAULTS"), "={}");
    EXPECT_EQ(asBoss("SETWEBUSERDEFAULTS {Skin = Dark;}"), "");
    EXPECT_EQ(asMaster("GTWUSRDFL other.test"), "={Skin=Dark;}");
    EXPECT_EQ(asBoss("SETWEBUSERDEFAULTS main.test {Skin = Dark;}"), denied);
    // boss's change went to other.test and its attempt on main.test was refused, so the main
    // domain still has no WebUser defaults.
    EXPECT_EQ(asMaster("GETWEBUSERDEFAULTS"), "={}");
}

}  // namespace
