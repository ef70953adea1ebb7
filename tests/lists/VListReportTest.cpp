// Bounce counting and delivery reports on the list subsystem started in-process, with a test
// clock: weights, the cool-off, unconfirmed, unsubscribed and banned subscribers, MaxBounces 0
// and TillConfirmed, the owner told; reports in the RFC 3464 and the sendmail text layouts and a
// table of malformed ones, each with its result, what it counted and whether it was kept, and
// never answered.

// system
#include <cstring>

// foundation
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// queue
#include "queue/VQueue.h"

// lists
#include "lists/VLIST.h"
#include "lists/VListProcessor.h"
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

    // The report queued to the list's report address and taken from the list's host.
    VHost* queueReport(const std::string& text, const char* returnPath)
    {
        ZBAutoreleasePool pool;
        VTempFile* file = VTempFile::getFresh();
        if (file == nullptr) return nullptr;
        addressOptions options;
        (void)file->writeEnvelope(false, returnPath, nullptr, nullptr);
        (void)file->writeEnvelope(true, "<team-report@main.test>", &options, nullptr);
        (void)file->writeEOL();
        (void)file->writeBufferConvertingCRLF(text.data(), unsigned(text.size()));
        if (file->submit() != nullptr) return nullptr;
        VHostsQueue* queue = VLIST::theListModule->hostsQueue();
        for (int i = 0; i < 500; i++) {
            if (VHost* host = queue->getWaitingHostIgnoringDelay("team")) return host;
            usleep(10000);
        }
        return nullptr;
    }
    // What the list makes of the report: its result text ("" when it could not be read).
    std::string report(const std::string& text)
    {
        VHost* host = queueReport(text, "<>");
        EXPECT_NE(host, nullptr);
        if (host == nullptr) return "?";
        ZTString* result = nullptr;
        bool read = team()->report("report", host->firstBatch()->message, &result);
        std::string said = result != nullptr ? result->cString() : "";
        ZTObject::release(result);
        host->doneBatches(VListProcessor::resultDelivered, nullptr);
        VLIST::theListModule->hostsQueue()->releaseActiveHost(host);
        return read ? said : "";
    }
    // Messages submitted so far (the owner's notices, with the test clock, stay queued).
    static int submitted() { return VMessage::nSubmittedMessages.load(); }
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
    // The owner is told of each unsubscription.
    EXPECT_EQ(submitted() - before, 2);

    // MaxBounces 0: the first counted bounce unsubscribes. TillConfirmed: one bounce counts,
    // later ones cool off until the counter is cleared.
    setOptions("{MaxBounces = 0; FailureNotification = NO;}");
    EXPECT_TRUE(bounce("i@x.far", false));
    EXPECT_EQ(mode("i@x.far"), "u___");
    writeLines(line("c@x.far", "f___"));
    setOptions("{MaxBounces = 5; TillConfirmed = YES;}");
    EXPECT_TRUE(bounce("c@x.far", false));
    useTestClock(T0 + 240 * hour);
    EXPECT_TRUE(bounce("c@x.far", false));
    EXPECT_EQ(bounces("c@x.far"), 1);
    EXPECT_EQ(mode("c@x.far"), "f___");
    EXPECT_EQ(submitted() - before, 2);
}

TEST_F(VListReportTest, ReportsInBothLayoutsAndMalformedOnes)
{
    std::string subscribers;
    for (const char* address : {"a", "b", "c", "d", "e", "e2", "g", "h", "k"}) subscribers += line(std::string(address) + "@x.far", "f___");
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

    // SaveReports "all" keeps a processed report too, "no" keeps nothing.
    setOptions("{SaveReports = all;}");
    writeLines(line("a@x.far", "f___"));
    EXPECT_EQ(report(dsn(block("Final-Recipient: rfc822;a@x.far", "failed", "4.0.0"))), "report processed");
    EXPECT_EQ(kept(), 11);
    setOptions("{SaveReports = no;}");
    EXPECT_EQ(report("Content-Type: image/gif\n\nGIF89a\n"), "unsupported report format");
    EXPECT_EQ(kept(), 11);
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
        processor->serveHost(host);
        VLIST::theListModule->hostsQueue()->releaseActiveHost(host);
    }
    auto sent = delivered();
    EXPECT_EQ(sent.count("p@x.far"), 0u);
    EXPECT_EQ(mode("a@x.far"), "u___");
    EXPECT_EQ(kept(), 2);
}

}  // namespace
