// SMTP sessions in-process, on the real queue, with a test account opener in place of the
// account layer (no stored accounts exist yet) and a faked cluster membership: AUTH LOGIN,
// PLAIN and CRAM-MD5 through Python's smtplib and nothing of them in the log; STARTTLS with
// the independent SSL 3.0 client and EHLO again over the secure channel; TARGET and STORE.

// system
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"

// mailformats
#include "mailformats/MailUtils.h"

// crypto
#include "crypto/CRYTLS.h"

// kernel
#include "kernel/VClusterSecret.h"
#include "kernel/VCryptography.h"
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VLoginFailures.h"
#include "kernel/VSettings.h"
#include "kernel/VStreamDispatch.h"
#include "kernel/VStreamLogin.h"
#include "kernel/VTLS.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VTempFile.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPInput.h"

// tests
#include "tests/TestPeers.h"
#include "tests/support/Eventually.h"
#include "tests/transfer/ScriptedSink.h"
#include "tests/queue/QueueRig.h"

namespace {

// Failed logins wait 100 ms and more, not seconds (less a clock tick, as the client times them).
constexpr int failedLoginUnit = 50;

}  // namespace

namespace {

const char* const thePassword = "s3cret-Pa55";

class RecordingLog : public VLog {
public:
    void log(const char* source, const char* name, int level, const char* format,
             ZTLogArgs args) override
    {
        char text[1024];
        char* end = ZTFormLogLine(format, args, text, sizeof text - 1);
        *end = 0;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::string(source ? source : "") + " " + (name ? name : "") + " " +
                        std::to_string(level) + " " + text);
    }
    std::string all() { return since(0); }
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines.size();
    }
    // The lines from the first-th on, one a line.
    std::string since(size_t first)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::string text;
        for (size_t i = first; i < lines.size(); i++) text += lines[i] + "\n";
        return text;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

RecordingLog* theLog = nullptr;

// "user" may do everything; "norelay" lacks the Relay service; "elsewhere" is held by another
// server of the cluster.
VLoginAccount* openTestAccount(const char* name, ZTError& error, unsigned int*,
                               char (*accountAddress)[255], char (*)[255], unsigned int*)
{
    std::string n = name;
    if (n.size() > 13 && n.compare(n.size() - 13, 13, "@example.test") == 0) n.resize(n.size() - 13);
    if (n == "elsewhere") {
        error = &VDomain::AccountShouldProxy;
        return nullptr;
    }
    if (n != "user" && n != "norelay") {
        error = &VAccount::AccountNotFoundError;
        return nullptr;
    }
    VAccount* account = new VAccount(n.c_str(), "example.test");
    account->setPassword(thePassword);
    account->domainAccessModes().enableAll();
    if (n == "norelay") account->domainAccessModes().enable(VAccessMode::Relay, false);
    if (accountAddress != nullptr) std::snprintf(*accountAddress, 255, "%s@example.test", n.c_str());
    error = nullptr;
    return account;
}

constinit const VStreamLogin::AccountOpener testOpener{
    openTestAccount, &VDomain::BadAccountNameError, &VDomain::AccountShouldProxy,
    &VDomain::AccountHasMovedError};

std::atomic<bool> loopbackIsMember{false};
std::mutex handedMutex;
std::vector<std::string> handedOff;
std::vector<unsigned int> handedNumbers;
bool fakeCluster(unsigned int address) { return loopbackIsMember.load() && address == 0x7F000001; }

ZTError ownCertificate(unsigned int, char (*domainName)[255])
{
    std::snprintf(*domainName, 255, "main.example");
    return nullptr;
}

using testpeers::run;


using sinktest::freePort;
using testsupport::eventually;

// A raw client: lines out, one whole reply in.
class Client {
public:
    explicit Client(unsigned short port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        greeting = reply();
    }
    ~Client()
    {
        if (fd != -1) ::close(fd);
    }
    void send(const std::string& text) { (void)::write(fd, text.data(), text.size()); }
    // Drops the connection with a reset, as a peer that went away does.
    void reset()
    {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
        fd = -1;
    }
    // The last line of the reply; "" when the connection closed.
    std::string reply()
    {
        for (;;) {
            size_t end;
            while ((end = buffer.find("\r\n")) != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                if (line.size() < 4 || line[3] != '-') return line;
            }
            char chunk[4096];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return "";
            buffer.append(chunk, size_t(n));
        }
    }
    std::string command(const std::string& line)
    {
        send(line + "\r\n");
        return reply();
    }
    // The next count bytes, fewer when the connection ends or the wait times out.
    std::string read(size_t count)
    {
        char chunk[4096];
        ssize_t n = 1;
        while (buffer.size() < count && (n = ::read(fd, chunk, sizeof chunk)) > 0)
            buffer.append(chunk, size_t(n));
        std::string out = buffer.substr(0, count);
        buffer.erase(0, out.size());
        return out;
    }
    // Everything up to the end of the connection; closed is false when the wait timed out.
    std::string rest(bool& closed)
    {
        std::string out;
        out.swap(buffer);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
        closed = n == 0;
        return out;
    }
    bool connected = false;
    std::string greeting;

private:
    int fd;
    std::string buffer;
};

class SMTPSessions : public ::testing::Test {
protected:
    static inline QueueRig* rig = nullptr;
    static inline VSMTP* smtp = nullptr;
    static inline unsigned short port = 0;
    static inline std::string base;

    static void SetUpTestSuite()
    {
        ZTThread::init();
        ZTHost::init();
        ZTInitNonExactTime();
        signal(SIGPIPE, SIG_IGN);
        theLog = new RecordingLog();
        SystemLog.store(theLog);
        LogEverything = true;
        theServerLogLevel = 5;
        quickMonitorLock = new ZTLock("quick monitor");
        char folder[] = "/tmp/smtptest.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        base = folder;
        // The module joins before the enqueuer starts walking the module list, as at start-up.
        rig = new QueueRig(base + "/base", 1, [](VMessage* message, VAddress* address) {
            std::lock_guard<std::mutex> guard(handedMutex);
            handedOff.push_back(address->getAddress());
            handedNumbers.push_back(message->getID().numericValue());
        }, [] {
            VIPLists::init();
            ZBAutoreleasePool pool;
            smtp = new VSMTP();
        });
        ASSERT_TRUE(rig->started);
        VTLSSession::init();
        VCryptography::init();
        TLSDomainHooks.hasActiveCert = ownCertificate;
        VStreamLogin::setAccountOpener(&testOpener);
        VSMTPInput::setClusterMemberTest(fakeCluster);
        VLoginFailures::setDelayUnit(failedLoginUnit);
        ZBAutoreleasePool pool;
        port = freePort();
        std::string text = "{ VerifyReturnPath = nobody; Listener = { MaxInputChannels = 10; Ports = "
                           "({ PortNumber = " + std::to_string(port) + "; PortAddress = 127.0.0.1; }); }; }";
        const char* cursor = text.c_str();
        ZTError error = nullptr;
        auto* dictionary = static_cast<ZTDictionary*>(
            ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
        ASSERT_NE(dictionary, nullptr);
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(*dictionary, ZTObject::plainObject));
        dictionary->release();
        ASSERT_TRUE(smtp->setSettings(settings.get()));
        for (int i = 0; i < 200 && !Client(port).connected; i++) usleep(20000);
    }
    static void TearDownTestSuite()
    {
        VStreamLogin::setAccountOpener(nullptr);
        VSMTPInput::setClusterMemberTest(nullptr);
        VLoginFailures::setDelayUnit(1000);
        VLoginFailures::clear();
        delete rig;
        VCryptography::retire();
        VTLSSession::retire();
        (void)std::system(("rm -rf " + base).c_str());
    }

    std::string python(const std::string& code)
    {
        return run("timeout 60 python3 -c '" + code + "'");
    }
    static void expectTakenBack(const std::function<void(Client&)>& begin, const std::string& text,
                                const char* kept);
};

TEST_F(SMTPSessions, AuthenticatesWithEveryMethodAndLogsNoCredential)
{
    for (const char* method : {"LOGIN", "PLAIN", "CRAM-MD5"}) {
        std::string out = python(
            "import smtplib\n"
            "s = smtplib.SMTP(\"127.0.0.1\", " + std::to_string(port) + ", timeout=30)\n"
            "s.ehlo(\"client.example\")\n"
            "s.user, s.password = \"user\", \"" + thePassword + "\"\n"
            "print(s.auth(\"" + method + "\", getattr(s, \"auth_" +
            (std::string(method) == "CRAM-MD5" ? "cram_md5" : std::string(method) == "LOGIN" ? "login" : "plain") +
            "\"), initial_response_ok=True))\n"
            "print(\"again\", s.auth(\"PLAIN\", s.auth_plain)[0])\n"
            "s.password = \"wrong\"\n"
            "t = smtplib.SMTP(\"127.0.0.1\", " + std::to_string(port) + ", timeout=30)\n"
            "t.ehlo(\"client.example\")\n"
            "t.user, t.password = \"user\", \"wrong\"\n"
            "try:\n"
            "    t.auth(\"" + method + "\", getattr(t, \"auth_" +
            (std::string(method) == "CRAM-MD5" ? "cram_md5" : std::string(method) == "LOGIN" ? "login" : "plain") +
            "\"), initial_response_ok=True)\n"
            "except smtplib.SMTPAuthenticationError as e:\n"
            "    print(\"refused\", e.smtp_code)\n"
            "s.quit(); t.quit()\n");
        EXPECT_NE(out.find("(235, b'user@example.test relaying authenticated')"), std::string::npos) << method << out;
        EXPECT_NE(out.find("again 503"), std::string::npos) << method << out;
        EXPECT_NE(out.find("refused 535"), std::string::npos) << method << out;
    }
    // An account without Relay authenticates, and relaying stays refused.
    Client c(port);
    c.command("EHLO client.example");
    std::string plain = "AG5vcmVsYXkAczNjcmV0LVBhNTU=";  // "\0norelay\0s3cret-Pa55"
    EXPECT_EQ(c.command("AUTH PLAIN " + plain), "235 norelay@example.test  authenticated");
    // A "*" answer to a prompt cancels.
    Client d(port);
    EXPECT_EQ(d.command("AUTH LOGIN").substr(0, 4), "334 ");
    EXPECT_EQ(d.command("*").substr(0, 4), "501 ");
    std::string log = theLog->all();
    for (const std::string& secret : {std::string(thePassword), plain, std::string("czNjcmV0LVBhNTU"),
                                      std::string("dXNlcg")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Refused AUTH commands get the codes clients act on: a cancelled exchange or a response
// before CRAM-MD5's challenge 501, a method the server lacks 504, AUTH after a login or inside a transaction 503 (smtplib takes 503 to a
// second login as done).
TEST_F(SMTPSessions, AuthRefusalsGetTheirOwnCodes)
{
    const std::string good = "AUTH PLAIN AHVzZXIAczNjcmV0LVBhNTU=";  // "\0user\0s3cret-Pa55"
    const std::vector<std::vector<std::pair<std::string, std::string>>> sessions = {
        {{"AUTH LOGIN", "334 "}, {"*", "501 "}, {"AUTH PLAIN", "334 "}, {"*", "501 "}},
        {{"AUTH XYZZY", "504 "}, {good, "235 "}},
        // CRAM-MD5 opens with the server's challenge: a response ahead of it is refused.
        {{"AUTH CRAM-MD5 dXNlciAwMTIz", "501 authentication failed: mechanism takes no initial response"},
         {"AUTH CRAM-MD5 =", "501 "},
         {good, "235 "}},
        {{good, "235 "}, {good, "503 "}, {"AUTH LOGIN", "503 "}},
        {{"MAIL FROM:<a@example.test>", "250 "}, {good, "503 "}, {"RSET", "250 "}, {good, "235 "}},
    };
    for (const auto& steps : sessions) {
        Client c(port);
        c.command("EHLO client.example");
        for (const auto& [command, reply] : steps)
            EXPECT_EQ(c.command(command).substr(0, reply.size()), reply) << command;
    }
}

// A client that does not wait for the 334 sends its credentials anyway; refused before any
// challenge, they arrive as command lines, and the trace must not show them.
TEST_F(SMTPSessions, CredentialsSentAfterARefusedAuthStayOutOfTheTrace)
{
    const std::string good = "AUTH PLAIN AHVzZXIAczNjcmV0LVBhNTU=";
    const struct {
        std::vector<std::string> before;
        std::string auth;
        std::string refusal;
        std::vector<std::string> unasked;
    } cases[] = {
        {{good}, "AUTH PLAIN", "503 ", {"AHVzZXIAdW5hc2tlZC1vbmU="}},
        {{"MAIL FROM:<a@example.test>"}, "AUTH LOGIN", "503 ", {"dW5hc2tlZC11c2Vy", "dW5hc2tlZC10d28="}},
        {{}, "AUTH XYZZY", "504 ", {"dW5hc2tlZC10aHJlZQ=="}},
        {{good}, "AUTH LOGIN dW5hc2tlZC11c2Vy", "503 ", {"dW5hc2tlZC1mb3Vy"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        Client client(port);
        client.command("EHLO client.example");
        for (const std::string& line : c.before) client.command(line);
        EXPECT_EQ(client.command(c.auth).substr(0, c.refusal.size()), c.refusal) << c.auth;
        for (const std::string& line : c.unasked) EXPECT_EQ(client.command(line).substr(0, 4), "500 ") << line;
        // The lines after those are traced again.
        std::string mark = "NOOP traced-" + std::to_string(++round);
        for (int i = 0; i < 2; i++) client.command(mark);
        std::string log = theLog->all();
        for (const std::string& line : c.unasked) EXPECT_EQ(log.find(line), std::string::npos) << line;
        EXPECT_NE(log.find("inp: " + mark), std::string::npos) << c.auth;
    }
}

TEST_F(SMTPSessions, StartTLSWithTheSSL3PeerThenEHLOAgain)
{
    std::string out = run("(printf 'EHLO again.example\\r\\nQUIT\\r\\n'; sleep 2) | timeout 30 " +
                          testpeers::ssl3Peer() +
                          " s_client -provider legacy -provider default -connect 127.0.0.1:" +
                          std::to_string(port) +
                          " -starttls smtp -ssl3 -cipher 'RC4-MD5:@SECLEVEL=0' -ign_eof -crlf");
    EXPECT_NE(out.find("Protocol  : SSLv3"), std::string::npos) << out;
    size_t again = out.find("we trust you again.example");
    ASSERT_NE(again, std::string::npos) << out;
    // Over the secure channel STARTTLS is no longer offered.
    EXPECT_EQ(out.find("250-STARTTLS", again), std::string::npos) << out;
    EXPECT_NE(out.find("221 ", again), std::string::npos) << out;
}

TEST_F(SMTPSessions, StartTLSTakesWhatFollowsItAsTheStartOfTheHandshake)
{
    // Text in the same packet as STARTTLS was sent in the clear: it is never answered as a
    // command; the handshake fails on it with its alert and the session ends.
    {
        Client c(port);
        c.command("EHLO client.example");
        c.send("STARTTLS\r\nNOOP\r\n");
        EXPECT_EQ(c.reply(), "220 please start a TLS connection");
        bool closed = false;
        EXPECT_EQ(c.rest(closed), std::string("\x15\x03\x00\x00\x02\x02\x28", 7));
        EXPECT_TRUE(closed) << "the session did not end";
    }
    // A client hello there is the handshake's start: the server answers it at once with its
    // ServerHello, where it used to be dropped and the session waited out the command time-out.
    const std::string hello(std::string("\x16\x03\x00\x00\x2d\x01\x00\x00\x29\x03\x00", 11) +
                            std::string(32, 'r') + std::string("\x00\x00\x02\x00\x04\x01\x00", 7));
    Client c(port);
    c.command("EHLO client.example");
    auto start = std::chrono::steady_clock::now();
    c.send("STARTTLS\r\n" + hello);
    EXPECT_EQ(c.reply(), "220 please start a TLS connection");
    std::string answer = c.read(6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(answer.substr(0, 3), std::string("\x16\x03\x00", 3));
    EXPECT_EQ(answer.substr(5), std::string("\x02"));  // server_hello
}

// Each step answers its errors with its own code: AUTH and TARGET tell an account held by
// another server apart from the rest.
namespace {

// The Base64 challenge of a "334 " reply.
std::string challengeOf(const std::string& reply) { return reply.size() > 4 ? reply.substr(4) : ""; }

std::string decoded(const std::string& text)
{
    std::vector<char> out(text.size() + 1);
    return std::string(out.data(), DecodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
}

std::string encoded(const std::string& text)
{
    std::vector<char> out(Base64EncodedLength(unsigned(text.size())) + 1);
    return std::string(out.data(), EncodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
}

// Milliseconds the command took to be answered.
long long timed(Client& client, const std::string& command, std::string& reply)
{
    auto start = std::chrono::steady_clock::now();
    reply = client.command(command);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// AUTH CLUSTER answered with the secret's MAC over the session's challenge.
std::string proveCluster(Client& client)
{
    std::string reply = client.command("AUTH CLUSTER");
    if (reply.substr(0, 4) != "334 ") return reply;
    char mac[VClusterSecret::macHexLength + 1];
    EXPECT_TRUE(VClusterSecret::signHex({"smtp cluster", decoded(challengeOf(reply))}, mac));
    return client.command(encoded(mac));
}

}  // namespace

TEST_F(SMTPSessions, ErrorsGetTheReplyOfTheStepTheyStopped)
{
    loopbackIsMember = true;
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    const std::string elsewhere = VDomain::AccountShouldProxy.cString();
    const std::string unknown = VAccount::AccountNotFoundError.cString();
    const struct {
        std::string command;
        std::string reply;
    } cases[] = {
        {"AUTH PLAIN AGVsc2V3aGVyZQBwdw==", "435 " + elsewhere},  // "\0elsewhere\0pw"
        // An unknown name is refused like a wrong password: "\0nobody\0pw".
        {"AUTH PLAIN AG5vYm9keQBwdw==", "535 authentication failed: incorrect password"},
        {"TARGET elsewhere example.test", "400 " + elsewhere},
        {"TARGET nobody example.test", "500 " + unknown},
    };
    for (const auto& c : cases) {
        Client client(port);
        client.command("EHLO client.example");
        if (c.command.rfind("TARGET", 0) == 0) {
            EXPECT_EQ(proveCluster(client), "235 cluster peer authenticated");
        }
        EXPECT_EQ(client.command(c.command), c.reply) << c.command;
    }
    loopbackIsMember = false;
    VClusterSecret::setForTesting(nullptr);
}

// From the seventh protocol error on, each reply waits two seconds: clients that make errors
// wait without holding the workers, so a new client still gets its greeting meanwhile.
TEST_F(SMTPSessions, ErrorDelaysKeepNoOneFromAWorker)
{
    VStreamDispatch* pool = smtp->getListener(nullptr)->getDispatcher();
    pool->setMaxWorkers(2);
    std::vector<std::unique_ptr<Client>> erring;
    for (int i = 0; i < 3; i++) {
        erring.push_back(std::make_unique<Client>(port));
        ASSERT_EQ(erring.back()->greeting.substr(0, 4), "220 ");
        std::string wrong;
        for (int k = 0; k < 30; k++) wrong += "WRONG\r\n";
        erring.back()->send(wrong);
    }
    EXPECT_TRUE(eventually([&] { return pool->getWorkersWaitingOnPeers() == 3; }));
    Client fresh(port);
    EXPECT_EQ(fresh.greeting.substr(0, 4), "220 ");
    // Greeted while every erring session still waits in its delays (twenty errors end one).
    EXPECT_EQ(pool->getBusyChannels(), 4);
    EXPECT_EQ(fresh.command("QUIT").substr(0, 4), "221 ");
    for (auto& client : erring) client->reset();
    EXPECT_TRUE(eventually([&] { return pool->getBusyChannels() == 0; }, std::chrono::seconds(30)));
    pool->setMaxWorkers(VStreamDispatch::defaultMaxWorkers);
}

TEST_F(SMTPSessions, ClusterCommandsOnlyFromMembers)
{
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    {
        loopbackIsMember = false;
        Client c(port);
        EXPECT_EQ(c.command("TARGET user example.test"), "410 you are not a cluster member");
        // AUTH CLUSTER from outside the cluster is a failed login: answered after its delay.
        std::string refused;
        EXPECT_GE(timed(c, "AUTH CLUSTER", refused), 2 * failedLoginUnit - 10);
        EXPECT_EQ(refused, "410 you are not a cluster member");
        // STORE before any TARGET drops the connection without a reply.
        EXPECT_EQ(c.command("STORE <a@b.example>"), "");
    }
    loopbackIsMember = true;
    {
        // A member's address alone is not enough, nor a wrong or replayed proof.
        Client first(port);
        EXPECT_EQ(first.command("TARGET user example.test"), "410 you are not a cluster member");
        std::string reply = first.command("AUTH CLUSTER");
        ASSERT_EQ(reply.substr(0, 4), "334 ");
        char mac[VClusterSecret::macHexLength + 1];
        ASSERT_TRUE(VClusterSecret::signHex({"smtp cluster", decoded(challengeOf(reply))}, mac));
        std::string wrong;
        EXPECT_GE(timed(first, encoded(std::string(40, '0')), wrong), 2 * failedLoginUnit - 10);
        EXPECT_EQ(wrong.substr(0, 4), "535 ");
        EXPECT_EQ(first.command("TARGET user example.test"), "410 you are not a cluster member");
        Client second(port);
        EXPECT_EQ(second.command("AUTH CLUSTER").substr(0, 4), "334 ");
        EXPECT_EQ(second.command(encoded(mac)).substr(0, 4), "535 ");
        EXPECT_EQ(second.command("TARGET user example.test"), "410 you are not a cluster member");
    }
    Client c(port);
    EXPECT_EQ(proveCluster(c), "235 cluster peer authenticated");
    // A relayed login from a member: the back-end's side of AUTH PROXY, never logged.
    {
        VStreamLogin::setClusterPeerTest(fakeCluster);
        char parameter[600];
        unsigned int n = VStreamLogin::formProxyParameter(0x7F000001, "CLRTXT", "user", nullptr,
                                                          thePassword, parameter, sizeof parameter);
        ASSERT_GT(n, 0u);
        // The parameter alone, without the answer to a challenge, is refused.
        Client inline_(port);
        EXPECT_EQ(inline_.command("AUTH PROXY " + encoded(parameter)).substr(0, 4), "535 ");
        Client proxied(port);
        std::string challenge = proxied.command("AUTH PROXY");
        ASSERT_EQ(challenge.substr(0, 4), "334 ");
        std::string answer;
        ASSERT_EQ(VStreamLogin::formProxyAnswer(challenge.data() + 4, unsigned(challenge.size() - 4),
                                                parameter, answer),
                  nullptr);
        EXPECT_EQ(proxied.command(answer), "235 user@example.test relaying authenticated");
        EXPECT_EQ(theLog->all().find(answer.substr(0, 12)), std::string::npos);
        // The same answer on another connection (another challenge) is worth nothing.
        Client replayed(port);
        EXPECT_EQ(replayed.command("AUTH PROXY").substr(0, 4), "334 ");
        EXPECT_EQ(replayed.command(answer).substr(0, 4), "535 ");
        VStreamLogin::setClusterPeerTest(nullptr);
    }
    EXPECT_EQ(c.command("TARGET nobody example.test"), "500 unknown user account");
    EXPECT_EQ(c.command("TARGET user example.test"), "250 user account opened");
    c.send("STORE <from@remote.example>\r\nSubject: stored\r\n\r\n..dot\r\n.\r\n");
    std::string reply = c.reply();
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    EXPECT_NE(reply.find("message stored"), std::string::npos) << reply;
    EXPECT_EQ(c.command("NOOP"), "250 OK");
    loopbackIsMember = false;
    bool delivered = false;
    for (int i = 0; i < 500 && !delivered; i++) {
        {
            std::lock_guard<std::mutex> guard(handedMutex);
            delivered = std::find(handedOff.begin(), handedOff.end(), "<user@example.test>") != handedOff.end();
        }
        if (!delivered) usleep(20000);
    }
    EXPECT_TRUE(delivered);
}


// A client that sees no answer to its message sends it again later: a message whose 250
// could not be written is taken back, not kept as well. begin brings the session to where
// text ends a message; kept is the log's word for a message that was kept.
void SMTPSessions::expectTakenBack(const std::function<void(Client&)>& begin,
                                   const std::string& text, const char* kept)
{
    // The reset must reach the session before its 250 does; a client thread held up between
    // its send and its reset lets the 250 through, so a few tries are allowed.
    std::string log;
    bool takenBack = false;
    for (int attempt = 0; attempt < 5 && !takenBack; attempt++) {
        const size_t mark = theLog->size();
        {
            Client c(port);
            begin(c);
            c.send(text);
            c.reset();
        }
        // The session's last word on the message: withdrawn, or kept (and then handed on).
        for (int i = 0; i < 500; i++) {
            log = theLog->since(mark);
            if (log.find(" withdrawn\n") != std::string::npos ||
                log.find("failed to withdraw") != std::string::npos ||
                log.find(kept) != std::string::npos)
                break;
            usleep(20000);
        }
        takenBack = log.find("message taken back") != std::string::npos;
    }
    ASSERT_TRUE(takenBack) << log;
    // The file's number, from its own line ("TEMPFILE <number> <level> withdrawn").
    size_t withdrawn = log.find(" withdrawn\n");
    ASSERT_NE(withdrawn, std::string::npos) << log;
    size_t line = log.rfind("TEMPFILE ", withdrawn);
    ASSERT_NE(line, std::string::npos) << log;
    unsigned int number = unsigned(std::strtoul(log.c_str() + line + 9, nullptr, 10));
    struct stat st;
    EXPECT_NE(::stat((base + "/base/Queue/" + std::to_string(number) + ".msg").c_str(), &st), 0);
    std::lock_guard<std::mutex> guard(handedMutex);
    EXPECT_EQ(std::count(handedNumbers.begin(), handedNumbers.end(), number), 0);
}

TEST_F(SMTPSessions, AStoreWhoseAnswerCannotBeWrittenIsTakenBack)
{
    loopbackIsMember = true;
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    expectTakenBack([](Client& c) {
        EXPECT_EQ(proveCluster(c), "235 cluster peer authenticated");
        EXPECT_EQ(c.command("TARGET user example.test"), "250 user account opened");
    }, "STORE <from@remote.example>\r\nSubject: unanswered\r\n\r\nbody\r\n.\r\n",
                    "frontend message stored");
    loopbackIsMember = false;
    VClusterSecret::setForTesting(nullptr);
}

// A message past what a queue file holds is refused for good at the dot, as one past the
// announced limit is, not with a failure the client would retry.
TEST_F(SMTPSessions, AMessagePastTheQueueFileMaximumIsRefusedAsTooLarge)
{
    struct Restore {
        ~Restore() { VTempFile::setWriteLimitForTests(VTempFile::maxFileSize); }
    } restore;
    VTempFile::setWriteLimitForTests(8192);
    Client c(port);
    EXPECT_EQ(c.command("EHLO client.example").substr(0, 4), "250 ");
    EXPECT_EQ(c.command("MAIL FROM:<from@remote.example>").substr(0, 4), "250 ");
    EXPECT_EQ(c.command("RCPT TO:<user@example.test>").substr(0, 4), "250 ");
    EXPECT_EQ(c.command("DATA").substr(0, 4), "354 ");
    std::string body = "Subject: huge\r\n\r\n";
    for (int i = 0; i < 400; i++) body += std::string(70, 'x') + "\r\n";
    c.send(body + ".\r\n");
    EXPECT_EQ(c.reply(), "552 message exceeds the fixed maximum message size");
    EXPECT_EQ(c.command("RSET").substr(0, 4), "250 ");
    // The session goes on and takes the next message.
    EXPECT_EQ(c.command("MAIL FROM:<from@remote.example>").substr(0, 4), "250 ");
    EXPECT_EQ(c.command("RCPT TO:<user@example.test>").substr(0, 4), "250 ");
    EXPECT_EQ(c.command("DATA").substr(0, 4), "354 ");
    c.send("Subject: small\r\n\r\nbody\r\n.\r\n");
    EXPECT_EQ(c.reply().substr(0, 4), "250 ");
}

// Also a stopping server's sessions: their connections end between the message's commit and
// its 250.
TEST_F(SMTPSessions, AMessageWhose250CannotBeWrittenIsTakenBack)
{
    expectTakenBack([](Client& c) {
        EXPECT_EQ(c.command("EHLO client.example").substr(0, 4), "250 ");
        EXPECT_EQ(c.command("MAIL FROM:<from@remote.example>").substr(0, 4), "250 ");
        EXPECT_EQ(c.command("RCPT TO:<user@example.test>").substr(0, 4), "250 ");
        EXPECT_EQ(c.command("DATA").substr(0, 4), "354 ");
    }, "Subject: unanswered\r\n\r\nbody\r\n.\r\n", "] received");
}
}  // namespace
