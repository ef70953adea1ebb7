// The scan of queue files left by an earlier run: a damaged envelope line goes to "BadFiles"
// with its message, never read into another address, while a sound file beside it is handed
// off as written; it never replaces an earlier bad file of its number.

// system
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

// foundation
#include "foundation/ZTString.h"

// this folder
#include "QueueRig.h"

namespace {

std::string Line(char kind, const char* address)
{
    char buffer[512];
    unsigned int n = FormTextEnvelope(buffer, sizeof buffer, kind, kind == 'P' ? 3 : 0, address, nullptr, nullptr);
    return std::string(buffer, n);
}

// Puts a NUL byte over the character at the first occurrence of mark.
std::string Damaged(std::string line, const std::string& mark)
{
    line[line.find(mark)] = 0;
    return line;
}

TEST(VMessageScanTest, ANulInAnEnvelopeAddressSendsTheFileToBadFiles)
{
    ZTThread::init();
    ZTInitNonExactTime();
    char pattern[] = "/tmp/pelum-scan-XXXXXX";
    std::string base = mkdtemp(pattern);
    mkdir((base + "/Queue").c_str(), 0700);
    std::string sender = Line('P', "<sender@main.example>");
    std::string text = "\nSubject: s\n\nbody\n";
    struct {
        uint32_t id;
        std::string envelope;
        bool bad;
    } cases[] = {
        {10001, sender + Line('R', "<sound@one.test>"), false},
        // Cut at the NUL, the first would read as <alice@one.test, the second as <x@two.test.
        {10002, sender + Damaged(Line('R', "<alice@one.test.other.test>"), ".other"), true},
        {10003, sender + Damaged(Line('R', "<x@two.test>"), ">"), true},
        {10004, Damaged(Line('P', "<sender@main.example.test>"), ".test") + Line('R', "<r@three.test>"), true},
    };
    {
        std::ofstream seq(base + "/Queue/seq");
        seq << "1";
    }
    for (auto& c : cases) {
        std::ofstream out(base + "/Queue/" + std::to_string(c.id) + ".msg", std::ios::binary);
        out << c.envelope << text;
    }
    std::mutex lock;
    std::vector<std::string> handed;
    {
        QueueRig rig(base, 1, [&](VMessage* message, VAddress* address) {
            std::lock_guard<std::mutex> guard(lock);
            handed.push_back(std::to_string(message->getID().numericValue()) + " " + address->getAddress());
        });
        ASSERT_TRUE(rig.started);
        EXPECT_TRUE(rig.waitUntilEmpty(30));
    }
    EXPECT_EQ(handed, std::vector<std::string>{"10001 <sound@one.test>"});
    for (auto& c : cases) {
        std::ifstream in(base + "/BadFiles/" + std::to_string(c.id) + ".msg", std::ios::binary);
        EXPECT_EQ(in.good(), c.bad) << c.id;
    }
    RemoveTree(base);
}

std::string Contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A number comes round again while the bad file of its first use is still kept.
TEST(VMessageScanTest, ABadFileNeverReplacesAnEarlierOneOfItsNumber)
{
    ZTThread::init();
    ZTInitNonExactTime();
    char pattern[] = "/tmp/pelum-scan-XXXXXX";
    std::string base = mkdtemp(pattern);
    mkdir((base + "/Queue").c_str(), 0700);
    mkdir((base + "/BadFiles").c_str(), 0700);
    {
        std::ofstream seq(base + "/Queue/seq");
        seq << "1";
    }
    const std::string damaged = Line('P', "<s@main.example>") + Damaged(Line('R', "<x@two.test>"), ">") + "\nbody\n";
    for (const char* name : {"10002.msg", "10002-1.msg"}) {
        std::ofstream earlier(base + "/BadFiles/" + name, std::ios::binary);
        earlier << "earlier " << name;
    }
    {
        std::ofstream out(base + "/Queue/10002.msg", std::ios::binary);
        out << damaged;
    }
    {
        QueueRig rig(base, 1, [](VMessage*, VAddress*) {});
        ASSERT_TRUE(rig.started);
        EXPECT_TRUE(rig.waitUntilEmpty(30));
    }
    EXPECT_EQ(Contents(base + "/BadFiles/10002.msg"), "earlier 10002.msg");
    EXPECT_EQ(Contents(base + "/BadFiles/10002-1.msg"), "earlier 10002-1.msg");
    EXPECT_EQ(Contents(base + "/BadFiles/10002-2.msg"), damaged);
    RemoveTree(base);
}

}  // namespace
