// The shared login path with every method, the client side computed independently by Python's
// base64 and hmac; relaying decisions; the byte relay between a client and a back-end.

// system
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <vector>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/MailUtils.h"

// domains and accounts: the layers that install the account opener
#include "accounts/VAccount.h"
#include "domains/VDomain.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VClusterSecret.h"
#include "kernel/VStreamProxy.h"

// this folder
#include "KernelTestSupport.h"
#include "KernelTestTools.h"

namespace {

using kerneltest::theLog;

// A session kind whose client answers challenges through a callback, in Base64 as a SASL
// client sends them; the session decodes them as its protocol would.
class ScriptedSession : public VStream {
public:
    using VStream::RelayLineWatch;
    ScriptedSession(unsigned int peer, int job)
    {
        peerAddress = peer;
        jobID = job;
        startTime = 1700000000;
        inputLine.setInitialSize(2048);
        allocateBuffers();
        if (testModule == nullptr) testModule = new kerneltest::TestModule("LOGINTEST");
        module = testModule;
    }
    ~ScriptedSession() override
    {
        backendConnection = nullptr;
        freeBuffers();
    }
    bool sendChallengeAndGetResponse(const char* text, unsigned int length) override
    {
        challenges.emplace_back(text, length);
        if (answer == nullptr) return false;
        std::string encoded = answer(challenges.back());
        if (encoded == "*") return false;
        inputLine.setLength(DecodeBase64(encoded.data(), unsigned(encoded.size()), inputLine.text(),
                                         inputLine.size() - 1));
        return true;
    }
    void setCommandLine(const std::string& text, unsigned int position)
    {
        inputLine.assign(text.data(), unsigned(text.size()));
        inputLine.setPosition(position);
    }
    // The client's socket, and bytes it sent that are already buffered.
    void attachSockets(int client, const char* early, unsigned int count)
    {
        socket = client;
        memcpy(inputBuffer, early, count);
    }
    void setInputFill(unsigned int n) { inputFill = n; }
    ZTObject* backend() const { return backendConnection.get(); }
    bool isProxied() const { return proxiedLogin; }

    std::function<std::string(const std::string&)> answer;
    std::vector<std::string> challenges;
    static inline kerneltest::TestModule* testModule = nullptr;
};

const unsigned int insider = 0x7F000001;      // one of the server's own addresses
const unsigned int outsider = 0xCB007105;     // 203.0.113.5
const char* const thePassword = "tanstaaf";

int opened = 0;
unsigned int backendToName = 0;
// An account that is there but whose files could not be read now.
constinit const ZTConstantString unreadableError{"unreadable now"};
bool isUnreadable(ZTError error) { return error == &unreadableError; }

// The domain layer: "user" (every service), "nomobile" (no Mobile), "elsewhere" on a back-end.
VLoginAccount* openTestAccount(const char* name, ZTError& error, unsigned int*,
                          char (*accountAddress)[255], char (*)[255], unsigned int* backend)
{
    opened++;
    std::string n = name;
    if (n == "elsewhere") {
        *backend = backendToName;
        if (accountAddress != nullptr) strcpy(*accountAddress, "elsewhere@example.test");
        error = &VDomain::AccountShouldProxy;
        return nullptr;
    }
    if (n == "unreadable") {
        error = &unreadableError;
        return nullptr;
    }
    if (n != "user" && n != "nomobile") {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    VAccount* account = new VAccount(name, "example.test");
    account->setPassword(thePassword);
    account->domainAccessModes().enableAll();
    if (n == "nomobile") {
        VAccessMode modes;
        modes.enable(VAccessMode::Mobile, false);
        ZBRef<ZTObject> stored = modes.getSettings();
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        settings->setObjectForKey(stored.get(), &VAccount::keyAccessModes);
        account->installSettings(settings.get());
    }
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener testOpener{
    openTestAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

class Login : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        VIPLists::init();
        VStreamLogin::setAccountOpener(&testOpener);
        SetClusterZoneInfo("example.test");
    }
    static void TearDownTestSuite() { VStreamLogin::setAccountOpener(nullptr); }
    void SetUp() override { opened = 0; }

    // Logs in and returns the error; a successful login's account is closed again.
    ZTError login(ScriptedSession& s, const char* method, const std::string& parameter,
                  bool hasParameter = true, const char* password = nullptr,
                  VAccessMode::service service = VAccessMode::IMAP)
    {
        VStreamLogin::LoginResult result = s.openAccountOrProxy(service, method,
            hasParameter ? parameter.c_str() : nullptr, unsigned(parameter.size()), nullptr, nullptr, password);
        EXPECT_EQ(result.outcome == VStreamLogin::LoginResult::opened, result.account != nullptr);
        EXPECT_EQ(result.outcome == VStreamLogin::LoginResult::failed, result.error != nullptr);
        s.closeAccount(result.account);
        return result.error;
    }
};

TEST_F(Login, ClearTextAndItsConstant)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 1));
    ScriptedSession& s = *sHolder;
    EXPECT_EQ(login(s, saslClearTextMethod, "user", true, thePassword), nullptr);
    EXPECT_EQ(login(s, saslClearTextMethod, "user", true, "guess"), &VAccount::IncorrectPasswordError);
    // An unknown name gets the wrong password's reply.
    EXPECT_EQ(login(s, saslClearTextMethod, "nobody", true, thePassword), &VAccount::IncorrectPasswordError);
    opened = 0;
    EXPECT_EQ(login(s, saslClearTextMethod, "user", true, nullptr), &SASLParametersError);
    EXPECT_EQ(login(s, saslClearTextMethod, std::string(255, 'u'), true, thePassword),
              &VDomain::BadAccountNameError);
    // The same text in another string is not the clear-text method.
    std::string copy = "CLRTXT";
    EXPECT_EQ(login(s, copy.c_str(), "user", true, thePassword), &SASLMethodNotSupportedError);
    EXPECT_EQ(opened, 0);
    EXPECT_GE(theLog->count("'user@example.test' connected from [127.0.0.1]"), 1);
    EXPECT_GE(theLog->count("'user@example.test' disconnected ([127.0.0.1])"), 1);
}

TEST_F(Login, LoginMethodAsksForNameAndPassword)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 2));
    ScriptedSession& s = *sHolder;
    std::string name64 = pythonOutput("import base64;print(base64.b64encode(b\"user\").decode())");
    std::string pass64 = pythonOutput("import base64;print(base64.b64encode(b\"tanstaaf\").decode())");
    s.answer = [&](const std::string& c) { return c == "Username:" ? name64 : pass64; };
    EXPECT_EQ(login(s, "login", "", false), nullptr);
    EXPECT_EQ(s.challenges, (std::vector<std::string>{"Username:", "Password:"}));

    // An initial name skips the first question; its length is checked before the look-up.
    s.challenges.clear();
    EXPECT_EQ(login(s, "LOGIN", "user"), nullptr);
    EXPECT_EQ(s.challenges, (std::vector<std::string>{"Password:"}));
    opened = 0;
    EXPECT_EQ(login(s, "LOGIN", std::string(256, 'n')), &VDomain::BadAccountNameError);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(login(s, "LOGIN", std::string(255, 'n')), &VAccount::IncorrectPasswordError);
    EXPECT_EQ(opened, 1);
    // A cancelled question interrupts the exchange.
    s.answer = [](const std::string&) { return std::string("*"); };
    EXPECT_EQ(login(s, "LOGIN", "", false), &SASLInterruptedError);
}

TEST_F(Login, PlainSplitsTheIdentities)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 3));
    ScriptedSession& s = *sHolder;
    const struct {
        const char* blob;  // Python bytes literal
        ZTError result;
    } cases[] = {
        {"b\"\\0user\\0tanstaaf\"", nullptr},
        {"b\"user\\0user\\0tanstaaf\"", nullptr},
        {"b\"admin\\0user\\0tanstaaf\"", &SASLParametersError},
        {"b\"\\0user\\0wrong\"", &VAccount::IncorrectPasswordError},
        {"b\"user\\0tanstaaf\"", &SASLParametersError},
        // The password holds no NUL: a further one is refused, not cut off there.
        {"b\"\\0user\\0tanstaaf\\0extra\"", &SASLParametersError},
        {"b\"\\0user\\0tanstaaf\\0\"", &SASLParametersError},
    };
    for (const auto& c : cases) {
        std::string encoded =
            pythonOutput(std::string("import base64;print(base64.b64encode(") + c.blob + ").decode())");
        // Without an initial response the blob is asked for with an empty challenge.
        s.challenges.clear();
        s.answer = [&](const std::string&) { return encoded; };
        EXPECT_EQ(login(s, "PLAIN", "", false), c.result) << c.blob;
        EXPECT_EQ(s.challenges, (std::vector<std::string>{""}));
        // As an initial response (decoded by the protocol).
        char decoded[256];
        unsigned n = DecodeBase64(encoded.data(), unsigned(encoded.size()), decoded, sizeof decoded);
        EXPECT_EQ(login(s, "plain", std::string(decoded, n)), c.result) << c.blob;
    }
}

TEST_F(Login, NamesWithControlBytesAreRefusedBeforeTheLookUp)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 9));
    ScriptedSession& s = *sHolder;
    s.answer = [](const std::string&) { return std::string("dGFuc3RhYWY="); };  // the password
    for (const char* name : {"user\rx", "user\r", "user\nx", "us\ter", "user\x7f"}) {
        opened = 0;
        EXPECT_EQ(login(s, saslClearTextMethod, name, true, thePassword), &VDomain::BadAccountNameError) << name;
        EXPECT_EQ(login(s, "LOGIN", name), &VDomain::BadAccountNameError) << name;
        EXPECT_EQ(login(s, "PLAIN", std::string(1, '\0') + name + '\0' + thePassword),
                  &VDomain::BadAccountNameError) << name;
        EXPECT_EQ(opened, 0) << name;
    }
}

TEST_F(Login, ChallengeMethodsCheckTheDigest)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 4));
    ScriptedSession& s = *sHolder;
    for (const char* method : {"CRAM-MD5", "DIGEST-MD5"}) {
        for (const char* secret : {"tanstaaf", "wrong"}) {
            s.challenges.clear();
            s.answer = [&](const std::string& key) {
                return pythonOutput(std::string("import base64,hmac,hashlib;") +
                              "d=hmac.new(b\"" + secret + "\",b\"" + key +
                              "\",hashlib.md5).hexdigest();"
                              "print(base64.b64encode((\"user \"+d).encode()).decode())");
            };
            ZTError expected = std::string(secret) == thePassword ? nullptr : &VAccount::IncorrectPasswordError;
            EXPECT_EQ(login(s, method, "", false), expected) << method << " " << secret;
            ASSERT_EQ(s.challenges.size(), 1u);
            // The job's number and start, random digits, the main domain.
            EXPECT_TRUE(std::regex_match(s.challenges[0], std::regex("<4\\.1700000000\\.[0-9a-f]{16}@example\\.test>")))
                << s.challenges[0];
        }
    }
    // The challenge depends only on the job.
    char a[100], b[100];
    s.formCRAMKey(a, sizeof a);
    s.formCRAMKey(b, sizeof b);
    EXPECT_STREQ(a, b);
}

TEST_F(Login, APOPReadsTheCommandLine)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 5));
    ScriptedSession& s = *sHolder;
    char key[100];
    s.formCRAMKey(key, sizeof key);
    for (const char* secret : {"tanstaaf", "wrong"}) {
        std::string digest = pythonOutput(std::string("import hashlib;print(hashlib.md5(b\"") + key +
                                    secret + "\").hexdigest())");
        s.setCommandLine("APOP user " + digest, 4);
        ZTError expected = std::string(secret) == thePassword ? nullptr : &VAccount::IncorrectPasswordError;
        EXPECT_EQ(login(s, saslAPOPMethod, ""), expected) << secret;
    }
    EXPECT_TRUE(s.challenges.empty());
    EXPECT_EQ(login(s, saslAPOPMethod, "", false), &SASLParametersError);
}

TEST(LoginAnnouncements, ChallengeMethodsOnlyWhileTheAccountLayerSaysTheyWork)
{
    auto names = [](const char* const* list) {
        std::string text;
        for (; *list != nullptr; list++) text += std::string(" ") + *list;
        return text;
    };
    // No test installed: everything is offered.
    EXPECT_EQ(names(VStreamLogin::announcedSASLMethods()), " LOGIN PLAIN CRAM-MD5");
    static bool works = false;
    VStreamLogin::setChallengeLoginTest([] { return works; });
    EXPECT_FALSE(VStreamLogin::challengeLoginsWork());
    EXPECT_EQ(names(VStreamLogin::announcedSASLMethods()), " LOGIN PLAIN");
    works = true;
    EXPECT_EQ(names(VStreamLogin::announcedSASLMethods()), " LOGIN PLAIN CRAM-MD5");
    VStreamLogin::setChallengeLoginTest(nullptr);
}

TEST_F(Login, WhereTheClientComesFrom)
{
    // Outside the client hosts, an account without the Mobile service is refused after a
    // correct password; the account with it logs in.
    auto awayHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(outsider, 6));
    ScriptedSession& away = *awayHolder;
    EXPECT_EQ(login(away, saslClearTextMethod, "nomobile", true, thePassword),
              &VAccount::MobileDisabledError);
    EXPECT_EQ(login(away, saslClearTextMethod, "user", true, thePassword), nullptr);
    auto homeHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 7));
    ScriptedSession& home = *homeHolder;
    EXPECT_EQ(login(home, saslClearTextMethod, "nomobile", true, thePassword), nullptr);
    EXPECT_EQ(login(home, saslClearTextMethod, "user", true, thePassword,
                    VAccessMode::NoServiceCheck), nullptr);
}

TEST_F(Login, AnAccountThatCannotBeReadNowIsNoFailedGuess)
{
    // Told as it is, and not charged: past the address's budget its right password still works.
    // The account layer's failure (files unreadable now) and the cluster's (controller not
    // asked) alike.
    for (auto install : {&VStreamLogin::setUnreadableAccountTest, &VStreamLogin::setClusterFailureTest}) {
        VLoginFailures::clear();
        install(isUnreadable);
        auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(outsider, 9));
        ScriptedSession& s = *sHolder;
        for (int i = 0; i <= VLoginFailures::refusalBudget; i++)
            EXPECT_EQ(login(s, saslClearTextMethod, "unreadable", true, thePassword), &unreadableError);
        EXPECT_FALSE(VLoginFailures::refused(outsider, ZTMonotonicSeconds()));
        EXPECT_EQ(login(s, saslClearTextMethod, "user", true, thePassword), nullptr);
        install(nullptr);
    }
    VLoginFailures::clear();
}

TEST_F(Login, RelayedLoginsNeedAClusterPeer)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(outsider, 8));
    ScriptedSession& s = *sHolder;
    std::string parameter = "[10.0.0.1] CLRTXT user * tanstaaf";
    EXPECT_EQ(login(s, "PROXY", parameter), &UnknownClusterPeerError);
    EXPECT_TRUE(s.isProxied());
    EXPECT_EQ(opened, 0);
    char text[200];
    unsigned n = VStreamLogin::formProxyParameter(0x0A000001, "CLRTXT", "user", nullptr,
                                                  "pass word", text, sizeof text);
    EXPECT_EQ(std::string(text, n), "[10.0.0.1] CLRTXT user * pass word");
}

bool everyPeer(unsigned int) { return true; }

// The relayed login's parameter comes only in answer to the session's challenge, with the
// cluster's MAC over both; a wrong, replayed or missing MAC is refused before it is read.
TEST_F(Login, RelayedLoginsProveTheSecret)
{
    VStreamLogin::setClusterPeerTest(everyPeer);
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    const std::string parameter = "[10.0.0.1] CLRTXT user * tanstaaf";
    auto encode = [](const std::string& text) {
        std::vector<char> out(Base64EncodedLength(unsigned(text.size())) + 1);
        return std::string(out.data(), EncodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
    };
    auto proved = [&](const std::string& challenge) {
        std::string line;
        EXPECT_EQ(VStreamLogin::formProxyAnswer(encode(challenge).c_str(), unsigned(encode(challenge).size()),
                                                parameter.c_str(), line),
                  nullptr);
        return line;
    };
    auto firstHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 9));
    ScriptedSession& first = *firstHolder;
    std::string recorded;
    first.answer = [&](const std::string& challenge) { return recorded = proved(challenge); };
    EXPECT_EQ(login(first, "PROXY", "", false), nullptr);
    EXPECT_EQ(opened, 1);

    auto otherHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 10));
    ScriptedSession& other = *otherHolder;
    const struct {
        const char* what;
        std::function<std::string(const std::string&)> answer;
        ZTError expected;
    } cases[] = {
        {"replayed", [&](const std::string&) { return recorded; }, &ClusterProofError},
        {"wrong MAC", [&](const std::string&) { return encode(std::string(40, 'a') + " " + parameter); },
         &ClusterProofError},
        {"no MAC", [&](const std::string&) { return encode(parameter); }, &SASLParametersError},
        {"cancelled", [](const std::string&) { return std::string("*"); }, &SASLInterruptedError},
    };
    for (const auto& c : cases) {
        other.answer = c.answer;
        EXPECT_EQ(login(other, "PROXY", "", false), c.expected) << c.what;
    }
    // The inline parameter carries no proof.
    EXPECT_EQ(login(other, "PROXY", parameter), &SASLParametersError);
    EXPECT_EQ(opened, 1);
    // ACAP's form: the challenge and the answer as quoted strings.
    std::string quoted;
    ASSERT_EQ(VStreamLogin::formProxyAnswer("\"<1.2@x>\"", 9, parameter.c_str(), quoted, true), nullptr);
    ASSERT_GT(quoted.size(), 2u);
    EXPECT_EQ(quoted.front(), '"');
    EXPECT_EQ(VStreamLogin::checkProxyAnswer("<1.2@x>", quoted.substr(1, quoted.size() - 2)), nullptr);
    EXPECT_EQ(VStreamLogin::formProxyAnswer("<1.2@x>", 7, parameter.c_str(), quoted, true), &SASLParametersError);
    // A back-end without the secret takes no relayed login at all.
    VClusterSecret::setForTesting(nullptr);
    EXPECT_EQ(VStreamLogin::checkProxyAnswer("<1.2@x>", std::string(40, 'a') + " " + parameter),
              &ClusterSecretMissingError);
    VStreamLogin::setClusterPeerTest(nullptr);
}

int connects = 0;
unsigned short portForRelay = 0;
ZTError refuseAsElsewhere(VStream&, VClientStream&, const char*, unsigned int, const char*,
                          const char*, const char*, bool&)
{
    connects++;
    return &VDomain::AccountShouldProxy;
}
ZTError acceptRelay(VStream&, VClientStream&, const char* name, unsigned int, const char* method,
                    const char* password, const char*, bool&)
{
    connects++;
    EXPECT_STREQ(name, "elsewhere@example.test");
    EXPECT_STREQ(method, "CLRTXT");
    EXPECT_STREQ(password, thePassword);
    return nullptr;
}

TEST_F(Login, AccountsOnOtherMembersAreRelayed)
{
    auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, 9));
    ScriptedSession& s = *sHolder;
    VStreamLogin::LoginResult result;
    ZTError& error = result.error;
    auto attempt = [&](VStreamLogin::ProxyConnect connect) {
        opened = connects = 0;
        result = s.openAccountOrProxy(VAccessMode::IMAP, saslClearTextMethod, "elsewhere", 9, nullptr, nullptr,
            thePassword, connect);
        EXPECT_EQ(result.account, nullptr);
    };
    // A back-end that is this server itself is never relayed to.
    backendToName = insider;
    attempt(acceptRelay);
    EXPECT_EQ(error, &VDomain::AccountShouldProxy);
    EXPECT_EQ(connects, 0);
    // Three relay attempts, then the fourth answer fails the login.
    backendToName = 0x0A000009;
    attempt(refuseAsElsewhere);
    EXPECT_EQ(error, &VDomain::AccountShouldProxy);
    EXPECT_EQ(connects, 3);
    EXPECT_EQ(opened, 4);
    EXPECT_EQ(s.backend(), nullptr);
    attempt(acceptRelay);
    EXPECT_EQ(result.outcome, VStreamLogin::LoginResult::proxying);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(connects, 1);
    EXPECT_NE(s.backend(), nullptr);
    EXPECT_GE(theLog->count("'elsewhere@example.test' linked from [127.0.0.1] to [10.0.0.9]"), 1);
}

ZTError backendRefusal = nullptr;
ZTError refuseAsBackend(VStream&, VClientStream&, const char*, unsigned int, const char*, const char*,
                        const char*, bool&)
{
    connects++;
    return backendRefusal;
}

TEST_F(Login, TheBackendsRefusalsCountHereUntilItTakesTheName)
{
    // Counted here against the name, however the session kind tells the refusal; the login
    // the back-end then takes forgets them, so the name's next wrong password, from another
    // address, is held as a first one. A back-end that cannot be reached is no guess.
    backendToName = 0x0A000009;
    constinit static const ZTConstantString unreachable{"connection refused"};
    const struct {
        ZTError refusal;
        int counted;
    } cases[] = {
        {&VStreamLogin::BackendServerResponseError, VLoginFailures::plainFailures},
        {&VAccount::IncorrectPasswordError, VLoginFailures::plainFailures},
        {&unreachable, 0},
    };
    for (const auto& c : cases) {
        VLoginFailures::clear();
        backendRefusal = c.refusal;
        auto sHolder = ZBRef<ScriptedSession>::adopt(new ScriptedSession(outsider, 9));
        ScriptedSession& s = *sHolder;
        auto attempt = [&](VStreamLogin::ProxyConnect connect) {
            return s.openAccountOrProxy(VAccessMode::IMAP, saslClearTextMethod, "elsewhere", 9, nullptr,
                                        nullptr, thePassword, connect);
        };
        for (int i = 0; i < VLoginFailures::plainFailures; i++) EXPECT_EQ(attempt(refuseAsBackend).error, c.refusal);
        unsigned int now = ZTMonotonicSeconds();
        EXPECT_EQ(VLoginFailures::failed(0xCB007106, "elsewhere", now), VLoginFailures::delayFor(c.counted + 1))
            << c.refusal->cString();
        EXPECT_EQ(attempt(acceptRelay).outcome, VStreamLogin::LoginResult::proxying);
        EXPECT_EQ(VLoginFailures::failed(0xCB007107, "elsewhere@example.test", now), VLoginFailures::delayFor(1))
            << c.refusal->cString();
    }
    VLoginFailures::clear();
}

// A session on one end of pair, logged in for "elsewhere" and relayed to the back-end listening
// on portForRelay, with early as the bytes its client sent behind the login; null when the
// login did not end in a relay.
ZBRef<ScriptedSession> relayedSession(int (&pair)[2], int id, const char* early)
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {};
    auto s = ZBRef<ScriptedSession>::adopt(new ScriptedSession(insider, id));
    s->attachSockets(pair[0], early, unsigned(std::strlen(early)));
    backendToName = 0x0A000009;
    VStreamLogin::LoginResult result = s->openAccountOrProxy(
        VAccessMode::IMAP, saslClearTextMethod, "elsewhere", 9, nullptr, nullptr, thePassword,
        [](VStream&, VClientStream& backend, const char*, unsigned, const char*, const char*,
           const char*, bool&) { return backend.openConnection(0x7F000001, portForRelay); });
    if (result.outcome != VStreamLogin::LoginResult::proxying) return {};
    return s;
}

TEST_F(Login, RelayCopiesBothWaysWithoutLoggingTheBytes)
{
    // The back-end answers each chunk in upper case.
    int listener = -1;
    portForRelay = kerneltest::freePort();
    ASSERT_EQ(ZTCreateListenerSocket(&listener, portForRelay, 0x7F000001), nullptr);
    std::thread backendThread([&] {
        unsigned address;
        int fd = -1;
        if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
        char buffer[256];
        unsigned n = 0;
        while (ZTReadFromSocket(fd, buffer, sizeof buffer, 10, &n) == nullptr && n > 0) {
            for (unsigned i = 0; i < n; i++) buffer[i] = char(toupper(buffer[i]));
            (void)ZTWriteToSocket(fd, buffer, n, 10);
        }
        ZTCloseSocket(&fd);
    });
    int pair[2];
    // Bytes the client sent right behind its login go first.
    auto sHolder = relayedSession(pair, 10, "early secret ");
    ASSERT_NE(sHolder.get(), nullptr);
    ScriptedSession& s = *sHolder;
    s.setInputFill(13);
    theLog->clear();
    std::thread relay([&] { s.doProxyJob(); });
    ASSERT_TRUE(kerneltest::sendAll(pair[1], "hello\n"));
    std::string got;
    char c;
    while (got.size() < 19 && ::read(pair[1], &c, 1) == 1) got += c;
    EXPECT_EQ(got, "EARLY SECRET HELLO\n");
    ::shutdown(pair[1], SHUT_RDWR);
    relay.join();
    static_cast<VClientStream*>(s.backend())->closeConnection();
    backendThread.join();
    ZTCloseListenerSocket(&listener);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_EQ(theLog->count("client has closed the connection"), 1);
    for (const std::string& line : theLog->snapshot()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
}

// An IMAP literal of text: its "{n}" line end, then the text.
std::string literal(const std::string& text, const char* marker = "{")
{
    return marker + std::to_string(text.size()) + "}\r\n" + text;
}

TEST(RelayLineWatch, FindsTheBackendsFarewellButNotInsideLiterals)
{
    const std::string body = "Subject: x\r\n\r\n* BYE from the body\r\n* bye\r\n";
    struct Case {
        const char* name;
        std::string stream;
        bool seen;
    };
    const Case cases[] = {
        {"a farewell after other lines", "* OK ready\r\na OK done\r\n* BYE leaving\r\n", true},
        {"a farewell in message text", "* 1 FETCH (BODY[] " + literal(body) + ")\r\ne OK\r\n", false},
        {"a binary literal", "* 1 FETCH (BINARY[] " + literal(body, "~{") + ")\r\n", false},
        {"two literals on one response",
         "* 1 FETCH (BODY[HEADER] " + literal(body) + " BODY[TEXT] " + literal(body) + ")\r\n", false},
        {"the farewell behind a literal", "* 1 FETCH (BODY[] " + literal(body) + ")\r\n* BYE now\r\n", true},
        // Text that itself ends a line in "{n}" is content, and starts no literal.
        {"a literal's text ending in a marker",
         "* 1 FETCH (BODY[] " + literal("x\r\n{40}\r\n") + ")\r\n* BYE now\r\n", true},
        {"an empty literal", "* 1 FETCH (BODY[] {0}\r\n)\r\n* BYE now\r\n", true},
        {"no number in the braces", "* OK {x}\r\n* OK {}\r\n* OK 5}\r\n* BYE now\r\n", true},
        // A status line's text is free: a "{n}" ending it announces nothing.
        {"status texts ending in a marker",
         "* OK [ALERT] see {9}\r\na1 NO no such {12}\r\nx bad {3}\r\n* BYE now\r\n", true},
        {"a mailbox name as a literal", "* LIST () \"/\" {5}\r\n* BYE)\r\n* BYE now\r\n", true},
        {"a literal announced by a status-like name", "* 2 FETCH (OK {6}\r\n* BYE )\r\n", false},
        // Lines whose start passes the bytes kept of a line's head.
        {"a long line announcing a literal",
         "* 12 FETCH (UID 4711 FLAGS (\\Seen \\Answered) BODY[HEADER] " + literal(body) + ")\r\n", false},
        {"a long status text ending in a marker",
         "a1 OK [READ-WRITE] the mailbox is open and selected {9}\r\n* BYE now\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& text = c.stream;
        // Whole, cut in two at every place, and a byte at a time.
        for (size_t cut = 0; cut <= text.size() + 1; cut++) {
            ScriptedSession::RelayLineWatch watch{"* BYE ", true};
            if (cut <= text.size()) {
                watch.feed(text.data(), unsigned(cut));
                watch.feed(text.data() + cut, unsigned(text.size() - cut));
            } else {
                for (char b : text) watch.feed(&b, 1);
            }
            EXPECT_EQ(watch.seen, c.seen) << "cut at " << cut;
        }
    }
}

// A client's farewell is its whole command, as the session reads it; other lines and longer
// words are not.
TEST(RelayLineWatch, TakesTheClientsWholeCommandOnly)
{
    const struct {
        const char* stream;
        bool seen;
    } cases[] = {
        {"QUIT\r\n", true},
        {"STAT\r\nquit\n", true},
        {"  Quit now\r\n", true},
        {"QUITX\r\nQUIT-\r\nQUI\r\nXQUIT\r\n", false},
        {"QUIT\rX\r\nQUIT\tX\r\n", false},
        {"NOOP QUIT\r\nQUIT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        const std::string text = c.stream;
        for (size_t cut = 0; cut <= text.size(); cut++) {
            ScriptedSession::RelayLineWatch watch{"QUIT"};
            watch.feed(text.data(), unsigned(cut));
            watch.feed(text.data() + cut, unsigned(text.size() - cut));
            EXPECT_EQ(watch.seen, c.seen) << "cut at " << cut;
        }
    }
}

// Bytes of every value, in runs longer than any buffer of the relay.
std::string noise(size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

// Reads until length bytes came or the peer ended, waiting at most 20 s for each piece.
std::string readUpTo(int fd, size_t length)
{
    std::string got;
    char buffer[8192];
    unsigned n = 0;
    while (got.size() < length &&
           ZTReadFromSocket(fd, buffer, unsigned(std::min(sizeof buffer, length - got.size())), 20,
                            &n) == nullptr)
        got.append(buffer, n);
    return got;
}

TEST_F(Login, RelayCarriesLargeTransfersWholeAndEitherEndEndsIt)
{
    // A client that sends a large literal, reads it back and half-closes; a back-end that sends
    // a large reply and closes behind it. Several full buffers in a row each way.
    struct Case {
        const char* name;
        size_t fromClient;
        size_t fromBackend;
        const char* endLine;
        // The client half-closes right behind what it sent, before the echo came back.
        bool halfCloseFirst = false;
    };
    const Case cases[] = {
        {"client sends, back-end echoes, client half-closes", 3 * 65536 + 1234, 0,
         "client has closed the connection"},
        {"back-end sends and closes", 0, 5 * 65536 + 77, "server has closed the connection"},
        {"client sends and half-closes, the echo still comes back", 3 * 65536 + 1234, 0,
         "client has closed the connection", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = noise(c.fromClient + c.fromBackend, 7);
        int listener = -1;
        portForRelay = kerneltest::freePort();
        ASSERT_EQ(ZTCreateListenerSocket(&listener, portForRelay, 0x7F000001), nullptr);
        std::promise<bool> backendSawEnd;
        std::thread backendThread([&] {
            unsigned address;
            int fd = -1;
            if (ZTAcceptConnectionOnSocket(listener, &address, &fd) != nullptr) return;
            if (c.fromBackend > 0) {
                (void)ZTWriteToSocket(fd, sent.data(), unsigned(sent.size()), 20);
                ZTCloseSocket(&fd);
                return;
            }
            char buffer[10000];
            unsigned n = 0;
            ZTError error = nullptr;
            while ((error = ZTReadFromSocket(fd, buffer, sizeof buffer, 20, &n)) == nullptr)
                (void)ZTWriteToSocket(fd, buffer, n, 20);
            backendSawEnd.set_value(error == &ZTSocketReadingEndError);
            ZTCloseSocket(&fd);
        });
        int pair[2];
        auto sHolder = relayedSession(pair, 11, "");
        ASSERT_NE(sHolder.get(), nullptr);
        ScriptedSession& s = *sHolder;
        theLog->clear();
        auto relay = std::async(std::launch::async, [&] { s.doProxyJob(); });
        std::thread writer([&] {
            if (c.fromClient == 0) return;
            (void)ZTWriteToSocket(pair[1], sent.data(), unsigned(sent.size()), 20);
            if (c.halfCloseFirst) ::shutdown(pair[1], SHUT_WR);
        });
        EXPECT_TRUE(readUpTo(pair[1], sent.size()) == sent);
        writer.join();
        // A half-close reaches the back-end, whose close then ends the relay.
        if (c.fromClient > 0 && !c.halfCloseFirst) ::shutdown(pair[1], SHUT_WR);
        bool ended = relay.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended);
        if (!ended) ::shutdown(pair[0], SHUT_RDWR);
        relay.get();
        static_cast<VClientStream*>(s.backend())->closeConnection();
        if (c.fromClient > 0) {
            EXPECT_TRUE(backendSawEnd.get_future().get());
        }
        backendThread.join();
        ZTCloseListenerSocket(&listener);
        ::close(pair[0]);
        ::close(pair[1]);
        EXPECT_EQ(theLog->count(c.endLine), 1);
    }
}

}  // namespace
