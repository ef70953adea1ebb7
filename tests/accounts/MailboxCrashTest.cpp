// A writer appending and flagging is killed with SIGKILL at random moments; each reopen must
// find every acknowledged message whole with the UID it was given, nothing torn, and at most
// the one append in flight beyond them.

// system
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>

// this folder
#include "MailboxTestSupport.h"

namespace {

std::string bodyFor(int k)
{
    std::string body = "Subject: " + std::to_string(k) + "\n\n";
    for (int i = 0; i < k % 40; i++) body += "line " + std::to_string(i) + " of " + std::to_string(k) + "\n";
    if (k % 7 == 0) body += "From a quoted start\n";
    return body;
}

}  // namespace

class MailboxCrashTest : public MailboxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MailboxCrashTest, KilledWriterLosesNothingAcknowledged)
{
    std::string infoFile = path("info"), ackFile = path("acked");
    { TestOwner owner("owner", infoFile); open(owner, "INBOX", GetParam()); }
    std::mt19937 random(12345);
    std::map<int, int> acked;  // message number -> UID
    int next = 0;
    for (int round = 0; round < 12; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TestOwner owner("owner", infoFile);
            auto box = open(owner, "INBOX", GetParam());
            mailboxView* view = box->createView(false);
            FILE* ack = fopen(ackFile.c_str(), "a");
            for (int k = next;; k++) {
                std::string body = bodyFor(k);
                ZTReadableMemory text(body.data(), (unsigned)body.size(), "\n");
                VMailboxMessageID uid;
                if (box->appendMessage(&text, "w@x", nullptr, EmptyMessageFlags, 1000, &uid) != nullptr) _exit(3);
                fprintf(ack, "%d %d\n", k, uid.numericValue());
                fflush(ack);
                VMailboxMessageID some(1 + k % uid.numericValue());
                (void)box->updateMessageFlags(FlagSeen, flagsAdd, &some, 1, view, nullptr);
                if (k % 5 == 0) box->update();
            }
        }
        struct timespec pause = {0, (long)(random() % 150 + 5) * 1000000L};
        nanosleep(&pause, nullptr);
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed: " << WEXITSTATUS(status);

        FILE* ack = fopen(ackFile.c_str(), "r");
        int k, uid;
        while (ack != nullptr && fscanf(ack, "%d %d", &k, &uid) == 2) {
            auto [it, fresh] = acked.emplace(k, uid);
            ASSERT_TRUE(fresh || it->second == uid) << "message " << k << " acknowledged twice";
        }
        if (ack != nullptr) fclose(ack);

        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX", GetParam());
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        std::map<int, int> found;
        int unacknowledged = 0;
        for (const messageView& e : view->entries) {
            std::string text = read(box.get(), e.uid);
            int number = atoi(text.c_str() + 9);
            std::string expected = bodyFor(number);
            if (GetParam()[1] == 'b') {  // the text format quotes "From " lines
                size_t at = expected.find("\nFrom ");
                if (at != std::string::npos) expected.insert(at + 1, ">");
            }
            ASSERT_EQ(text, expected) << "torn message, UID " << e.uid.numericValue();
            ASSERT_TRUE(found.emplace(number, e.uid.numericValue()).second) << "duplicate " << number;
            if (acked.count(number) == 0) unacknowledged++;
        }
        for (auto& [number, given] : acked) {
            ASSERT_EQ(found.count(number), 1u) << "lost message " << number;
            EXPECT_EQ(found[number], given) << "UID changed for message " << number;
        }
        EXPECT_LE(unacknowledged, 1);
        // The one in flight, when it made it, counts from now on.
        for (auto& [number, given] : found) acked.emplace(number, given);
        next = found.empty() ? 0 : found.rbegin()->first + 1;
        box->releaseView(view);
    }
    EXPECT_GT(acked.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Formats, MailboxCrashTest, ::testing::Values("mbox", "mdir"));
