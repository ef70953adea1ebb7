// WebUser sessions on the in-memory domains: server codes and session IDs, the token alphabet
// without bias, login and look-up with every refusal, time-outs in one pass, the preferences'
// three levels and their readers, the From address, flag commands and mailbox-name escapes,
// and the session page dispatcher with its slots, its own pages and its view parameters.

// system
#include <map>
#include <thread>

// foundation
#include "foundation/ZTAlloc.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomainWebFiles.h"

// accounts
#include "accounts/VMailbox.h"

// web
#include "web/VWebForms.h"

// webuser
#include "webuser/VWebSession.h"
#include "webuser/VWebSessionTable.h"

// tests
#include "tests/domains/DomainTestSupport.h"
#include "tests/support/SteppedClock.h"
#include "tests/web/WebTestSupport.h"

namespace {

using domaintest::DomainsFixture;
using kerneltest::theLog;

// Checks web sessions from the ID text up to whole pages. The first tests call the static encoders
// and parsers directly; the others log in through the fixture, look the session up again by
// number, token, cookie and address, and then read its settings or request pages from it. A
// successful look-up returns the session locked, so each one is paired with releaseAndUnlock,
// while the reference kept by login is dropped with release. Limits, time-outs, page handlers and
// the log are shared statics, so tests set or restore them around their checks.
constexpr unsigned int here = 0x7F000001, elsewhere = 0x7F000002;

// Supplies a logged-in session over the in-memory domains. Each test gets known limits, and
// TearDown sweeps up sessions that a failed assertion left open.
class WebSessions : public DomainsFixture {
protected:
    void SetUp() override
    {
        // The stock files and strings, read when the domain layer starts.
        ApplicationDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(PELUM_SOURCE_DIR "/web/interface", ZTObject::plainObject));
        DomainsFixture::SetUp();
        VDomainWebFiles::retireWebCaches();
        // These are statics that tests lower to provoke refusals and time-outs, so each test
        // begins by setting them again.
        VWebSessionTable::maxSessions = 10000;
        VWebSessionTable::timeoutSeconds = 900;
        VWebSessionTable::logLevel = 5;
        VWebSession::initWebUserDefaultStockSettings();
    }
    void TearDown() override
    {
        // Every session left goes, and with it its account.
        VWebSessionTable::timeoutSeconds = 0;
        (void)VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock() + 1);
        VWebSessionTable::timeoutSeconds = 900;
        VDomainWebFiles::retireWebCaches();
        ApplicationDirectoryName = nullptr;
        DomainsFixture::TearDown();
    }

    // bob@one.test with a password, opened once more for each login.
    VAccount* account(const char* address = "bob@one.test")
    {
        ZTError error = nullptr;
        auto* opened = dynamic_cast<VAccount*>(open(address, error));
        EXPECT_NE(opened, nullptr) << address;
        // The password is set on every opening, because login always presents "bob-pw". If the
        // opening fails, null is returned after the failure is recorded.
        if (opened != nullptr) opened->setPassword("bob-pw");
        return opened;
    }
    // A login from here; the session comes back unlocked, with a reference for the caller.
    VWebSession* login(VAccount* owner = nullptr)
    {
        ZTError error = nullptr;
        VWebSession* session = VWebSession::createSession(owner != nullptr ? owner : account(), "bob-pw",
                                                         nullptr, here, false, error);
        EXPECT_EQ(error, nullptr);
        if (session == nullptr) return nullptr;
        // createSession hands the session back locked, with a reference that releaseAndUnlock
        // gives up. The extra one keeps the pointer valid after close or a time-out, and the test
        // must release it.
        session->retain();
        session->releaseAndUnlock();
        return session;
    }
    // Takes what follows the first hyphen: "17-abc" gives "abc". The tests pass this on as the
    // bare token, so it relies on the ID having no server code at its end.
    static std::string token(VWebSession* session)
    {
        std::string id = session->sessionID();
        return id.substr(id.find('-') + 1);
    }
    // Looks up by the number of a session the caller still references, so it also works on one
    // already closed. A non-null result is locked.
    static VWebSession* find(VWebSession* session, const std::string& token, const char* cookie,
                             unsigned int from = here)
    {
        return VWebSession::findAndLockSession(session->getID(), token.data(), unsigned(token.size()),
                                               cookie, from);
    }
};

TEST(WebSessionID, ServerCodes)
{
    // The code is the address in base 26 with a as 0, highest digit first: 26 is 1 times 26 plus
    // 0, hence "aaaaaba". Seven letters are needed, since six reach only 308,915,775 and the
    // highest address is 4,294,967,295.
    struct Case {
        unsigned int address;
        const char* code;
    } cases[] = {{0, "aaaaaaa"}, {26, "aaaaaba"}, {0x7F000001, "gxiqepl"}, {0xFFFFFFFF, "nxmrlxv"}};
    for (const Case& c : cases) {
        char code[9];
        VWebSession::encodeIPAddress(c.address, code, sizeof code);
        EXPECT_STREQ(code, c.code);
        EXPECT_EQ(VWebSession::decodeIPAddress(code), c.address);
    }
    // Seven letters and a terminator would fit in eight bytes, yet the encoder wants more room and
    // leaves an empty string. The x's show that it really wrote the terminator.
    char small[8] = "xxxxxxx";
    VWebSession::encodeIPAddress(26, small, sizeof small);
    EXPECT_STREQ(small, "");
    // A hyphen, a capital, a digit or too few letters all decode to 0. That is also the value of
    // "aaaaaaa", so a result of 0 can't be told from a bad code.
    for (const char* text : {"aaaaab-", "aaaaaB", "aaa", "", "aaaaa1b"}) EXPECT_EQ(VWebSession::decodeIPAddress(text), 0u) << text;
    // Only the first seven letters count.
    EXPECT_EQ(VWebSession::decodeIPAddress("aaaaabazzz"), 26u);
}

TEST(WebSessionID, Parsing)
{
    std::string token20 = "abcdefghij0123456789";
    // The parser checks form only: a token of 19 characters or none passes and is left for the
    // look-up to refuse. The number must be plain digits that fit an int, without sign or leading
    // zero. A server code, if present, must decode to something other than 0, and text after its
    // seventh letter is ignored.
    struct Case {
        std::string id;
        bool ok;
        int number;
        unsigned int tokenLength;
        unsigned int server;
    } cases[] = {
        {"17-" + token20, true, 17, 20, 0},
        {"17-" + token20.substr(1), true, 17, 19, 0},
        {"17-" + token20 + "-gxiqepl", true, 17, 20, 0x7F000001},
        {"17-" + token20 + "-gxiqeplMORE", true, 17, 20, 0x7F000001},
        {"17-" + token20 + "-aaaaaaa", false, 0, 0, 0},
        {"17-" + token20 + "-gxiq", false, 0, 0, 0},
        {"17-" + token20 + "-GXIQEPL", false, 0, 0, 0},
        {"17" + token20, false, 0, 0, 0},
        {"017-" + token20, false, 0, 0, 0},
        {"+17-" + token20, false, 0, 0, 0},
        {"99999999999-" + token20, false, 0, 0, 0},
        {"-" + token20, false, 0, 0, 0},
        {"17-", true, 17, 0, 0},
        {std::string(100, '1'), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        VWebSession::ParsedID parsed;
        // Pointer and length are passed, so the end of the text comes from the length and not from
        // a terminator.
        bool ok = VWebSession::parseSessionID(c.id.data(), unsigned(c.id.size()), parsed);
        EXPECT_EQ(ok, c.ok) << c.id;
        // Refused rows carry zeros only as fillers; the parsed fields are compared just for
        // accepted IDs.
        if (!ok || !c.ok) continue;
        EXPECT_EQ(parsed.number, c.number) << c.id;
        EXPECT_EQ(parsed.tokenLength, c.tokenLength) << c.id;
        EXPECT_EQ(parsed.serverAddress, c.server) << c.id;
    }
}

TEST(WebSessionID, TokenCharactersAreUnbiased)
{
    // Taking a byte modulo 62 would make the first eight characters a fifth more likely.
    constexpr int perCharacter = 4000;
    // 248,000 draws give each of the 62 characters an expected 4000.
    std::string drawn(62 * perCharacter, ' ');
    ASSERT_TRUE(VWebSession::fillWithTokenCharacters(drawn.data(), unsigned(drawn.size())));
    std::map<char, int> counts;
    for (char c : drawn) counts[c]++;
    ASSERT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts) {
        EXPECT_NE(std::strchr(VWebSession::tokenAlphabet, c), nullptr);
        // The tolerance is 320 either way, about five standard deviations, so chance hardly ever
        // fails it. The modulo method would give the first eight characters about 4844 each, well
        // outside.
        EXPECT_NEAR(n, perCharacter, perCharacter * 0.08) << c;
    }
}

TEST_F(WebSessions, LoginLookUpAndEveryRefusal)
{
    theLog->clear();
    // The session number is the count of processed sessions after this login, so the count is read
    // beforehand.
    int before = VWebSessionTable::processedSessions;
    VWebSession* session = login();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->getID(), before + 1);
    // The log pads the number to five digits: session 7 is WEB-00007 and session 42 is WEB-00042.
    std::string source = std::string("WEB-") + (session->getID() < 10 ? "0000" : "000") + std::to_string(session->getID());
    EXPECT_EQ(theLog->count(source + "|bob@one.test|2|logged in from [127.0.0.1]"), 1);
    std::string good = token(session);
    ASSERT_EQ(good.size(), 20u);
    std::string cookie = session->cookieValue();
    ASSERT_EQ(cookie.size(), VWebSession::cookieLength);
    EXPECT_EQ(session->formToken().size(), 32u);

    std::string oneOff = good;
    // Picks a letter that surely differs from the one there; writing a fixed letter could leave
    // the token correct by chance.
    oneOff[5] = oneOff[5] == 'a' ? 'b' : 'a';
    std::string wrongCookie = cookie;
    wrongCookie[0] = wrongCookie[0] == 'a' ? 'b' : 'a';
    // A null in logged marks a refusal that is neither counted as a request nor logged. The cookie
    // pointers refer to the strings above, which outlive the table.
    struct Case {
        const char* what;
        std::string token;
        const char* cookie;
        unsigned int from;
        const char* logged;
    } refused[] = {
        {"one character of the token", oneOff, cookie.c_str(), here, "access token is incorrect"},
        {"a 19-character token", good.substr(0, 19), cookie.c_str(), here, nullptr},
        {"no cookie", good, nullptr, here, "session cookie is missing or incorrect"},
        {"another cookie", good, wrongCookie.c_str(), here, "session cookie is missing or incorrect"},
        {"another address", good, cookie.c_str(), elsewhere, "accesses from [127.0.0.2]"},
    };
    for (const Case& c : refused) {
        theLog->clear();
        int requests = VWebSessionTable::processedRequests;
        EXPECT_EQ(find(session, c.token, c.cookie, c.from), nullptr) << c.what;
        // The short token is turned away before the request is counted; the other four refusals
        // each count one request and log one line.
        EXPECT_EQ(VWebSessionTable::processedRequests - requests, c.logged != nullptr ? 1 : 0) << c.what;
        EXPECT_EQ(theLog->count(c.logged != nullptr ? c.logged : "has been opened"), c.logged != nullptr ? 1 : 0) << c.what;
    }
    // Refusals leave the session open.
    VWebSession* found = find(session, good, cookie.c_str());
    ASSERT_EQ(found, session);
    found->releaseAndUnlock();
    // No session has a number that far ahead, so this covers an unknown number with an otherwise
    // correct token and cookie.
    EXPECT_EQ(VWebSession::findAndLockSession(session->getID() + 1000, good.data(), 20, cookie.c_str(), here), nullptr);

    // Logout: the ID finds nothing; the account goes with the last holder.
    int open = VWebSessionTable::numOpenSessions;
    // Closing takes the session out of the table at once, but the object lives on through login's
    // reference. The closing line is therefore logged only at the release below.
    session->close();
    EXPECT_EQ(VWebSessionTable::numOpenSessions, open - 1);
    EXPECT_EQ(find(session, good, cookie.c_str()), nullptr);
    theLog->clear();
    session->release();
    EXPECT_EQ(theLog->count(source + "|bob@one.test|2|session with [127.0.0.1] closed"), 1);
}

TEST_F(WebSessions, IPWatchOffAcceptsOtherAddresses)
{
    VAccount* owner = account();
    ZBRef<ZTDictionary> prefs = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    prefs->setCStringForKey("NO", "IPWatch");
    // The preference has to be stored before login, because a session reads it only then.
    ASSERT_EQ(owner->setWebUserSettings(prefs.get()), nullptr);
    VWebSession* session = login(owner);
    ASSERT_NE(session, nullptr);
    VWebSession* found = find(session, token(session), session->cookieValue(), elsewhere);
    EXPECT_EQ(found, session);
    if (found != nullptr) found->releaseAndUnlock();
    session->close();
    session->release();
}

TEST_F(WebSessions, LoginFailuresLeaveTheAccountWithTheCaller)
{
    VAccount* owner = account();
    ZTError error = nullptr;
    // Errors are static objects, so comparing their addresses identifies which refusal came back.
    EXPECT_EQ(VWebSession::createSession(owner, "wrong", nullptr, here, false, error), nullptr);
    EXPECT_EQ(error, &VAccount::IncorrectPasswordError);
    int open = VWebSessionTable::numOpenSessions;
    // With no sessions allowed even the right password is refused. The same account is used again,
    // which also shows that the first failure didn't close it.
    VWebSessionTable::maxSessions = 0;
    EXPECT_EQ(VWebSession::createSession(owner, "bob-pw", nullptr, here, false, error), nullptr);
    EXPECT_EQ(error, &VWebSession::TooManySessionsError);
    EXPECT_EQ(VWebSessionTable::numOpenSessions, open);
    VWebSessionTable::maxSessions = 10000;
    // Still the caller's to use and close.
    EXPECT_STREQ(owner->getName(), "bob");
    // No session took the account over, so closing it stays with the test.
    owner->close();
}

TEST_F(WebSessions, EveryOverdueSessionGoesInOnePassAndALookUpClosesOne)
{
    std::vector<std::pair<VWebSession*, std::string>> sessions;
    for (int i = 0; i < 300; i++) {
        VWebSession* session = login();
        ASSERT_NE(session, nullptr);
        sessions.emplace_back(session, token(session));
    }
    int timedOut = VWebSessionTable::timeoutedSessions;
    // Under the 900-second limit the pass finds nothing overdue, so the closings counted below
    // come from the shorter time-out alone.
    EXPECT_EQ(VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock()), 0);
    VWebSessionTable::timeoutSeconds = 1;
    unsigned int later = VWebSessionTable::clock() + 2;
    // The first is found by a request after its time-out, before the thread came round.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The look-up itself notices the time-out, closes the session and counts it. The pass that
    // follows therefore finds 299 and not 300.
    EXPECT_EQ(find(sessions[0].first, sessions[0].second, sessions[0].first->cookieValue()), nullptr);
    EXPECT_EQ(VWebSessionTable::timeoutedSessions - timedOut, 1);
    EXPECT_EQ(VWebSessionTable::closeOverdueSessions(later), 299);
    EXPECT_EQ(VWebSessionTable::timeoutedSessions - timedOut, 300);
    EXPECT_EQ(VWebSessionTable::forEachSession([](const VWebSession&, unsigned int) {}), 0);
    // The sessions are closed by now, but the test still holds the reference that login took on
    // each.
    for (auto& [session, text] : sessions) session->release();
}

// A step of the wall clock neither ends a session in use nor keeps an idle one past its
// time-out; the monitor's idle time stays the time since the last request.
TEST_F(WebSessions, ClockStepsNeitherEndNorProlongSessions)
{
    for (long step : {3600L, 86400L, -3600L, -86400L}) {
        SCOPED_TRACE(step);
        // Every round lowers the time-out to 1 and then 0, so it is raised again before the next
        // logins.
        VWebSessionTable::timeoutSeconds = 900;
        VWebSession* used = login();
        VWebSession* idle = login();
        ASSERT_TRUE(used != nullptr && idle != nullptr);
        {
            // The step lasts only for this block, so the clean-up below runs on the normal clock
            // again.
            testsupport::SteppedClock clock(step, 0);
            // The cached clock takes the step within its refresh.
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
            VWebSession* found = find(used, token(used), used->cookieValue());
            EXPECT_EQ(found, used);
            if (found != nullptr) found->releaseAndUnlock();
            int shown = 0;
            (void)VWebSessionTable::forEachSession([&](const VWebSession& session, unsigned int now) {
                // The subtraction is unsigned; the cast to int turns a creation time later than
                // now into a negative number, which the check for at least 0 then catches.
                if (&session == idle) shown = int(now - session.getCreated());
            });
            EXPECT_GE(shown, 0);
            EXPECT_LT(shown, 60);
            VWebSessionTable::timeoutSeconds = 1;
            // Waiting 2.1 seconds passes at least two whole ticks of a one-second clock, so a
            // one-second time-out is exceeded wherever in a second the wait began.
            std::this_thread::sleep_for(std::chrono::milliseconds(2100));
            EXPECT_EQ(find(idle, token(idle), idle->cookieValue()), nullptr);
        }
        VWebSessionTable::timeoutSeconds = 0;
        (void)VWebSessionTable::closeOverdueSessions(VWebSessionTable::clock() + 1);
        used->release();
        idle->release();
    }
}

TEST_F(WebSessions, PreferencesComeFromTheAccountTheDomainAndTheServer)
{
    VWebSession* session = login();
    ASSERT_NE(session, nullptr);
    // Stock values only.
    EXPECT_EQ(session->getIntSetting(&VWebSession::keyMessagesInView), 20);
    EXPECT_STREQ(session->getEnumSetting(KnownCharsets, &VWebSession::keyCharset), "utf-8");
    EXPECT_STREQ(session->getEnumSetting(VWebSession::tUTF8Modes, &VWebSession::keyUseUTF8Mode), "Reading and Composing");
    EXPECT_STREQ(session->getStringSetting(&VWebSession::keySentMailbox)->cString(), "Sent");
    EXPECT_STREQ(session->getStringSetting(&VWebSession::keyDraftsMailbox)->cString(), "Drafts");
    ZTObject* columns = session->getSetting(&VWebSession::keyColumns);
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(static_cast<ZTArray*>(columns)->count(), 5);
    // Compares pointers, not text: the setting comes back as the entry of the mode table itself,
    // so callers can test it by address.
    EXPECT_EQ(session->getEnumSetting(VWebSession::tDeleteModes, &VWebSession::keyDeleteMode),
              VWebSession::tDeleteModes[1]);
    EXPECT_EQ(session->getTimeDeltaSetting(&VWebSession::keyMailboxRefresh), 60);
    EXPECT_TRUE(session->getBooleanSetting(&VWebSession::keyIPWatch));
    EXPECT_STREQ(session->getStringSetting(&VWebSession::keyReplyHeader)->cString(), "On ^T^N ^F wrote:");
    EXPECT_EQ(session->getSetting(&VWebSession::keyUserFrom), nullptr);
    EXPECT_STREQ(session->pageCharset(), "utf-8");

    ZBRef<VSettings> domainDefaults = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    domainDefaults->addString("KOI8-R", &VWebSession::keyCharset);
    // The domain's default changes while the session is open, and the next read already sees it.
    one->settings().initDefaultWebUserSettings(domainDefaults.get());
    EXPECT_STREQ(session->getEnumSetting(KnownCharsets, &VWebSession::keyCharset), "KOI8-R");
    ZBRef<VSettings> own = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    own->addString("windows-1251", &VWebSession::keyCharset);
    session->setSettings(own.get());
    EXPECT_STREQ(session->getEnumSetting(KnownCharsets, &VWebSession::keyCharset), "windows-1251");
    // Key by key: the rest still comes from below.
    EXPECT_EQ(session->getIntSetting(&VWebSession::keyMessagesInView), 20);

    struct Case {
        const char* key;
        const char* value;
        std::function<void()> check;
    };
    // Viewer values are a stored copy, so they are restored from the settings before each check.
    auto viewer = [&]() -> const VWebSession::Viewer& {
        session->restoreViewerSettings();
        return session->viewer();
    };
    // Rows depend on their order, since a refused number keeps the value before it. Width 39
    // leaves the stock 60, 40 is taken, 201 and "wide" leave 40, and 200 is taken, so the range is
    // 40 to 200. Refresh likewise refuses 29s and 6h but takes 30s and 5h, which is 18000 seconds.
    // An unknown mode or charset becomes an empty string instead.
    Case cases[] = {
        {"UseUTF8Mode", "Yes", [&] { EXPECT_STREQ(viewer().utf8Mode, "Reading and Composing"); }},
        {"UseUTF8Mode", "no", [&] { EXPECT_EQ(viewer().utf8Mode, VWebSession::tUTF8Modes[0]); }},
        {"UseUTF8Mode", "Sometimes", [&] { EXPECT_STREQ(viewer().utf8Mode, ""); EXPECT_STREQ(session->pageCharset(), "utf-8"); }},
        {"Charset", "x-unknown", [&] { EXPECT_STREQ(viewer().charset, ""); }},
        {"MailerWidth", "39", [&] { EXPECT_EQ(viewer().mailerWidth, 60); }},
        {"MailerWidth", "40", [&] { EXPECT_EQ(viewer().mailerWidth, 40); }},
        {"MailerWidth", "201", [&] { EXPECT_EQ(viewer().mailerWidth, 40); }},
        {"MailerWidth", "wide", [&] { EXPECT_EQ(viewer().mailerWidth, 40); }},
        {"MailerWidth", "200", [&] { EXPECT_EQ(viewer().mailerWidth, 200); }},
        {"MailboxRefresh", "29s", [&] { EXPECT_EQ(viewer().refreshSeconds, 60); }},
        {"MailboxRefresh", "30s", [&] { EXPECT_EQ(viewer().refreshSeconds, 30); }},
        {"MailboxRefresh", "6h", [&] { EXPECT_EQ(viewer().refreshSeconds, 30); }},
        {"MailboxRefresh", "5h", [&] { EXPECT_EQ(viewer().refreshSeconds, 18000); }},
        {"ShowLocal", "yes", [&] { EXPECT_TRUE(viewer().showLocal); }},
        {"ShowLocal", "+", [&] { EXPECT_TRUE(viewer().showLocal); }},
        {"ShowLocal", "1", [&] { EXPECT_TRUE(viewer().showLocal); }},
        {"ShowLocal", "true", [&] { EXPECT_FALSE(viewer().showLocal); }},
    };
    for (const Case& c : cases) {
        ZBRef<ZTString> key = ZBRef<ZTString>::adopt(new ZTString(c.key, ZTObject::plainObject));
        // The session was given this same object, so adding a value here changes what it reads
        // without another setSettings.
        own->addString(c.value, key.get());
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        c.check();
    }
    // Frames and IP watch are read at login only.
    own->addString("YES", &VWebSession::keyFrames);
    EXPECT_FALSE(viewer().frames);
    session->close();
    session->release();

    // A server-wide list already set stays as it is.
    ZBRef<ZTArray> fields = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    fields->addCString("Subject");
    VDomainSettings::allAccountsWebUserDefaultSettings->setObjectForKey(fields.get(), &VWebSession::keyRFCFields);
    VWebSession::initWebUserDefaultStockSettings();
    EXPECT_EQ(VDomainSettings::allAccountsWebUserDefaultSettings->arrayForKey(&VWebSession::keyRFCFields)->count(), 1u);
}

TEST_F(WebSessions, FromAddresses)
{
    VAccount* bob = account();
    // The composer returns a reference the caller owns. The temporary holder frees it at the end
    // of the statement, after the comparison has read the text.
    EXPECT_STREQ(ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(bob, nullptr))->cString(), "<bob@one.test>");
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // Quotes and backslashes in a real name must come out escaped, or the quoted name would end
    // early in the header.
    settings->addString("Bob \"the\" \\ Builder", &VAccount::keyRealName);
    bob->installSettings(settings.get());
    EXPECT_STREQ(ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(bob, nullptr))->cString(),
                 "\"Bob \\\"the\\\" \\\\ Builder\" <bob@one.test>");
    ZBRef<VSettings> prefs = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // A From address of the user's own is used as it stands, without quoting or checking its form.
    prefs->addString("anything <at all", &VWebSession::keyUserFrom);
    EXPECT_STREQ(ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(bob, prefs.get()))->cString(), "anything <at all");
    // A name longer than the field loses the letter its 99th byte falls inside, not half of it.
    std::string longName;
    // Sixty two-byte letters make 120 bytes. The 99th byte is the first half of the 50th letter,
    // so 49 letters, or 98 bytes, remain.
    for (int i = 0; i < 60; i++) longName += "\xC3\xA9";
    settings->addString(longName.c_str(), &VAccount::keyRealName);
    bob->installSettings(settings.get());
    EXPECT_EQ(std::string(ZBRef<ZTString>::adopt(VWebSession::composeFromAddress(bob, nullptr))->cString()),
              "\"" + longName.substr(0, 98) + "\" <bob@one.test>");
    // By name through the domain, which gives the real name "own".
    EXPECT_STREQ(ZBRef<ZTString>::adopt(VWebSession::composeAccountFromAddress(one, "alice", nullptr))->cString(),
                 "\"own\" <alice@one.test>");
    // An unknown account still yields an address; just the name is left out.
    EXPECT_STREQ(ZBRef<ZTString>::adopt(VWebSession::composeAccountFromAddress(one, "nobody", nullptr))->cString(),
                 "<nobody@one.test>");
    bob->close();
}

TEST(WebSessionServices, FlagCommandsAndMailboxNameEscapes)
{
    // One command is chosen when several are sent: delete goes before read, and unread before
    // flag. Where deleting is barred, delete is passed over and read is taken, though undelete
    // still works. An empty value, as in "unflag=", counts as sent.
    struct Case {
        const char* query;
        bool noDelete;
        bool found;
        int operation;
        unsigned int flag;
    } cases[] = {
        {"read=1&delete=1", false, true, flagsAdd, flagDeleted},
        {"read=1&delete=1", true, true, flagsAdd, flagSeen},
        {"unflag=", false, true, flagsRemove, flagFlagged},
        {"undelete=1", true, true, flagsRemove, flagDeleted},
        {"unread=1&flag=1", false, true, flagsRemove, flagSeen},
        {"other=1", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        TestRequest request;
        request.query(c.query);
        int operation = -1;
        // Starts with a flag that no command sets, to show that the result replaces the old
        // contents and is emptied when nothing is found.
        messageFlags flags(1u << flagDraft);
        EXPECT_EQ(VWebSession::hasFlagsOperation(request, operation, flags, c.noDelete), c.found) << c.query;
        if (!c.found) {
            EXPECT_TRUE(flags.isEmpty());
            continue;
        }
        EXPECT_EQ(operation, c.operation) << c.query;
        EXPECT_EQ(flags.raw(), 1u << c.flag) << c.query;
    }
    // Spaces, slashes and characters special to URLs or HTML become percent codes in capitals,
    // while a byte above ASCII passes unchanged.
    struct Name {
        const char* name;
        const char* escaped;
    } names[] = {{"Sent Items/2000", "Sent%20Items%2F2000"},
                 {"caf\xe9", "caf\xe9"},
                 {"a#b'c<d>e", "a%23b%27c%3Cd%3Ee"},
                 {"%&?+\\\"=\t", "%25%26%3F%2B%5C%22%3D%09"},
                 {"", ""}};
    for (const Name& n : names) {
        char* escaped = VWebSession::addEscapesToMailboxName(n.name);
        EXPECT_STREQ(escaped, n.escaped);
        // The escaped name is allocated for the caller, even for an empty input, and must be
        // freed.
        ZTFreeMem(reinterpret_cast<void**>(&escaped));
    }
}

// --- The dispatcher ------------------------------------------------------------------------------

std::vector<std::string> handled;

// Stands in for a real page: notes the path rest, the method and the Skip value it was shown, then
// returns a form with markers, so the test can see what the dispatcher passes in and what it fills
// in afterwards.
VMutableData* recordingHandler(VWebSession&, VWebSettings& request, VWebSession::PageContext& context)
{
    char seen[64] = "";
    (void)request.getStringParameter(seen, sizeof seen, "Skip");
    handled.push_back(std::string(context.rest) + "|" + (context.post ? "post" : "get") + "|" + seen);
    VDataPtr page(64);
    page->appendHTML("<FORM METHOD=POST ACTION=\"/Session/^#/x.html\"></FORM>^@");
    return page.pass();
}

// Names the parameters that a handler may see on a GET, ended by a null. Installed with this list,
// the mailboxes handler reads Skip=20; the mailbox handler, installed without one, finds Skip
// empty although the query has Skip=5.
const char* const skipView[] = {"Skip", nullptr};

TEST_F(WebSessions, DispatcherRulesSlotsAndOwnPages)
{
    VWebSession* created = login();
    ASSERT_NE(created, nullptr);
    VWebSession& session = *created;
    VWebSession::setPageHandler(VWebSession::Slot::mailboxes, recordingHandler, skipView);
    VWebSession::setPageHandler(VWebSession::Slot::mailbox, recordingHandler, nullptr);
    VWebSession::setPageHandler(VWebSession::Slot::message, recordingHandler, nullptr);
    auto page = [&](const char* path, const char* query, bool post, bool* cacheable = nullptr) {
        TestRequest request;
        request.query(query);
        std::string writable = path != nullptr ? path : "";
        bool flag = false;
        ZBRef<VMutableData> got = ZBRef<VMutableData>::adopt(
            session.retrieveFromAccount(path != nullptr ? writable.data() : nullptr, &request, post, flag));
        if (cacheable != nullptr) *cacheable = flag;
        return got ? text(*got) : std::string("<none>");
    };
    std::string id = session.sessionID();

    // Set to true first, so the check below proves that the dispatcher's answer was false.
    bool cacheable = true;
    std::string first = page(nullptr, "", true, &cacheable);
    EXPECT_NE(first.find("URL=/Session/" + id + "/Hello.html\""), std::string::npos) << first;
    EXPECT_FALSE(cacheable);

    handled.clear();
    std::string listed = page("MAILBOXES.HTML", "Skip=20&delete=1", false, &cacheable);
    EXPECT_FALSE(cacheable);
    // The handler's form had no token; the dispatcher adds the session's to it as a hidden field.
    EXPECT_NE(listed.find("NAME=\"FormToken\" VALUE=\"" + session.formToken() + "\""), std::string::npos) << listed;
    EXPECT_NE(listed.find("bob@one.test"), std::string::npos);
    (void)page("Mailboxes.html", "Skip=20", true);
    (void)page("Mailbox/My%20Box.html", "Skip=5", false);
    (void)page("Message/INBOX/123-P.txt", "", false, &cacheable);
    EXPECT_TRUE(cacheable);
    // Page names match in any case but reach the handler as typed, without ".html". A mailbox name
    // arrives still escaped, and a message path keeps its part suffix.
    EXPECT_EQ(handled, (std::vector<std::string>{"MAILBOXES|get|20", "Mailboxes|post|20", "My%20Box|get|",
                                                 "INBOX/123-P.txt|get|"}));

    // The Hello row sends markup, a caret and a quote in Info. All come back as character
    // references, so text from a request can neither act as HTML nor be taken for a marker.
    struct Case {
        const char* path;
        const char* query;
        const char* contains;  // null: no page
    } cases[] = {
        {"Compose.html", "", nullptr},        // a slot nobody installed
        {"Foo.gif", "", nullptr},
        {"sub/Hello.html", "", nullptr},
        {"..%2FHello.html", "", nullptr},
        {".html", "", nullptr},
        {"Nothing.html", "", nullptr},
        {"ButtonsIns.html", "", "/Session/"},  // any page of the group, its markers filled
        {"Hello.html", "Info=%3Cb%3E%5E%23%22x", "&lt;b&gt;&#94;#&quot;x"},
        {"hello.html", "", "logged in to the web mail of one.test as bob@one.test"},
    };
    for (const Case& c : cases) {
        std::string got = page(c.path, c.query, false);
        if (c.contains == nullptr) {
            EXPECT_EQ(got, "<none>") << c.path;
        } else {
            EXPECT_NE(got.find(c.contains), std::string::npos) << c.path << "\n" << got;
            // A caret left in the page would be a marker that nobody filled.
            EXPECT_EQ(got.find("^"), std::string::npos) << c.path;
        }
    }
    EXPECT_NE(page("ButtonsIns.html", "", false).find(id), std::string::npos);

    // Bye: a GET shows the button and changes nothing; the POST logs out.
    std::string ask = page("Bye.html", "", false);
    EXPECT_NE(ask.find("Log out of bob@one.test"), std::string::npos);
    EXPECT_TRUE(session.isOpen());
    std::string bye = page("Bye.html", "", true);
    EXPECT_NE(bye.find("has logged out"), std::string::npos);
    // The session is closed, but created still refers to a live object until the release at the
    // end.
    EXPECT_FALSE(session.isOpen());
    // Handlers are static, so they are removed here; otherwise later tests would still reach the
    // recording one.
    for (VWebSession::Slot slot : {VWebSession::Slot::mailboxes, VWebSession::Slot::mailbox, VWebSession::Slot::message})
        VWebSession::setPageHandler(slot, nullptr, nullptr);
    created->release();
}

TEST(WebSessionPages, MessagePaths)
{
    // The number ends at the first dot, hyphen or slash, and only a hyphen right after it starts a
    // part: "9-1.2/a" has the part "1.2/a", while "7/x-y" has none. The mailbox name is unescaped,
    // and one containing an escaped zero byte is refused, as is a number with nothing after it.
    struct Case {
        const char* rest;
        bool ok;
        const char* mailbox;
        int number;
        const char* part;
    } cases[] = {
        {"INBOX/123.html", true, "INBOX", 123, ""},
        {"INBOX/123-P.txt", true, "INBOX", 123, "P.txt"},
        {"My%20Box/7/x-y", true, "My Box", 7, ""},
        {"INBOX/9-1.2/a", true, "INBOX", 9, "1.2/a"},
        {"INBOX", false, nullptr, 0, nullptr},
        {"INBOX/123", false, nullptr, 0, nullptr},
        {"bad%00/1.html", false, nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The splitter takes a writable path, so it works on a copy, which stays alive while the
        // results are compared.
        std::string writable = c.rest;
        VWebSession::MessagePath path;
        EXPECT_EQ(VWebSession::splitMessagePath(writable.data(), path), c.ok) << c.rest;
        // Refused rows hold null strings, which must not reach the comparisons below.
        if (!c.ok) continue;
        EXPECT_STREQ(path.mailbox, c.mailbox) << c.rest;
        EXPECT_EQ(path.number, c.number) << c.rest;
        EXPECT_STREQ(path.part, c.part) << c.rest;
    }
}

}  // namespace
