// The cluster login's token and proofs, the CTL line reader, and the administration channel
// against a peer on a real socket that checks the token as the PWD side does: the request
// forms and their reply codes, hostile names refused before anything is written, the idle
// probe after 30 s (test clock), a port change and an admin cache of 0.

// system
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTSockets.h"

// kernel
#include "kernel/VClusterSecret.h"

// domains
#include "domains/VDomain.h"

// admin
#include "admin/VClusterLogin.h"
#include "admin/VProxyAdmin.h"

// tests
#include "tests/kernel/KernelTestSupport.h"

namespace {

using kerneltest::freePort;
using kerneltest::readLineText;
using kerneltest::sendAll;

// Both ends of the login run in this process and use the one secret installed through
// setForTesting, so the test peer and the channel agree without any exchange. Passing nullptr
// there takes the secret away again.
const char* const theSecret = "0123456789abcdef0123456789abcdef-test";

// A token is accepted once with the inputs it was formed from, then the same check is repeated
// with one input changed at a time. A token copied from one connection is thus shown to be useless
// on another.
TEST(ClusterLogin, TokensBelongToOneChallengeAndOneConnection)
{
    VClusterSecret::setForTesting(theSecret);
    const std::string here = VClusterLogin::descriptor(0x0A000002, 40000, 0x0A000001, 106);
    EXPECT_EQ(here, "[10.0.0.2]:40000>[10.0.0.1]:106");
    std::string token;
    ASSERT_TRUE(VClusterLogin::formToken("<1.2.ab@x>", here, token));
    EXPECT_TRUE(VClusterLogin::checkToken("<1.2.ab@x>", here, token));
    // Each row departs from the accepted triple in one place: the challenge differs by one letter,
    // the port by one, the address by one, or the token itself is replaced, loses its last four
    // characters or is empty.
    const struct {
        const char* what;
        std::string challenge, descriptor, token;
    } refused[] = {
        {"another challenge", "<1.2.ac@x>", here, token},
        {"another port", "<1.2.ab@x>", VClusterLogin::descriptor(0x0A000002, 40001, 0x0A000001, 106), token},
        {"another address", "<1.2.ab@x>", VClusterLogin::descriptor(0x0A000003, 40000, 0x0A000001, 106), token},
        {"the descriptor in clear", "<1.2.ab@x>", here, "MTAuMC4wLjI6NDAwMDA+MTAuMC4wLjE6MTA2"},
        {"cut short", "<1.2.ab@x>", here, token.substr(0, token.size() - 4)},
        {"empty", "<1.2.ab@x>", here, ""},
    };
    for (const auto& c : refused) EXPECT_FALSE(VClusterLogin::checkToken(c.challenge, c.descriptor, c.token)) << c.what;
    // Another secret makes other tokens and refuses these.
    VClusterSecret::setForTesting("another-secret-another-secret-another");
    EXPECT_FALSE(VClusterLogin::checkToken("<1.2.ab@x>", here, token));
    VClusterSecret::setForTesting(nullptr);
    // With no secret neither side works: a token can't be formed, and checking returns false
    // rather than letting the login through.
    EXPECT_FALSE(VClusterLogin::formToken("<1.2.ab@x>", here, token));
    EXPECT_FALSE(VClusterLogin::checkToken("<1.2.ab@x>", here, token));

    // The lines above removed the secret, and the proofs below are keyed by it as the tokens are.
    VClusterSecret::setForTesting(theSecret);
    // The proof is the answer in the other direction: the client sends a nonce with its token, and
    // the server shows that it knows the secret too by covering that nonce.
    std::string nonce = VClusterLogin::newNonce(), proof;
    EXPECT_EQ(nonce.size(), VClusterLogin::nonceLength);
    // Two calls in a row must differ, since a repeated nonce would let an old proof be played
    // back.
    EXPECT_NE(nonce, VClusterLogin::newNonce());
    ASSERT_TRUE(VClusterLogin::formProof("<1.2.ab@x>", nonce, here, proof));
    EXPECT_TRUE(VClusterLogin::checkProof("<1.2.ab@x>", nonce, here, proof));
    // A proof holds for the nonce it was formed with; the same proof against a fresh nonce fails.
    EXPECT_FALSE(VClusterLogin::checkProof("<1.2.ab@x>", VClusterLogin::newNonce(), here, proof));
    EXPECT_FALSE(VClusterLogin::checkProof("<1.2.ab@x>", nonce, here, proof.substr(1)));
    // The secret is shared by the whole process, so it is cleared for the tests that follow.
    VClusterSecret::setForTesting(nullptr);
}

// Covers the three text readers of the login without a socket: the rest of a login line, the
// challenge in a greeting, and a CTL request.
TEST(ClusterLogin, LoginAndCTLLines)
{
    // The letter a is a hexadecimal digit, so this nonce is well formed. The last row ends in g at
    // the same length of 32, which shows that the digits are checked and not just the count.
    const std::string nonce(32, 'a');
    // The line is what follows the verb, so it begins with a blank. One or three leading blanks
    // are taken, but a trailing blank, a missing or 31-character nonce, a character outside Base64
    // and a token of 201 characters are refused.
    const struct {
        std::string line;
        bool taken;
    } logins[] = {
        {" QUJD " + nonce, true},
        {"   QUJD= " + nonce, true},
        {" QUJD", false},
        {" QUJD " + nonce + " ", false},
        {" QUJD " + nonce.substr(1), false},
        {" QU*D " + nonce, false},
        {" " + std::string(201, 'A') + " " + nonce, false},
        {" QUJD " + std::string(31, 'a') + "g", false},
    };
    for (const auto& c : logins) {
        std::string token, readNonce;
        EXPECT_EQ(VClusterLogin::readLoginLine(c.line, token, readNonce), c.taken) << c.line;
    }
    // The challenge is returned with its angle brackets, in the form that the token functions
    // take. A greeting with no challenge, or with one that isn't closed, gives an empty string.
    EXPECT_EQ(VClusterLogin::greetingChallenge("200 PWD ready <1.2.3@x.test>"), "<1.2.3@x.test>");
    EXPECT_EQ(VClusterLogin::greetingChallenge("200 PWD ready"), "");
    EXPECT_EQ(VClusterLogin::greetingChallenge("200 PWD ready <1.2.3@x.test"), "");

    // A request is a number, a verb and up to two words, and a quoted word may hold blanks and
    // escaped quotes. A name of 254 characters is taken and one of 255 refused; a control
    // character is refused even after a backslash. The literal with \x1e is split in two because
    // the b after it is a hexadecimal digit and would otherwise join the escape.
    const struct {
        std::string line;
        bool taken;
        VClusterLogin::CTLRequest request;
    } requests[] = {
        {" 0001 LOCK ann shared.test", true, {"0001", "LOCK", "ann", "shared.test"}},
        {" 0007 NOOP", true, {"0007", "NOOP", "", ""}},
        {" 0002 PATH \"a b\\\"c\" \"d.test\"", true, {"0002", "PATH", "a b\"c", "d.test"}},
        {" 0123456789 LOCK a b", false, {}},
        {" 0001 " + std::string(20, 'L') + " a b", false, {}},
        {" 0001 LOCK " + std::string(254, 'a') + " d", true, {"0001", "LOCK", std::string(254, 'a'), "d"}},
        {" 0001 LOCK " + std::string(255, 'a') + " d", false, {}},
        {" 0001 LOCK a d extra", false, {}},
        {" 0001 LOCK \"a\rb\" d", false, {}},
        {" 0001 LOCK \"a\\\x1e" "b\" d", false, {}},
        {" 0001 LOCK \"open d", false, {}},
        {"", false, {}},
    };
    for (const auto& c : requests) {
        VClusterLogin::CTLRequest read;
        EXPECT_EQ(VClusterLogin::readCTLLine(c.line, read), c.taken) << c.line;
        // Nothing is expected of the fields after a refusal, so they are compared just for the
        // lines that were taken.
        if (!c.taken) continue;
        EXPECT_EQ(read.number, c.request.number);
        EXPECT_EQ(read.verb, c.request.verb);
        EXPECT_EQ(read.name, c.request.name);
        EXPECT_EQ(read.domain, c.request.domain);
    }
}

// A peer's PWD port as the channel meets it: greeting with a challenge, the cluster login
// checked against the secret, then scripted replies; every line it read is kept.
class Peer {
public:
    // An impostor accepts the client's token but can't prove that it knows the secret; noChallenge
    // leaves the challenge out of its greeting.
    enum class Kind { genuine, impostor, noChallenge };

    // The thread is started in the body, not in the initializer list, because the mutex, the
    // replies and the lines are declared after it and must exist before run() uses them. The
    // listener is open by then, so a client can connect as soon as the constructor returns.
    explicit Peer(Kind kind) : kind(kind)
    {
        port = freePort();
        EXPECT_EQ(ZTCreateListenerSocket(&listening, port, 0x7F000001), nullptr);
        thread = std::thread([this] { run(); });
    }
    // The order matters: the client's kept connections go first so that serve() can return, then
    // the listener is shut down so that accept() fails, and then the thread is joined while the
    // members it uses still exist.
    ~Peer()
    {
        // The pool's kept connections end the peer's reads.
        VProxyAdmin::retireCommunications();
        stopping = true;
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
        thread.join();
    }
    // Replies are looked up by the exact text of the line, quotes included. A later call for the
    // same line replaces the earlier reply.
    void answer(const std::string& line, const std::string& reply)
    {
        std::lock_guard<std::mutex> guard(mutex);
        replies[line] = reply;
    }
    // Returns a copy made under the lock, as the peer's thread may add a line while the test
    // compares. The login and NOPROXY lines are not in it, so index 0 is the first request.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
    // Counted at accept(), before the login, so a failed login counts too and 0 means that no
    // connection was accepted.
    int connections() { return accepted.load(); }
    // Raised after the socket is closed, so a test that sees the new count knows that the close
    // has been made.
    int endedConnections() { return ended.load(); }
    unsigned short port = 0;
    // A reply of this (or ending with it) closes the connection instead of (or after) answering.
    static inline const std::string hangUp = "<hang up>";

private:
    // Serves one connection at a time: a second client waits in the listen queue until serve()
    // returns for the first.
    void run()
    {
        while (!stopping) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            int fd = ::accept(listening, reinterpret_cast<sockaddr*>(&from), &length);
            if (fd < 0) return;
            accepted++;
            // The descriptor functions take host order, while accept() fills in network order,
            // hence the two conversions.
            serve(fd, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
            ::close(fd);
            ended++;
        }
    }
    void serve(int fd, unsigned int peer, int peerPort)
    {
        // A read on this socket fails after 10 seconds without data, so a silent client can't hold
        // the thread, and with it the destructor's join, for good.
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string challenge = "<7.8.0badc0de@peer.test>";
        sendAll(fd, kind == Kind::noChallenge ? "200 PWD ready\r\n" : "200 PWD ready " + challenge + "\r\n");
        std::string login = readLineText(fd);
        std::string token, nonce;
        // Built from the address and port the peer sees for the client. It has to equal what the
        // client wrote for its own end, or the token check fails.
        std::string descriptor = VClusterLogin::descriptor(peer, peerPort, 0x7F000001, port);
        // The order of the three tests is needed: substr(7) is taken once the line is known to
        // start with the seven letters of CLUSTER, and the token is checked once readLoginLine has
        // filled it in.
        bool good = login.rfind("CLUSTER", 0) == 0 &&
                    VClusterLogin::readLoginLine(login.substr(7), token, nonce) &&
                    VClusterLogin::checkToken(challenge, descriptor, token);
        // Forty zeros stand in the reply unless the peer is genuine. An impostor therefore still
        // says 200, and the client can find it out just by checking the proof.
        std::string proof = std::string(40, '0');
        if (kind == Kind::genuine) (void)VClusterLogin::formProof(challenge, nonce, descriptor, proof);
        sendAll(fd, good ? "200 welcome " + proof + "\r\n" : "500 failed\r\n");
        // The client must turn proxying off right after the login. A client that rejects the proof
        // leaves here, and its received list stays empty.
        if (readLineText(fd) != "NOPROXY") return;
        sendAll(fd, "200 disabled\r\n");
        for (;;) {
            std::string line = readLineText(fd);
            if (line.empty()) return;
            std::string reply = "501 Unknown Command";
            {
                std::lock_guard<std::mutex> guard(mutex);
                lines.push_back(line);
                if (line == "NOOP") reply = "200 cool";
                if (line == "QUIT") reply = "200 bye";
                // Looked up last, so a scripted reply takes precedence over the built-in answers
                // to NOOP and QUIT.
                auto found = replies.find(line);
                if (found != replies.end()) reply = found->second;
            }
            // The peer dies before it answers, or right after.
            if (reply == hangUp) return;
            // A reply of "200 OK" followed by the mark is cut back to "200 OK", sent, and then the
            // connection ends. The bare mark was handled above, as it ends with itself and would
            // have sent an empty line here.
            bool last = reply.ends_with(hangUp);
            if (last) reply.resize(reply.size() - hangUp.size());
            sendAll(fd, reply + "\r\n");
            if (line == "QUIT" || last) return;
        }
    }

    Kind kind;
    int listening = -1;
    // The counters and the flag are atomic because the test's thread and the peer's thread both
    // use them without the mutex.
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};
    std::thread thread;
    // Guards replies and lines, which the test's thread and the peer's thread share.
    std::mutex mutex;
    std::map<std::string, std::string> replies;
    std::vector<std::string> lines;
};

// The tests move this clock forward by hand instead of waiting. It isn't set back between tests,
// so they rely on differences and not on its value.
std::atomic<unsigned int> clockNow{1000000};
unsigned int testClock() { return clockNow.load(); }

// Installs the secret and the clock for each test. A Peer is a local of the test body, so it is
// gone before TearDown runs.
class AdminChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        VClusterSecret::setForTesting(theSecret);
        VProxyAdmin::setClock(testClock);
    }
    void TearDown() override
    {
        // Connections are retired while the test clock and the secret are still installed.
        VProxyAdmin::retireCommunications();
        VProxyAdmin::setClock(nullptr);
        VClusterSecret::setForTesting(nullptr);
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it spans the whole
    // test.
    ZBAutoreleasePool pool;
};

// Sends each request form over one connection and checks how the reply code becomes a result: 200
// succeeds for a set, 201 carries data for a get, and the rest turn into errors.
TEST_F(AdminChannel, RequestFormsAndTheirReplies)
{
    Peer peer(Peer::Kind::genuine);
    VProxyAdmin::initCommunications(peer.port, 5);
    peer.answer("CLUSTERMEMBER", "200 welcome to the Controller");
    peer.answer("SETACCOUNT \"ann@d.test\" {a=b;}", "200 OK");
    peer.answer("SETACCOUNT \"bob@d.test\"", "400 account should be opened on another server");
    peer.answer("CLEARCACHE \"d.test\" now", "501 no such domain");
    peer.answer("GETDOMAIN \"d.test\"", "201 {AccountsLimit = 10; }");
    peer.answer("LISTCONTROLLEDDOMAINS", "201 ()");
    peer.answer("GETACCOUNT \"ann@d.test\"", "200 OK");
    peer.answer("GETACCOUNT \"bob@d.test\"", "400 account should be opened on another server");
    peer.answer("CLUSTERCHECK", "201 (a, b");

    ZTError error = nullptr;
    VProxyAdmin* connection = VProxyAdmin::getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr) << (error != nullptr ? error->cString() : "");
    ZBRef<ZTDictionary> settings = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    // The value comes before the key, so this makes the {a=b;} that the scripted SETACCOUNT line
    // expects.
    settings->setCStringForKey("b", "a");
    // The set calls return their error, so nullptr means success.
    EXPECT_EQ(connection->setServerData("CLUSTERMEMBER", nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(connection->setAccountData("SETACCOUNT", "d.test", "ann", nullptr, nullptr, settings.get()), nullptr);
    // The 400 reply that names another server gets an error of its own, distinct from the general
    // failure below, so a caller can tell a misplaced account from a refused operation.
    EXPECT_EQ(connection->setAccountData("SETACCOUNT", "d.test", "bob", nullptr, nullptr, nullptr),
              &VDomain::AccountShouldProxy);
    EXPECT_EQ(connection->setDomainData("CLEARCACHE", "d.test", "now", nullptr, nullptr),
              &VProxyAdmin::BackendOperationError);
    // A set request answered with data is not a success either.
    EXPECT_EQ(connection->setServerData("LISTCONTROLLEDDOMAINS", nullptr, nullptr, nullptr),
              &VProxyAdmin::BackendOperationError);

    // The caller owns the object returned, hence adopt. The ID names the type wanted, which is
    // what makes the static_cast below valid.
    ZBRef<ZTObject> domain = ZBRef<ZTObject>::adopt(connection->getDomainData("GETDOMAIN", "d.test", &ZTDictionary::ID, error));
    ASSERT_TRUE(domain);
    EXPECT_STREQ(static_cast<ZTDictionary*>(domain.get())->cStringForKey("AccountsLimit"), "10");
    ZBRef<ZTObject> list = ZBRef<ZTObject>::adopt(connection->getServerData("LISTCONTROLLEDDOMAINS", &ZTArray::ID, error));
    ASSERT_TRUE(list);
    // An empty list is a successful answer: an array with a count of 0, not a null pointer.
    EXPECT_EQ(static_cast<ZTArray*>(list.get())->count(), 0);
    // In turn: an array where a dictionary was asked for, a success without the data, an account
    // on another server, and an array whose closing bracket is missing.
    const struct {
        const char* command;
        const char* account;
        const ZTString* expected;
        ZTError error;
    } failures[] = {
        {"LISTCONTROLLEDDOMAINS", nullptr, &ZTDictionary::ID, &VProxyAdmin::BackendAdminFormatError},
        {"GETACCOUNT", "ann", &ZTDictionary::ID, &VProxyAdmin::BackendOperationError},
        {"GETACCOUNT", "bob", &ZTDictionary::ID, &VDomain::AccountShouldProxy},
        {"CLUSTERCHECK", nullptr, &ZTArray::ID, nullptr},  // the reader's own error
    };
    for (const auto& c : failures) {
        ZTObject* object = c.account != nullptr
                                   ? connection->getAccountData(c.command, "d.test", c.account, c.expected, error)
                                   : connection->getServerData(c.command, c.expected, error);
        EXPECT_EQ(object, nullptr) << c.command;
        EXPECT_NE(error, nullptr) << c.command;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error) << c.command;
        }
    }
    connection->free();
    // None of the refusals above cost the connection: all the requests went over the first one.
    EXPECT_EQ(peer.connections(), 1);
    // Index 1, as CLUSTERMEMBER was the first request. The peer saw the name quoted and the
    // settings written without blanks.
    EXPECT_EQ(peer.received()[1], "SETACCOUNT \"ann@d.test\" {a=b;}");
}

// A quote, a blank or a line break in a name could end the word early or begin a second command,
// so such names must fail while the line is being formed.
TEST_F(AdminChannel, HostileNamesAreRefusedBeforeAnythingIsWritten)
{
    Peer peer(Peer::Kind::genuine);
    VProxyAdmin::initCommunications(peer.port, 5);
    // Rows cover both names and the parameter, the dotted names, an empty account, and an account
    // given without a domain.
    const struct {
        const char* domain;
        const char* account;
        const char* param;
    } hostile[] = {
        {"d.test", "a\"b", nullptr},
        {"d.test", "a b", nullptr},
        {"d.test", "a\r\nSHUTDOWN", nullptr},
        {"d.test", "..", nullptr},
        {"d.test", "a..b", nullptr},
        {"d.test", "", nullptr},
        {"d.test\"", "ann", nullptr},
        {"d test", nullptr, nullptr},
        {"d.test", "ann", "x\r\nSHUTDOWN"},
        {nullptr, "ann", nullptr},
    };
    static const std::string tooLong(255, 'a');
    for (const auto& c : hostile) {
        ZBMutableData line;
        EXPECT_EQ(VProxyAdmin::formRequestLine("SETACCOUNT", c.domain, c.account, c.param, nullptr, line),
                  &VProxyAdmin::BadRequestNameError)
                << (c.account != nullptr ? c.account : "") << "@" << (c.domain != nullptr ? c.domain : "");
        // The row with a parameter is left out here because this call passes none.
        if (c.param == nullptr) {
            EXPECT_EQ(VProxyAdmin::sendSetAccountData(0x7F000001, "SETACCOUNT", c.domain, c.account, nullptr),
                      &VProxyAdmin::BadRequestNameError);
        }
    }
    ZBMutableData line;
    EXPECT_EQ(VProxyAdmin::formRequestLine("SETACCOUNT", "d.test", tooLong.c_str(), nullptr, nullptr, line),
              &VProxyAdmin::BadRequestNameError);
    // Skipping the first character leaves 254, the longest name accepted and the same limit as in
    // the CTL reader.
    EXPECT_EQ(VProxyAdmin::formRequestLine("SETACCOUNT", "d.test", tooLong.c_str() + 1, nullptr, nullptr, line), nullptr);
    // Shows that the sends above were refused before a connection was made, not just before a line
    // was written.
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(AdminChannel, KeptConnectionsProbeAfterThirtySecondsAndFollowTheSettings)
{
    Peer peer(Peer::Kind::genuine);
    VProxyAdmin::initCommunications(peer.port, 5);
    ZTError error = nullptr;
    VProxyAdmin* connection = VProxyAdmin::getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr);
    connection->free();
    EXPECT_EQ(VProxyAdmin::idleCount(), 1);
    // Exactly 30 seconds idle is still within the limit, and 31 is past it. The idle time starts
    // again at each free(), so the second step is counted from the second return.
    clockNow += 30;
    connection = VProxyAdmin::getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(peer.received().empty());  // reused at once
    connection->free();
    clockNow += 31;
    connection = VProxyAdmin::getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr);
    // The probe has been answered by the time getStream returns, so the list can be compared
    // without waiting.
    EXPECT_EQ(peer.received(), std::vector<std::string>{"NOOP"});
    connection->free();
    EXPECT_EQ(peer.connections(), 1);

    // A new port drops the kept connection; the next request connects there.
    Peer other(Peer::Kind::genuine);
    VProxyAdmin::setPort(other.port);
    EXPECT_EQ(VProxyAdmin::idleCount(), 0);
    connection = VProxyAdmin::getStream(0x7F000001, error);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(other.connections(), 1);
    // With nothing to keep, a connection given back says QUIT.
    VProxyAdmin::setMaxToKeep(0);
    connection->free();
    EXPECT_EQ(VProxyAdmin::idleCount(), 0);
    // The peer reads QUIT on its own thread, possibly after free() has returned, so the check is
    // repeated until it holds.
    EXPECT_TRUE(kerneltest::eventually([&] { return other.received() == std::vector<std::string>{"QUIT"}; }));
}

TEST_F(AdminChannel, AConnectionBrokenInARequestIsNotKept)
{
    Peer peer(Peer::Kind::genuine);
    VProxyAdmin::initCommunications(peer.port, 5);
    peer.answer("GETACCOUNT \"ann@d.test\"", Peer::hangUp);
    peer.answer("GETACCOUNT \"bob@d.test\"", "201 {RealName = Bob; }");
    peer.answer("GETACCOUNT \"carl@d.test\"", "500 unknown account");
    ZTError error = nullptr;
    EXPECT_EQ(VProxyAdmin::sendGetAccountData(0x7F000001, "GETACCOUNT", "d.test", "ann", &ZTDictionary::ID, error),
              nullptr);
    EXPECT_NE(error, nullptr);
    // The reply never came, so the state of the connection is unknown and it must not go back to
    // the pool.
    EXPECT_EQ(VProxyAdmin::idleCount(), 0);
    // The next request goes on a fresh connection; a refusal keeps it.
    ZBRef<ZTObject> bob = ZBRef<ZTObject>::adopt(
            VProxyAdmin::sendGetAccountData(0x7F000001, "GETACCOUNT", "d.test", "bob", &ZTDictionary::ID, error));
    ASSERT_TRUE(bob) << (error != nullptr ? error->cString() : "");
    EXPECT_STREQ(static_cast<ZTDictionary*>(bob.get())->cStringForKey("RealName"), "Bob");
    EXPECT_EQ(VProxyAdmin::sendGetAccountData(0x7F000001, "GETACCOUNT", "d.test", "carl", &ZTDictionary::ID, error),
              nullptr);
    EXPECT_EQ(error, &VProxyAdmin::BackendOperationError);
    EXPECT_EQ(VProxyAdmin::idleCount(), 1);
    // One connection was lost with ann, and the second served both bob and carl.
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(AdminChannel, AKeptConnectionItsPeerClosedIsNotUsed)
{
    Peer peer(Peer::Kind::genuine);
    VProxyAdmin::initCommunications(peer.port, 5);
    peer.answer("SETACCOUNT \"ann@d.test\"", "200 OK" + Peer::hangUp);
    peer.answer("SETACCOUNT \"bob@d.test\"", "200 OK");
    peer.answer("GETACCOUNT \"bob@d.test\"", "201 {}");
    EXPECT_EQ(VProxyAdmin::sendSetAccountData(0x7F000001, "SETACCOUNT", "d.test", "ann", nullptr), nullptr);
    EXPECT_EQ(VProxyAdmin::idleCount(), 1);
    // Without this wait the next request could go out before the peer has closed, and the test
    // would depend on timing.
    ASSERT_TRUE(kerneltest::eventually([&] { return peer.endedConnections() == 1; }));
    // Within the idle probe's 30 seconds, yet the request goes on a fresh connection.
    EXPECT_EQ(VProxyAdmin::sendSetAccountData(0x7F000001, "SETACCOUNT", "d.test", "bob", nullptr), nullptr);
    EXPECT_EQ(peer.connections(), 2);
    ZTError error = nullptr;
    ZBRef<ZTObject> bob = ZBRef<ZTObject>::adopt(
            VProxyAdmin::sendGetAccountData(0x7F000001, "GETACCOUNT", "d.test", "bob", &ZTDictionary::ID, error));
    EXPECT_TRUE(bob) << (error != nullptr ? error->cString() : "");
    // The set and the get for bob share the second connection.
    EXPECT_EQ(peer.connections(), 2);
}

TEST_F(AdminChannel, APeerWithoutTheSecretOrChallengeIsRefused)
{
    for (Peer::Kind kind : {Peer::Kind::impostor, Peer::Kind::noChallenge}) {
        Peer peer(kind);
        VProxyAdmin::initCommunications(peer.port, 5);
        ZTError error = nullptr;
        EXPECT_EQ(VProxyAdmin::getStream(0x7F000001, error), nullptr);
        EXPECT_EQ(error, &VProxyAdmin::BackendAdminConnectError);
        // The channel gave up during the login, so no request reached the peer.
        EXPECT_TRUE(peer.received().empty());
        VProxyAdmin::retireCommunications();
    }
    // No pool at all: the server has no cluster role.
    ZTError error = nullptr;
    EXPECT_EQ(VProxyAdmin::getStream(0x7F000001, error), nullptr);
    // After retireCommunications the error differs from a failed connection, so callers can tell a
    // server outside a cluster from a peer that can't be reached.
    EXPECT_EQ(error, &VDomain::AccountNotHereError);
}

}  // namespace
