// SMTP delivery in-process: the real queue and SMTP module deliver to scripted sinks on
// 127.0.0.1, found through a faked resolver. The sender's mailbox is the rig's hand-off
// module ("box.test"), so delivery reports are read back as they arrive. Reply scripts cover
// 2xx, 4xx (retried through the short-delay seam), 5xx, multi-line replies, a peer that
// never answers, the 10-recipient split; relay search covers MX order with the first relay
// down, an MX or a second MX that is this server, address records and unknown domains;
// STARTTLS is refused, missing, or run against the independent SSL 3.0 server.

// system
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTHost.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTSockets.h"

// kernel
#include "kernel/VCryptography.h"
#include "kernel/VDNR.h"
#include "kernel/VIPLists.h"
#include "kernel/VSettings.h"
#include "kernel/VTLS.h"

// crypto
#include "crypto/VTLSSession.h"

// transfer
#include "transfer/VSMTP.h"
#include "transfer/VSMTPOutput.h"

// tests
#include "tests/TestPeers.h"
#include "tests/support/Eventually.h"
#include "tests/transfer/ScriptedSink.h"
#include "tests/queue/QueueRig.h"

namespace {

using namespace std::chrono_literals;
using namespace sinktest;
using testsupport::eventually;

// The faked DNS: MX records by domain, addresses (with the port to reach them) by name.
struct FakeDNS {
    std::map<std::string, std::vector<std::pair<int, std::string>>> mx;
    std::map<std::string, std::pair<std::vector<unsigned int>, int>> hosts;
    // Domains whose MX look-up fails with this error.
    std::map<std::string, ZTError> mxFailures;
    std::vector<std::string> asked;
    std::mutex mutex;
};
FakeDNS* dns = nullptr;

ZTError fakeMX(const char* domain, dnsMXSearchResult* result, unsigned int size)
{
    std::lock_guard<std::mutex> guard(dns->mutex);
    auto failure = dns->mxFailures.find(domain);
    if (failure != dns->mxFailures.end()) return failure->second;
    auto found = dns->mx.find(domain);
    if (found == dns->mx.end()) return dns->hosts.count(domain) != 0 ? &DNRNoMXDataError : &HostUnknownError;
    char* base = reinterpret_cast<char*>(result);
    unsigned int offset = offsetof(dnsMXSearchResult, names);
    result->count = 0;
    for (const auto& [preference, name] : found->second) {
        if (offset + name.size() + 1 > size) break;
        result->records[result->count].preference = uint16_t(preference);
        result->records[result->count].nameOffset = int16_t(offset);
        std::memcpy(base + offset, name.c_str(), name.size() + 1);
        offset += unsigned(name.size() + 1);
        result->count++;
    }
    return nullptr;
}

ZTError fakeAddresses(const char* name, unsigned int* addresses, int, int* port)
{
    std::lock_guard<std::mutex> guard(dns->mutex);
    dns->asked.push_back(name);
    auto found = dns->hosts.find(name);
    addresses[0] = 0;
    if (found == dns->hosts.end()) return &HostUnknownError;
    size_t n = 0;
    for (unsigned int address : found->second.first) addresses[n++] = address;
    addresses[n] = 0;
    if (port != nullptr) *port = found->second.second;
    return nullptr;
}

const VSMTPOutput::Resolver fakeResolver{fakeMX, fakeAddresses};

// Every log line, to look for credentials in.
class RecordingLog : public VLog {
public:
    void log(const char* source, const char* name, int level, const char* format, ZTLogArgs args) override
    {
        char text[2048];
        char* end = ZTFormLogLine(format, args, text, sizeof text - 1);
        *end = 0;
        std::lock_guard<std::mutex> guard(mutex);
        all += std::string(source ? source : "") + " " + (name ? name : "") + " " + std::to_string(level) + " " + text + "\n";
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return all;
    }
    std::mutex mutex;
    std::string all;
};
RecordingLog* theLog = nullptr;

std::mutex reportMutex;
std::vector<std::string> reports;

// What the sender's mailbox receives: every delivery report's text.
void collectReport(VMessage* message, VAddress*)
{
    if (message->openFile() != nullptr) return;
    unsigned int start = message->getHeaderStart(), size = message->getSize();
    std::string text(size - start, '\0');
    if (message->readFile(start, text.data(), size - start) == nullptr) {
        std::lock_guard<std::mutex> guard(reportMutex);
        reports.push_back(text);
    }
    message->closeFile();
}

// The report naming the recipient, "" when none came within the time.
std::string reportFor(const std::string& recipient, int seconds = 30)
{
    for (int i = 0; i < seconds * 20; i++) {
        {
            std::lock_guard<std::mutex> guard(reportMutex);
            for (const std::string& text : reports)
                if (text.find(recipient) != std::string::npos) return text;
        }
        std::this_thread::sleep_for(50ms);
    }
    return "";
}

// The last error of a host waiting in the SMTP queue; "" when it is not waiting.
std::string waitingHostError(const char* name)
{
    VHostsQueue* queue = VSMTPOutput::hostsQueue();
    std::string error;
    for (VHost* host = queue->lockAndScanWaitingHosts(); host != nullptr; host = host->nextInQueue()) {
        if (std::strcmp(host->getName(), name) == 0) {
            // A host can be queued a moment before its error is written: wait for the error.
            if (host->getLastError() != nullptr) error = host->getLastError()->cString();
            break;
        }
    }
    queue->unlock();
    return error;
}

// The error of a delivery attempt once the host waits with one ("(none)" is a host listed
// before its error is set); "" when none came within the time.
std::string waitedHostError(const char* name, std::chrono::seconds time = std::chrono::seconds(30))
{
    std::string error;
    bool came = eventually([&] {
        error = waitingHostError(name);
        return !error.empty() && error != "(none)";
    }, time);
    return came ? error : "";
}

// When a waiting host is due next; 0 when it is not waiting.
uint32_t waitingHostDue(const char* name)
{
    VHostsQueue* queue = VSMTPOutput::hostsQueue();
    uint32_t due = 0;
    for (VHost* host = queue->lockAndScanWaitingHosts(); host != nullptr; host = host->nextInQueue())
        if (std::strcmp(host->getName(), name) == 0) due = host->getEffectiveDelay();
    queue->unlock();
    return due;
}

using testpeers::run;

// Whether a socket listens on the port, read from the kernel's table: a probe connection would
// take the one connection a peer run with -naccept 1 serves.
bool Listening(unsigned short port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
    return false;
}


VSettings* settingsFrom(const std::string& text)
{
    const char* cursor = text.c_str();
    ZTError error = nullptr;
    auto* dictionary = static_cast<ZTDictionary*>(ZTDictionary::readFromCString(&cursor, error, ZTObject::plainObject));
    if (dictionary == nullptr) return nullptr;
    auto* settings = new VSettings(*dictionary, ZTObject::plainObject);
    dictionary->release();
    return settings;
}

}  // namespace

// A session of the output pool's kind driven straight from the test: connected to a sink,
// greeted, then asked to authenticate.
class VSMTPOutputTest {
public:
    static VSMTPOutput::Report authenticate(unsigned short port, VModule* module, const char* login,
                                            const char* password)
    {
        outputHost job;
        std::snprintf(job.relayName, sizeof job.relayName, "sink.example");
        ZBRef<VSMTPOutput> session = ZBRef<VSMTPOutput>::adopt(new VSMTPOutput());
        VSMTPOutput& s = *session;
        s.module = module;
        s.job = &job;
        s.allocateBuffers();
        s.attachSocket(connectTo(port));
        VSMTPOutput::Report result = &VSMTPOutput::ConnectionBrokenError;
        if (s.readInitialPrompt(true) == nullptr && s.sendHello()) result = s.authenticate(login, password);
        (void)s.sendQuit();
        s.detachSocket();
        s.freeBuffers();
        s.job = nullptr;
        return result;
    }
};

class SMTPDelivery : public ::testing::Test {
protected:
    static inline QueueRig* rig = nullptr;
    static inline ScriptedSink* sink = nullptr;
    static inline ScriptedSink* mute = nullptr;
    static inline std::string base;
    static inline unsigned short closedPort = 0;
    static inline VSMTP* smtp = nullptr;

    static void SetUpTestSuite()
    {
        ZTThread::init();
        ZTHost::init();
        ZTInitNonExactTime();
        ZBAutoreleasePool pool;
        signal(SIGPIPE, SIG_IGN);
        quickMonitorLock = new ZTLock("quick monitor");
        theLog = new RecordingLog();
        SystemLog.store(theLog);
        LogEverything = true;
        theServerLogLevel = 5;
        char folder[] = "/tmp/smtpout.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        base = folder;
        rig = new QueueRig(base + "/base", 1, collectReport, [] {
            VIPLists::init();
            smtp = new VSMTP();
        });
        ASSERT_TRUE(rig->started);
        VTLSSession::init();
        VCryptography::init();
        sink = new ScriptedSink();
        mute = new ScriptedSink();
        Script silent;
        silent.silent = true;
        mute->setScript(silent);
        closedPort = freePort();
        dns = new FakeDNS();
        const unsigned int loopback = 0x7F000001;
        dns->mx = {{"dest.example", {{10, "mx.dest.example"}}},
                   // Listed out of order: the walk sorts by preference.
                   {"multi.example", {{20, "up.multi.example"}, {10, "down.multi.example"}}},
                   {"loop.example", {{10, "self.example"}}},
                   {"second.example", {{10, "down.multi.example"}, {20, "self.example"}}},
                   {"silent.example", {{10, "mute.example"}}},
                   {"secure.example", {{10, "mx.dest.example"}}},
                   {"tls.example", {{10, "tls.example"}}},
                   {"hold.example", {{10, "down.multi.example"}}},
                   {"endless.example", {{10, "mx.dest.example"}}},
                   {"late.example", {{10, "mx.dest.example"}}}};
        // 127.0.0.2 refuses: nothing listens there.
        dns->hosts = {{"mx.dest.example", {{loopback}, sink->port}},
                      {"up.multi.example", {{0x7F000002, loopback}, sink->port}},
                      {"down.multi.example", {{loopback}, closedPort}},
                      {"self.example", {{loopback}, 25}},
                      {"plain.example", {{loopback}, sink->port}},
                      {"mute.example", {{loopback}, mute->port}},
                      {"tls.example", {{loopback}, sink->port}}};
        VSMTPOutput::setResolver(&fakeResolver);
        VSMTPOutput::setFixedDelays(1, 1);
        VSMTPOutput::setReplyTimeout(3);
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(settingsFrom(
            "{ LogLevel = 5; SecureHosts = (secure.example, tls.example); HoldHosts = (HOLD.example); "
            "DelayFailedTime = 3600; "
            "Listener = { MaxInputChannels = 5; Ports = ({ PortNumber = " + std::to_string(freePort()) +
            "; PortAddress = 127.0.0.1; }); }; }"));
        ASSERT_TRUE(smtp->setSettings(settings.get()));
    }
    static void TearDownTestSuite()
    {
        delete rig;
        delete sink;
        delete mute;
        VSMTPOutput::setResolver(nullptr);
        VCryptography::retire();
        VTLSSession::retire();
        (void)std::system(("rm -rf " + base).c_str());
    }

    // The message's queue file is gone (every recipient done) within the time.
    static bool done(uint32_t id, int seconds = 30)
    {
        return eventually([id] {
            for (const std::string& name : FolderNames(base + "/base/Queue", "msg"))
                if (std::strtoul(name.c_str(), nullptr, 10) == id) return false;
            return true;
        }, std::chrono::seconds(seconds));
    }

    static uint32_t send(const std::string& recipient, const std::string& body = "Subject: test\n\nhello\n")
    {
        return rig->submit({recipient}, "From: sender@box.test\nTo: " + recipient + "\n" + body, "<sender@box.test>");
    }
};

TEST_F(SMTPDelivery, DeliversWithTheOfferedExtensionsAndTheTextUnchanged)
{
    sink->setScript(Script{});
    // Several blocks of text, dot-stuffing, and a last line that ends the text exactly.
    std::string body = "Subject: long\n\n";
    for (int i = 0; i < 400; i++) body += (i % 7 == 0 ? ".dot line " : "line ") + std::to_string(i) + "\n";
    uint32_t id = send("ok1@dest.example", body);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([] { return !sink->bodies().empty(); }, 30s));
    ASSERT_TRUE(done(id));
    std::vector<std::string> lines = sink->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "EHLO main.example");
    const std::string mailFrom = "MAIL FROM:<sender@box.test> SIZE=";
    EXPECT_EQ(lines[1].compare(0, mailFrom.size(), mailFrom), 0) << lines[1];
    EXPECT_EQ(lines[2], "RCPT TO:<ok1@dest.example> NOTIFY=FAILURE,DELAY");
    std::string received = sink->bodies()[0];
    size_t start = received.find("From: sender@box.test");
    ASSERT_NE(start, std::string::npos);
    std::string expected = "From: sender@box.test\r\nTo: ok1@dest.example\r\n";
    for (size_t i = 0, line = 0; i < body.size(); i = line + 1) {
        line = body.find('\n', i);
        std::string text = body.substr(i, line - i);
        if (!text.empty() && text[0] == '.') text = "." + text;
        expected += text + "\r\n";
    }
    EXPECT_EQ(received.substr(start), expected);
    // The announced size is the stored text plus 4 %.
    size_t announced = std::stoul(lines[1].substr(mailFrom.size()));
    EXPECT_GT(announced, body.size());
    EXPECT_LT(announced, received.size() * 26 / 25 + 26);
    EXPECT_TRUE(sink->saw("QUIT"));
    EXPECT_EQ(reportFor("ok1@dest.example", 1), "");
}

TEST_F(SMTPDelivery, SortsEveryReplyIntoDeliveredRetriedOrFailed)
{
    struct Case {
        const char* name;
        Script script;
        const char* recipient;
        // A report naming these texts, or none and the message delivered.
        std::vector<std::string> reportHas;
        std::vector<std::string> transcriptHas;
        std::vector<std::string> transcriptLacks;
    };
    Script rcpt550, mail553, dot554, data451, rcpt450, ehlo500, greeting, multi;
    rcpt550.replies["RCPT"] = {"550 5.1.1 no such user"};
    mail553.replies["MAIL"] = {"553 sender refused"};
    dot554.replies["."] = {"554-content\n554 refused"};
    data451.replies["DATA"] = {"451 try later", "354 go"};
    rcpt450.replies["RCPT"] = {"450 mailbox busy", "250 ok"};
    ehlo500.replies["EHLO"] = {"500 unknown command"};
    // "ESMTP" only in the first line of the greeting: HELO.
    greeting.greeting = "220-sink.example ESMTP\n220 welcome";
    multi.greeting = "220-sink.example\n220 ESMTP welcome";
    multi.replies["EHLO"] = {"250-sink.example\n250-PIPELINING\n250 HELP"};
    std::vector<Case> cases = {
        {"RCPT 550", rcpt550, "c1@dest.example", {"host mx.dest.example says:", "550 5.1.1 no such user"}, {}, {"DATA"}},
        {"MAIL 553", mail553, "c2@dest.example",
         {"SMTP module(domain dest.example) reports:",
          "return-path address <sender@box.test> rejected by mx.dest.example:", "553 sender refused"}, {}, {"RCPT"}},
        {"end of text 554", dot554, "c3@dest.example",
         {"SMTP module(domain dest.example) reports:", "message text rejected by mx.dest.example:", "554 refused"},
         {}, {}},
        {"DATA 451 then 354", data451, "c4@dest.example", {}, {}, {}},
        {"RCPT 450 then 250", rcpt450, "c5@dest.example", {}, {}, {}},
        {"EHLO 500", ehlo500, "c6@dest.example", {}, {"HELO main.example"}, {}},
        {"ESMTP only in the first greeting line", greeting, "c7@dest.example", {}, {"HELO main.example"}, {}},
        {"ESMTP in the last greeting line", multi, "c8@dest.example", {}, {"EHLO main.example", "MAIL FROM:<sender@box.test>"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink->setScript(c.script);
        uint32_t id = send(c.recipient);
        ASSERT_NE(id, 0u);
        if (c.reportHas.empty()) {
            EXPECT_TRUE(eventually([] { return !sink->bodies().empty(); }, 30s));
            EXPECT_TRUE(done(id));
            EXPECT_EQ(reportFor(c.recipient, 1), "");
        } else {
            std::string report = reportFor(c.recipient);
            for (const std::string& text : c.reportHas) EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
            EXPECT_TRUE(done(id));
        }
        for (const std::string& text : c.transcriptHas) EXPECT_TRUE(sink->saw(text)) << text;
        for (const std::string& text : c.transcriptLacks) EXPECT_FALSE(sink->saw(text)) << text;
    }
    // A test delivery is checked up to the recipients and never transmitted.
    sink->setScript(Script{});
    uint32_t test = send("v1@dest.example", "X-Special-Delivery: test\nSubject: t\n\nnot sent\n");
    ASSERT_NE(test, 0u);
    EXPECT_TRUE(done(test));
    EXPECT_TRUE(sink->saw("RCPT TO:<v1@dest.example>"));
    EXPECT_FALSE(sink->saw("DATA"));
    // A refused return path sends no recipient; "MAIL FROM:" and "<>" stay together.
    sink->setScript(mail553);
    uint32_t bounce = rig->submit({"c9@dest.example"}, "Subject: x\n\nbounce\n", "<>");
    ASSERT_NE(bounce, 0u);
    EXPECT_TRUE(eventually([] { return sink->saw("MAIL FROM:<> "); }, 30s));
    EXPECT_TRUE(done(bounce));
    EXPECT_FALSE(sink->saw("RCPT"));
}

TEST_F(SMTPDelivery, TheServerNameInTheFirstEhloLineOffersNothing)
{
    // A peer named like an extension keyword: with DSN or SIZE taken from its name, a server
    // that offers neither would get parameters it refuses, and the mail would bounce.
    const char* replies[] = {"250 dsn.example", "250-size.example hello\n250 HELP",
                             "250-dsn.example\n250 DSN"};
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(replies[i]);
        Script script;
        script.replies["EHLO"] = {replies[i]};
        sink->setScript(script);
        std::string recipient = "n" + std::to_string(i) + "@dest.example";
        uint32_t id = send(recipient);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(done(id));
        std::vector<std::string> lines = sink->lines();
        ASSERT_GE(lines.size(), 3u);
        if (i < 2) {
            EXPECT_EQ(lines[1], "MAIL FROM:<sender@box.test>");
            EXPECT_EQ(lines[2], "RCPT TO:<" + recipient + ">");
        } else {
            // DSN offered on a line of its own still counts.
            EXPECT_EQ(lines[2], "RCPT TO:<" + recipient + "> NOTIFY=FAILURE,DELAY");
        }
    }
}

TEST_F(SMTPDelivery, RecipientsRefusedAfterTenAcceptedGoToAnotherTransaction)
{
    Script script;
    std::vector<std::string> rcpt(10, "250 ok");
    rcpt.push_back("452 too many recipients");
    rcpt.push_back("250 ok");
    script.replies["RCPT"] = rcpt;
    sink->setScript(script);
    std::vector<std::string> recipients;
    for (int i = 0; i < 12; i++) recipients.push_back("r" + std::to_string(i) + "@dest.example");
    uint32_t id = rig->submit(recipients, "Subject: many\n\nhi\n", "<sender@box.test>");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([] { return sink->bodies().size() == 2; }, 30s));
    EXPECT_TRUE(done(id));
    int rcptLines = 0;
    for (const std::string& line : sink->lines()) rcptLines += line.compare(0, 8, "RCPT TO:") == 0;
    EXPECT_EQ(rcptLines, 13);  // 11 in the first transaction, r10 and r11 again in the second
    EXPECT_EQ(reportFor("r10@dest.example", 1), "");
}

TEST_F(SMTPDelivery, PipelinedRepliesAreSortedAsOneByOne)
{
    // Each refusal runs against a peer offering PIPELINING and one that does not: the
    // reports, the texts delivered and the module's counters come out the same.
    struct Case {
        const char* name;
        std::map<std::string, std::vector<std::string>> replies;
        std::vector<std::string> recipients;
        // Per recipient: texts its report names, or none and delivered.
        std::vector<std::vector<std::string>> reportHas;
        size_t bodies;
    };
    const std::vector<std::string> threeRcpts = {"250 ok", "550 5.1.1 no such user", "250 ok"};
    std::vector<std::string> tooMany(10, "250 ok");
    tooMany.push_back("452 too many recipients");
    tooMany.push_back("250 ok");
    std::vector<Case> cases = {
        {"MAIL refused", {{"MAIL", {"553 sender refused"}}, {"RCPT", {"503 need MAIL"}}, {"DATA", {"503 need RCPT"}}},
         {"m1@dest.example", "m2@dest.example"},
         {{"return-path address <sender@box.test> rejected by mx.dest.example:", "553 sender refused"},
          {"553 sender refused"}}, 0},
        // A lax peer takes RCPT and DATA behind a refused MAIL: nothing is delivered.
        {"MAIL refused, lax peer", {{"MAIL", {"553 sender refused"}}}, {"l1@dest.example"},
         {{"553 sender refused"}}, 0},
        {"one RCPT of three refused", {{"RCPT", threeRcpts}},
         {"a1@dest.example", "a2@dest.example", "a3@dest.example"},
         {{}, {"host mx.dest.example says:", "550 5.1.1 no such user"}, {}}, 1},
        {"every RCPT refused", {{"RCPT", {"550 no"}}, {"DATA", {"554 no valid recipients"}}},
         {"e1@dest.example", "e2@dest.example"}, {{"550 no"}, {"550 no"}}, 0},
        {"DATA refused", {{"DATA", {"554 5.7.1 not now, not ever"}}}, {"d1@dest.example", "d2@dest.example"},
         {{"message body rejected by mx.dest.example:", "554 5.7.1 not now"}, {"554 5.7.1 not now"}}, 0},
        {"DATA 451 then 354", {{"DATA", {"451 try later", "354 go"}}}, {"t1@dest.example"}, {{}}, 1},
        {"refused after ten accepted", {{"RCPT", tooMany}}, {}, {}, 2},
    };
    for (int i = 0; i < 12; i++) {
        cases.back().recipients.push_back("n" + std::to_string(i) + "@dest.example");
        cases.back().reportHas.push_back({});
    }
    using Totals = std::vector<int>;
    auto totals = [] {
        Totals t;
        for (int c = 0; c < VSMTPOutput::counterCount; c++) t.push_back(VSMTPOutput::totals[c].load());
        return t;
    };
    for (const Case& c : cases) {
        Totals change[2];
        std::vector<std::string> lines[2];
        for (int pipelined = 0; pipelined < 2; pipelined++) {
            SCOPED_TRACE(std::string(c.name) + (pipelined ? ", pipelined" : ", one by one"));
            Script script;
            script.replies = c.replies;
            script.replies["EHLO"] = {pipelined ? "250-sink.example\n250-PIPELINING\n250-DSN\n250 SIZE 100000000"
                                                : "250-sink.example\n250-DSN\n250 SIZE 100000000"};
            sink->setScript(script);
            // Each run its own recipients, so that reports are told apart.
            std::vector<std::string> recipients;
            for (const std::string& r : c.recipients) recipients.push_back(std::to_string(pipelined) + r);
            Totals before = totals();
            uint32_t id = rig->submit(recipients, "Subject: p\n\nhello\n", "<sender@box.test>");
            ASSERT_NE(id, 0u);
            EXPECT_TRUE(done(id));
            for (size_t r = 0; r < recipients.size(); r++) {
                if (c.reportHas[r].empty()) continue;
                std::string report = reportFor(recipients[r]);
                for (const std::string& text : c.reportHas[r])
                    EXPECT_NE(report.find(text), std::string::npos) << recipients[r] << ": " << text << "\n" << report;
            }
            // The refusals' reports have come; a delivered recipient has none.
            {
                std::lock_guard<std::mutex> guard(reportMutex);
                for (size_t r = 0; r < recipients.size(); r++) {
                    if (!c.reportHas[r].empty()) continue;
                    for (const std::string& text : reports)
                        EXPECT_EQ(text.find(recipients[r]), std::string::npos) << text;
                }
            }
            std::vector<std::string> bodies = sink->bodies();
            size_t texts = std::count_if(bodies.begin(), bodies.end(), [](const std::string& b) { return !b.empty(); });
            EXPECT_EQ(texts, c.bodies);
            // An empty text is what ends a DATA the lax peer took with nobody to send to.
            EXPECT_LE(bodies.size() - texts, size_t(pipelined));
            // A session adds its counts as it ends, after its message left the queue, and
            // gives up its host after that.
            EXPECT_TRUE(eventually([] { return VSMTPOutput::hostsQueue()->getNumberOfActiveHosts() == 0; }));
            Totals after = totals();
            for (int k = 0; k < VSMTPOutput::counterCount; k++) change[pipelined].push_back(after[k] - before[k]);
            lines[pipelined] = sink->lines();
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(change[0], change[1]);
        // Pipelined, the RCPTs went out before MAIL's reply came.
        auto rcpts = [](const std::vector<std::string>& l) {
            return std::count_if(l.begin(), l.end(), [](const std::string& x) { return x.compare(0, 5, "RCPT ") == 0; });
        };
        if (std::string(c.name).compare(0, 13, "MAIL refused") == 0) {
            EXPECT_EQ(rcpts(lines[0]), 0);
            EXPECT_EQ(rcpts(lines[1]), long(c.recipients.size()));
        }
    }
}

// Every recipient refused, and the peer answers the empty text's end late: meanwhile the
// refusals are filed and the message leaves the queue, while the channel still holds its
// emptied batch (the sanitizer build catches any look at the message after that, by the
// channel or by the monitor page).
TEST_F(SMTPDelivery, ABatchEmptiedByRefusalsOutlivesItsMessage)
{
    Script script;
    script.replies["EHLO"] = {"250-sink.example\n250-PIPELINING\n250 DSN"};
    script.replies["RCPT"] = {"550 5.1.1 no such user"};
    script.lateWord = ".";
    script.lateSeconds = 2;
    sink->setScript(script);
    uint32_t id = rig->submit({"g1@dest.example", "g2@dest.example"}, "Subject: g\n\nhello\n", "<sender@box.test>");
    ASSERT_NE(id, 0u);
    for (const char* recipient : {"g1@dest.example", "g2@dest.example"})
        EXPECT_NE(reportFor(recipient).find("550 5.1.1 no such user"), std::string::npos) << recipient;
    EXPECT_TRUE(done(id));
    // The reply to the text's end has not come yet: the job still shows its emptied batch.
    std::vector<VSMTPOutput::JobShown> jobs = VSMTPOutput::showJobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].host, "dest.example");
    EXPECT_EQ(jobs[0].batches, 1);
    EXPECT_TRUE(eventually([] { return sink->saw("QUIT"); }, 30s));
    EXPECT_EQ(sink->bodies(), std::vector<std::string>{""});
    EXPECT_TRUE(eventually([] { return VSMTPOutput::hostsQueue()->getNumberOfActiveHosts() == 0; }));
}

TEST_F(SMTPDelivery, APeerThatNeverAnswersTimesOutAndTheHostWaits)
{
    ASSERT_NE(send("t1@silent.example"), 0u);
    std::string error;
    EXPECT_TRUE(eventually([&] { return !(error = waitingHostError("silent.example")).empty(); }, 40s));
    EXPECT_EQ(error, "mute.example: No SMTP prompt at the host");
    EXPECT_EQ(reportFor("t1@silent.example", 1), "");
}

// A reply that goes on line by line, each in time, is given the time of one reply in all.
TEST_F(SMTPDelivery, AReplyThatNeverEndsTimesOutAsAWhole)
{
    Script endless;
    endless.endlessWord = "MAIL";
    sink->setScript(endless);
    ASSERT_NE(send("e1@endless.example"), 0u);
    std::string error;
    EXPECT_TRUE(eventually([&] { return !(error = waitingHostError("endless.example")).empty(); }, 20s));
    EXPECT_EQ(error, "connection with mx.dest.example is broken");
    EXPECT_EQ(reportFor("e1@endless.example", 1), "");
}

// The reply to the text's end comes after the time-out: the text may have been taken, yet no
// one said so. The message stays queued for a retry, neither reported delivered nor failed.
TEST_F(SMTPDelivery, AReplyToTheTextAfterTheTimeOutLeavesTheMessageQueued)
{
    Script late;
    late.lateWord = ".";
    late.lateSeconds = 6;
    sink->setScript(late);
    uint32_t id = send("l1@late.example");
    ASSERT_NE(id, 0u);
    std::string error;
    EXPECT_TRUE(eventually([&] { return !(error = waitingHostError("late.example")).empty(); }, 30s));
    EXPECT_EQ(error, "connection with mx.dest.example is broken");
    EXPECT_EQ(sink->bodies().size(), 1u);
    EXPECT_FALSE(done(id, 1));
    EXPECT_EQ(reportFor("l1@late.example", 1), "");
}

TEST_F(SMTPDelivery, SearchesRelaysByPreferenceAndRefusesToDeliverToItself)
{
    sink->setScript(Script{});
    int before = VSMTPOutput::totals[VSMTPOutput::cConnectionsFailed].load();
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        dns->asked.clear();
    }
    uint32_t id = send("m1@multi.example");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(eventually([] { return !sink->bodies().empty(); }, 30s));
    EXPECT_TRUE(done(id));
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        ASSERT_GE(dns->asked.size(), 2u);
        EXPECT_EQ(dns->asked[0], "down.multi.example");
        EXPECT_EQ(dns->asked[1], "up.multi.example");
    }
    // The first relay refused, and so did the second relay's first address.
    EXPECT_TRUE(eventually([&] { return VSMTPOutput::totals[VSMTPOutput::cConnectionsFailed].load() >= before + 2; }, 30s));

    // The best MX is this server: a permanent failure, reported to the sender.
    std::string report = reportFor((send("m2@loop.example"), "m2@loop.example"));
    EXPECT_NE(report.find("DNS Loop: MX-record self.example points back to us"), std::string::npos) << report;
    // A later MX is this server: only the better ones are tried, the host waits.
    ASSERT_NE(send("m3@second.example"), 0u);
    // Every address refused the connection: the report says so, not that there was none.
    EXPECT_EQ(waitedHostError("second.example"), "down.multi.example: connection refused");
    // No MX: the domain's own address; no such domain at all: permanent.
    sink->setScript(Script{});
    id = send("m4@plain.example");
    EXPECT_TRUE(eventually([] { return !sink->bodies().empty(); }, 30s));
    EXPECT_TRUE(done(id));
    report = reportFor((send("m5@nowhere.example"), "m5@nowhere.example"));
    EXPECT_NE(report.find("host name is unknown"), std::string::npos) << report;
}

TEST_F(SMTPDelivery, SecureHostsNeedSTARTTLS)
{
    // Not offered: every batch of the host fails at once.
    sink->setScript(Script{});
    std::string report = reportFor((send("s1@secure.example"), "s1@secure.example"));
    EXPECT_NE(report.find("SMTP server mx.dest.example does not support STARTTLS"), std::string::npos) << report;

    // Offered but refused for now: the host waits.
    Script refused;
    refused.replies["EHLO"] = {"250-sink.example\n250 STARTTLS"};
    sink->setScript(refused);
    ASSERT_NE(send("s2@secure.example"), 0u);
    std::string error;
    EXPECT_TRUE(eventually([&] { return !(error = waitingHostError("secure.example")).empty(); }, 30s));
    EXPECT_EQ(error, "mx.dest.example does not accept secure mail transfers:\n 454 not now");
}

TEST_F(SMTPDelivery, STARTTLSWithTheSSL3ServerThenEHLOAgain)
{
    std::string folder = base + "/tls";
    run("mkdir -p " + folder + " && cd " + folder + " && " + testpeers::ssl3Peer() +
        " req -x509 -newkey rsa:512 -nodes -keyout key.pem -out cert.pem -subj /CN=tls.example -days 1");
    unsigned short tlsPort = freePort();
    // The server's replies are queued up front; the client reads them one command at a time.
    std::string replies = "250-tls.example\\r\\n250 SIZE\\r\\n250 ok\\r\\n250 ok\\r\\n354 go\\r\\n250 done\\r\\n221 bye\\r\\n";
    std::string out = folder + "/server.out";
    std::string in = folder + "/server.in";
    std::thread server([&] {
        // The replies' pipe stays open until the server ends, however long a loaded machine
        // takes over the dialogue.
        run("mkfifo " + in + " && { (sleep 1; printf '" + replies + "'; exec sleep 30) > " + in +
            " 2>/dev/null & feeder=$!; timeout 30 " + testpeers::ssl3Peer() +
            " s_server -provider legacy -provider default -accept 127.0.0.1:" + std::to_string(tlsPort) +
            " -cert " + folder + "/cert.pem -key " + folder + "/key.pem -ssl3 -cipher 'RC4-MD5:RC4-SHA:@SECLEVEL=0'"
            " -naccept 1 -quiet < " + in + " > " + out + "; kill $feeder; }");
    });
    // Delivery starts once the server listens (it may take seconds to start on a busy machine).
    EXPECT_TRUE(eventually([&] { return Listening(tlsPort); }, 30s));
    Script script;
    script.replies["EHLO"] = {"250-sink.example\n250 STARTTLS"};
    // A line riding behind the 220 in the clear must not reach the secured dialogue.
    script.replies["STARTTLS"] = {"220 go ahead\n250 injected in the clear"};
    script.tlsPort = tlsPort;
    sink->setScript(script);
    uint32_t id = send("s3@tls.example");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(done(id));
    server.join();
    std::string seen = run("cat " + out);
    EXPECT_NE(seen.find("EHLO main.example"), std::string::npos) << seen;
    EXPECT_NE(seen.find("MAIL FROM:<sender@box.test>"), std::string::npos) << seen;
    EXPECT_NE(seen.find("RCPT TO:<s3@tls.example>"), std::string::npos) << seen;
    EXPECT_EQ(reportFor("s3@tls.example", 1), "");
}

TEST_F(SMTPDelivery, AuthenticatesWithoutWritingTheCredentialsToTheLog)
{
    const char* login = "backup-user";
    const char* password = "pa55-w0rd!";
    // CRAM-MD5 when offered: the digest of the server's challenge, checked by Python's hmac.
    Script cram;
    cram.replies["EHLO"] = {"250-sink.example\n250 AUTH LOGIN CRAM-MD5"};
    cram.replies["AUTH"] = {"334 PDEyMzQ1LjY3ODlAc2luay5leGFtcGxlPg=="};  // "<12345.6789@sink.example>"
    cram.replies["*"] = {"235 welcome"};
    sink->setScript(cram);
    EXPECT_EQ(VSMTPOutputTest::authenticate(sink->port, smtp, login, password), nullptr);
    std::vector<std::string> lines = sink->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "AUTH CRAM-MD5");
    std::string expected = run("python3 -c 'import base64, hmac; print(base64.b64encode(b\"backup-user \" + "
                               "hmac.new(b\"pa55-w0rd!\", b\"<12345.6789@sink.example>\", \"md5\").hexdigest()"
                               ".encode()).decode())'");
    EXPECT_EQ(lines[2] + "\n", expected);
    std::string cramAnswer = lines[2];

    // AUTH LOGIN otherwise: the prompts must be the user name and the password ones.
    Script plain;
    plain.replies["EHLO"] = {"250-sink.example\n250 AUTH LOGIN"};
    plain.replies["AUTH"] = {"334 VXNlcm5hbWU6"};                 // "Username:"
    plain.replies["*"] = {"334 UGFzc3dvcmQ6", "235 welcome"};     // "Password:"
    sink->setScript(plain);
    EXPECT_EQ(VSMTPOutputTest::authenticate(sink->port, smtp, login, password), nullptr);
    lines = sink->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "AUTH LOGIN");
    EXPECT_EQ(lines[2], "YmFja3VwLXVzZXI=");
    EXPECT_EQ(lines[3], "cGE1NS13MHJkIQ==");
    // A first prompt that is not the user name one fails.
    plain.replies["AUTH"] = {"334 TG9naW46"};  // "Login:"
    sink->setScript(plain);
    EXPECT_EQ(VSMTPOutputTest::authenticate(sink->port, smtp, login, password), &VSMTPOutput::AuthenticationFailedError);

    std::string log = theLog->text();
    EXPECT_NE(log.find("AUTH out"), std::string::npos);
    for (const std::string& secret : {std::string(password), std::string("cGE1NS13MHJkIQ"), std::string("YmFja3VwLXVzZXI"),
                                      cramAnswer.substr(0, 20)})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(SMTPDelivery, HeldHostsWaitForAReleaseAndAreHeldAgainAfterAFailure)
{
    uint32_t id = send("h1@hold.example");
    ASSERT_NE(id, 0u);
    std::string error;
    EXPECT_TRUE(eventually([&] { return !(error = waitingHostError("hold.example")).empty(); }, 30s));
    EXPECT_EQ(error, "Put on hold");
    EXPECT_EQ(waitingHostDue("hold.example"), QueueForever);
    EXPECT_EQ(VSMTPOutput::wakeupDomain("hold.example"), 1);
    // The released delivery fails: the host is held again with that error, its mail kept.
    EXPECT_TRUE(eventually([&] {
        error = waitingHostError("hold.example");
        return !error.empty() && error != "Put on hold";
    }, 30s));
    // Every address refused the connection: the report says so, not that there was none.
    EXPECT_EQ(error, "down.multi.example: connection refused");
    EXPECT_EQ(waitingHostDue("hold.example"), QueueForever);
    EXPECT_FALSE(done(id, 1));
    EXPECT_EQ(reportFor("h1@hold.example", 1), "");
}

// Taken off the hold list, a held host's mail goes at once; the hosts still listed stay held.
TEST_F(SMTPDelivery, AHostTakenOffTheHoldListIsNoLongerHeld)
{
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        dns->mx["later.example"] = {{10, "mx.dest.example"}};
    }
    sink->setScript(Script{});
    auto hold = [](const char* names) {
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(settingsFrom(std::string("{ HoldHosts = (") + names + "); }"));
        return smtp->setSettings(settings.get());
    };
    ASSERT_TRUE(hold("HOLD.example, Later.Example"));
    uint32_t id = send("l1@later.example");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(eventually([] { return waitingHostDue("later.example") == QueueForever; }, 30s));
    EXPECT_FALSE(done(id, 1));
    ASSERT_TRUE(hold("HOLD.example"));
    EXPECT_TRUE(done(id));
    EXPECT_TRUE(VSMTPOutput::isHeldHost("hold.example"));
}

TEST_F(SMTPDelivery, ATextEndingOnABlockBoundaryGetsNoExtraLine)
{
    sink->setScript(Script{});
    // Measure the wire size of one text, then pad another to end exactly on 8192 bytes (two
    // whole output blocks), and one byte either side.
    auto deliver = [](const std::string& recipient, size_t padding) {
        std::string body = "Subject: edge\n\n" + std::string(padding, 'x') + "\nlast line\n";
        uint32_t id = send(recipient, body);
        EXPECT_TRUE(done(id));
        std::vector<std::string> bodies = sink->bodies();
        return bodies.empty() ? std::string() : bodies.back();
    };
    std::string first = deliver("e0@dest.example", 100);
    ASSERT_FALSE(first.empty());
    for (int shift : {-1, 0, 1}) {
        size_t padding = size_t(100 + 8192 - long(first.size()) + shift);
        std::string received = deliver("e" + std::to_string(shift + 2) + "@dest.example", padding);
        EXPECT_EQ(received.size(), size_t(8192 + shift)) << shift;
        EXPECT_EQ(received.substr(received.size() - 14), "x\r\nlast line\r\n") << shift;
    }
}

TEST_F(SMTPDelivery, NULsAtALineStartWaitForTheLineAndThoseEndingTheTextGoOutBeforeItsLineEnd)
{
    sink->setScript(Script{});
    // More NULs at the end than one output block holds, with no line end after them.
    const std::string tail(5000, '\0');
    const std::string body = "Subject: nul\n\n" + std::string(2, '\0') + ".dot\nlast\n" + tail;
    uint32_t id = send("nul@dest.example", body);
    ASSERT_TRUE(done(id));
    std::vector<std::string> bodies = sink->bodies();
    ASSERT_FALSE(bodies.empty());
    const std::string expected = "\r\n\r\n." + std::string(2, '\0') + ".dot\r\nlast\r\n" + tail + "\r\n";
    ASSERT_GE(bodies.back().size(), expected.size());
    EXPECT_EQ(bodies.back().substr(bodies.back().size() - expected.size()), expected);
}

TEST_F(SMTPDelivery, AForeignServerInBracketsKeepsItsPort)
{
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        // The fake resolver is asked the whole "name:port" form.
        dns->hosts["relay.example:2525"] = {{0x7F000001}, sink->port};
        dns->asked.clear();
    }
    auto foreign = [](const char* server) {
        std::string text = std::string("{ LogLevel = 5; UseForeignServer = ") + (*server ? "YES" : "NO") +
                           "; ForeignServer = \"" + server + "\"; }";
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(settingsFrom(text));
        (void)smtp->setSettings(settings.get());
        return smtp->fixedServerName() == server;
    };
    ASSERT_TRUE(foreign("[relay.example]:2525"));
    sink->setScript(Script{});
    uint32_t id = send("f1@elsewhere.example");
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(eventually([] { return !sink->bodies().empty(); }, 30s));
    EXPECT_TRUE(done(id));
    ASSERT_TRUE(foreign(""));
    std::lock_guard<std::mutex> guard(dns->mutex);
    ASSERT_FALSE(dns->asked.empty());
    EXPECT_EQ(dns->asked[0], "relay.example:2525");
}

// A report's Subject repeats the message's, cut to 100 characters; a cut never leaves half an
// encoded word or half a UTF-8 character behind.
TEST_F(SMTPDelivery, AReportSubjectCutLeavesNoHalfEncodedWordOrCharacter)
{
    Script refuse;
    refuse.replies["RCPT"] = {"550 5.1.1 no such user"};
    sink->setScript(refuse);
    const std::string encoded = "=?UTF-8?B?R3LDvMOfZSBhdXMgZGVyIEZlcm5lLCBHcsO8w59lIGF1cyBkZXIgRmVybmUsIEdyw7zDn2Uh?=";
    const std::string words = "Re: " + std::string(80, 'x') + " ";
    struct Case {
        const char* recipient;
        std::string subject;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"s1@dest.example", std::string(120, 'a'), std::string(100, 'a')},
        // Encoded words are read, cut on a whole character and written again.
        {"s2@dest.example", words + encoded, words + "=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_der_F?="},
        {"s3@dest.example", encoded + " " + encoded,
         "=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_der_Ferne,_Gr=C3=BC=C3=9Fe_aus_der_Ferne,_G?=\n"
         " =?utf-8?Q?r=C3=BC=C3=9Fe!Gr=C3=BC=C3=9Fe_aus_der_Ferne,_Gr=C3=BC=C3=9Fe_a?=\n"
         " =?utf-8?Q?us_der_Ferne,_Gr=C3=BC=C3=9Fe!?="},
        {"s5@dest.example", "price =? ask", "price =? ask"},
        // 99 ASCII bytes, then a two-byte character whose second byte is the 101st.
        {"s4@dest.example", std::string(99, 'b') + "\xC3\xBC tail", std::string(99, 'b')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipient);
        ASSERT_NE(send(c.recipient, "Subject: " + c.subject + "\n\nhello\n"), 0u);
        std::string report = reportFor(c.recipient);
        ASSERT_NE(report, "");
        std::string line = "Subject: Undeliverable mail: " + c.shown + "\n";
        EXPECT_NE(report.find(line), std::string::npos) << report.substr(0, report.find("\n\n"));
    }
}

// Only an answer that the domain holds no MX record sends the mail to the domain's own
// address; a name server that fails is asked again later, whatever the address records say.
TEST_F(SMTPDelivery, AFailedMXLookUpWaitsInsteadOfUsingTheAddressRecords)
{
    const struct {
        const char* domain;
        ZTError error;
        const char* waitingWith;  // null: delivered to the domain's address
    } cases[] = {
        {"servfail.example", &DNRBadResponseError, "servfail.example: Bad DNS response"},
        {"garbled.example", &DNRBadMXRecordError, "garbled.example: bad RR format in DNS MX response"},
        {"aliased.example", &DNREmptyMXError, nullptr},
    };
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        for (const auto& c : cases) {
            dns->mxFailures[c.domain] = c.error;
            dns->hosts[c.domain] = {{0x7F000001}, sink->port};
        }
    }
    sink->setScript(Script{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        std::string recipient = std::string("w@") + c.domain;
        uint32_t id = send(recipient);
        ASSERT_NE(id, 0u);
        auto delivered = [&] {
            for (const std::string& body : sink->bodies())
                if (body.find(recipient) != std::string::npos) return true;
            return false;
        };
        if (c.waitingWith == nullptr) {
            EXPECT_TRUE(eventually(delivered, 30s));
            EXPECT_TRUE(done(id));
            continue;
        }
        EXPECT_EQ(waitedHostError(c.domain), c.waitingWith);
        EXPECT_FALSE(delivered());
        EXPECT_EQ(reportFor(recipient, 1), "");
    }
}

// This server among the MX hosts rules out every host of its preference, whichever comes first
// in the answer: another host at our preference may well hand the mail straight back.
TEST_F(SMTPDelivery, HostsAtThisServersPreferenceAreNeverTried)
{
    {
        std::lock_guard<std::mutex> guard(dns->mutex);
        dns->mx["peers.example"] = {{10, "down.multi.example"}, {20, "mx.dest.example"}, {20, "self.example"}};
        dns->mx["twins.example"] = {{10, "mx.dest.example"}, {10, "self.example"}};
    }
    sink->setScript(Script{});
    ASSERT_NE(send("p1@peers.example"), 0u);
    EXPECT_EQ(waitedHostError("peers.example"), "down.multi.example: connection refused");

    std::string report = reportFor((send("p2@twins.example"), "p2@twins.example"));
    EXPECT_NE(report.find("DNS Loop: MX-record self.example points back to us"), std::string::npos) << report;
    for (const std::string& body : sink->bodies()) {
        EXPECT_EQ(body.find("p1@peers.example"), std::string::npos);
        EXPECT_EQ(body.find("p2@twins.example"), std::string::npos);
    }
}
