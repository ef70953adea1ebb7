// The router: a table of addresses through the routing table, fake domains and fake modules,
// and the table parser's errors.

// system
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstring>
#include <map>
#include <string>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VModule.h"
#include "kernel/VStreamLogin.h"

// queue
#include "queue/VRouter.h"
#include "queue/VRouterDomains.h"

// this folder
#include "QueueRig.h"

namespace {

// Routes addresses through VRouter with fakes behind it: two modules that take or decline a host,
// and a domain layer that knows a main domain, one second domain and one that cannot be read. The
// fixture sets up a temporary settings directory, the zone name and the modules before it starts
// the router, and takes them down in the opposite order. A test may load a table with setTable and
// then hands rows of addresses and expected routes to expectRoutes. Tests that need more than a
// row holds, such as a route returned along with an error, call routeAddress themselves.
class FakeLocal : public VModule {
public:
    FakeLocal() : VModule("LOCAL") { theLocalModule = this; }
    // Accepts without touching any argument, so the host and user that a LOCAL row checks are what
    // the router itself put there.
    ZTError routeLocalAddressFinal(VDomain*, char (*)[255], char (*)[255], bool*) override
    {
        return &RouteFoundCode;
    }
};

// Takes names with a dot and IP literals, as the SMTP module does.
class FakeSMTP : public VModule {
public:
    FakeSMTP() : VModule("SMTP") { theSMTPModule = this; }
    ZTError routeNonLocalAddressFinal(char (*host)[255], char (*)[255], bool*) override
    {
        return std::strchr(*host, '.') != nullptr || (*host)[0] == '[' ? &RouteFoundCode : nullptr;
    }
};

// isUnknownDomain compares the address of this object, so its identity counts and not its text.
constinit const ZTConstantString FakeUnknownDomain{"unknown secondary domain name"};

class FakeDomains : public VRouterDomains {
public:
    VDomain* openDomain(const char* name, ZTError& error) override
    {
        // The main domain goes by the empty name, which is why rows for main.example expect an
        // empty host.
        if (name[0] == 0) return main;
        if (std::strcmp(name, "second.example") == 0) return second;
        // A directory-stored domain not loaded while its LDAP server is down.
        if (std::strcmp(name, "dark.example") == 0) {
            error = &DirectoryUnreadableError;
            return nullptr;
        }
        error = &FakeUnknownDomain;
        return nullptr;
    }
    void closeDomain(VDomain*) override {}
    bool isUnknownDomain(ZTError error) const override { return error == &FakeUnknownDomain; }
    bool mapDomain(char (*name)[255]) override
    {
        if (std::strcmp(*name, "alias.example") != 0) return false;
        std::strcpy(*name, "second.example");
        return true;
    }
    ZTError domainNameByIPAddress(unsigned int, char (*name)[255]) override
    {
        std::strcpy(*name, "second.example");
        return nullptr;
    }
    bool hasForwarder(VDomain* domain, const char* name, char (*address)[255]) override
    {
        if (domain != main || std::strcmp(name, "fwd") != 0) return false;
        std::strcpy(*address, "target@remote.example");
        return true;
    }

    // Made-up non-null values that serve as tags. The code here compares them and hands them out
    // but does not look behind them, so closeDomain has nothing to release; code that read a
    // VDomain through them would crash.
    VDomain* main = reinterpret_cast<VDomain*>(1);
    VDomain* second = reinterpret_cast<VDomain*>(2);
};

class VRouterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        ZBAutoreleasePool pool;
        char pattern[] = "/tmp/pelum-router-XXXXXX";
        // mkdtemp writes the final name into its argument, so pattern has to be a writable array
        // and not a pointer to a literal.
        base = mkdtemp(pattern);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.example");
        VModule::init();
        new FakeLocal();
        new FakeSMTP();
        VRouter::init();
        // The router gets a pointer to a fixture member. The member outlives TearDown, where the
        // router is retired, so the pointer holds for as long as the router runs.
        VRouter::setDomains(&domains);
    }
    void TearDown() override
    {
        // The router goes first, while the modules and the domain layer it was given still exist;
        // the directory goes last.
        VRouter::retire();
        VModule::retire();
        SettingsDirectoryName = nullptr;
        RemoveTree(base);
    }
    void setTable(const char* text)
    {
        unsigned int position = 0;
        // A failed ASSERT leaves only this helper, not the test that called it. The rows after it
        // then run against the earlier table, so read this failure, with its position in the text,
        // before theirs.
        ASSERT_EQ(VRouter::setRulesText(text, unsigned(std::strlen(text)), &position), nullptr) << position;
    }

    std::string base;
    FakeDomains domains;
};

// One address and what must come back for it. On a row that expects an error, the fields after
// result are not compared and may be null.
struct Route {
    const char* address;
    ZTError result;
    const char* module;  // null: a system route or an error
    const char* host;
    const char* user;
    bool relay;
};

void expectRoutes(const Route* routes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        const Route& r = routes[i];
        SCOPED_TRACE(r.address);
        // Fresh buffers, a null module and a false relay for each row, so that nothing from the
        // row before can pass for this row's answer.
        AddressBuffer host = "", user = "";
        VModule* module = nullptr;
        bool relay = false;
        ZTError result = VRouter::routeAddress(r.address, &host, &user, module, &relay);
        EXPECT_EQ(result, r.result) << (result != nullptr ? result->cString() : "null");
        // An error row ends here, so its null host and user never reach the comparisons below.
        if (result != &VModule::RouteFoundCode) continue;
        // EXPECT_STREQ takes two null pointers as equal, which lets a system route such as "null"
        // or "spamtrap" state that it has no module.
        EXPECT_STREQ(module != nullptr ? module->getName() : nullptr, r.module);
        EXPECT_STREQ(host, r.host);
        EXPECT_STREQ(user, r.user);
        EXPECT_EQ(relay, r.relay);
    }
}

TEST_F(VRouterTest, RoutesATableOfAddresses)
{
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {"postmaster@main.example", found, "LOCAL", "", "postmaster", false},
        {"root", found, "LOCAL", "", "postmaster", true},
        {"joe@localhost", found, "LOCAL", "", "joe", true},
        {"joe@MailHost", found, "LOCAL", "", "joe", true},
        {"blacklist-admin-7@blacklisted", found, "LOCAL", "", "postmaster", true},
        {"a%remote.example@main.example", found, "SMTP", "remote.example", "a", false},
        {"x@remote.example", found, "SMTP", "remote.example", "x", false},
        {"x@1.2.3.4", found, "SMTP", "[1.2.3.4]", "x", false},
        {"x@[127.0.0.1]", found, "LOCAL", "second.example", "x", false},
        {"x@[1.2.3]", &BadIPAddressFormatError, nullptr, nullptr, nullptr, false},
        {"MAILER-DAEMON@main.example", found, nullptr, "null", "", false},
        {"spamtrap@second.example", found, nullptr, "spamtrap", "", false},
        {"x@null", found, nullptr, "null", "", false},
        {"x@alias.example", found, "LOCAL", "second.example", "x", false},
        {"fwd@main.example", found, "SMTP", "remote.example", "target", true},
        {"Some One <x@remote.example>", found, "SMTP", "remote.example", "x", false},
        {"<<bad", &IncorrectAddressError, nullptr, nullptr, nullptr, false},
        {"x@nodot", &RoutingFailedError, nullptr, nullptr, nullptr, false},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

// Mail to a domain whose directory does not answer waits in the local queue, under the route a
// loaded domain would give its account: no detail, a direct mailbox kept.
TEST_F(VRouterTest, ADomainNotLoadedKeepsALocalRouteToWaitOn)
{
    const struct {
        const char* address;
        const char* module;
        const char* host;
        const char* user;
    } cases[] = {
        {"joe@dark.example", "LOCAL", "joe@dark.example", ""},
        {"Work#joe@dark.example", "LOCAL", "joe@dark.example", "#Work"},
    };
    for (const auto& c : cases) {
        AddressBuffer host = "", user = "";
        VModule* module = nullptr;
        // The call reports the error and fills in the route as well, so the route is checked here
        // even though the result is not RouteFoundCode; expectRoutes would stop at the error. The
        // last argument shows that a caller may pass null for relay.
        EXPECT_EQ(VRouter::routeAddress(c.address, &host, &user, module, nullptr), &DirectoryUnreadableError);
        EXPECT_STREQ(module != nullptr ? module->getName() : nullptr, c.module) << c.address;
        EXPECT_STREQ(host, c.host) << c.address;
        EXPECT_STREQ(user, c.user) << c.address;
    }
}

TEST_F(VRouterTest, OwnAddressLiteralsStayLocalWithoutADomainLayer)
{
    // With no layer to ask for a domain name, the host of an own literal stays empty, where the
    // first table got second.example for the same address.
    VRouter::setDomains(nullptr);
    const Route routes[] = {
        {"x@[127.0.0.1]", &VModule::RouteFoundCode, "LOCAL", "", "x", false},
        {"x@[127.0.0.1:25]", &VModule::RouteFoundCode, "LOCAL", "", "x", false},
    };
    expectRoutes(routes, 2);
}

TEST_F(VRouterTest, TableRecordsRewriteRelayAndLoop)
{
    setTable("relay.example =\n"
             "N:<x> = y\n"
             "<first> = one\n"
             "<first> = two\n"
             "<*-list@lists.example> = *-owner@remote.example\n"
             "RelayAll:<a*@all.example> = b*@remote.example ; percent allowed\n"
             "loop.example = loop.example\n");
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {"z@relay.example", found, "LOCAL", "", "z", true},
        {"x@relay.example", found, "LOCAL", "", "y", false},
        {"first", found, "LOCAL", "", "one", true},
        {"dev-list@lists.example", found, "SMTP", "remote.example", "dev-owner", true},
        {"a%q@all.example", found, "SMTP", "remote.example", "b%q", true},
        {"u@loop.example", &RouterLoopError, nullptr, nullptr, nullptr, false},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

// A record for an address literal holds however the literal is written: leading zeros or
// blanks in it must not route around the record.
TEST_F(VRouterTest, LiteralsMeetTheTableInOneForm)
{
    setTable("[10.0.0.5] = error\n"
             "N:[10.0.0.*] = hub.example\n");
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {"x@[10.0.0.5]", found, nullptr, "ERROR", "", true},
        {"x@10.0.0.5", found, nullptr, "ERROR", "", true},
        {"x@[010.000.000.005]", found, nullptr, "ERROR", "", true},
        {"x@[ 10.0.0.5 ]", found, nullptr, "ERROR", "", true},
        {"x@[10.0.0.07]", found, "SMTP", "hub.example", "x", false},
        {"x@[10.0.0.7:0025]", found, "SMTP", "hub.example", "x", false},
        {"x@[10.1.0.7:0025]", found, "SMTP", "[10.1.0.7:25]", "x", false},
        {"x@[10.1.0.7]", found, "SMTP", "[10.1.0.7]", "x", false},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

// An editor's byte-order mark in front of the table leaves its first record readable.
TEST_F(VRouterTest, ByteOrderMarkBeforeTheTable)
{
    // The escape \xBF ends at '<', which is no hex digit, so the literal need not be split there.
    setTable("\xEF\xBB\xBF<first> = one\nrelay.example =\n");
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {"first", found, "LOCAL", "", "one", true},
        {"z@relay.example", found, "LOCAL", "", "z", true},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

// A star whose text would not fit the record's right side never leaves the '*' standing: "*" is
// every account of the domain.
TEST_F(VRouterTest, AStarTooLongForItsRecordRoutesNowhere)
{
    // 242 letters and "@old.example" make 254 characters, the most a 255-byte buffer holds with
    // its terminator. "@main.example" is one longer, so the rewritten address would need 255 and
    // no longer fits. With 200 letters it is 213 and passes.
    setTable("<*@old.example> = *@main.example\n"
             "<*-x> = *@main.example\n");
    const std::string fits(200, 'a'), over(242, 'a');
    // The rows keep only c_str pointers, so the strings need names; temporaries would be gone
    // before expectRoutes reads them.
    const std::string fitsAddress = fits + "@old.example", overAddress = over + "@old.example";
    const std::string fitsAlias = fits + "-x", overAlias = over + "-x";
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {fitsAddress.c_str(), found, "LOCAL", "", fits.c_str(), true},
        {overAddress.c_str(), &IncorrectAddressError, nullptr, nullptr, nullptr, false},
        {fitsAlias.c_str(), found, "LOCAL", "", fits.c_str(), true},
        {overAlias.c_str(), &IncorrectAddressError, nullptr, nullptr, nullptr, false},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

// "aliased": a table alias or address record, or a forwarder, named the route; a domain
// record, a relay or bang route in the local part and the address as written do not.
TEST_F(VRouterTest, TellsWhenTheServersOwnAliasNamedTheRoute)
{
    // quiet has an N: record and still counts as aliased, so this flag does not follow relay.
    setTable("<first> = one\n"
             "N:<quiet> = one\n"
             "<*-list@lists.example> = *-owner@remote.example\n"
             "relay.example =\n");
    const struct {
        const char* address;
        bool aliased;
    } cases[] = {
        {"first", true},
        {"quiet", true},
        {"dev-list@lists.example", true},
        {"fwd@main.example", true},
        {"z@relay.example", false},
        {"x@remote.example", false},
        {"a%remote.example@main.example", false},
        {"remote.example!a@main.example", false},
        {"postmaster@main.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        AddressBuffer host = "", user = "";
        VModule* module = nullptr;
        // Starts as the opposite of what is expected, so a call that left the flag unwritten would
        // fail the row.
        bool relay = false, aliased = !c.aliased;
        EXPECT_EQ(VRouter::routeAddress(c.address, &host, &user, module, &relay, aliased), &VModule::RouteFoundCode);
        EXPECT_EQ(aliased, c.aliased);
    }
}

// A local part quoted around plain text is the bare text: it meets the same alias, address
// record, forwarder and system name. Quotes that hold more, or a '%', stay as they are.
TEST_F(VRouterTest, AQuotedPlainLocalPartIsTheBareOne)
{
    // "a.b" loses its quotes, but "first." keeps them because a dot may not end a bare local part,
    // and "fir st" because of its blank. Without its quotes, "a%remote.example" would turn into a
    // route to another host, as it does in the first table; quoted, it stays a local name.
    setTable("<first> = one\n"
             "<joe@lists.example> = owner@remote.example\n");
    const ZTError found = &VModule::RouteFoundCode;
    const Route routes[] = {
        {"\"first\"", found, "LOCAL", "", "one", true},
        {"\"joe\"@lists.example", found, "SMTP", "remote.example", "owner", true},
        {"\"fwd\"@main.example", found, "SMTP", "remote.example", "target", true},
        {"\"MAILER-DAEMON\"@main.example", found, nullptr, "null", "", false},
        {"\"a.b\"@remote.example", found, "SMTP", "remote.example", "a.b", false},
        {"\"fir st\"", found, "LOCAL", "", "\"fir st\"", false},
        {"\"first.\"", found, "LOCAL", "", "\"first.\"", false},
        {"\"a%remote.example\"@main.example", found, "LOCAL", "", "\"a%remote.example\"", false},
    };
    expectRoutes(routes, sizeof routes / sizeof routes[0]);
}

TEST_F(VRouterTest, TableSyntaxErrorsChangeNothing)
{
    // Each text breaks one rule: a star may not stand in the domain of an address record, an alias
    // or address record needs a right side, the name in the brackets may not be empty, and a
    // carriage return is not taken as a blank.
    const struct {
        const char* text;
        ZTError error;
    } cases[] = {
        {"a b = c\n", &EqualSignMissingError},
        {"<x@*.com> = y\n", &IllegalWildcardError},
        {"<a> =\n", &TableSyntaxError},
        {"<a@b> = \n", &TableSyntaxError},
        {"a = b\r\n", &TableSyntaxError},
        {"<> = b\n", &TableSyntaxError},
    };
    for (const auto& c : cases) {
        unsigned int position = 0;
        EXPECT_EQ(VRouter::setRulesText(c.text, unsigned(std::strlen(c.text)), &position), c.error) << c.text;
    }
    unsigned int position = 0;
    // A domain record may have an empty right side. Comment lines, empty lines, indentation and a
    // last record without a line end are accepted too.
    EXPECT_EQ(VRouter::setRulesText("dom =\n; comment\n\n  <a> = b ; c", 31, &position), nullptr);
    // The table before the failed texts is gone only through a text that parses.
    const Route routes[] = {{"a", &VModule::RouteFoundCode, "LOCAL", "", "b", true}};
    expectRoutes(routes, 1);
}

}  // namespace
