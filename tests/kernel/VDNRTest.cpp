// The resolver: packet decoding on crafted answers, and look-ups against a real name server
// (dnsmasq) and a forging responder in a private network and mount namespace.

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>

// foundation
#include "foundation/ZTSockets.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VDNR.h"
#include "kernel/VSettings.h"

// this folder
#include "KernelTestSupport.h"

namespace {

using kerneltest::theLog;

// ---- crafted answers

struct Packet {
    std::string bytes;
    void u16(unsigned v) { bytes += char(v >> 8), bytes += char(v); }
    void name(const std::string& n)
    {
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos) dot = n.size();
            bytes += char(dot - start);
            bytes += n.substr(start, dot - start);
            start = dot + 1;
        }
        bytes += '\0';
    }
    Packet(int answers, int type)
    {
        u16(1), u16(0x8180), u16(1), u16(answers), u16(0), u16(0);
        name("q.test");
        u16(type), u16(1);
    }
    void record(int type, const std::string& data)
    {
        u16(0xC00C), u16(type), u16(1), u16(0), u16(60), u16(unsigned(data.size()));
        bytes += data;
    }
    void a(const char* ip)
    {
        unsigned v = ZTStringToInetAddress(ip);
        std::string d{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        record(1, d);
    }
    void mx(unsigned preference, const std::string& host)
    {
        Packet p(0, 0);
        p.bytes.clear();
        p.u16(preference);
        p.name(host);
        record(15, p.bytes);
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes.data()); }
    unsigned size() const { return unsigned(bytes.size()); }
};

TEST(VDNRParse, AddressesStopAtCapacityAndSkipOtherTypes)
{
    Packet p(7, 1);
    p.record(5, "\x01x\x00");  // a CNAME first
    // 0.0.0.0 would end the list early: it is left out.
    for (const char* ip : {"1.1.1.1", "0.0.0.0", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"}) p.a(ip);
    unsigned out[4] = {9, 9, 9, 9};
    ASSERT_EQ(VDNR::parseAddresses(p.data(), p.size(), out, 4), nullptr);
    EXPECT_EQ(out[0], ZTStringToInetAddress("1.1.1.1"));
    EXPECT_EQ(out[2], ZTStringToInetAddress("3.3.3.3"));
    EXPECT_EQ(out[3], 0u);

    Packet cnames(2, 1);
    cnames.record(5, std::string("\x01x\x00", 3));
    cnames.record(5, std::string("\x01y\x00", 3));
    EXPECT_EQ(VDNR::parseAddresses(cnames.data(), cnames.size(), out, 4), &DNREmptyAError);
    EXPECT_EQ(out[0], 0u);
}

TEST(VDNRParse, MalformedAnswersFail)
{
    unsigned out[4];
    Packet none(0, 1);
    EXPECT_EQ(VDNR::parseAddresses(none.data(), none.size(), out, 4), &DNRNoADataError);

    Packet cut(1, 1);
    cut.a("1.2.3.4");
    cut.bytes.resize(cut.bytes.size() - 2);
    EXPECT_EQ(VDNR::parseAddresses(cut.data(), cut.size(), out, 4), &DNRBadARecordError);

    // A compression pointer that points at itself never ends.
    Packet loop(1, 1);
    loop.bytes.resize(12);
    loop.u16(0xC00C);
    loop.u16(1), loop.u16(1);
    EXPECT_EQ(VDNR::parseAddresses(loop.data(), loop.size(), out, 4), &DNRBadQuestionError);

    Packet shortOne(0, 1);
    EXPECT_EQ(VDNR::parseAddresses(shortOne.data(), 11, out, 4), &DNRResponseTooShortError);
}

// A name ends only at its zero byte: one whose pointer leads past the answer, or that runs off
// its end, is no name, and a host cut short by it is never taken.
TEST(VDNRParse, NamesLeavingTheAnswerFail)
{
    std::vector<char> storage(4096);
    auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
    // The MX host's bytes after "mail", last in the answer; -1 points just past the end.
    const struct {
        const char* what;
        int pointer;
        std::string tail;
    } hosts[] = {
        {"pointer far past the end", 0x3FF, ""},
        {"pointer just past the end", -1, ""},
        {"no zero byte", 0, std::string("\x04test", 5)},
    };
    for (const auto& c : hosts) {
        SCOPED_TRACE(c.what);
        Packet p(1, 15);
        std::string host = std::string("\x04mail", 5) + c.tail;
        if (c.pointer != 0) {
            // Answer so far, the record's 12 bytes, the preference, the labels, the pointer.
            unsigned offset = c.pointer > 0 ? unsigned(c.pointer) : p.size() + 12 + 2 + unsigned(host.size()) + 2;
            host += char(0xC0 | offset >> 8);
            host += char(offset & 0xFF);
        }
        p.record(15, std::string("\x00\x0A", 2) + host);
        EXPECT_EQ(VDNR::parseMXRecords(p.data(), p.size(), result, 4096), &DNRBadMXFormatError);
        EXPECT_EQ(result->count, 0);
    }
    // An owner name pointing past the end.
    Packet a(1, 1);
    a.u16(0xC3FF), a.u16(1), a.u16(1), a.u16(0), a.u16(60), a.u16(4);
    a.bytes += std::string("\x0A\x00\x00\x01", 4);
    unsigned out[4];
    EXPECT_EQ(VDNR::parseAddresses(a.data(), a.size(), out, 4), &DNRBadARecordError);
}

// Answers a hostile name server may send: each is refused with the error that makes the caller
// try again later, or taken when it is odd but sound; none reads outside the answer.
TEST(VDNRParse, HostileMXAnswers)
{
    const std::string label63(63, 'x');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    auto header = [](unsigned questions, unsigned answers) {
        Packet p(int(answers), 15);
        p.bytes[5] = char(questions);
        return p;
    };
    // The raw owner name, then type MX, class, TTL and the record data.
    auto record = [](Packet& p, const std::string& owner, const std::string& data) {
        p.bytes += owner;
        p.u16(15), p.u16(1), p.u16(0), p.u16(60), p.u16(unsigned(data.size()));
        p.bytes += data;
    };
    const std::string pref("\x00\x0A", 2);
    const struct {
        const char* what;
        std::function<Packet()> build;
        ZTError error;
        int count;
    } cases[] = {
        {"owner label of the 0x40 kind", [&] {
             Packet p = header(1, 1);
             record(p, "\x41" + std::string(65, 'x') + std::string(1, '\0'), pref + std::string("\x01m\x00", 3));
             return p; }, &DNRBadMXRecordError, 0},
        {"owner label of the 0x80 kind", [&] {
             Packet p = header(1, 1);
             record(p, std::string("\x81x\x00", 3), pref + std::string("\x01m\x00", 3));
             return p; }, &DNRBadMXRecordError, 0},
        {"owner and host pointing at each other", [&] {
             Packet p = header(1, 1);
             unsigned owner = p.size();
             std::string back{char(0xC0 | owner >> 8), char(owner & 0xFF)};
             unsigned host = owner + 2 + 10 + 2;
             record(p, {char(0xC0 | host >> 8), char(host & 0xFF)}, pref + back);
             return p; }, &DNRBadMXRecordError, 0},
        {"host pointing forward to a later record's host", [&] {
             Packet p = header(1, 2);
             unsigned later = p.size() + (2 + 10 + 4) + (2 + 10 + 2);
             record(p, "\xC0\x0C", pref + std::string{char(0xC0 | later >> 8), char(later & 0xFF)});
             record(p, "\xC0\x0C", pref + std::string("\x04mail\x00", 6));
             return p; }, nullptr, 2},
        {"more answers than the packet holds", [&] {
             Packet p = header(1, 3);
             p.mx(10, "mail.test");
             return p; }, &DNRBadMXRecordError, 0},
        {"more questions than the packet holds", [&] {
             Packet p = header(5, 1);
             p.mx(10, "mail.test");
             return p; }, &DNRBadQuestionError, 0},
        {"record data past the end", [&] {
             Packet p = header(1, 1);
             p.u16(0xC00C), p.u16(15), p.u16(1), p.u16(0), p.u16(60), p.u16(100);
             p.bytes += pref + std::string("\x01m\x00", 3);
             return p; }, &DNRBadMXRecordError, 0},
        {"record data too short for a host", [&] {
             Packet p = header(1, 1);
             p.record(15, pref);
             return p; }, &DNRBadMXFormatError, 0},
        {"host over 253 characters", [&] {
             Packet p = header(1, 1);
             p.mx(10, name253 + ".z");
             return p; }, &DNRBadMXFormatError, 0},
        {"host of 253 characters", [&] {
             Packet p = header(1, 1);
             p.mx(10, name253);
             return p; }, nullptr, 1},
        {"header alone", [&] {
             Packet p = header(1, 1);
             p.bytes.resize(12);
             return p; }, &DNRBadQuestionError, 0},
        {"nothing", [&] {
             Packet p = header(1, 1);
             p.bytes.clear();
             return p; }, &DNRResponseTooShortError, 0},
    };
    std::vector<char> storage(4096);
    auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = c.build();
        EXPECT_EQ(VDNR::parseMXRecords(p.data(), p.size(), result, 4096), c.error);
        // On an error the callers look at no record.
        if (c.error == nullptr) {
            EXPECT_EQ(result->count, c.count);
        }
    }
    Packet longHost = header(1, 1);
    longHost.mx(10, name253);
    ASSERT_EQ(VDNR::parseMXRecords(longHost.data(), longHost.size(), result, 4096), nullptr);
    int index = -1;
    EXPECT_EQ(VDNR::findHighestMXRecord(result, index), name253);
}

TEST(VDNRParse, MXRecordsByPreferenceAndLimits)
{
    Packet p(3, 15);
    p.mx(20, "c.test");
    p.mx(10, "a.test");
    p.mx(10, "b.test");
    std::vector<char> storage(4096);
    auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
    ASSERT_EQ(VDNR::parseMXRecords(p.data(), p.size(), result, 4096), nullptr);
    int index = -1;
    std::vector<std::string> order;
    while (const char* host = VDNR::findHighestMXRecord(result, index)) order.push_back(host);
    EXPECT_EQ(order, (std::vector<std::string>{"a.test", "b.test", "c.test"}));
    EXPECT_TRUE(VDNR::existsInMXRecords(result, "B.TEST"));
    EXPECT_FALSE(VDNR::existsInMXRecords(result, "d.test"));

    Packet many(31, 15);
    for (int i = 0; i < 31; i++) many.mx(unsigned(i), "host" + std::to_string(i) + ".test");
    ASSERT_EQ(VDNR::parseMXRecords(many.data(), many.size(), result, 4096), nullptr);
    EXPECT_EQ(result->count, 30);

    // Names that no longer fit end the collection without an error.
    unsigned small = unsigned(offsetof(dnsMXSearchResult, names)) + 20;
    ASSERT_EQ(VDNR::parseMXRecords(many.data(), many.size(), result, small), nullptr);
    EXPECT_EQ(result->count, 1);
}

TEST(VDNRParse, QueryNames)
{
    unsigned char a[300], b[300];
    ZTError error;
    unsigned n = VDNR::buildQuery("mail.example.com", 15, a, sizeof a, error);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(VDNR::buildQuery("mail.example.com.", 15, b, sizeof b, error), n);
    EXPECT_EQ(memcmp(a, b, n), 0);
    EXPECT_EQ(a[2], 1);
    EXPECT_EQ(a[n - 3], 15);

    // Names longer than 64 characters are fine as long as each label fits.
    std::string label63(63, 'x');
    std::string longName = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
    EXPECT_EQ(longName.size(), 253u);
    EXPECT_GT(VDNR::buildQuery(longName.c_str(), 1, a, sizeof a, error), 0u);
    const struct {
        std::string name;
        ZTError error;
    } refused[] = {
        {longName + "y", &DNRNameTooLongError},
        {std::string(64, 'x') + ".test", &DNRNameTooLongError},
        {"a..test", &DNRBadNameError},
        {".test", &DNRBadNameError},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(VDNR::buildQuery(c.name.c_str(), 1, a, sizeof a, error), 0u) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// ---- live look-ups

// The namespaces must be entered while the process has one thread only.
bool enterNamespaces()
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool inNamespaces = enterNamespaces();

pid_t spawn(const std::vector<std::string>& words)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string resolverFile;

constinit const ZTConstantString keyLevel{"DNRLogLevel"};
constinit const ZTConstantString keyLimit{"DNRMaxRequests"};

bool applySettings(int level, int limit)
{
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addInt(level, &keyLevel);
    settings->addInt(limit, &keyLimit);
    return VDNR::setSettings(settings.get());
}

void useNameServers(std::initializer_list<const char*> servers)
{
    std::ofstream out(resolverFile, std::ios::trunc);
    out << "# test resolver\nsearch example.test\n";
    for (const char* s : servers) out << "nameserver " << s << "\n";
    out.close();
    VDNR::readAddresses();
}

class VDNRLive : public ::testing::Test {
protected:
    static inline std::vector<pid_t> children;
    static inline std::string folder;

    static void SetUpTestSuite()
    {
        if (!inNamespaces) return;
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        char dir[] = "/tmp/k3dnr.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        resolverFile = folder + "/resolv.conf";
        std::ofstream(resolverFile) << "nameserver 127.0.0.1\n";
        ASSERT_EQ(mount(resolverFile.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

        std::vector<std::string> dnsmasq = {
            "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
            "-C", "/dev/null", "--pid-file=", "--user=root", "--listen-address=127.0.0.1",
            "--bind-interfaces", "--local=/test/",
            "--host-record=www.example.test,10.1.2.3",
            "--mx-host=mail.example.test,mx1.example.test,20",
            "--mx-host=mail.example.test,mx2.example.test,10"};
        // More A records than fit in 512 bytes: the answer comes truncated over UDP.
        for (int i = 1; i <= 60; i++)
            dnsmasq.push_back("--host-record=big.example.test,10.9.0." + std::to_string(i));
        // 200 MX records: over TCP still more than 4 kB.
        for (int i = 1; i <= 200; i++)
            dnsmasq.push_back("--mx-host=many.example.test,mx" + std::to_string(i) +
                              ".many.example.test," + std::to_string(i));
        children.push_back(spawn(dnsmasq));
        children.push_back(spawn({"/usr/bin/python3",
                                  std::string(PELUM_TEST_DIR) + "/dns/forger.py", "127.0.0.2",
                                  "127.0.0.4"}));
        children.push_back(spawn({"/usr/bin/python3",
                                  std::string(PELUM_TEST_DIR) + "/dns/trickler.py", "127.0.0.7"}));
        // Both answer on port 53 once they are up.
        ASSERT_TRUE(kerneltest::eventually([] {
            return std::system("python3 -c \"import socket;s=socket.socket(2,2);s.bind(('127.0.0.2',53))\" 2>/dev/null") != 0 &&
                   kerneltest::connectTo(53) >= 0;
        }));
        VDNR::init();
    }
    static void TearDownTestSuite()
    {
        if (!inNamespaces) return;
        VDNR::stop();
        VDNR::retire();
        for (pid_t pid : children) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        umount("/etc/resolv.conf");
        (void)std::system(("rm -rf " + folder).c_str());
    }
    void SetUp() override
    {
        if (!inNamespaces) GTEST_SKIP() << "needs root for a private network namespace";
        VDNR::setTryWaitUnit(7);
        ASSERT_TRUE(applySettings(5, 10));
        useNameServers({"127.0.0.1"});
        theLog->clear();
    }
};

TEST_F(VDNRLive, AddressAndMXLookups)
{
    unsigned addresses[8];
    ASSERT_EQ(VDNR::searchAddresses("www.example.test", addresses, 8), nullptr);
    EXPECT_EQ(addresses[0], ZTStringToInetAddress("10.1.2.3"));
    EXPECT_EQ(addresses[1], 0u);

    int port = 25;
    ASSERT_EQ(VDNR::searchAddressesWithPort("www.example.test:2525", addresses, 8, &port), nullptr);
    EXPECT_EQ(port, 2525);
    // A literal address needs no query.
    ASSERT_EQ(VDNR::searchAddresses("192.0.2.7", addresses, 8), nullptr);
    EXPECT_EQ(addresses[0], ZTStringToInetAddress("192.0.2.7"));
    // So does a bracketed one with its port inside the brackets.
    ASSERT_EQ(VDNR::searchAddressesWithPort("[192.0.2.8:2626]", addresses, 8, &port), nullptr);
    EXPECT_EQ(addresses[0], ZTStringToInetAddress("192.0.2.8"));
    EXPECT_EQ(addresses[1], 0u);
    EXPECT_EQ(port, 2626);
    // A port past 16 bits is refused before any query, not cut to another one.
    for (const char* name : {"www.example.test:65536", "www.example.test:0", "www.example.test:0000070000", "[192.0.2.8:65561]"}) {
        port = 25;
        EXPECT_EQ(VDNR::searchAddressesWithPort(name, addresses, 8, &port), &DNRBadPortError) << name;
        EXPECT_EQ(port, 25) << name;
    }

    std::vector<char> storage(4096);
    auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
    ASSERT_EQ(VDNR::searchMXRecords("mail.example.test", result, 4096), nullptr);
    int index = -1;
    EXPECT_STREQ(VDNR::findHighestMXRecord(result, index), "mx2.example.test");
    EXPECT_STREQ(VDNR::findHighestMXRecord(result, index), "mx1.example.test");
    EXPECT_EQ(VDNR::findHighestMXRecord(result, index), nullptr);
}

TEST_F(VDNRLive, NameWithoutRecords)
{
    unsigned addresses[4] = {7, 7, 7, 7};
    EXPECT_EQ(VDNR::searchAddresses("nothing.example.test", addresses, 4), &HostUnknownError);
    EXPECT_EQ(addresses[0], 0u);
}

TEST_F(VDNRLive, TruncatedAnswerIsRepeatedOverTCP)
{
    unsigned addresses[100];
    ASSERT_EQ(VDNR::searchAddresses("big.example.test", addresses, 100), nullptr);
    int count = 0;
    while (addresses[count] != 0) count++;
    EXPECT_EQ(count, 60);
    EXPECT_EQ(theLog->count("TCP A-request to [127.0.0.1]"), 1);
}

// TCP answers may be as long as their 16-bit length says; the result keeps its 30 records.
TEST_F(VDNRLive, LongTCPAnswerIsRead)
{
    std::vector<char> storage(4096);
    auto* result = reinterpret_cast<dnsMXSearchResult*>(storage.data());
    ZTError error = VDNR::searchMXRecords("many.example.test", result, 4096);
    ASSERT_EQ(error, nullptr) << error->cString();
    EXPECT_EQ(result->count, dnsMXSearchResult::maxRecords);
    EXPECT_EQ(theLog->count("TCP MX-request to [127.0.0.1]"), 1);
}

// Every forgery comes before the true answer; the second look-up also gets one sent to the
// port the first one used.
TEST_F(VDNRLive, ForgedAnswersAreIgnored)
{
    // The forger's other host is a name server too, but not the one asked.
    useNameServers({"127.0.0.2", "127.0.0.4"});
    for (int i = 0; i < 2; i++) {
        unsigned addresses[4];
        ASSERT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), nullptr);
        EXPECT_EQ(addresses[0], ZTStringToInetAddress("10.7.7.7")) << "look-up " << i;
        EXPECT_EQ(addresses[1], 0u);
    }
    EXPECT_GE(theLog->count("for an unqueued request"), 10);
}

// A name server on 127.0.0.8 in this process: it answers up to a number of queries with
// 10.8.8.8 (and 10.8.8.9 ... for further records), each after a delay, with its question's name
// in capitals, and notes the port each came from. Under load a look-up may try again, so the count is a bound, not a budget.
constexpr int triesPerLookup = 5;

class StandInServer {
public:
    std::vector<unsigned> ports;

    StandInServer(int queries, std::chrono::milliseconds delay, int records = 1)
    {
        server = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(ZTStringToInetAddress("127.0.0.8"));
        bound = bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        timeval wait{0, 200000};
        setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        answering = std::thread([this, queries, delay, records] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (bound && !done && (int)ports.size() < queries &&
                   std::chrono::steady_clock::now() < until)
                answerOne(delay, records);
        });
    }
    ~StandInServer()
    {
        finish();
        close(server);
    }
    bool ready() const { return bound; }
    // The notes are complete once the answering thread has ended.
    void finish()
    {
        done = true;
        if (answering.joinable()) answering.join();
    }

private:
    int server = -1;
    bool bound = false;
    std::atomic<bool> done{false};
    std::thread answering;

    void answerOne(std::chrono::milliseconds delay, int records)
    {
        unsigned char query[600];
        sockaddr_in from{};
        socklen_t size = sizeof from;
        ssize_t n =
            recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 17) return;
        ports.push_back(ntohs(from.sin_port));
        std::vector<unsigned char> reply(query, query + n);
        reply[2] = 0x85, reply[3] = 0x80, reply[6] = (unsigned char)(records >> 8);
        reply[7] = (unsigned char)records;
        for (ssize_t k = 12; k < n - 4; k++) reply[k] = (unsigned char)toupper(reply[k]);
        for (int i = 0; i < records; i++) {
            const unsigned char record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,
                                            10, 8, (unsigned char)(8 + i / 200), (unsigned char)(8 + i % 200)};
            reply.insert(reply.end(), record, record + sizeof record);
        }
        std::this_thread::sleep_for(delay);
        sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
};

TEST_F(VDNRLive, EachQueryComesFromAPortOfItsOwn)
{
    constexpr int lookups = 8;
    StandInServer server(triesPerLookup * lookups, std::chrono::milliseconds(0));
    ASSERT_TRUE(server.ready());
    useNameServers({"127.0.0.8"});
    for (int i = 0; i < lookups; i++) {
        unsigned addresses[4];
        EXPECT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), nullptr);
        EXPECT_EQ(addresses[0], ZTStringToInetAddress("10.8.8.8"));
    }
    server.finish();
    ASSERT_GE(server.ports.size(), size_t(lookups));
    for (unsigned port : server.ports) EXPECT_GE(port, 1024u);
    // Tries of one look-up share its port. Eight draws from 64,512 ports: two alike are rare.
    EXPECT_GE(std::set<unsigned>(server.ports.begin(), server.ports.end()).size(),
              size_t(lookups - 1));
}

// The first server answers only while the second try waits on a silent one: a server asked
// before is still one the query went to.
TEST_F(VDNRLive, LateAnswerFromAServerAskedEarlierIsTaken)
{
    StandInServer server(1, std::chrono::milliseconds(1500));
    ASSERT_TRUE(server.ready());
    VDNR::setTryWaitUnit(1);
    useNameServers({"127.0.0.8", "127.0.0.3"});
    unsigned addresses[4];
    ASSERT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), nullptr);
    EXPECT_EQ(addresses[0], ZTStringToInetAddress("10.8.8.8"));
    EXPECT_EQ(theLog->count("request sent to [127.0.0.3]"), 1);
}

// Some name servers send past 512 bytes over UDP without setting TC: the answer is taken whole,
// not cut to a buffer's size into one that never parses.
TEST_F(VDNRLive, LongUDPAnswerIsReadWhole)
{
    StandInServer server(triesPerLookup, std::chrono::milliseconds(0), 100);
    ASSERT_TRUE(server.ready());
    useNameServers({"127.0.0.8"});
    unsigned addresses[120];
    ZTError error = VDNR::searchAddresses("www.example.test", addresses, 120);
    ASSERT_EQ(error, nullptr) << error->cString();
    int count = 0;
    while (addresses[count] != 0) count++;
    EXPECT_EQ(count, 100);
    EXPECT_EQ(addresses[99], ZTStringToInetAddress("10.8.8.107"));
    EXPECT_EQ(theLog->count("TCP A-request"), 0);
}

TEST_F(VDNRLive, SilentServersRotateThenTimeOut)
{
    auto servers = [] {
        ZBRef<ZTMutableString> text = ZBRef<ZTMutableString>::adopt(VDNR::stringWithDNSAddresses());
        return std::string(text->cString());
    };
    // A resolver file without name servers means the local host.
    useNameServers({});
    EXPECT_EQ(servers(), "[127.0.0.1]");
    VDNR::setTryWaitUnit(1);
    useNameServers({"127.0.0.3", "127.0.0.5", "127.0.0.6"});
    EXPECT_EQ(servers(), "[127.0.0.3], [127.0.0.5], [127.0.0.6]");
    unsigned addresses[4];
    EXPECT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), &DNRTimeoutError);
    std::vector<std::string> sent;
    for (const std::string& line : theLog->snapshot()) {
        size_t at = line.find("request sent to ");
        if (at != std::string::npos) sent.push_back(line.substr(at + 16));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"[127.0.0.3]", "[127.0.0.5]", "[127.0.0.6]",
                                              "[127.0.0.3]", "[127.0.0.5]"}));
    EXPECT_EQ(theLog->count("|3|time-out"), 1);

    // A silent first server and a live second one: the second try answers.
    useNameServers({"127.0.0.3", "127.0.0.1"});
    ASSERT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), nullptr);
    EXPECT_EQ(addresses[0], ZTStringToInetAddress("10.1.2.3"));
}

TEST_F(VDNRLive, SettingsSetTheLimitAndLevel)
{
    EXPECT_TRUE(applySettings(4, 25));
    ZBRef<VSettings> out = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    VDNR::getSettings(out.get());
    int value = 0;
    EXPECT_TRUE(out->getInt(&value, 0, 10000, &keyLimit));
    EXPECT_EQ(value, 25);
    // An out-of-range limit is refused and the old one stays.
    EXPECT_FALSE(applySettings(4, 0));
    VDNR::getSettings(out.get());
    EXPECT_TRUE(out->getInt(&value, 0, 10000, &keyLimit));
    EXPECT_EQ(value, 25);
    EXPECT_TRUE(applySettings(5, 10));
}

// A TCP answer that trickles in, each byte well within the 30 s of a read, is given up 30 s
// into its body instead of holding the look-up (and a unit of the limit) for as long as the
// name server likes.
TEST_F(VDNRLive, TricklingTCPAnswerIsBounded)
{
    ASSERT_TRUE(kerneltest::eventually([] {
        return std::system("python3 -c \"import socket;socket.socket().bind(('127.0.0.7',53))\" 2>/dev/null") != 0;
    }));
    useNameServers({"127.0.0.7"});
    auto started = std::chrono::steady_clock::now();
    unsigned addresses[4];
    EXPECT_EQ(VDNR::searchAddresses("www.example.test", addresses, 4), &ZTSocketReadingTimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(70));
    EXPECT_EQ(addresses[0], 0u);
}

// Many threads share the one socket and receiver; the limit makes the rest wait their turn.
TEST_F(VDNRLive, ConcurrentLookupsEachGetTheirOwnAnswer)
{
    ASSERT_TRUE(applySettings(3, 3));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                unsigned addresses[4];
                std::vector<char> storage(1024);
                auto* mx = reinterpret_cast<dnsMXSearchResult*>(storage.data());
                if ((t + i) % 2 == 0) {
                    if (VDNR::searchAddresses("www.example.test", addresses, 4) == nullptr &&
                        addresses[0] == ZTStringToInetAddress("10.1.2.3"))
                        good++;
                } else if (VDNR::searchMXRecords("mail.example.test", mx, 1024) == nullptr &&
                           mx->count == 2) {
                    good++;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 120);
    EXPECT_TRUE(applySettings(5, 10));
}

// Last of the suite: it stops the resolver.
TEST_F(VDNRLive, StoppingFailsAWaitingLookupAtOnce)
{
    useNameServers({"127.0.0.3"});
    std::atomic<ZTError> result{nullptr};
    std::atomic<bool> done{false};
    auto started = std::chrono::steady_clock::now();
    std::thread lookup([&] {
        unsigned addresses[4];
        result = VDNR::searchAddresses("www.example.test", addresses, 4);
        done = true;
    });
    ASSERT_TRUE(kerneltest::eventually([] { return theLog->count("request sent to") > 0; }));
    VDNR::stop();
    lookup.join();
    EXPECT_EQ(result.load(), &DNRTimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(theLog->count("aborting transaction on close"), 1);
    // Stopping twice is harmless.
    VDNR::stop();
}

}  // namespace
