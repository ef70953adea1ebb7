// The cluster member's connections to a scripted controller on a real socket (it checks the
// cluster login as the PWD side does): registration, numbered locker requests answered out of
// one receiver thread, the counter's wrap after 9999, and hostile locker replies (a wrong
// number, a line without "CTL", a 600-byte line) that end the locker and stop the server;
// the readers of locker replies and update records.

// system
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTSockets.h"

// kernel
#include "kernel/VClusterSecret.h"

// admin
#include "admin/VClusterLogin.h"
#include "admin/VProxyAdmin.h"

// cluster
#include "cluster/VDomainClusterSlave.h"
#include "cluster/VDomainClusterSlavePrivate.h"

// tests
#include "tests/kernel/KernelTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/SteppedClock.h"

namespace {

using kerneltest::freePort;
using kerneltest::readLineText;
using kerneltest::sendAll;

const char* const theSecret = "0123456789abcdef0123456789abcdef-member";

// The controller's PWD port as the member meets it: the login checked, the cluster verbs
// answered, and each CTL line answered by ctl (its number and the rest of the line).
class Controller {
public:
    using CTLScript = std::function<std::string(const std::string& number, const std::string& rest)>;

    Controller()
    {
        port = freePort();
        EXPECT_EQ(ZTCreateListenerSocket(&listening, port, 0x7F000001), nullptr);
        thread = std::thread([this] { run(); });
    }
    ~Controller()
    {
        stopping = true;
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
        thread.join();
        for (auto& served : sessions) served.join();
    }
    void script(CTLScript next)
    {
        std::lock_guard<std::mutex> guard(mutex);
        ctl = std::move(next);
    }
    // Lines answered with nothing at all, the connection kept.
    void swallow(std::string line)
    {
        std::lock_guard<std::mutex> guard(mutex);
        swallowed.push_back(std::move(line));
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lines;
    }
    unsigned short port = 0;

private:
    void run()
    {
        while (!stopping) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            int fd = ::accept(listening, reinterpret_cast<sockaddr*>(&from), &length);
            if (fd < 0) return;
            sessions.emplace_back([this, fd, from] {
                serve(fd, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
                ::close(fd);
            });
        }
    }
    void serve(int fd, unsigned int peer, int peerPort)
    {
        // Longer than a service request waits for its reply and once more for a late one.
        timeval limit{40, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string challenge = "<7.8.0badc0de@controller.test>";
        sendAll(fd, "200 PWD ready " + challenge + "\r\n");
        std::string token, nonce;
        std::string login = readLineText(fd);
        std::string descriptor = VClusterLogin::descriptor(peer, peerPort, 0x7F000001, port);
        if (login.rfind("CLUSTER", 0) != 0 || !VClusterLogin::readLoginLine(login.substr(7), token, nonce) ||
            !VClusterLogin::checkToken(challenge, descriptor, token))
            return;
        std::string proof;
        (void)VClusterLogin::formProof(challenge, nonce, descriptor, proof);
        sendAll(fd, "200 welcome " + proof + "\r\n");
        if (readLineText(fd) != "NOPROXY") return;
        sendAll(fd, "200 disabled\r\n");
        for (;;) {
            std::string line = readLineText(fd);
            if (line.empty() || stopping) return;
            std::string reply = "501 Unknown Command";
            {
                std::lock_guard<std::mutex> guard(mutex);
                lines.push_back(line);
                if (std::find(swallowed.begin(), swallowed.end(), line) != swallowed.end()) reply.clear();
                else if (line.rfind("CLUSTERMEMBER", 0) == 0 || line == "WATCHCLUSTER") reply = "200 OK";
                else if (line == "LISTCONTROLLEDDOMAINS" || line == "CLUSTERCHECK") reply = "201 ()";
                else if (line == "QUIT") reply = "200 bye";
                else if (line.rfind("CTL ", 0) == 0 && line.size() > 9) {
                    std::string number = line.substr(4, 4), rest = line.substr(9);
                    reply = ctl ? ctl(number, rest) : "CTL " + number + " 200";
                    if (rest.rfind("QUIT", 0) == 0) {
                        sendAll(fd, reply + "\r\n");
                        return;
                    }
                }
            }
            if (!reply.empty()) sendAll(fd, reply + "\r\n");
            if (line == "QUIT") return;
        }
    }

    int listening = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<std::thread> sessions;
    std::mutex mutex;
    CTLScript ctl;
    std::vector<std::string> swallowed;
    std::vector<std::string> lines;
};

class ClusterMember : public ::testing::Test {
protected:
    void SetUp() override
    {
        VClusterSecret::setForTesting(theSecret);
        VProxyAdmin::initCommunications(controller.port, 0);
        ClusterControllerParm = "127.0.0.1";
        endFlag = false;
        abnormalTermination = false;
        kerneltest::theLog->clear();
        start();
    }
    // The keep-alive's first NOOP and the first poll come at once; the next ones are 15 and
    // 30 seconds away, so the scripts below meet only the test's own requests.
    void start()
    {
        VDomainClusterSlave::init();
        ASSERT_FALSE(endFlag.load());
        ASSERT_TRUE(kerneltest::eventually([&] {
            bool noop = false, check = false;
            for (const std::string& line : controller.received()) {
                noop = noop || line.find(" NOOP a b") != std::string::npos;
                check = check || line == "CLUSTERCHECK";
            }
            return noop && check;
        }));
    }
    void TearDown() override
    {
        VDomainClusterSlave::retire();
        VProxyAdmin::retireCommunications();
        VClusterSecret::setForTesting(nullptr);
        ClusterControllerParm = nullptr;
        endFlag = false;
        abnormalTermination = false;
    }
    static std::string request(const char* verb)
    {
        VDomainClusterSlave::controllerRequestBlock block;
        if (VDomainClusterSlave::sendControllerCommand(verb, "ann", "d.test", &block) != nullptr) return "(failed)";
        return block.text;
    }

    Controller controller;
    ZBAutoreleasePool pool;
};

TEST_F(ClusterMember, RegistersAndMatchesRepliesByNumber)
{
    std::vector<std::string> lines = controller.received();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "CLUSTERMEMBER");
    EXPECT_EQ(lines[1], "WATCHCLUSTER");
    EXPECT_EQ(lines[2], "LISTCONTROLLEDDOMAINS");
    EXPECT_EQ(kerneltest::theLog->count("CLUSTER (SLAVE, controller=[127.0.0.1]) installed"), 1);

    controller.script([](const std::string& number, const std::string& rest) {
        return "CTL " + number + " 201 " + rest.substr(0, rest.find(' '));
    });
    // Threads at once: every one gets the reply to its own request.
    std::vector<std::thread> threads;
    std::atomic<int> matched{0};
    for (const char* verb : {"LOCK", "PATH", "EXISTS", "UNLOCK", "LOCK", "PATH"})
        threads.emplace_back([&, verb] {
            if (request(verb) == std::string(" 201 ") + verb) matched++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(matched.load(), 6);

    // 9999 is followed by 1, never 0.
    controller.script([](const std::string& number, const std::string&) { return "CTL " + number + " 200"; });
    for (int i = 0; i < 10000; i++) ASSERT_EQ(request("NOOP"), " 200");
    lines = controller.received();
    int wrapped = 0;
    for (std::size_t i = 1; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].rfind("CTL 0000", 0), std::string::npos);
        if (lines[i - 1].rfind("CTL 9999 ", 0) == 0 && lines[i].rfind("CTL 0001 ", 0) == 0) wrapped++;
    }
    EXPECT_EQ(wrapped, 1);
    EXPECT_FALSE(endFlag.load());
}

// A step of the wall clock holds neither the keep-alive nor the update poll back: with the
// read time-out at 16 seconds they come every 2 and 4 seconds, before and after the step.
TEST_F(ClusterMember, KeepAliveAndUpdatePollGoOnAcrossClockSteps)
{
    VDomainClusterSlave::retire();
    VDomainClusterSlave::setReceiverTimeout(16);
    start();
    auto counts = [&] {
        std::pair<int, int> seen{0, 0};
        for (const std::string& line : controller.received()) {
            if (line.find(" NOOP a b") != std::string::npos) seen.first++;
            if (line == "CLUSTERCHECK") seen.second++;
        }
        return seen;
    };
    for (long step : {-3600L, -86400L, 3600L, 86400L}) {
        SCOPED_TRACE(step);
        testsupport::SteppedClock clock(step, 0);
        auto before = counts();
        EXPECT_TRUE(kerneltest::eventually([&] {
            auto now = counts();
            return now.first >= before.first + 2 && now.second >= before.second + 1;
        }, std::chrono::seconds(12)));
    }
    VDomainClusterSlave::setReceiverTimeout(0);
}

// The service connection's replies carry no tag. One that never comes costs its request the
// time-out and the next request one wait for it; after that every request fails at once and
// the member stops on its next turn, not at its next poll half a minute on.
TEST_F(ClusterMember, AServiceReplyThatNeverComesStopsTheMemberAtOnce)
{
    controller.swallow("GETACCOUNTRIGHTS \"ann@d.test\"");
    auto ask = [](const char* account) {
        ZTError error = nullptr;
        ZBRef<ZTObject> rights = ZBRef<ZTObject>::adopt(
            VDomainClusterSlave::Private::get("GETACCOUNTRIGHTS", "d.test", account, &ZTArray::ID, error));
        return error;
    };
    EXPECT_EQ(ask("ann"), &ZTSocketReadingTimeoutError);
    EXPECT_FALSE(endFlag.load());
    EXPECT_EQ(ask("bob"), &ZTSocketReadingTimeoutError);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("carol"), &ZTSocketReadingTimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(kerneltest::eventually([] { return endFlag.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(kerneltest::theLog->count("controller connection failed. Error Code=time-out"), 1);
    // Nothing was asked once ann's reply was owed, so no reply could be taken for another's.
    std::vector<std::string> lines = controller.received();
    auto ann = std::find(lines.begin(), lines.end(), "GETACCOUNTRIGHTS \"ann@d.test\"");
    ASSERT_NE(ann, lines.end());
    for (auto later = ann + 1; later != lines.end(); ++later) EXPECT_EQ(later->rfind("CTL ", 0), 0u) << *later;
}

TEST_F(ClusterMember, AHostileReplyEndsTheLockerAndStopsTheServer)
{
    const struct {
        std::function<std::string(const std::string&)> reply;
        const char* logged;
    } cases[] = {
        {[](const std::string&) { return std::string("CTL 0999 201 ann MultiMailbox"); },
         "Cluster controller response sync error"},
        {[](const std::string& n) { return "CTL " + n + " 201 " + std::string(600, 'a'); },
         "server response line is too long"},
        {[](const std::string& n) { return "XTL " + n + " 200"; }, "Cluster controller response format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        // The first case runs on the fixture's member; each later one on a fresh start.
        if (&c != &cases[0]) {
            VDomainClusterSlave::retire();
            endFlag = false;
            abnormalTermination = false;
            kerneltest::theLog->clear();
            controller.script(nullptr);
            start();
        }
        auto reply = c.reply;
        controller.script([reply](const std::string& number, const std::string&) { return reply(number); });
        // The waiting request is woken with an empty reply; the next one stops the server.
        EXPECT_EQ(request("LOCK"), "");
        EXPECT_EQ(request("LOCK"), "(failed)");
        EXPECT_TRUE(endFlag.load());
        EXPECT_GE(kerneltest::theLog->count(c.logged), 1);
        EXPECT_GE(kerneltest::theLog->count("locker failed on (LOCK)"), 1);
        EXPECT_GE(kerneltest::theLog->count("ended:"), 1);
    }
}

TEST(ClusterMemberReaders, LockerRepliesAndLocations)
{
    const struct {
        const char* line;
        bool taken;
        int number;
    } replies[] = {
        {"CTL 0001 201 ann MultiMailbox", true, 1}, {"CTL 9999", true, 9999},
        {"CTL 0000 200", false, 0},                 {"CTL 00x1 200", false, 0},
        {"CTL 0001x200", false, 0},                 {"ctl 0001 200", false, 0},
        {"CTL 12", false, 0},                       {"", false, 0},
    };
    for (const auto& r : replies) {
        int number = 0;
        const char* text = nullptr;
        EXPECT_EQ(VDomainClusterSlave::readLockerReply(r.line, number, text), r.taken) << r.line;
        if (r.taken) {
            EXPECT_EQ(number, r.number) << r.line;
        }
    }
    const struct {
        const char* text;
        bool taken;
        const char* location;
    } locations[] = {
        {" ann MultiMailbox", true, "ann"},
        {"  sub/ann.sub/ann   MultiMailbox", true, "sub/ann.sub/ann"},
        {" ann", false, nullptr},
        {" ../etc/passwd MultiMailbox", false, nullptr},
        {" a/../../b MultiMailbox", false, nullptr},
        {" /etc/passwd MultiMailbox", false, nullptr},
        {" a//b MultiMailbox", false, nullptr},
        {" a/.hidden MultiMailbox", false, nullptr},
        {" a\\b MultiMailbox", false, nullptr},
        {" a\x01 MultiMailbox", false, nullptr},
    };
    for (const auto& l : locations) {
        std::string location, type;
        EXPECT_EQ(VDomainClusterSlave::readLocation(l.text, location, type), l.taken) << l.text;
        if (l.taken) {
            EXPECT_EQ(location, l.location);
        }
    }
}

TEST(ClusterMemberReaders, UpdateRecords)
{
    ZBAutoreleasePool pool;
    ZTError error = nullptr;
    const char* reply = "201 ((SETDOMAIN, a.test, {x = y;}), (RENAMEDOMAIN, a.test, b.test), (CLEARWEBUSERCACHE), "
                        "x, (), ((a), b), (SETDOMAINGROUPS, a.test))";
    ZBRef<ZTObject> records = ZBRef<ZTObject>::adopt(
        VProxyAdmin::readGetReply(reply, unsigned(std::strlen(reply)), &ZTArray::ID, error));
    ASSERT_TRUE(records) << (error != nullptr ? error->cString() : "");
    auto* array = static_cast<ZTArray*>(records.get());
    std::vector<std::string> taken;
    for (int i = 0; i < array->count(); i++) {
        VDomainClusterSlave::UpdateRecord record;
        if (!VDomainClusterSlave::readUpdateRecord(array->objectAtIndex(i), record)) continue;
        taken.push_back(std::string(record.command) + "|" + (record.name ? record.name : "-") + "|" +
                        (record.data ? "data" : record.text ? record.text : "-"));
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"SETDOMAIN|a.test|data", "RENAMEDOMAIN|a.test|b.test",
                                                "CLEARWEBUSERCACHE|-|-", "SETDOMAINGROUPS|a.test|-"}));
    // Nested past the reader's limit: refused whole.
    std::string deep = "201 " + std::string(ZTPropertyListMaxDepth + 2, '(') + std::string(ZTPropertyListMaxDepth + 2, ')');
    records = ZBRef<ZTObject>::adopt(VProxyAdmin::readGetReply(deep.c_str(), unsigned(deep.size()), &ZTArray::ID, error));
    EXPECT_FALSE(records);
    EXPECT_EQ(error, &ZTObjectReadTooDeepError);
}

}  // namespace
