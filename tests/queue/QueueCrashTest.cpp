// Kill -9 at random moments while messages are submitted and handed to a module: after the
// restarts every acknowledged message has been handed off, none is lost, and nothing is left
// in the queue. Only a hand-off that is under way when the process dies (its outcome not yet
// in the envelope line) can come again, so repeats are counted and bounded by the
// processors in flight at each kill. Finished files come back as fresh ones (written over in
// place), so every handed-off file must hold exactly its own text, of a length that varies.

// system
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

// this folder
#include "QueueRig.h"

namespace {

constexpr int kills = 6;
constexpr int submitters = 4;
constexpr int processors = 2;

void appendLine(int fd, uint32_t id)
{
    std::string line = std::to_string(id) + "\n";
    if (write(fd, line.data(), line.size()) == ssize_t(line.size())) (void)fdatasync(fd);
}

std::string TextFor(uint32_t id) { return std::string(id % 700, 'x') + "\nend " + std::to_string(id) + "\n"; }

// The file of a message being handed off ends with its own text and holds nothing behind it.
bool HoldsItsText(const std::string& base, uint32_t id)
{
    std::ifstream in(base + "/Queue/" + std::to_string(id) + ".msg", std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string tail = "\n\n" + TextFor(id);
    return content.size() >= tail.size() && content.compare(content.size() - tail.size(), tail.size(), tail) == 0;
}

// The child: the queue on base; with submit, four threads submit until the process is killed.
[[noreturn]] void runChild(const std::string& base, bool submit)
{
    ZTThread::init();
    int acks = open((base + ".acks").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    int handed = open((base + ".handed").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    int wrong = open((base + ".wrong").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    bool empty;
    {
        QueueRig rig(base, processors, [&base, handed, wrong](VMessage* message, VAddress*) {
            uint32_t id = message->getID().numericValue();
            if (!HoldsItsText(base, id)) appendLine(wrong, id);
            appendLine(handed, id);
        });
        if (!rig.started) _exit(3);
        if (submit) {
            std::vector<std::thread> threads;
            for (int t = 0; t < submitters; t++) {
                threads.emplace_back([&rig, acks] {
                    for (int i = 0; i < 20000; i++) {
                        // The text depends on the number the file will get: peek at it first.
                        uint32_t id = rig.submitWith({"<someone@crash.test>"}, [](uint32_t number) {
                            return "Subject: crash\n\n" + TextFor(number);
                        });
                        if (id != 0) appendLine(acks, id);
                    }
                });
            }
            for (auto& thread : threads) thread.join();
        }
        empty = rig.waitUntilEmpty(120);
    }
    _exit(empty ? 0 : 2);
}

std::vector<uint32_t> readNumbers(const std::string& path)
{
    std::vector<uint32_t> numbers;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) numbers.push_back(uint32_t(std::stoul(line)));
    return numbers;
}

TEST(QueueCrashTest, AcknowledgedMessagesSurviveKillNine)
{
    char pattern[] = "/tmp/pelum-crash-XXXXXX";
    std::string base = mkdtemp(pattern);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < kills; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) runChild(base, true);
        usleep(200000 + random() % 1000000);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) runChild(base, false);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the queue did not empty after the restarts";

    std::vector<uint32_t> acked = readNumbers(base + ".acks");
    std::vector<uint32_t> handed = readNumbers(base + ".handed");
    EXPECT_TRUE(readNumbers(base + ".wrong").empty()) << "a handed-off file held other bytes";
    std::map<uint32_t, int> times;
    for (uint32_t id : handed) times[id]++;
    int lost = 0, repeats = 0;
    for (uint32_t id : acked) lost += times.count(id) == 0;
    for (auto& [id, count] : times) repeats += count - 1;
    std::printf("acknowledged %zu, handed off %zu distinct, repeated %d, lost %d\n", acked.size(),
                times.size(), repeats, lost);
    EXPECT_GT(acked.size(), 0u);
    EXPECT_EQ(lost, 0);
    // At most the hand-offs in flight at each kill come again.
    EXPECT_LE(repeats, kills * processors);
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").empty());
    EXPECT_TRUE(FolderNames(base + "/BadFiles", "msg").empty());
    RemoveTree(base);
    unlink((base + ".acks").c_str());
    unlink((base + ".handed").c_str());
    unlink((base + ".wrong").c_str());
}

}  // namespace
