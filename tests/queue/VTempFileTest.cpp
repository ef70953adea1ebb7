// Queue files: message numbers and the "seq" file across restarts, writing and reading back,
// line-end conversion across buffers, the header writers, discard, submission and finished
// files taken back as fresh ones.

// system
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "QueueRig.h"

namespace {

// Runs VTempFile against a real Queue directory under /tmp. A test lays out the files a restart
// would find, calls start, and then takes files with getFresh, writes them and follows what
// becomes of them: discarded files return as fresh ones, submitted or durable ones stay as .msg,
// and finished ones can be recycled. The base directory and the zone name are global, so SetUp
// sets both before a test can call start. stop has to come before the directory is removed, and
// TearDown calls it whether or not the test already did.
class VTempFileTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-tempfile-XXXXXX";
        base = mkdtemp(pattern);
        // write() relies on this directory: an ofstream does not create one, and its failure to
        // open would go unnoticed there.
        mkdir((base + "/Queue").c_str(), 0700);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.example");
    }
    void TearDown() override
    {
        stop();
        BaseDirectoryName = nullptr;
        RemoveTree(base);
    }
    void start()
    {
        ZBAutoreleasePool pool;
        ASSERT_TRUE(VTempFile::startCreating());
        // Set only after startCreating has succeeded, so stop does not shut down something that
        // never ran.
        running = true;
    }
    void stop()
    {
        // Lets a test stop and restart within its body while TearDown still calls stop at the end.
        if (!running) return;
        ZBAutoreleasePool pool;
        VTempFile::stopCreating();
        VTempFile::retire();
        running = false;
    }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // a start that follows sees all of it.
    void write(const std::string& name, const std::string& text) { std::ofstream(base + "/Queue/" + name) << text; }
    // A file that does not exist reads as an empty string. Tests that need to know a file is gone
    // ask an ifstream with good() instead.
    std::string read(const std::string& name)
    {
        std::ifstream in(base + "/Queue/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The file's text after endWriting.
    std::string written(const VTempFileHolder& file)
    {
        // The size is taken while the file is still being written, and the text is made that long,
        // so one read from position 0 has to fill it whole.
        std::string text(file->getFileSize(), 0);
        EXPECT_EQ(file->endWriting(false), nullptr);
        EXPECT_EQ(file->readViaBuffer(0, text.data(), unsigned(text.size())), nullptr);
        return text;
    }

    std::string base;
    bool running = false;
};

TEST_F(VTempFileTest, NumbersNeverReuseAQueuedFileAndSeqSurvives)
{
    // A file number is the sequence times 10000 plus a count. After 41 the next sequence would be
    // 42, but 420007.msg already belongs to 42, so the start moves on to 43 and its numbers begin
    // at 430001. The left-over .tmp is deleted on the way.
    write("seq", "41");
    write("420007.msg", "x");
    write("77.tmp", "left over");
    start();
    EXPECT_EQ(read("seq"), "43");
    EXPECT_FALSE(std::ifstream(base + "/Queue/77.tmp").good());
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    // The new sequence starts at 430001; the creator and this caller draw from it side by
    // side, so the first file handed out may be one of the next few numbers.
    EXPECT_GE(file->getFileID().numericValue(), 430001u);
    EXPECT_LE(file->getFileID().numericValue(), 430010u);
    VTempFile::discard(std::move(file));
    stop();

    unlink((base + "/Queue/420007.msg").c_str());
    // The sequence after 214748 would give numbers from 2147490001 on, above 2147483647, the
    // largest signed 32-bit value, so the count goes back to 1. The .msg file was removed first so
    // that only "seq" has a say here.
    write("seq", "214748");
    start();
    EXPECT_EQ(read("seq"), "1");
    stop();

    // A .msg of a number the new sequence would draw is skipped.
    write("seq", "0");
    write("10001.msg", "x");
    write("10002.msg", "x");
    start();
    VTempFileHolder next = VTempFile::getFresh();
    ASSERT_NE(next, nullptr);
    EXPECT_GT(next->getFileID().numericValue(), 10002u);
    VTempFile::discard(std::move(next));
}

// A "seq" file that cannot be written (a full disk; here a one-byte file size limit) neither
// stops the start nor lets a number of the unrecorded sequence out; the next draw after room
// comes back writes it and goes on.
TEST_F(VTempFileTest, UnwritableSeqFileHoldsNumbersBackUntilWritten)
{
    write("seq", "41");
    // The creator's retries, and so the stop that waits for one, come quickly.
    setenv("PELUM_TEST_TEMPFILE_RETRY_MILLISECONDS", "20", 1);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tiny = saved;
    // Only the soft limit goes down. The hard limit stays as it was, so that a process without
    // special rights can raise the soft one again below.
    tiny.rlim_cur = 1;
    // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the code under test can handle.
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    {
        ZBAutoreleasePool pool;
        EXPECT_TRUE(VTempFile::startCreating());
        running = true;
        // The creator has been started with the short retry time, and starts in later tests should
        // not find the variable.
        unsetenv("PELUM_TEST_TEMPFILE_RETRY_MILLISECONDS");
        // The argument, one past the current time, bounds the wait. Null is the right answer here:
        // a number handed out before "seq" is written could be drawn a second time after a
        // restart.
        EXPECT_EQ(VTempFile::getFresh(ZTGMTNonExactTime() + 1), nullptr);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, handler);
    // The failed attempts left the old text whole, neither cut short nor emptied.
    EXPECT_EQ(read("seq"), "41");
    VTempFileHolder file = VTempFile::getFresh(ZTGMTNonExactTime() + 10);
    ASSERT_NE(file, nullptr);
    // The sequence after 41 is 42, so its numbers begin at 420001. By the time the file is in the
    // caller's hands, "seq" already says 42.
    EXPECT_GE(file->getFileID().numericValue(), 420001u);
    EXPECT_LE(file->getFileID().numericValue(), 420010u);
    EXPECT_EQ(read("seq"), "42");
    VTempFile::discard(std::move(file));
}

TEST_F(VTempFileTest, OnlyPlainNumberNamesComeBackFromTheOldQueue)
{
    // Names a hand copy or a stray file may have: each read as a number would reopen a
    // message file, or one that is not there.
    const char* strays[] = {"30001 copy.msg", "030001.msg", "30001x.msg", "abc.msg",
                            "-5.msg", "99999999999.msg", "0.msg"};
    write("30001.msg", "x");
    // 030001 would read as 30001, the number of the real file, and 99999999999 does not fit in 32
    // bits.
    for (const char* name : strays) write(name, "x");
    start();
    {
        ZBAutoreleasePool pool;
        ZBRef<VTempFile> old = VTempFile::getOldFile();
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->getFileID().numericValue(), 30001u);
        // Null marks the end of the old files, so every stray name was passed over and not handed
        // out later.
        EXPECT_EQ(VTempFile::getOldFile(), nullptr);
    }
    // Passed over also means left alone: the strays are still there under their own names with
    // their text.
    for (const char* name : strays) EXPECT_EQ(read(name), "x") << name;
}

TEST_F(VTempFileTest, WritesConvertLineEndsAcrossBuffersAndReadHeadersFolded)
{
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    // A carriage return at the end of one piece cannot be settled until the next arrives. After
    // "a\r" comes "\n", so the two make one line end. After "d\r" comes "\r\n", so the first is a
    // line end by itself and the pair makes a second, which leaves an empty line after d.
    const char* pieces[] = {"a\r", "\nb\rc\n", "d\r", "\r\n"};
    for (const char* piece : pieces) ASSERT_EQ(file->writeBufferConvertingCRLF(piece, unsigned(std::strlen(piece))), nullptr);
    EXPECT_EQ(written(file), "a\nb\nc\nd\n\n");
    VTempFile::discard(std::move(file));

    file = VTempFile::getFresh();
    ASSERT_EQ(file->writeString("Subject: a\n\tb\nX: c\n\nbody"), nullptr);
    ASSERT_EQ(file->endWriting(false), nullptr);
    char line[100];
    unsigned int position = 0;
    // The line end and the tab before b are read as one blank, which gives the 12 characters of
    // "Subject: a b". The position moves by what stands in the file, 11 bytes for the first line
    // and 3 for the second, so 14 is the start of "X: c".
    EXPECT_EQ(file->readHeaderLine(&position, line, sizeof line), 12u);
    EXPECT_STREQ(line, "Subject: a b");
    EXPECT_EQ(position, 14u);
    EXPECT_EQ(file->readHeaderLine(&position, line, sizeof line), 4u);
    // The empty line after the headers gives 0, so the body is not read as a header.
    EXPECT_EQ(file->readHeaderLine(&position, line, sizeof line), 0u);
    char bytes[10];
    // Ten bytes from five before the end would pass it. The read fails as a whole and does not
    // return the five that exist.
    EXPECT_EQ(file->readViaBuffer(file->getFileSize() - 5, bytes, 10), &VTempFile::BeyondLimitsError);
    VTempFile::discard(std::move(file));
}

TEST_F(VTempFileTest, HeaderAndEnvelopeWriters)
{
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    std::string id = std::to_string(file->getFileID().numericValue());
    bool headers = false;
    // No option and an empty ID write nothing at all; the expected text below starts with the
    // lines of the next call.
    ASSERT_EQ(file->writeEnvelopeOptions(0, nullptr, ""), nullptr);
    ASSERT_EQ(file->writeEnvelopeOptions('L', &headers, "ID1"), nullptr);
    // The line feed would turn "R W" into an envelope line of its own. The call is refused before
    // anything is written, which the comparison of the whole file further down confirms.
    EXPECT_EQ(file->writeEnvelopeOptions('L', nullptr, "ID\nR W"), &VTempFile::EnvelopeLineError);
    EXPECT_EQ(file->writeEnvelope(true, "a@b\n", nullptr, nullptr), &VTempFile::EnvelopeLineError);
    // An empty comment adds nothing, while "note" is put in parentheses after the value.
    ASSERT_EQ(file->writeRFCField("Subject", "Hi", ""), nullptr);
    ASSERT_EQ(file->writeRFCField("Subject", "Hi", "note"), nullptr);
    ASSERT_EQ(file->writeRFCContentType("multipart", "mixed", true), nullptr);
    ASSERT_EQ(file->writeMIMEBoundary(VTempFile::boundaryParameter, nullptr), nullptr);
    ASSERT_EQ(file->writeEOL(), nullptr);
    ASSERT_EQ(file->writeRFCFieldParameter("name", "a.txt", false), nullptr);
    // In the Q encoding a blank becomes '_' and '=' has to be escaped as =3D, because it starts an
    // escape itself.
    ASSERT_EQ(file->writeMIMEAtom("a b=c", 5, "X"), nullptr);
    ASSERT_EQ(file->writeEOL(), nullptr);
    ASSERT_EQ(file->writeMIMEEncoded("caf\xe9", "ISO-8859-1"), nullptr);
    ASSERT_EQ(file->writeEOL(), nullptr);
    // Without a charset there is nothing to label an encoded word with, so the byte goes out as it
    // is.
    ASSERT_EQ(file->writeMIMEEncoded("caf\xe9", nullptr), nullptr);
    ASSERT_EQ(file->writeEOL(), nullptr);
    const char list[] = "J\xfcrgen <j@x>, plain <p@y>";
    // Only the name that holds a non-ASCII byte is encoded. The addresses in angle brackets and
    // the plain name have to stay readable as address syntax.
    ASSERT_EQ(file->writeStructuredMIMEEncoded(list, unsigned(sizeof list - 1), "ISO-8859-1"), nullptr);
    ASSERT_EQ(file->writeEOL(), nullptr);
    ASSERT_EQ(file->writeAutoMessageID(nullptr), nullptr);
    EXPECT_EQ(written(file), "O LH\nI ID1\nSubject: Hi\nSubject: Hi (note)\n"
                             "Content-Type: multipart/mixed; boundary=\"_===" + id + "====main.example===_\"\n"
                             "name=\"a.txt\"; =?X?Q?a_b=3Dc?=\n"
                             "=?ISO-8859-1?Q?caf=E9?=\ncaf\xe9\n"
                             "=?ISO-8859-1?Q?J=FCrgen?= <j@x>, plain <p@y>\n"
                             "Message-ID: <auto-" + id + "@main.example>\n");
    VTempFile::discard(std::move(file));
}

TEST_F(VTempFileTest, TheGeneratedBoundaryStaysWithin70CharactersForALongServerName)
{
    // A boundary is 1 to 70 characters; the open and close lines use the same one.
    const std::string label(63, 'n');
    // Replaces the name from SetUp before the start. 63 is the longest label DNS allows, and two
    // of them with ".example" make 135 characters, far more than a boundary may hold.
    SetClusterZoneInfo((label + "." + label + ".example").c_str());
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    std::string id = std::to_string(file->getFileID().numericValue());
    ASSERT_EQ(file->writeMIMEBoundary(VTempFile::boundaryParameter, nullptr), nullptr);
    ASSERT_EQ(file->writeMIMEBoundary(VTempFile::boundaryOpen, nullptr), nullptr);
    ASSERT_EQ(file->writeMIMEBoundary(VTempFile::boundaryClose, nullptr), nullptr);
    std::string text = written(file);
    std::string prefix = "boundary=\"";
    ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
    std::string boundary = text.substr(prefix.size(), text.find('"', prefix.size()) - prefix.size());
    EXPECT_EQ(boundary.size(), 70u) << boundary;
    // The fixed parts take 4 + 4 + 4 = 12 characters, and the server name gets what the id leaves
    // of the other 58. With a five-digit id that is 53, so the cut falls inside the first label.
    EXPECT_EQ(boundary, "_===" + id + "====" + label.substr(0, 70 - 12 - id.size()) + "===_");
    // The added 1 steps over the closing quote. Each delimiter line begins with its own line end,
    // which is why an empty line stands between the open and the close line.
    EXPECT_EQ(text.substr(prefix.size() + boundary.size() + 1), "\n--" + boundary + "\n\n--" + boundary + "--\n");
    VTempFile::discard(std::move(file));
}

TEST_F(VTempFileTest, LongTextGoesInWordsOfAtMost75CharactersWithWholeCharacters)
{
    start();
    std::string utf8;
    // Each round adds three bytes that encode to the seven characters a=C3=A9, so the 40 rounds
    // need 280 and cannot fit into one word.
    for (int i = 0; i < 40; i++) utf8 += "a\xc3\xa9";
    struct Case {
        const char* charset;
        std::string text;
        std::string unit;  // what each word holds whole, encoded
    };
    const Case cases[] = {{"utf-8", utf8, "a=C3=A9"}, {"ISO-8859-1", std::string(60, '\xe9'), "=E9"}};
    for (const Case& c : cases) {
        VTempFileHolder file = VTempFile::getFresh();
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(file->writeMIMEAtom(c.text.data(), unsigned(c.text.size()), c.charset), nullptr);
        std::string text = written(file);
        std::string head = std::string("=?") + c.charset + "?Q?";
        std::string joined;
        int words = 0;
        // Takes the output apart at its line ends. Each word after the first stands on a folded
        // line and must start with the blank that makes it a continuation.
        for (std::size_t at = 0; at < text.size(); words++) {
            std::size_t lf = text.find('\n', at);
            std::string word = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
            at = lf == std::string::npos ? text.size() : lf + 1;
            if (words > 0) {
                ASSERT_EQ(word[0], ' ');
                word.erase(0, 1);
            }
            EXPECT_LE(word.size(), 75u) << word;
            ASSERT_EQ(word.compare(0, head.size(), head), 0) << word;
            ASSERT_EQ(word.substr(word.size() - 2), "?=");
            std::string inner = word.substr(head.size(), word.size() - head.size() - 2);
            // A remainder would mean a word that ends inside an escape or between the two bytes of
            // one character. For utf-8 the frame takes 12 of the 75 characters and leaves room for
            // nine units of seven; for ISO-8859-1 it takes 17 and leaves room for 19 units of
            // three.
            EXPECT_EQ(inner.size() % c.unit.size(), 0u) << word;
            joined += inner;
        }
        // With a single word the checks on splitting would pass without having tested it.
        EXPECT_GT(words, 1) << c.charset;
        std::string all;
        while (all.size() < joined.size()) all += c.unit;
        EXPECT_EQ(joined, all) << c.charset;
        VTempFile::discard(std::move(file));
    }
}

TEST_F(VTempFileTest, FieldNamesTheScanCannotReadBackAreRefusedWhole)
{
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    // The longest name whose colon still lies inside the scan's line, and one byte more.
    std::string longest(VTempFile::headerLineCapacity - 2, 'x');
    // A name has to be non-empty printable ASCII without blanks or a colon, since the first colon
    // is where a reader ends it.
    struct { std::string name; bool written; } cases[] = {
        {longest, true},   {longest + "x", false}, {"", false},       {"Sub ject", false},
        {"\tX", false},    {"A:B", false},         {"X\nY", false},   {"caf\xe9", false},
        {"X-Ok_!~", true},
    };
    for (auto& c : cases) {
        unsigned int before = file->getFileSize();
        ZTError error = file->writeRFCField(c.name.c_str(), "v", nullptr);
        // Both writers must judge a name alike, so the second result is compared with the first
        // and not with the table.
        ZTError withParameters = file->writeRFCFieldWithParameters(c.name.c_str(), "v");
        EXPECT_EQ(error, c.written ? nullptr : &VTempFile::HeaderFieldError) << c.name.size();
        EXPECT_EQ(withParameters, error) << c.name.size();
        if (!c.written) {
            // Refused means that not even part of the line was written, so a caller can go on
            // using the file.
            EXPECT_EQ(file->getFileSize(), before) << c.name.size();
        } else {
            // writeRFCFieldWithParameters leaves its line open for parameters, so it has to be
            // ended here before the next field.
            ASSERT_EQ(file->writeEOL(), nullptr);
        }
    }
    ASSERT_EQ(file->endWriting(false), nullptr);
    char line[VTempFile::headerLineCapacity];
    unsigned int position = 0;
    // The longest name and its colon fill the buffer up to the terminator. The scan therefore
    // still sees where the name ends, though the value no longer fits.
    EXPECT_EQ(file->readHeaderLine(&position, line, sizeof line), sizeof line - 1);
    EXPECT_EQ(line[longest.size()], ':');
    VTempFile::discard(std::move(file));
}

// A sparse file near the 4 GB its positions hold: a write that would pass them fails whole
// and leaves the file's start and size as they were.
TEST_F(VTempFileTest, AWritePastWhatPositionsHoldFailsInsteadOfWrapping)
{
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->writeString("P <a@b>\n"), nullptr);
    // Leaves exactly 100 bytes of room, so that the limit can be tested from both sides.
    const unsigned int nearEnd = VTempFile::maxFileSize - 100;
    ASSERT_EQ(file->skipToForTests(nearEnd), nullptr);
    // Twice the buffer size, so the write cannot simply wait in the buffer.
    std::string text(2 * VTempFile::bufferSize, 'x');
    EXPECT_EQ(file->writeBuffer(text.data(), unsigned(text.size())), ZTUnixError(EFBIG));
    // 101 bytes are one more than the room left, the smallest write that has to fail.
    EXPECT_EQ(file->writeBufferConvertingCRLF(text.data(), 101), ZTUnixError(EFBIG));
    addressOptions options{};
    EXPECT_EQ(file->writeEnvelope(true, std::string(200, 'r').c_str(), &options, nullptr), ZTUnixError(EFBIG));
    EXPECT_EQ(file->getFileSize(), nearEnd);
    // Exactly the 100 bytes left are accepted, which brings the size to maxFileSize. After that a
    // single byte is refused.
    ASSERT_EQ(file->writeBuffer(text.data(), 100), nullptr);
    EXPECT_EQ(file->writeString("y"), ZTUnixError(EFBIG));
    ASSERT_EQ(file->endWriting(false), nullptr);
    EXPECT_EQ(file->getFileSize(), VTempFile::maxFileSize);
    // Had a position wrapped to the beginning of the file, it would have overwritten this first
    // line.
    char start[8] = {};
    ASSERT_EQ(file->readViaBuffer(0, start, 8), nullptr);
    EXPECT_EQ(std::string(start, 8), "P <a@b>\n");
    VTempFile::discard(std::move(file));
}

TEST_F(VTempFileTest, DiscardReusesTheFileAndSubmitRenamesIt)
{
    start();
    VTempFileHolder file = VTempFile::getFresh();
    ASSERT_NE(file, nullptr);
    uint32_t id = file->getFileID().numericValue();
    ASSERT_EQ(file->writeString("junk"), nullptr);
    VTempFile::discard(std::move(file));
    bool reused = false;
    std::vector<VTempFileHolder> files;
    // Files the creator made ahead may come out before the discarded one, so several are drawn.
    // They are held in the vector meanwhile, because a file discarded in the loop could be handed
    // out again.
    for (int i = 0; i < 6 && !reused; i++) {
        files.push_back(VTempFile::getFresh());
        reused = files.back()->getFileID().numericValue() == id;
        if (reused) {
            // The earlier "junk" must not show in a reused file.
            EXPECT_EQ(files.back()->getFileSize(), 0u);
        }
    }
    EXPECT_TRUE(reused);
    // Moves the holder out and then drops the emptied slot, so that the loop below discards only
    // the other files.
    VTempFileHolder kept = std::move(files.back());
    files.pop_back();
    for (VTempFileHolder& f : files) VTempFile::discard(std::move(f));
    // Without a running queue the submitted file stays as a .msg for the next start.
    ASSERT_EQ(kept->writeString("text"), nullptr);
    ASSERT_EQ(VTempFile::submit(std::move(kept)), nullptr);
    EXPECT_EQ(read(std::to_string(id) + ".msg"), "text");
}

TEST_F(VTempFileTest, AHolderDiscardsAnUnsubmittedFileAndLetsADurableOneGo)
{
    start();
    uint32_t dropped = 0;
    {
        VTempFileHolder file = VTempFile::getFresh();
        ASSERT_NE(file, nullptr);
        dropped = file->getFileID().numericValue();
        ASSERT_EQ(file->writeString("junk"), nullptr);
    }
    // Gone out of scope unsubmitted: back among the fresh files, emptied.
    std::vector<VTempFileHolder> files;
    bool reused = false;
    for (int i = 0; i < 8 && !reused; i++) {
        files.push_back(VTempFile::getFresh());
        ASSERT_NE(files.back(), nullptr);
        reused = files.back()->getFileID().numericValue() == dropped;
        if (reused) {
            // Checks the file on disk under its .tmp name and not just the size the object
            // reports.
            EXPECT_EQ(read(std::to_string(dropped) + ".tmp"), "");
        }
    }
    EXPECT_TRUE(reused);
    // No discard calls are needed here: each holder gives its file back when it is destroyed.
    files.clear();

    // Made durable and then dropped: the .msg stays for the next start; withdrawn: it goes.
    uint32_t kept = 0, withdrawn = 0;
    {
        VTempFileHolder file = VTempFile::getFresh();
        kept = file->getFileID().numericValue();
        ASSERT_EQ(file->writeString("kept"), nullptr);
        // From here on the file has its .msg name although the holder still owns it, so the end of
        // the block must not remove it.
        ASSERT_EQ(file->makeDurable(), nullptr);
        VTempFileHolder other = VTempFile::getFresh();
        withdrawn = other->getFileID().numericValue();
        ASSERT_EQ(other->writeString("taken back"), nullptr);
        ASSERT_EQ(other->makeDurable(), nullptr);
        VTempFile::withdraw(std::move(other));
        // withdraw takes the file over and leaves the caller's holder null, so the end of the
        // block has nothing to do for it.
        EXPECT_EQ(other, nullptr);
    }
    EXPECT_EQ(read(std::to_string(kept) + ".msg"), "kept");
    EXPECT_FALSE(std::ifstream(base + "/Queue/" + std::to_string(kept) + ".tmp").good());
    EXPECT_FALSE(std::ifstream(base + "/Queue/" + std::to_string(withdrawn) + ".msg").good());
}

TEST_F(VTempFileTest, AFinishedFileComesBackAsAFreshOneHoldingOnlyItsNewText)
{
    start();
    std::string old(5000, 'o');
    write("77.msg", old);
    write("78.msg", std::string(70000, 'b'));
    // Too large to keep: left to the caller, which deletes it.
    EXPECT_FALSE(VTempFile::recycleFinished(VMessageID(78)));
    EXPECT_EQ(read("78.msg").size(), 70000u);
    // The size decides: 5000 bytes are taken back, the 70000 of 78.msg were refused above. On true
    // the .msg name is gone, so 78.msg is the one left to count.
    ASSERT_TRUE(VTempFile::recycleFinished(VMessageID(77)));
    EXPECT_TRUE(FolderNames(base + "/Queue", "msg").size() == 1) << "77.msg is still queued";
    // The creator's files come first; the recycled one has a new number and the old bytes.
    std::vector<VTempFileHolder> files;
    VTempFileHolder recycled;
    for (int i = 0; i < 10 && recycled == nullptr; i++) {
        VTempFileHolder file = VTempFile::getFresh();
        ASSERT_NE(file, nullptr);
        uint32_t id = file->getFileID().numericValue();
        EXPECT_NE(id, 77u);
        EXPECT_EQ(file->getFileSize(), 0u);
        // The number has changed, so the file is known by its content. It reports size 0 while its
        // old bytes are still on disk, which means they have to be cut off when writing ends.
        if (read(std::to_string(id) + ".tmp") == old) recycled = std::move(file);
        else files.push_back(std::move(file));
    }
    for (VTempFileHolder& file : files) VTempFile::discard(std::move(file));
    ASSERT_NE(recycled, nullptr);
    uint32_t id = recycled->getFileID().numericValue();
    ASSERT_EQ(recycled->writeString("short text"), nullptr);
    ASSERT_EQ(VTempFile::submit(std::move(recycled)), nullptr);
    // Ten characters were written over 5000 old ones. Without the cut, 4990 bytes of the former
    // message would follow the new text.
    EXPECT_EQ(read(std::to_string(id) + ".msg"), "short text");
    EXPECT_FALSE(std::ifstream(base + "/Queue/" + std::to_string(id) + ".tmp").good());

    // A scratch file (written, ended without a sync, read back) is cut to its text too.
    // It queues behind the creator's five and the files discarded above (up to nine more).
    write("79.msg", old);
    ASSERT_TRUE(VTempFile::recycleFinished(VMessageID(79)));
    // Drops the holders that were emptied by the discards, so that the vector starts over for the
    // second search.
    files.clear();
    recycled = nullptr;
    for (int i = 0; i < 32 && recycled == nullptr; i++) {
        VTempFileHolder file = VTempFile::getFresh();
        ASSERT_NE(file, nullptr);
        if (read(std::to_string(file->getFileID().numericValue()) + ".tmp") == old) recycled = std::move(file);
        else files.push_back(std::move(file));
    }
    for (VTempFileHolder& file : files) VTempFile::discard(std::move(file));
    ASSERT_NE(recycled, nullptr);
    ASSERT_EQ(recycled->writeString("literal"), nullptr);
    EXPECT_EQ(written(recycled), "literal");
    // Read through the directory, so this shows the length of the file itself; written() asks only
    // for the bytes the object counts.
    EXPECT_EQ(read(std::to_string(recycled->getFileID().numericValue()) + ".tmp"), "literal");
    VTempFile::discard(std::move(recycled));
}

}  // namespace
