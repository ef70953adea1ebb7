// Bounce counting and delivery reports on the list subsystem started in-process, with a test
// clock: weights, the cool-off, unconfirmed, unsubscribed and banned subscribers, MaxBounces 0
// and TillConfirmed, the owner and the subscriber told; reports in the RFC 3464 and the
// sendmail text layouts and a table of malformed ones, each with its result, what it counted
// and whether it was kept, and never answered; forged reports (the plain report address, a
// mark made up, stale or of another list) count nothing, while the report of a real
// distribution to its return path counts for those who were subscribed when it went out; a
// report whose bounces cannot be written to the subscribers file waits and counts them later.

// system
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// queue
#include "queue/VQueue.h"

// lists
#include "lists/VLIST.h"
#include "lists/VListProcessor.h"
#include "lists/VReportMark.h"
#include "lists/VSubscriberLine.h"

// this folder
#include "ListRig.h"

namespace {

using listtest::ListRig;

constexpr unsigned int T0 = 30000 * 86400u;
constexpr unsigned int hour = 3600;

std::string line(const std::string& address, const char* mode, int bounces = 0, unsigned int last = 0)
{
    return address + "\t" + mode + "\t1234567890\t" + SubscriberTimeString(86400) + "\t0000000\t" +
           SubscriberNumberString(bounces) + "\t" + SubscriberTimeString(last) + "\tName\n";
}

// A multipart/report with one delivery-status part made of these recipient blocks.
std::string dsn(const std::string& blocks, const std::string& statusHead = "Reporting-MTA: dns; x.far\n")
{
    return "From: MAILER-DAEMON@x.far\nSubject: Undelivered Mail\nMIME-Version: 1.0\n"
           "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\n\n"
           "--B\nContent-Type: text/plain\n\nYour message could not be delivered.\n"
           "--B\nContent-Type: message/delivery-status\n\n" +
           statusHead + "\n" + blocks +
           "\n--B\nContent-Type: text/rfc822-headers\n\nSubject: posting\n\n--B--\n";
}

// Two delivery-status parts, one failed recipient each.
std::string twoParts(const std::string& first, const std::string& second)
{
    std::string part = "--B\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; x.far\n\n";
    return "From: MAILER-DAEMON@x.far\nMIME-Version: 1.0\nContent-Type: multipart/report; boundary=\"B\"\n\n" + part +
           "Final-Recipient: rfc822;" + first + "\nAction: failed\nStatus: 5.0.0\n\n" + part +
           "Final-Recipient: rfc822;" + second + "\nAction: failed\nStatus: 5.0.0\n\n--B--\n";
}

std::string block(const std::string& recipient, const char* action, const char* status)
{
    std::string out = recipient + "\n";
    if (action != nullptr) out += std::string("Action: ") + action + "\n";
    if (status != nullptr) out += std::string("Status: ") + status + "\n";
    return out;
}

// While it lasts, the file cannot be written, even by root; ok tells whether the file system
// allowed it.
struct Immutable {
    std::string path;
    bool ok = false;
    explicit Immutable(std::string file) : path(std::move(file)) { ok = set(true); }
    ~Immutable() { end(); }
    void end()
    {
        if (ok) (void)set(false);
        ok = false;
    }
    bool set(bool on) const
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
};

class VListReportTest : public ListRig {
protected:
    void SetUp() override
    {
        ListRig::SetUp();
        InstallLIST();
        ZBRef<VSettings> none = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        none->setCStringForKey("0", "ListProcessors");
        VLIST::theListModule->setSettings(none.get());
        useTestClock(T0);
    }

    std::string mode(const std::string& address) { return field(address, 1); }
    int bounces(const std::string& address) { return std::atoi(field(address, 5).c_str()); }
    std::string field(const std::string& address, int n)
    {
        std::string text = lineOf(address);
        for (int i = 0; i < n && !text.empty(); i++) {
            std::size_t tab = text.find('\t');
            text = tab == std::string::npos ? "" : text.substr(tab + 1);
        }
        return text.substr(0, text.find('\t'));
    }
    bool bounce(const char* address, bool fatal) { return team()->processBounce(address, fatal); }

    // The address part of the return path of a distribution sent at that time.
    std::string mark(unsigned int sent)
    {
        std::string path = team()->reportReturnPath(sent);
        return path.substr(6, path.find('@') - 6);
    }
    // The report queued to the list's report address (the marked one of a distribution sent
    // now, unless another is given) and taken from the list's host.
    VHost* queueReport(const std::string& text, const char* returnPath, std::string to = "")
    {
        ZBAutoreleasePool pool;
        if (to.empty()) to = team()->reportReturnPath(T0);
        VTempFileHolder file = VTempFile::getFresh();
        if (file == nullptr) return nullptr;
        addressOptions options;
        (void)file->writeEnvelope(false, returnPath, nullptr, nullptr);
        (void)file->writeEnvelope(true, to.c_str(), &options, nullptr);
        (void)file->writeEOL();
        (void)file->writeBufferConvertingCRLF(text.data(), unsigned(text.size()));
        if (VTempFile::submit(std::move(file)) != nullptr) return nullptr;
        return waitingHost();
    }
    // The list's host once a message waits in it, its retry due or not (null after 5 s).
    static VHost* waitingHost()
    {
        VHostsQueue* queue = VLIST::theListModule->hostsQueue();
        for (int i = 0; i < 500; i++) {
            if (VHost* host = queue->getWaitingHostIgnoringDelay("team")) return host;
            usleep(10000);
        }
        return nullptr;
    }
    // The processor's handling of what waits in the host, as a list processor thread does it.
    static void serve(VListProcessor* processor, VHost* host)
    {
        processor->serveHost(host);
        VLIST::theListModule->hostsQueue()->releaseActiveHost(host);
    }
    // What the list makes of the report sent to the address part: its result text ("" when it
    // could not be read).
    std::string report(const std::string& text, std::string part = "")
    {
        if (part.empty()) part = mark(T0);
        VHost* host = queueReport(text, "<>");
        EXPECT_NE(host, nullptr);
        if (host == nullptr) return "?";
        VReportText result;
        bool read = team()->report(part.c_str(), host->firstBatch()->message, &result) == VMailList::reportRead;
        std::string said = result ? result->cString() : "";
        host->doneBatches(VListProcessor::resultDelivered, nullptr);
        VLIST::theListModule->hostsQueue()->releaseActiveHost(host);
        return read ? said : "";
    }
    // Messages submitted so far (the owner's notices, with the test clock, stay queued).
    static int submitted() { return VMessage::nSubmittedMessages.load(); }
    // The subjects of what reached the address so far, once at least count did (bounded wait).
    std::vector<std::string> subjectsTo(const std::string& address, std::size_t count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < 1000; i++) {
            {
                std::lock_guard<std::mutex> guard(lock);
                out.clear();
                for (const auto& message : sent[address]) {
                    std::size_t at = message.text.find("\nSubject: ");
                    if (at != std::string::npos)
                        out.push_back(message.text.substr(at + 10, message.text.find('\n', at + 1) - at - 10));
                }
            }
            if (out.size() >= count) break;
            usleep(10000);
        }
        return out;
    }
    // Reports kept in the owner's reports mailbox (stored before report returns).
    int kept()
    {
        const char* name = "team/reports";
        VLockedList list = team();
        EXPECT_EQ(list->openAccount(), nullptr);
        ZTError error = nullptr;
        VMailbox* box = list->ownerAccount()->localAccount()->openAccountMailbox(name, error);
        if (box == nullptr) return 0;
        mailboxView* view = box->createView(false);
        int count = int(view->entries.size());
        box->releaseView(view);
        box->close();
        return count;
    }
};

TEST_F(VListReportTest, BouncesAreWeighedCooledOffAndUnsubscribe)
{
    writeLines(line("f@x.far", "f___") + line("t@x.far", "d___") + line("s@x.far", "s___") + line("u@x.far", "u___") +
               line("b@x.far", "b___") + line("i@x.far", "i___"));
    int before = submitted();
    // One permanent failure weighs 20 against MaxBounces 5; the counter fields stay as they were.
    EXPECT_TRUE(bounce("F@x.far", true));
    EXPECT_EQ(mode("f@x.far"), "u___");
    EXPECT_EQ(bounces("f@x.far"), 0);
    // Temporary failures count once per cool-off period; the fifth unsubscribes.
    struct Step {
        unsigned int at;
        int count;
        const char* mode;
    };
    const Step steps[] = {
        {0, 1, "d___"},  {2 * hour, 1, "d___"},  {8 * hour, 2, "d___"},
        {16 * hour, 3, "d___"}, {23 * hour, 3, "d___"}, {24 * hour, 4, "d___"}, {32 * hour, 4, "u___"},
    };
    for (const Step& step : steps) {
        useTestClock(T0 + step.at);
        EXPECT_TRUE(bounce("t@x.far", false));
        EXPECT_EQ(bounces("t@x.far"), step.count) << step.at;
        EXPECT_EQ(mode("t@x.far"), step.mode) << step.at;
    }
    EXPECT_EQ(GetSubscriberTime(lineOf("t@x.far").c_str(), subscriberLastBounce), T0 + 24 * hour);
    // Waiting for confirmation, unsubscribed already, banned: nothing changes (a report cannot
    // lift a ban).
    for (const char* address : {"s@x.far", "u@x.far", "b@x.far"}) {
        std::string before = lineOf(address);
        EXPECT_TRUE(bounce(address, true)) << address;
        EXPECT_EQ(lineOf(address), before) << address;
    }
    EXPECT_FALSE(bounce("nobody@x.far", true));
    // The owner and the subscriber are told of each unsubscription.
    EXPECT_EQ(submitted() - before, 4);
    for (const char* address : {"f@x.far", "t@x.far"})
        EXPECT_EQ(subjectsTo(address, 1), std::vector<std::string>{"Unsubscribed from the 'team' list"}) << address;

    // MaxBounces 0: the first counted bounce unsubscribes. TillConfirmed: one bounce counts,
    // later ones cool off until the counter is cleared.
    setOptions("{MaxBounces = 0; FailureNotification = NO;}");
    EXPECT_TRUE(bounce("i@x.far", false));
    EXPECT_EQ(mode("i@x.far"), "u___");
    EXPECT_EQ(subjectsTo("i@x.far", 1).size(), 1u);
    writeLines(line("c@x.far", "f___"));
    setOptions("{MaxBounces = 5; TillConfirmed = YES;}");
    EXPECT_TRUE(bounce("c@x.far", false));
    useTestClock(T0 + 240 * hour);
    EXPECT_TRUE(bounce("c@x.far", false));
    EXPECT_EQ(bounces("c@x.far"), 1);
    EXPECT_EQ(mode("c@x.far"), "f___");
    EXPECT_EQ(submitted() - before, 5);
}

TEST_F(VListReportTest, ReportsInBothLayoutsAndMalformedOnes)
{
    std::string subscribers;
    for (const char* address : {"a", "b", "c", "d", "e", "e2", "g", "h", "k"}) subscribers += line(std::string(address) + "@x.far", "f___");
    for (const char* address : {"p@x", "q@x"}) subscribers += line(address, "f___");
    for (int i = 0; i < 100; i++) subscribers += line("n" + std::to_string(i) + "@x.far", "f___");
    writeLines(subscribers);
    setOptions("{FailureNotification = NO;}");
    std::string hundred = "Subject: Returned mail\n\nThe original message was received.\n\n"
                          "   ----- The following addresses had permanent fatal errors -----\n";
    for (int i = 0; i < 100; i++) hundred += "<n" + std::to_string(i) + "@x.far>\n";
    std::string huge(10 * 1024 * 1024, 'x');
    for (std::size_t i = 70; i < huge.size(); i += 71) huge[i] = '\n';

    struct Case {
        const char* name;
        std::string text;
        const char* result;
        int kept;  // reports kept so far (SaveReports "unprocessed")
    };
    const Case cases[] = {
        {"fatal", dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "5.1.1")), "report processed", 0},
        {"temporary, Original-Recipient first",
         dsn(block("Final-Recipient: rfc822; other@x.far\nOriginal-Recipient: rfc822;<b@x.far>", "failed", "4.4.1")),
         "report processed", 0},
        {"delayed and delivered blocks", dsn(block("Final-Recipient: rfc822;c@x.far", "delayed", "4.0.0") + "\n" +
                                             block("Final-Recipient: RFC822; d@x.far", "delivered", "2.0.0")),
         "report processed", 0},
        {"relayed only", dsn(block("Final-Recipient: rfc822;c@x.far", "relayed", "2.0.0")), "unsupported report format", 1},
        {"one of two unknown", dsn(block("Final-Recipient: rfc822;e@x.far", "failed", "5.0.0") + "\n" +
                                   block("Final-Recipient: rfc822;stranger@x.far", "failed", "5.0.0")),
         "unsupported report format", 2},
        {"one of two parts unknown", twoParts("e2@x.far", "stranger@x.far"), "report is partially processed", 3},
        {"not rfc822", dsn(block("Final-Recipient: x400; /G=g/S=x.far/", "failed", "5.0.0")), "unsupported report format", 4},
        {"no recipient field", dsn(block("Diagnostic-Code: smtp; 550 no", "failed", "5.0.0")), "unsupported report format", 5},
        {"no Action, no Status", dsn(block("Final-Recipient: rfc822;g@x.far", nullptr, nullptr) + "\n" +
                                     block("Final-Recipient: rfc822;g@x.far", "failed", nullptr)),
         "unsupported report format", 6},
        {"no delivery-status part",
         "MIME-Version: 1.0\nContent-Type: multipart/report; boundary=\"B\"\n\n--B\nContent-Type: text/plain\n\nfailed\n--B--\n",
         "message has no 'delivery-status' parts", 7},
        {"sendmail text layout",
         "Subject: Returned mail: User unknown\n\nThe original message was received.\n\n"
         "   ----- The following addresses had permanent fatal errors -----\n<h@x.far>\n\n"
         "   ----- Transcript of session follows -----\n550 h@x.far... User unknown\n",
         "report processed", 7},
        {"text report naming its intended recipient",
         "Subject: Returned\n\nIntended recipient: k@x.far\n"
         "----- The following addresses had permanent fatal errors -----\nk@x.far\n",
         "unsupported report format", 8},
        {"text report with 100 addresses", hundred, "report processed", 8},
        {"another type", "MIME-Version: 1.0\nContent-Type: image/gif\n\nGIF89a\n", "unsupported report format", 9},
        {"10 MB text part", "Subject: big\n\n" + huge, "unsupported report format", 10},
        {"10 MB delivery-status part",
         dsn(block("Final-Recipient: rfc822;k@x.far", "failed", "5.0.0"), "Reporting-MTA: dns; x.far\nX-Junk: " + huge + "\n"),
         "report processed", 10},
        // The address is the whole value: a folded one goes on past its first line, and text
        // after it makes it another address.
        {"folded address", dsn(block("Final-Recipient: rfc822; p@x\n\t.far (mailbox)", "failed", "5.1.1")),
         "unsupported report format", 11},
        {"text after the address", dsn(block("Final-Recipient: rfc822; q@x ..", "failed", "5.1.1")),
         "unsupported report format", 12},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(report(c.text), c.result) << c.name;
        EXPECT_EQ(kept(), c.kept) << c.name;
    }
    EXPECT_EQ(mode("a@x.far"), "u___");
    EXPECT_EQ(bounces("b@x.far"), 1);
    EXPECT_EQ(mode("b@x.far"), "f___");
    EXPECT_EQ(lineOf("c@x.far") + "\n", line("c@x.far", "f___"));
    EXPECT_EQ(mode("e@x.far"), "u___");
    EXPECT_EQ(mode("e2@x.far"), "u___");
    EXPECT_EQ(mode("g@x.far"), "f___");
    EXPECT_EQ(mode("h@x.far"), "u___");
    EXPECT_EQ(mode("k@x.far"), "u___");
    EXPECT_EQ(mode("n98@x.far"), "u___");
    EXPECT_EQ(mode("n99@x.far"), "f___");
    EXPECT_EQ(mode("p@x"), "f___");
    EXPECT_EQ(mode("q@x"), "f___");

    // SaveReports "all" keeps a processed report too, "no" keeps nothing.
    setOptions("{SaveReports = all;}");
    writeLines(line("a@x.far", "f___"));
    EXPECT_EQ(report(dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "4.0.0"))), "report processed");
    EXPECT_EQ(kept(), 13);
    setOptions("{SaveReports = no;}");
    EXPECT_EQ(report("Content-Type: image/gif\n\nGIF89a\n"), "unsupported report format");
    EXPECT_EQ(kept(), 13);
}

TEST_F(VListReportTest, OnlyAReportToADistributionsReturnPathCounts)
{
    writeLines(line("a@x.far", "f___") + line("b@x.far", "f___"));
    setOptions("{SaveReports = no; FailureNotification = NO; Postings = \"from anybody\";}");
    const std::string fatal = dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "5.1.1"));
    std::string good = mark(T0);
    std::string bad = good;
    bad.back() = bad.back() == '0' ? '1' : '0';
    std::string timeText = good.substr(7, good.rfind('-') - 7);
    const std::string forged[] = {
        "report",                                   // the plain report address
        "REPORT",
        bad,                                        // a MAC made up
        ReportMark(NewReportKey(), T0),             // the mark of another list
        mark(T0 - ReportMarkLifetime - 1),          // too old
        mark(T0 + 2 * 86400),                       // from the future
        "report-" + timeText + "-",                 // cut short
        "report-" + timeText + "-" + good.substr(good.rfind('-') + 1) + "0",
        "report--" + good.substr(good.rfind('-') + 1),
        "report-" + timeText,
        "report-zzzzzzzz-000000000000",
    };
    for (const std::string& part : forged) {
        EXPECT_EQ(report(fatal, part), "report is not from a distribution of this list") << part;
        EXPECT_EQ(lineOf("a@x.far") + "\n", line("a@x.far", "f___")) << part;
    }
    // Case does not matter to a mark (some systems fold the local part).
    std::string upper = good;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(report(dsn(block("Final-Recipient: rfc822;b@x.far", "failed", "4.0.0")), upper), "report processed");
    EXPECT_EQ(bounces("b@x.far"), 1);

    // Who subscribed after the distribution went out was not sent it.
    writeLines(line("a@x.far", "f___") + "late@x.far\tf___\t1234567890\t" + SubscriberTimeString(T0) +
               "\t0000000\t0000000\t" + SubscriberTimeString(0) + "\t\n");
    EXPECT_EQ(report(dsn(block("Final-Recipient: rfc822;late@x.far", "failed", "5.1.1")), mark(T0 - hour)),
              "report processed");
    EXPECT_EQ(mode("late@x.far"), "f___");

    // A real distribution: its copy's return path brings the report to the list, which counts it.
    ZBRef<VListProcessor> processor = ZBRef<VListProcessor>::adopt(new VListProcessor(VLIST::theListModule, 99));
    {
        ZBAutoreleasePool pool;
        VTempFileHolder file = VTempFile::getFresh();
        ASSERT_NE(file, nullptr);
        addressOptions options;
        (void)file->writeEnvelope(false, "<p@x.far>", nullptr, nullptr);
        (void)file->writeEnvelope(true, "<team@main.test>", &options, nullptr);
        (void)file->writeEOL();
        std::string text = "From: p@x.far\nSubject: posted\n\nthe text\n";
        (void)file->writeBufferConvertingCRLF(text.data(), unsigned(text.size()));
        ASSERT_EQ(VTempFile::submit(std::move(file)), nullptr);
    }
    VHost* host = waitingHost();
    ASSERT_NE(host, nullptr);
    serve(processor.get(), host);
    ASSERT_EQ(subjectsTo("a@x.far", 1), std::vector<std::string>{"posted"});
    std::string returnPath;
    {
        std::lock_guard<std::mutex> guard(lock);
        returnPath = sent["a@x.far"][0].returnPath;
    }
    EXPECT_EQ(returnPath.compare(0, 13, "<team-report-"), 0) << returnPath;
    host = queueReport(fatal, "<>", returnPath);
    ASSERT_NE(host, nullptr);
    serve(processor.get(), host);
    EXPECT_EQ(mode("a@x.far"), "u___");
    // Told once: none of the forged reports above sent anything.
    EXPECT_EQ(subjectsTo("a@x.far", 2),
              (std::vector<std::string>{"posted", "Unsubscribed from the 'team' list"}));
}

TEST_F(VListReportTest, AReportIsNeverAnswered)
{
    writeLines(line("a@x.far", "f___"));
    setOptions("{FailureNotification = NO;}");
    ZBRef<VListProcessor> processor = ZBRef<VListProcessor>::adopt(new VListProcessor(VLIST::theListModule, 99));
    for (const std::string& text : {dsn(block("Final-Recipient: rfc822;stranger@x.far", "failed", "5.0.0")),
                                    std::string("Content-Type: image/gif\n\nGIF89a\n"),
                                    dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "5.0.0"))}) {
        VHost* host = queueReport(text, "<p@x.far>");
        ASSERT_NE(host, nullptr);
        serve(processor.get(), host);
    }
    auto sent = delivered();
    EXPECT_EQ(sent.count("p@x.far"), 0u);
    EXPECT_EQ(mode("a@x.far"), "u___");
    EXPECT_EQ(kept(), 2);
}

TEST_F(VListReportTest, AReportWaitsWhileItsBouncesCannotBeWritten)
{
    writeLines(line("a@x.far", "f___") + line("b@x.far", "f___"));
    setOptions("{SaveReports = all; FailureNotification = NO;}");
    ZBRef<VListProcessor> processor = ZBRef<VListProcessor>::adopt(new VListProcessor(VLIST::theListModule, 99));
    // A count and an unsubscription, each a write of the subscribers file.
    const std::string text = dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "4.0.0") + "\n" +
                                 block("Final-Recipient: rfc822;b@x.far", "failed", "5.0.0"));
    Immutable frozen(listFile());
    if (!frozen.ok) GTEST_SKIP() << "the file system cannot make a file immutable";
    VHost* host = queueReport(text, "<>");
    ASSERT_NE(host, nullptr);
    serve(processor.get(), host);
    frozen.end();
    EXPECT_EQ(bounces("a@x.far"), 0);
    EXPECT_EQ(mode("b@x.far"), "f___");
    EXPECT_EQ(kept(), 0);
    // Still queued, it counts both once the file can be written and its retry is due.
    useTestClock(T0 + hour);
    host = waitingHost();
    ASSERT_NE(host, nullptr);
    serve(processor.get(), host);
    EXPECT_EQ(bounces("a@x.far"), 1);
    EXPECT_EQ(mode("b@x.far"), "u___");
    EXPECT_EQ(kept(), 1);
}

}  // namespace
