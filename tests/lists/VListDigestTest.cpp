// Digests and retries on the list subsystem started in-process, with a test clock: when a
// digest is due (period and time of day, size, count), several digests for more waiting
// postings than the limit, a run with nothing new that leaves nothing due, an index sent once across a failed digest and a restart, and a
// posting whose distribution failed retried without a second archived copy.

// system
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTReadableSource.h"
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

// tests
#include "tests/TestZone.h"

namespace {

using listtest::ListRig;

std::string line(const std::string& address, const char* mode)
{
    return address + "\t" + mode + "\t1234567890\t" + SubscriberTimeString(86400) + "\t0000000\t" +
           SubscriberNumberString(0) + "\t" + SubscriberTimeString(0) + "\tName\n";
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class VListDigestTest : public ListRig {
protected:
    // Appends postings to the archive as posting would.
    void archive(int n)
    {
        VLockedList list = team();
        ASSERT_EQ(list->openMainMailbox(false), nullptr);
        for (int i = 0; i < n; i++) {
            std::string text = "From: p@x.far\nSubject: post " + std::to_string(i) + "\nDate: Sun, 27 Dec 2026 10:00:00 +0000\n\nbody " +
                               std::to_string(i) + "\n";
            ZTReadableMemory source(text.data(), unsigned(text.size()), "\n");
            VMailboxMessageID uid;
            ASSERT_EQ(list->archiveMailbox()->appendMessage(&source, "p@x.far", nullptr, EmptyMessageFlags, 86400, &uid),
                      nullptr);
        }
    }
    uint32_t post(const std::string& to, const std::string& text)
    {
        ZBAutoreleasePool pool;
        VTempFileHolder file = VTempFile::getFresh();
        if (file == nullptr) return 0;
        uint32_t id = file->getFileID().numericValue();
        addressOptions options;
        (void)file->writeEnvelope(false, "<p@x.far>", nullptr, nullptr);
        (void)file->writeEnvelope(true, to.c_str(), &options, nullptr);
        (void)file->writeEOL();
        (void)file->writeBufferConvertingCRLF(text.data(), unsigned(text.size()));
        return VTempFile::submit(std::move(file)) == nullptr ? id : 0;
    }
};

TEST_F(VListDigestTest, DueByPeriodTimeOfDaySizeAndCount)
{
    setOptions("{DigestPeriod = 1d; DigestTimeOfDay = 5h; DigestSizeLimit = 10K; DigestMessageLimit = 3;}");
    unsigned int midnight = 20000 * 86400u - unsigned(ZTLocalTimeDelta());
    auto infoAt = [this](unsigned int last, int size, int messages) {
        ZBRef<VSettings> info = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        info->addDate(last, &VMailList::keyLastDigestTime);
        info->addInt(size, &VMailList::keyCollectedSize);
        info->addInt(messages, &VMailList::keyCollectedMessages);
        ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString((base + "/Accounts/LISTS/team.info").c_str(), ZTObject::plainObject));
        ASSERT_EQ(info->storeInFile(path.get()), nullptr);
        team()->restoreInfo();
    };
    struct Case {
        unsigned int last;
        int size, messages;
        unsigned int now;
        bool due;
    };
    const Case cases[] = {
        {midnight - 3600, 0, 0, midnight + 5 * 3600 - 60, false},  // before 05:00
        {midnight - 3600, 0, 0, midnight + 5 * 3600 + 60, true},   // after 05:00, last run yesterday
        {midnight + 5 * 3600 + 60, 0, 0, midnight + 23 * 3600, false},  // ran today already
        {midnight + 5 * 3600 + 60, 10241, 2, midnight + 23 * 3600, true},  // past the size limit
        {midnight + 5 * 3600 + 60, 10240, 2, midnight + 23 * 3600, false},
        {midnight + 5 * 3600 + 60, 100, 3, midnight + 23 * 3600, true},  // the count limit
    };
    for (const Case& c : cases) {
        infoAt(c.last, c.size, c.messages);
        useTestClock(c.now);
        EXPECT_EQ(team()->digestDue(c.now), c.due) << c.now - midnight << " " << c.size << " " << c.messages;
    }
}

// On the day Berlin goes to summer time its midnight is 23:00 GMT of the day before: a digest
// sent by size at 23:30 the evening before still leaves the day's digest due at 05:00.
TEST_F(VListDigestTest, TheDayStartsAtLocalMidnightOnASummerTimeDay)
{
    setOptions("{DigestPeriod = 1d; DigestTimeOfDay = 5h;}");
    LocalZone zone("Europe/Berlin");
    ZBRef<VSettings> info = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    info->addDate(1806186600, &VMailList::keyLastDigestTime); // 27 Mar 2027 22:30 GMT, 23:30 local
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(
        new ZTString((base + "/Accounts/LISTS/team.info").c_str(), ZTObject::plainObject));
    ASSERT_EQ(info->storeInFile(path.get()), nullptr);
    team()->restoreInfo();
    const unsigned int now = 1806220800; // 28 Mar 2027 08:00 GMT, 10:00 local
    useTestClock(now);
    const bool due = team()->digestDue(now);
    EXPECT_TRUE(due);
}

// A digest at 02:30 in Berlin: on the spring day, whose clock skips from 02:00 to 03:00, it
// goes at 03:00; on the autumn day, whose clock shows 02:30 twice, it goes once.
TEST_F(VListDigestTest, ADigestTimeTheClockSkipsOrRepeatsGivesOneDigest)
{
    setOptions("{DigestPeriod = 1d; DigestTimeOfDay = 150m;}");
    LocalZone zone("Europe/Berlin");
    struct Case {
        unsigned int last, now;
        bool due;
    } cases[] = {
        {1806111000, 1806195540, false},  // 27 Mar 02:30 +0100; 28 Mar 01:59 +0100
        {1806111000, 1806195600, true},   // 28 Mar 03:00 +0200
        {1824942600, 1824946200, false},  // 31 Oct 02:30 +0200; 02:30 again, +0100
        {1824942600, 1825032540, false},  // 1 Nov 02:29 +0100
        {1824942600, 1825032600, true},   // 1 Nov 02:30 +0100
    };
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(
        new ZTString((base + "/Accounts/LISTS/team.info").c_str(), ZTObject::plainObject));
    std::vector<bool> due;
    for (const Case& c : cases) {
        ZBRef<VSettings> info = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        info->addDate(c.last, &VMailList::keyLastDigestTime);
        EXPECT_EQ(info->storeInFile(path.get()), nullptr);
        team()->restoreInfo();
        useTestClock(c.now);
        due.push_back(team()->digestDue(c.now));
    }
    for (size_t i = 0; i < due.size(); i++) EXPECT_EQ(due[i], cases[i].due) << cases[i].now;
}

TEST_F(VListDigestTest, MorePostingsThanTheLimitGiveSeveralDigests)
{
    writeLines(line("d@x.far", "d___") + line("i@x.far", "i___"));
    setOptions("{DigestMessageLimit = 100; DigestFormat = \"standard MIME\";}");
    archive(250);
    team()->digestList();
    auto sent = delivered();
    ASSERT_EQ(sent["d@x.far"].size(), 3u);
    ASSERT_EQ(sent["i@x.far"].size(), 3u);
    int expected[] = {100, 100, 50};
    for (int i = 0; i < 3; i++) {
        const std::string& digest = sent["d@x.far"][std::size_t(i)].text;
        EXPECT_EQ(count(digest, "\nSubject: post "), expected[i]) << i;
        EXPECT_EQ(count(digest, "\nbody "), expected[i]) << i;
        EXPECT_NE(digest.find("Subject: team Digest #" + std::to_string(i + 1)), std::string::npos);
        EXPECT_NE(digest.find("Content-Type: multipart/digest; boundary="), std::string::npos);
        EXPECT_EQ(count(sent["i@x.far"][std::size_t(i)].text, "    by p@x.far"), expected[i]);
    }
    EXPECT_NE(sent["d@x.far"][0].text.find("\nSubject: post 0\n"), std::string::npos);
    EXPECT_NE(sent["d@x.far"][2].text.find("\nSubject: post 249\n"), std::string::npos);
    EXPECT_EQ(team()->getInfo().nextDigestNumber, 4);
    // Nothing new: no digest.
    team()->digestList();
    EXPECT_EQ(delivered()["d@x.far"].size(), 3u);
}

TEST_F(VListDigestTest, ARunWithNothingNewLeavesNothingDue)
{
    // Postings counted but gone from the archive (trimmed, or removed by the owner): one run
    // finds nothing, and the digest is not due again at the next scan, nor after a restart.
    writeLines(line("d@x.far", "d___"));
    setOptions("{DigestSizeLimit = 0; DigestMessageLimit = 3;}");
    archive(3);
    unsigned int now = 30000 * 86400u;
    useTestClock(now);
    team()->digestList();
    ASSERT_EQ(delivered()["d@x.far"].size(), 1u);
    {
        VLockedList list = team();
        ASSERT_EQ(list->openMainMailbox(true), nullptr);
        for (auto& entry : list->archiveView()->entries) entry.flags.set(flagMarked);
        int removed = 0;
        ASSERT_EQ(list->archiveMailbox()->deleteMarkedMessages(list->archiveView(), list->ownerAccount()->localAccount(),
                                                               false, removed),
                  nullptr);
    }
    ZBRef<VSettings> info = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    info->addInt(team()->getInfo().lastDigestMessage, &VMailList::keyLastDigestMessage);
    info->addDate(now, &VMailList::keyLastDigestTime);
    info->addInt(500, &VMailList::keyCollectedSize);
    info->addInt(3, &VMailList::keyCollectedMessages);
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString((base + "/Accounts/LISTS/team.info").c_str(), ZTObject::plainObject));
    ASSERT_EQ(info->storeInFile(path.get()), nullptr);
    team()->restoreInfo();
    ASSERT_TRUE(team()->digestDue(now + 60));
    useTestClock(now + 60);
    team()->digestList();
    EXPECT_FALSE(team()->digestDue(now + 180));
    VMailList::releaseListsInDomain(nullptr);
    VMailListRegistry::initListsInDomain(mainDomain());
    EXPECT_FALSE(team()->digestDue(now + 180));
    EXPECT_EQ(delivered()["d@x.far"].size(), 1u);
}

TEST_F(VListDigestTest, AnIndexGoesOnceWhenItsDigestFailsAndTheServerRestarts)
{
    writeLines(line("d@x.far", "d___") + line("i@x.far", "i___"));
    archive(2);
    VMailList::failNextDigestForTesting();
    team()->digestList();
    auto sent = delivered();
    EXPECT_EQ(sent["i@x.far"].size(), 1u);
    EXPECT_EQ(sent["d@x.far"].size(), 0u);
    // As after a kill: the lists are read again from their files.
    VMailList::releaseListsInDomain(nullptr);
    VMailListRegistry::initListsInDomain(mainDomain());
    team()->digestList();
    sent = delivered();
    EXPECT_EQ(sent["i@x.far"].size(), 1u);
    ASSERT_EQ(sent["d@x.far"].size(), 1u);
    EXPECT_NE(sent["d@x.far"][0].text.find("Subject: team Digest #1"), std::string::npos);
    EXPECT_EQ(count(sent["d@x.far"][0].text, "\nSubject: post "), 2);
}

TEST_F(VListDigestTest, AFailedDistributionIsRetriedAndArchivedOnce)
{
    InstallLIST();
    ZBRef<VSettings> none = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    none->setCStringForKey("0", "ListProcessors");
    VLIST::theListModule->setSettings(none.get());
    writeLines(line("f@x.far", "f___"));
    setOptions("{Postings = \"from anybody\";}");
    useTestClock(30000 * 86400u);
    VMailList::failNextDistributionForTesting();
    ASSERT_NE(post("<team@main.test>", "From: p@x.far\nSubject: retried\n\nthe text\n"), 0u);
    VHostsQueue* queue = VLIST::theListModule->hostsQueue();
    VHost* host = nullptr;
    for (int i = 0; i < 500 && host == nullptr; i++) {
        host = queue->getWaitingHostIgnoringDelay("team");
        if (host == nullptr) usleep(10000);
    }
    ASSERT_NE(host, nullptr);
    ZBRef<VListProcessor> processor = ZBRef<VListProcessor>::adopt(new VListProcessor(VLIST::theListModule, 99));
    processor->serveHost(host);
    queue->releaseActiveHost(host);
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(sent.count("f@x.far"), 0u);
    }
    EXPECT_EQ(team()->getInfo().undistributed.size(), 1u);
    // Later, once the delay has passed.
    useTestClock(30000 * 86400u + VListProcessor::retryDelay + 1);
    host = queue->getWaitingHostIgnoringDelay("team");
    ASSERT_NE(host, nullptr);
    processor->serveHost(host);
    queue->releaseActiveHost(host);
    auto copies = delivered();
    ASSERT_EQ(copies["f@x.far"].size(), 1u);
    EXPECT_NE(copies["f@x.far"][0].text.find("the text"), std::string::npos);
    VLockedList list = team();
    ASSERT_EQ(list->openMainMailbox(true), nullptr);
    EXPECT_EQ(list->archiveView()->entries.size(), 1u);
    EXPECT_TRUE(list->getInfo().undistributed.empty());
    EXPECT_EQ(list->getInfo().collectedMessages, 1);
}

}  // namespace
