// Four read-write sessions on one text mailbox for 30 seconds, each appending, flagging,
// expunging and fetching at random: no FETCH ever describes a message with a size or body other
// than the one it was appended with (a message another session expunged gets no data, never an
// empty one), and every \Recent message is \Recent in one session only. Its worth is also under
// ThreadSanitizer: appends, removals, merges and reads cross threads under the mailbox's lock.

// system
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

// tests
#include "tests/access/IMAPModuleTestSupport.h"

namespace {

using namespace imaptest;

constexpr int sessions = 4;
constexpr auto duration = std::chrono::seconds(30);
constexpr int maxCommands = 200000;

// The text a message id stands for; its X-Id line names it.
std::string messageText(long id)
{
    std::string text = "Subject: m" + std::to_string(id) + "\r\nX-Id: " + std::to_string(id) + "\r\n\r\n";
    for (long k = 0; k <= id % 17; k++) text += "line " + std::to_string(k) + " of " + std::to_string(id) + "\r\n";
    return text;
}

// One connection: commands out, responses in with their literals kept inline.
class Client {
public:
    explicit Client(int fd) : fd(fd) {}
    ~Client() { ::close(fd); }

    // The tagged status ("OK ...", "NO ...") and the untagged responses before it; false when
    // the connection failed.
    bool command(const std::string& text, std::vector<std::string>& untagged, std::string& status)
    {
        untagged.clear();
        const std::string tag = "c" + std::to_string(++tags);
        if (!sendAll(fd, tag + " " + text + "\r\n")) return false;
        for (std::string line; readResponse(line);) {
            if (line.compare(0, tag.size() + 1, tag + " ") == 0) {
                status = line.substr(tag.size() + 1);
                return true;
            }
            untagged.push_back(line);
        }
        return false;
    }

private:
    bool fill()
    {
        char chunk[65536];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
        return true;
    }
    // One response: up to its CR LF, a literal's bytes taken in whole.
    bool readResponse(std::string& line)
    {
        line.clear();
        for (size_t from = 0;;) {
            size_t end;
            while ((end = buffer.find("\r\n", from)) == std::string::npos)
                if (!fill()) return false;
            size_t open = end > 0 && buffer[end - 1] == '}' ? buffer.rfind('{', end) : std::string::npos;
            if (open == std::string::npos || open < from) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            const size_t length = std::stoul(buffer.substr(open + 1, end - open - 2));
            while (buffer.size() < end + 2 + length)
                if (!fill()) return false;
            from = end + 2 + length;
        }
    }

    int fd;
    int tags = 0;
    std::string buffer;
};

// Logs little; the sessions share the fixture's mailbox, so a session's close leaves it alone
// (an account updates a mailbox at its last close only).
class QuietOwner : public TestOwner {
public:
    int mailboxesLogLevel() const override { return 1; }
    void closeMailbox(VMailbox*) override {}
};

class ConformanceStress : public IMAPModuleTest {
protected:
    void SetUp() override
    {
        MailboxTest::SetUp();
        store.user = &mailboxOwner;
        start("mbox", "LogLevel = 1;");
    }
    TestOwner& owner() override { return mailboxOwner; }
    QuietOwner mailboxOwner;
};

// What one session saw: its \Recent UIDs and what was wrong.
struct Seen {
    std::set<long> recent;
    std::vector<std::string> failures;
    int fetched = 0;
};

// Checks one untagged FETCH response and notes its \Recent UID.
void checkFetch(const std::string& line, Seen& seen)
{
    // An item's number; the items come before any literal.
    auto number = [&](const std::string& label) -> long {
        for (size_t at = line.find(label); at != std::string::npos; at = line.find(label, at + 1))
            if (at > 0 && (line[at - 1] == '(' || line[at - 1] == ' '))
                return std::strtol(line.c_str() + at + label.size(), nullptr, 10);
        return -1;
    };
    const long uid = number("UID ");
    if (uid > 0 && line.find("\\Recent") != std::string::npos) seen.recent.insert(uid);
    const long size = number("RFC822.SIZE ");
    const size_t body = line.find("BODY[] ");
    if (size < 0 && body == std::string::npos) return;
    seen.fetched++;
    auto fail = [&](const char* what) {
        if (seen.failures.size() < 20) seen.failures.push_back(std::string(what) + ": " + line.substr(0, 300));
    };
    if (size < 0 || body == std::string::npos) return fail("size or body missing");
    if (line.compare(body + 7, 1, "{") != 0) return fail("no message text");
    const size_t close = line.find("}\r\n", body);
    const size_t length = std::stoul(line.substr(body + 8, close - body - 8));
    const std::string text = line.substr(close + 3, length);
    const size_t idAt = text.find("X-Id: ");
    if (idAt == std::string::npos) return fail("not a message of the test");
    const std::string want = messageText(std::strtol(text.c_str() + idAt + 6, nullptr, 10));
    if (text != want) return fail("text differs from the one appended");
    if (size_t(size) != want.size()) return fail("size differs from the one appended");
}

void runSession(int fd, int number, std::chrono::steady_clock::time_point deadline, Seen& seen)
{
    Client client(fd);
    std::mt19937 rng(unsigned(number) * 7919u + 1u);
    std::vector<std::string> untagged;
    std::string status;
    long made = 0;
    int exists = 0;
    auto noteCounts = [&] {
        for (const std::string& line : untagged) {
            if (line.size() > 7 && line.compare(line.size() - 7, 7, " EXISTS") == 0) exists = std::atoi(line.c_str() + 2);
            else if (line.size() > 8 && line.compare(line.size() - 8, 8, " EXPUNGE") == 0) exists--;
            else if (line.find(" FETCH (") != std::string::npos) checkFetch(line, seen);
        }
    };
    auto run = [&](const std::string& text, bool noAllowed) {
        if (!client.command(text, untagged, status)) {
            seen.failures.push_back("connection lost at " + text.substr(0, 40));
            return false;
        }
        noteCounts();
        bool ok = status.compare(0, 3, "OK ") == 0 || (noAllowed && status == "NO some messages have been deleted");
        if (!ok) seen.failures.push_back(text.substr(0, 40) + " -> " + status);
        return ok;
    };
    auto some = [&] { return std::to_string(1 + int(rng() % unsigned(std::max(exists, 1)))); };
    static const char* const flags[] = {"\\Flagged", "\\Seen", "\\Answered", "\\Draft"};
    for (int i = 0; i < maxCommands && std::chrono::steady_clock::now() < deadline; i++) {
        unsigned pick = rng() % 100;
        // Message numbers name messages the session was told of: none in an empty mailbox.
        if (exists == 0 && pick >= 25 && pick < 90) pick = 95;
        bool ok = true;
        if (pick < 25) {
            const std::string text = messageText(long(number) * 1000000 + ++made);
            ok = run("APPEND INBOX {" + std::to_string(text.size()) + "+}\r\n" + text, false);
        } else if (pick < 45) {
            ok = run("STORE " + some() + (rng() % 2 ? " +" : " -") + "FLAGS (" + flags[rng() % 4] + ")", true);
        } else if (pick < 55 || exists > 40) {
            const std::string set = exists > 40 ? "1:10" : some();
            ok = run("STORE " + set + " +FLAGS.SILENT (\\Deleted)", true) && run("EXPUNGE", false);
        } else if (pick < 90) {
            const std::string set = rng() % 2 ? "1:*" : some() + ":" + some();
            ok = run(std::string(rng() % 2 ? "UID " : "") + "FETCH " + set + " (UID FLAGS RFC822.SIZE BODY.PEEK[])",
                     true);
        } else {
            ok = run("NOOP", false);
        }
        if (!ok) break;
    }
    // What this session holds as \Recent at the end.
    (void)run("NOOP", false);
    (void)run("UID FETCH 1:* (FLAGS)", true);
    (void)run("LOGOUT", false);
}

TEST_F(ConformanceStress, FetchesDescribeWhatWasAppendedAndRecentIsOneSessions)
{
    ZBAutoreleasePool pool;
    std::vector<int> fds;
    for (int i = 0; i < sessions; i++) {
        std::string selected;
        fds.push_back(session(&selected));
        ASSERT_NE(selected.find("b OK [READ-WRITE] SELECT completed"), std::string::npos) << selected;
    }
    std::vector<Seen> seen(sessions);
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; i++)
        threads.emplace_back([&, i] { runSession(fds[size_t(i)], i + 1, deadline, seen[size_t(i)]); });
    // The recording log of the fixture keeps every line: emptied as the sessions go.
    while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        theLog->clear();
    }
    for (std::thread& t : threads) t.join();

    std::map<long, int> holders;
    int fetched = 0;
    size_t recent = 0;
    for (int i = 0; i < sessions; i++) {
        for (const std::string& failure : seen[size_t(i)].failures) ADD_FAILURE() << "session " << i + 1 << ": " << failure;
        for (long uid : seen[size_t(i)].recent) holders[uid]++;
        fetched += seen[size_t(i)].fetched;
        recent += seen[size_t(i)].recent.size();
    }
    for (const auto& [uid, count] : holders) EXPECT_EQ(count, 1) << "UID " << uid << " is \\Recent in " << count << " sessions";
    EXPECT_GT(fetched, 100);
    EXPECT_GT(recent, 10u);
    std::printf("%d messages fetched and checked, %zu \\Recent in one session each\n", fetched, recent);
}

}  // namespace
