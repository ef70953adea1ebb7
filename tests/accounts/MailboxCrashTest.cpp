// A writer appending and flagging is killed with SIGKILL at random moments; each reopen must
// find every acknowledged message whole with the UID it was given, nothing torn, and at most
// the one append (or batch of appends) in flight beyond them; a text mailbox read through its
// index shows what a parse of the file shows.

// system
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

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

// The UID, flags, date and size lines of a snapshot, for a short failure message.
std::string headLines(const std::string& snapshot)
{
    std::string out;
    size_t at = 0;
    while (at < snapshot.size()) {
        size_t end = snapshot.find('\n', at);
        if (end == std::string::npos) end = snapshot.size();
        std::string line = snapshot.substr(at, end - at);
        int a, b, c, d, e;
        char extra;
        if (sscanf(line.c_str(), "%d %d %d %d %d%c", &a, &b, &c, &d, &e, &extra) == 5 || line.rfind("validity", 0) == 0)
            out += line + "; ";
        at = end + 1;
    }
    return out;
}

}  // namespace

// Stored by a batch delivery: its Return-Path line first.
std::string withoutReturnPath(const std::string& text)
{
    if (text.compare(0, 12, "Return-Path:") != 0) return text;
    size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(end + 1);
}

static off_t fileSize(const std::string& name)
{
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? st.st_size : 0;
}

class MailboxCrashTest : public MailboxTest, public ::testing::WithParamInterface<const char*> {
protected:
    // batch > 1: every other round of appends goes through storeMessages, that many at once.
    void runKilledWriter(int batch);
};

TEST_P(MailboxCrashTest, KilledWriterLosesNothingAcknowledged) { runKilledWriter(1); }
TEST_P(MailboxCrashTest, KilledBatchWriterLosesNothingAcknowledged) { runKilledWriter(4); }

void MailboxCrashTest::runKilledWriter(int batch)
{
    std::string infoFile = path("info"), ackFile = path("acked");
    { TestOwner owner("owner", infoFile); open(owner, "INBOX", GetParam()); }
    std::mt19937 random(12345);
    std::map<int, int> acked;  // message number -> UID
    std::set<int> maybeGone, gone;  // UIDs whose expunge began, and ended
    int next = 0;
    for (int round = 0; round < 12; round++) {
        off_t roundStart = fileSize(ackFile);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TestOwner owner("owner", infoFile);
            auto box = open(owner, "INBOX", GetParam());
            mailboxView* view = box->createView(false);
            FILE* ack = fopen(ackFile.c_str(), "a");
            for (int k = next;; k++) {
                if (batch > 1 && k % 2 == 0) {
                    // A batch acknowledged only once storeMessages returned.
                    std::vector<std::string> bodies;
                    std::vector<std::unique_ptr<ZTReadableMemory>> texts;
                    std::vector<VMailboxBatchItem> items((size_t)batch);
                    for (int j = 0; j < batch; j++) bodies.push_back(bodyFor(k + j));
                    for (int j = 0; j < batch; j++) {
                        texts.push_back(std::make_unique<ZTReadableMemory>(bodies[j].data(), (unsigned)bodies[j].size(), "\n"));
                        items[j].delivery = {texts[j].get(), "w@x", (uint64_t)(k + j), 1000};
                    }
                    box->storeMessages(items.data(), items.size());
                    for (int j = 0; j < batch; j++) {
                        if (items[j].error != nullptr) _exit(3);
                        fprintf(ack, "%d %d\n", k + j, items[j].uid.numericValue());
                    }
                    fflush(ack);
                    k += batch;  // then one single append
                }
                std::string body = bodyFor(k);
                ZTReadableMemory text(body.data(), (unsigned)body.size(), "\n");
                VMailboxMessageID uid;
                if (box->appendMessage(&text, "w@x", nullptr, EmptyMessageFlags, 1000, &uid) != nullptr) _exit(3);
                fprintf(ack, "%d %d\n", k, uid.numericValue());
                fflush(ack);
                VMailboxMessageID some(1 + k % uid.numericValue());
                (void)box->updateMessageFlags(FlagSeen, flagsAdd, &some, 1, view, nullptr);
                if (k % 5 == 0) box->update();
                // Now and then an expunge of an older message, which rewrites the text file.
                if (k % 9 == 0 && k >= 20) {
                    box->Slock();
                    view->mergeNew();
                    view->removeDeleted();
                    int victim = view->entries.empty() ? -1 : (int)(k % view->entries.size());
                    VMailboxMessageID gone = victim >= 0 ? view->entries[victim].uid : VMailboxMessageID();
                    box->Sunlock();
                    if (victim < 0) continue;
                    fprintf(ack, "-1 %d\n", gone.numericValue());
                    fflush(ack);
                    if (box->updateMessageFlags(FlagPurgable, flagsAdd, &gone, 1, view, nullptr) != nullptr) _exit(4);
                    int removed;
                    if (box->deleteMarkedMessages(view, nullptr, true, removed) != nullptr) _exit(5);
                    fprintf(ack, "-2 %d\n", gone.numericValue());
                    fflush(ack);
                }
            }
        }
        struct timespec pause = {0, (long)(random() % 150 + 5) * 1000000L};
        nanosleep(&pause, nullptr);
        // On a loaded machine the writer may not have reached its first append yet: give it
        // up to 3 s to acknowledge one, so every round kills a writer that is writing.
        for (int wait = 0; wait < 300 && fileSize(ackFile) <= roundStart; wait++) usleep(10000);
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        // A fast writer may empty the mailbox before the kill: then nothing may be left.
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(WIFSIGNALED(status) || finished) << "writer failed: " << WEXITSTATUS(status);

        FILE* ack = fopen(ackFile.c_str(), "r");
        int k, uid;
        while (ack != nullptr && fscanf(ack, "%d %d", &k, &uid) == 2) {
            if (k == -1) {  // an expunge begins: that UID may or may not survive
                maybeGone.insert(uid);
                continue;
            }
            if (k == -2) {
                gone.insert(uid);
                continue;
            }
            auto [it, fresh] = acked.emplace(k, uid);
            ASSERT_TRUE(fresh || it->second == uid) << "message " << k << " acknowledged twice";
        }
        if (ack != nullptr) fclose(ack);

        TestOwner owner("owner", infoFile);
        // A text mailbox opens through its index when one fits: what it shows must be what a
        // parse of the file alone shows, from the same info records. The open finishes an
        // interrupted removal first, so the copy is taken after it.
        auto box = open(owner, "INBOX", GetParam());
        if (std::string(GetParam()) == "mbox") {
            std::string parsed = parsedAlone(owner, path("INBOX.mbox"));
            std::string seen = snapshot(box.get());
            ASSERT_TRUE(seen == parsed) << "round " << round << ": " << headLines(seen) << "\nparsed: "
                                        << headLines(parsed);
        }
        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        std::map<int, int> found;
        int unacknowledged = 0;
        for (const messageView& e : view->entries) {
            std::string text = withoutReturnPath(read(box.get(), e.uid));
            int number = atoi(text.c_str() + 9);
            std::string expected = bodyFor(number);
            ASSERT_EQ(text, expected) << "torn message, UID " << e.uid.numericValue();
            ASSERT_TRUE(found.emplace(number, e.uid.numericValue()).second) << "duplicate " << number;
            if (acked.count(number) == 0) unacknowledged++;
        }
        for (const messageView& e : view->entries)
            ASSERT_EQ(gone.count(e.uid.numericValue()), 0u) << "expunged UID back " << e.uid.numericValue();
        for (auto& [number, given] : acked) {
            if (maybeGone.count(given) != 0) continue;
            ASSERT_EQ(found.count(number), 1u) << "lost message " << number;
            EXPECT_EQ(found[number], given) << "UID changed for message " << number;
        }
        // At most what was in flight: one append, or one batch.
        EXPECT_LE(unacknowledged, batch);
        // The one in flight, when it made it, counts from now on; an expunge that did not
        // finish may have happened or not.
        for (int uid : maybeGone)
            if (std::none_of(view->entries.begin(), view->entries.end(),
                             [&](const messageView& e) { return e.uid.numericValue() == uid; }))
                gone.insert(uid);
        for (auto& [number, given] : found) acked.emplace(number, given);
        next = acked.empty() ? 0 : acked.rbegin()->first + 1;
        box->releaseView(view);
    }
    EXPECT_GT(acked.size(), 12u);
}

INSTANTIATE_TEST_SUITE_P(Formats, MailboxCrashTest, ::testing::Values("mbox", "mdir"));

// A writer that only removes messages, killed at random moments: each one removed in place
// through its journal. Every reopen finds each message it did not finish removing whole (a
// removal in flight either happened or not), none it finished removing, and shows what a parse
// of the file shows.
TEST_F(MailboxTest, KilledRemovalInPlaceLosesNothing)
{
    std::string infoFile = path("info"), ackFile = path("acked");
    std::set<int> present;
    {
        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX");
        ASSERT_TRUE(box->parse());
        for (int k = 0; k < 200; k++) {
            std::string body = bodyFor(k) + std::string(1500, 'x') + "\n";
            ZTReadableMemory text(body.data(), (unsigned)body.size(), "\n");
            VMailboxMessageID uid;
            ASSERT_EQ(box->appendMessage(&text, "w@x", nullptr, EmptyMessageFlags, 1000, &uid), nullptr);
            present.insert(uid.numericValue());
        }
        box->update();
    }
    std::mt19937 random(4242);
    for (int round = 0; round < 15 && present.size() > 20; round++) {
        unsigned seed = (unsigned)random();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::mt19937 pick(seed);
            TestOwner owner("owner", infoFile);
            auto box = open(owner, "INBOX");
            mailboxView* view = box->createView(false);
            FILE* ack = fopen(ackFile.c_str(), "a");
            for (;;) {
                box->Slock();
                view->mergeNew();
                view->removeDeleted();
                box->Sunlock();
                if (view->entries.empty()) _exit(0);
                VMailboxMessageID gone = view->entries[pick() % view->entries.size()].uid;
                fprintf(ack, "-1 %d\n", gone.numericValue());
                fflush(ack);
                if (box->updateMessageFlags(FlagPurgable, flagsAdd, &gone, 1, view, nullptr) != nullptr) _exit(4);
                int removed;
                if (box->deleteMarkedMessages(view, nullptr, true, removed) != nullptr) _exit(5);
                fprintf(ack, "-2 %d\n", gone.numericValue());
                fflush(ack);
                if (pick() % 3 == 0) box->update();  // the index now and then
            }
        }
        struct timespec pause = {0, (long)(random() % 40 + 2) * 1000000L};
        nanosleep(&pause, nullptr);
        kill(child, SIGKILL);
        int status;
        waitpid(child, &status, 0);
        // A fast writer may empty the mailbox before the kill: then nothing may be left.
        bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(WIFSIGNALED(status) || finished) << "writer failed: " << WEXITSTATUS(status);
        std::set<int> maybeGone, gone;
        FILE* ack = fopen(ackFile.c_str(), "r");
        int k, uid;
        while (ack != nullptr && fscanf(ack, "%d %d", &k, &uid) == 2) (k == -1 ? maybeGone : gone).insert(uid);
        if (ack != nullptr) fclose(ack);
        unlink(ackFile.c_str());

        TestOwner owner("owner", infoFile);
        auto box = open(owner, "INBOX");
        EXPECT_FALSE(access((path("INBOX.mbox") + ".expunge").c_str(), F_OK) == 0);
        std::string parsed = parsedAlone(owner, path("INBOX.mbox"));
        std::string seen = snapshot(box.get());
        ASSERT_TRUE(seen == parsed) << "round " << round << ": " << headLines(seen);

        mailboxView* view = box->createView(true);
        ASSERT_NE(view, nullptr);
        std::set<int> found;
        for (const messageView& e : view->entries) {
            std::string text = withoutReturnPath(read(box.get(), e.uid));
            int number = atoi(text.c_str() + 9);
            ASSERT_EQ(text, bodyFor(number) + std::string(1500, 'x') + "\n") << "torn message, UID " << e.uid.numericValue();
            found.insert(e.uid.numericValue());
        }
        box->releaseView(view);
        for (int u : present) {
            if (gone.count(u) != 0) {
                EXPECT_EQ(found.count(u), 0u) << "removed UID back " << u;
            } else if (maybeGone.count(u) == 0) {
                EXPECT_EQ(found.count(u), 1u) << "lost UID " << u;
            }
        }
        for (int u : found) EXPECT_EQ(present.count(u), 1u) << "unknown UID " << u;
        if (finished) {
            EXPECT_TRUE(found.empty()) << "the writer saw an empty mailbox too early";
        }
        present = found;
    }
}
