// The subscribers file on its own: the field forms, look-ups by address without regard to case
// and to quotes around a local part that needs none, in-place writes that must keep a field's width, the repair of a last line cut short and of
// CR LF line ends, one rewrite for many removals or for the writes held by an import, and a child killed with SIGKILL while it
// appends, updates and removes lines: every line the file holds afterwards is whole and every
// acknowledged change is there.

// system
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// googletest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTThread.h"

// lists
#include "lists/VSubscriberLine.h"
#include "lists/VSubscribersFile.h"

// tests
#include "tests/TestFiles.h"

namespace {

std::string lineFor(const std::string& address, int posts, const std::string& name = "")
{
    return address + "\tf___\t0123456789\t" + SubscriberTimeString(86400) + "\t" + SubscriberNumberString(posts) +
           "\t0000000\t" + SubscriberTimeString(0) + "\t" + name + "\n";
}

using testfiles::readFile;

// Truncates and writes in binary mode, so CR, LF and byte-order marks reach the disk exactly as
// the test spelled them.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class VSubscribersFileTest : public ::testing::Test {
protected:
    // googletest runs this once, before the first fixture object and therefore before the first
    // pool member is built.
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so this has to be a writable array. The name
        // is copied into folder before the array goes out of scope.
        char pattern[] = "/tmp/pelum-subscribers-XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/team.list";
    }
    // Also takes the log of the kill test along. A folder that a test has already removed is no
    // error for remove_all.
    void TearDown() override { std::filesystem::remove_all(folder); }
    // Loads text from the file and checks the repair made, in memory and on disk.
    void expectLoaded(VSubscribersFile& file, const std::string& text, const std::string& expected, int repaired)
    {
        writeFile(path, text);
        VSubscribersFile::Repair repair;
        ASSERT_EQ(file.load(path, &repair), nullptr);
        // The expected value is an int because one load can report several repairs, combined as
        // bits.
        EXPECT_EQ(repair, repaired);
        EXPECT_EQ(readFile(path), expected);
        EXPECT_EQ(file.text(), expected);
    }

    ZBAutoreleasePool pool;
    std::string folder, path;
};

TEST_F(VSubscribersFileTest, FieldFormsKeepTheirWidths)
{
    struct Case {
        int value;
        // The sign uses one of the seven places, so -3 gives "-000003". 10000000 has eight digits
        // and comes out as zeros rather than widening the field, which would shift what follows it
        // in the line.
        const char* text;
    } cases[] = {{12, "0000012"}, {-3, "-000003"}, {-10000, "-010000"}, {10000000, "0000000"}, {0, "0000000"}};
    for (const Case& c : cases) EXPECT_EQ(SubscriberNumberString(c.value), c.text) << c.value;
    EXPECT_EQ(SubscriberTimeString(0), "01-01-1970 00:00:00");
    EXPECT_EQ(SubscriberModeCode("digest"), "d___");
    EXPECT_STREQ(SubscriberModeWord("U___"), "unsubscribe");
    EXPECT_EQ(SubscriberModeWord("x___"), nullptr);
    std::string line = lineFor("a@b.test", -3);
    // Reads back what lineFor wrote, so the formatter and the parser are checked against the same
    // field positions.
    EXPECT_EQ(GetSubscriberNumber(line.c_str(), subscriberPosts), -3);
    EXPECT_EQ(GetSubscriberTime(line.c_str(), subscriberSince), 86400u);
    for (const char* bad : {"a\tb@x.test", "a b@x.test", "a\r\n@x.test", "", "\x7f@x.test"})
        EXPECT_FALSE(SubscriberAddressIsSafe(bad)) << bad;
    // The two lengths pin the limit: 253 characters are accepted, 254 are not.
    EXPECT_FALSE(SubscriberAddressIsSafe(std::string(254, 'a').c_str()));
    EXPECT_TRUE(SubscriberAddressIsSafe(std::string(253, 'a').c_str()));
}

TEST_F(VSubscribersFileTest, LinesAreFoundByWholeAddressWithoutCase)
{
    // The second address begins with "ann" too, and the look-ups below include bare prefixes of
    // the first one. A comparison that stopped at the end of the shorter text would wrongly match
    // them.
    writeFile(path, lineFor("Ann@Example.test", 0) + lineFor("annabel@example.test", 0) + lineFor("bob@example.test", 0));
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    EXPECT_EQ(file.lineCount(), 3);
    char* ann = file.find("ann@EXAMPLE.test");
    ASSERT_NE(ann, nullptr);
    EXPECT_EQ(file.offsetOf(ann), 0u);
    EXPECT_EQ(file.find("ann"), nullptr);
    EXPECT_EQ(file.find("ann@example.tes"), nullptr);
}

TEST_F(VSubscribersFileTest, AQuotedLocalPartThatNeedsNoQuotesIsTheSameAddress)
{
    writeFile(path, lineFor("\"ann\"@example.test", 0) + lineFor("bob.smith@example.test", 0) +
                        lineFor("\"x y\"@example.test", 0) + lineFor("\"a..b\"@example.test", 0));
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    // Quotes may be missing or extra on either side as long as the local part is valid without
    // them. "x y" and "a..b" are not, so their bare forms find nothing. An unclosed quote, a
    // backslash inside the quotes and an empty quoted part match no line either.
    const struct {
        const char* address;
        int line;  // -1: not found
    } rows[] = {
        {"ann@example.test", 0},         {"\"ANN\"@Example.test", 0}, {"\"bob.smith\"@example.test", 1},
        {"bob.smith@example.test", 1},   {"\"x y\"@example.test", 2}, {"x y@example.test", -1},
        {"\"a..b\"@example.test", 3},    {"a..b@example.test", -1},    {"\"ann@example.test", -1},
        {"\"a\\nn\"@example.test", -1}, {"\"\"@example.test", -1},
    };
    // Start offset of each line. After the last line feed the next start equals the text size,
    // which ends the loop.
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < file.text().size(); at = file.text().find('\n', at) + 1) starts.push_back(at);
    for (const auto& row : rows) {
        char* found = file.find(row.address);
        if (row.line < 0) {
            EXPECT_EQ(found, nullptr) << row.address;
        } else {
            ASSERT_NE(found, nullptr) << row.address;
            EXPECT_EQ(file.offsetOf(found), starts[std::size_t(row.line)]) << row.address;
        }
    }
}

TEST_F(VSubscribersFileTest, WritesReachTheFileBeforeMemory)
{
    writeFile(path, lineFor("a@x.test", -3));
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    // An offset rather than a pointer: it is used again further down, after an append has changed
    // the text.
    std::size_t posts = file.text().find("-000003");
    ASSERT_EQ(file.overwrite(posts, "0000012", 7), nullptr);
    EXPECT_EQ(readFile(path), lineFor("a@x.test", 12));
    std::size_t at = 0;
    ASSERT_EQ(file.append(lineFor("b@x.test", 0, "Bee"), &at), nullptr);
    EXPECT_EQ(readFile(path), file.text());
    // The offset handed back by append must lead to the same line that a search by address finds.
    EXPECT_EQ(file.find("B@x.test"), file.lineAt(at));
    // The file gone: the change is refused and memory stays as it was.
    std::filesystem::remove(path);
    // A copy, so that the comparison after the two refused writes is against the earlier text and
    // not the live one.
    std::string before = file.text();
    EXPECT_NE(file.append(lineFor("c@x.test", 0), nullptr), nullptr);
    EXPECT_NE(file.overwrite(posts, "0000001", 7), nullptr);
    EXPECT_EQ(file.text(), before);
}

TEST_F(VSubscribersFileTest, ManyRemovalsRewriteOnce)
{
    std::string text;
    for (int i = 0; i < 10; i++) text += lineFor("s" + std::to_string(i) + "@x.test", i);
    writeFile(path, text);
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    std::vector<std::size_t> gone;
    // Picks s0, s3, s6 and s9, leaving six lines. The offsets are all taken before anything is
    // removed and passed in one call; removing line by line would shift the later ones.
    for (int i = 0; i < 10; i += 3) gone.push_back(file.offsetOf(file.find(("s" + std::to_string(i) + "@x.test").c_str())));
    ASSERT_EQ(file.removeLines(gone), nullptr);
    EXPECT_EQ(file.lineCount(), 6);
    EXPECT_EQ(readFile(path), file.text());
    EXPECT_EQ(file.find("s3@x.test"), nullptr);
    ASSERT_NE(file.find("s4@x.test"), nullptr);
    // s4 has moved up by one line, and its own number must have moved with it.
    EXPECT_EQ(GetSubscriberNumber(file.find("s4@x.test"), subscriberPosts), 4);
}

TEST_F(VSubscribersFileTest, HeldWritesReachTheFileInOneRewrite)
{
    writeFile(path, lineFor("a@x.test", 1));
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    file.holdWrites();
    // Twenty lines join the first one, and one is removed below, hence the count of 20 after the
    // commit. The overwrite and the removal work on held text, including a line that has not been
    // on disk.
    for (int i = 0; i < 20; i++) ASSERT_EQ(file.append(lineFor("n" + std::to_string(i) + "@x.test", 0), nullptr), nullptr);
    ASSERT_EQ(file.overwrite(file.text().find("0000001"), "0000007", 7), nullptr);
    ASSERT_EQ(file.removeLines({file.offsetOf(file.find("n3@x.test"))}), nullptr);
    // Nothing on disk yet, and the file still counts as the one loaded.
    EXPECT_EQ(readFile(path), lineFor("a@x.test", 1));
    EXPECT_TRUE(file.unchangedOnDisk());
    ASSERT_EQ(file.commitHeld(), nullptr);
    EXPECT_EQ(readFile(path), file.text());
    EXPECT_EQ(file.lineCount(), 20);
    EXPECT_EQ(GetSubscriberNumber(file.find("a@x.test"), subscriberPosts), 7);
    // Later writes go straight to the file again.
    ASSERT_EQ(file.append(lineFor("late@x.test", 0), nullptr), nullptr);
    EXPECT_EQ(readFile(path), file.text());

    // Text dropped while held: the held changes are gone, and the commit says so.
    file.holdWrites();
    ASSERT_EQ(file.append(lineFor("lost@x.test", 0), nullptr), nullptr);
    // Dropping the text takes the held append with it. The file was not touched, so the load that
    // follows reads the state of the last successful write.
    file.drop();
    EXPECT_EQ(file.commitHeld(), &VSubscribersFile::DamagedError);
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    EXPECT_EQ(file.find("lost@x.test"), nullptr);
    // A commit the file refuses forgets the held lines with the text.
    file.holdWrites();
    ASSERT_EQ(file.append(lineFor("refused@x.test", 0), nullptr), nullptr);
    // With the folder gone the commit has nowhere to write, which forces the failure.
    std::filesystem::remove_all(folder);
    EXPECT_NE(file.commitHeld(), nullptr);
    EXPECT_FALSE(file.isLoaded());
}

TEST_F(VSubscribersFileTest, ALastLineWithoutItsLineFeedIsRepairedAtLoad)
{
    std::string whole = lineFor("a@x.test", 1);
    std::string complete = lineFor("b@x.test", 2);
    // Without its line feed this line still has all its fields, the empty name included, so it can
    // be completed. The next case cuts it after 20 bytes, inside the third field, where the rest
    // cannot be recovered and the line is dropped.
    complete.pop_back();
    struct Case {
        std::string text, expected;
        VSubscribersFile::Repair repair;
    } cases[] = {
        {whole + complete, whole + complete + "\n", VSubscribersFile::repairTerminated},
        {whole + complete.substr(0, 20), whole, VSubscribersFile::repairDropped},
        {"b@x.test\tf_", "", VSubscribersFile::repairDropped},
        {whole, whole, VSubscribersFile::repairNone},
    };
    for (const Case& c : cases) {
        // A new object per case, so no text or state of the previous load can affect the result.
        VSubscribersFile file;
        expectLoaded(file, c.text, c.expected, c.repair);
    }
}

// A file saved with CR LF line ends: no CR stays in a display name, or in an address that has
// its line to itself, and the file is rewritten with LF, so in-place writes land on their fields.
TEST_F(VSubscribersFileTest, CRLFLineEndsAreReadAndRewrittenAsLF)
{
    // Inserting the CR moves the line feed to at + 1, so the search resumes at at + 2. Resuming
    // any earlier would find the same line feed again and loop forever.
    auto crlf = [](std::string text) {
        for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
            text.insert(at, "\r");
        return text;
    };
    std::string a = lineFor("a@x.test", 1, "Ann"), b = lineFor("b@x.test", -3);
    std::string cut = b.substr(0, b.size() - 1);
    struct Case {
        std::string text, expected;
        int repair;
    } cases[] = {
        {crlf(a + b), a + b, VSubscribersFile::repairLineEnds},
        {crlf(a) + cut, a + b, VSubscribersFile::repairLineEnds | VSubscribersFile::repairTerminated},
        {crlf(a + "c@x.test\n"), a + "c@x.test\n", VSubscribersFile::repairLineEnds},
    };
    for (const Case& c : cases) {
        VSubscribersFile file;
        expectLoaded(file, c.text, c.expected, c.repair);
        // An ASSERT inside expectLoaded leaves just that helper, not this test, so the load is
        // checked again before the text is used.
        ASSERT_TRUE(file.isLoaded());
        // The two sides differ exactly when the address is found if and only if the expected text
        // holds it. In the third case that is a line with an address and no fields at all, which
        // must be found without a CR stuck to it.
        EXPECT_NE(file.find("c@x.test") != nullptr, c.expected.find("c@x.test") == std::string::npos);
        ASSERT_EQ(file.overwrite(file.text().find("0000001"), "0000002", 7), nullptr);
        // The rest of the file must be byte for byte as before: a leftover CR ahead of the field
        // would have put the write one byte off.
        EXPECT_EQ(readFile(path), lineFor("a@x.test", 2, "Ann") + c.expected.substr(a.size()));
    }
}

// An editor's byte-order mark ahead of the first line: that address is found and written in
// place at its own bytes, and the mark stays in the file through appends, removals and repairs.
TEST_F(VSubscribersFileTest, AByteOrderMarkIsNoPartOfTheFirstAddress)
{
    const std::string mark = "\xEF\xBB\xBF";
    writeFile(path, mark + lineFor("a@x.test", -3) + lineFor("b@x.test", 0));
    VSubscribersFile file;
    ASSERT_EQ(file.load(path, nullptr), nullptr);
    EXPECT_EQ(file.lineCount(), 2);
    ASSERT_NE(file.find("A@x.test"), nullptr);
    // Offsets count from the text without the mark. On disk this line starts at byte 3, and the
    // overwrite below has to allow for that difference.
    EXPECT_EQ(file.offsetOf(file.find("a@x.test")), 0u);
    EXPECT_EQ(file.text(), lineFor("a@x.test", -3) + lineFor("b@x.test", 0));
    ASSERT_EQ(file.overwrite(file.text().find("-000003"), "0000012", 7), nullptr);
    EXPECT_EQ(readFile(path), mark + lineFor("a@x.test", 12) + lineFor("b@x.test", 0));
    ASSERT_EQ(file.append(lineFor("c@x.test", 0), nullptr), nullptr);
    EXPECT_EQ(readFile(path), mark + file.text());
    ASSERT_EQ(file.removeLines({file.offsetOf(file.find("a@x.test"))}), nullptr);
    EXPECT_EQ(readFile(path), mark + lineFor("b@x.test", 0) + lineFor("c@x.test", 0));

    std::string cut = lineFor("d@x.test", 1);
    cut.pop_back();
    writeFile(path, mark + cut);
    VSubscribersFile repaired;
    ASSERT_EQ(repaired.load(path, nullptr), nullptr);
    EXPECT_EQ(readFile(path), mark + cut + "\n");
    ASSERT_NE(repaired.find("d@x.test"), nullptr);
}

// The kill test's child: operations on the file, each announced ("I ...") before it starts and
// acknowledged ("K") once it returned success, until the parent kills it.
[[noreturn]] void runChild(const std::string& path, const std::string& log, unsigned seed)
{
    ZBAutoreleasePool pool;
    int out = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    // The announcement is written and synced before the operation starts, and the acknowledgement
    // after it has returned. The parent's replay depends on that order.
    auto note = [out](const std::string& text) {
        if (write(out, text.data(), text.size()) == ssize_t(text.size())) (void)fdatasync(out);
    };
    VSubscribersFile file;
    // A normal exit, which the parent tells apart from death by SIGKILL and reports as a failure.
    if (file.load(path, nullptr) != nullptr) _exit(3);
    std::mt19937 random(seed);
    for (int n = 0;; n++) {
        // Out of ten, 0 to 4 append, 5 to 8 update and 9 removes. With fewer than three lines it
        // appends whatever the draw, which also keeps the modulus by lineCount below from being
        // zero.
        int kind = int(random() % 10);
        if (kind < 5 || file.lineCount() < 3) {
            // The seed differs per round and n per operation, so no address is used twice and an
            // append cannot collide with an older line in the model.
            std::string address = "s" + std::to_string(seed) + "-" + std::to_string(n) + "@x.test";
            note("I A " + address + "\n");
            if (file.append(lineFor(address, 0, "Name " + std::to_string(n)), nullptr) == nullptr) note("K\n");
        } else if (kind < 9) {
            std::size_t offset = 0;
            for (std::size_t skip = random() % std::size_t(file.lineCount()); skip > 0; skip--)
                offset = file.text().find('\n', offset) + 1;
            std::string address = file.text().substr(offset, file.text().find('\t', offset) - offset);
            int value = int(random() % 1000000);
            note("I U " + address + " " + std::to_string(value) + "\n");
            std::size_t field = offset + address.size() + 1 + 4 + 1 + 10 + 1 + 19 + 1;
            std::string text = SubscriberNumberString(value);
            if (file.overwrite(field, text.data(), text.size()) == nullptr) note("K\n");
        } else {
            std::vector<std::size_t> offsets;
            std::string names;
            // Takes about one line in three, possibly none. Names are collected before the
            // removal, as the offsets mean nothing in the text left behind.
            for (std::size_t offset = 0; offset < file.text().size(); offset = file.text().find('\n', offset) + 1) {
                if (random() % 3 != 0) continue;
                offsets.push_back(offset);
                names += " " + file.text().substr(offset, file.text().find('\t', offset) - offset);
            }
            note("I R" + names + "\n");
            if (file.removeLines(offsets) == nullptr) note("K\n");
        }
    }
}

using Model = std::map<std::string, int>;

// Performs on the map what runChild did to the file, from the announcement without its leading "I
// ". An append sets 0, the posts number runChild gives new lines.
void applyOperation(Model& model, const std::string& operation)
{
    std::istringstream in(operation);
    std::string kind, address;
    in >> kind;
    if (kind == "A") {
        in >> address;
        model[address] = 0;
    } else if (kind == "U") {
        int value = 0;
        in >> address >> value;
        model[address] = value;
    } else {
        while (in >> address) model.erase(address);
    }
}

TEST_F(VSubscribersFileTest, AcknowledgedChangesSurviveKillNine)
{
    writeFile(path, "");
    std::string log = folder + "/operations";
    Model model;
    std::mt19937 random(std::random_device{}());
    // Bytes of the log already replayed. The log grows across rounds, so without this an old
    // acknowledgement would satisfy the wait below and old operations would be applied twice.
    std::size_t consumed = 0;
    for (int round = 0; round < 6; round++) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // runChild does not return, so the child cannot run on into the parent's half of the loop.
        if (child == 0) runChild(path, log, unsigned(round + 1) * 7919u);
        // A busy disk can hold the first fsync for long: kill only after an acknowledgement.
        for (int wait = 0; wait < 3000 && readFile(log).find("K\n", consumed) == std::string::npos; wait++)
            usleep(10000);
        // A further 50 to 250 ms, random so that the kill lands at different points of an
        // operation.
        usleep(useconds_t(50000 + random() % 200000));
        kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone; loading earlier could race with a write still
        // under way.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

        VSubscribersFile file;
        ASSERT_EQ(file.load(path, nullptr), nullptr);
        Model found;
        for (std::size_t start = 0; start < file.text().size();) {
            std::size_t lf = file.text().find('\n', start);
            ASSERT_NE(lf, std::string::npos);
            // The length leaves out the line feed. load may already have repaired a cut last line,
            // so what is checked is the state a restarted program would see.
            ASSERT_TRUE(VSubscribersFile::lineIsWhole(file.text().data() + start, lf - start))
                << file.text().substr(start, lf - start);
            std::string address = file.text().substr(start, file.text().find('\t', start) - start);
            found[address] = GetSubscriberNumber(file.text().data() + start, subscriberPosts);
            start = lf + 1;
        }
        // Replay this round's operations: acknowledged ones must be there; the one the kill
        // interrupted may or may not be.
        std::string text = readFile(log).substr(consumed);
        std::size_t end = text.rfind('\n');
        // Keeps complete log lines; bytes after the last line feed are neither replayed nor
        // counted as consumed.
        text = end == std::string::npos ? "" : text.substr(0, end + 1);
        consumed += text.size();
        std::istringstream lines(text);
        std::string line, pending;
        int acknowledged = 0;
        while (std::getline(lines, line)) {
            if (line == "K") {
                applyOperation(model, pending);
                pending.clear();
                acknowledged++;
            } else {
                // Held back until its "K" arrives. If an operation was refused, the next
                // announcement replaces it and the model stays unchanged.
                pending = line.substr(2);
            }
        }
        // The kill can fall after the file was changed but before "K" was written. So the
        // unacknowledged operation is applied only if the model does not match without it; a file
        // that fits neither state fails.
        if (!pending.empty() && found != model) applyOperation(model, pending);
        EXPECT_EQ(found, model) << "round " << round << ", in flight: " << pending;
        // Guards against a round that passes because nothing was done in it.
        EXPECT_GT(acknowledged, 0);
        // The next child starts from what is on disk, whichever way the interrupted operation
        // went.
        model = found;
    }
}

}  // namespace
