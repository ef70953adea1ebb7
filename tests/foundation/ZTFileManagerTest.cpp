// File manager: atomic and in-place rewrite (including a child killed at random points while
// rewriting), folder creation and removal, moves, links and whole-file reads.

// system
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileHandle.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

// this folder
#include "TempFolderTest.h"

// tests
#include "tests/TestFiles.h"

namespace {

using testfiles::readFile;

// Exercises file operations in a temporary folder and then inspects the folder directly, through
// stat, raw directory reads and readFile, instead of trusting the returned error alone. The
// entries helper includes hidden names, so it also reveals temporary files left by a rewrite.
// Rewrites are tried alone, from several threads and in a child that gets killed; the clean-up
// calls then face hand-made leftovers. The last tests cover reads that must fail, on a FIFO and on
// files too long for 32-bit lengths.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, the same as a folder without entries.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}

using FileManagerTest = TempFolderTest;

TEST_F(FileManagerTest, AtomicRewriteReplacesByRename)
{
    std::string p = path("Settings");
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "old contents", 12, writeInPlace), nullptr);
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // Clearing the umask shows the mode the rewrite asks for; it is put back before the first
    // check, since a failed ASSERT would leave the test.
    mode_t old = umask(0);
    ZTError error = ZTFileManager::rewrite(p.c_str(), "new", 3, writeAtomically);
    umask(old);
    ASSERT_EQ(error, nullptr);
    EXPECT_EQ(readFile(p), "new");
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number. Equal numbers would mean the file was overwritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not the old one truncated
    EXPECT_EQ(after.st_mode & 0777, 0660u);
    // The target being the only entry shows that the temporary file was renamed, not copied and
    // left.
    EXPECT_EQ(entries(folder), std::vector<std::string>{"Settings"});

    // A mode given as the bare number 7 is accepted too, and a length of 0 gives an empty file,
    // not an error.
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "", 0, static_cast<atomicWriteMode>(7)), nullptr);
    EXPECT_EQ(readFile(p), "");
}

TEST_F(FileManagerTest, OwnerOnlyRewriteIsNeverReadableByOthers)
{
    // A wide umask and an existing readable file: the new one is 0600 whatever the umask.
    std::string p = path("RPOP.data");
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "old", 3, writeAtomically), nullptr);
    // chmod ignores the umask, so the old file is exactly 0644. The 0600 found later therefore
    // cannot have been carried over from it.
    ASSERT_EQ(chmod(p.c_str(), 0644), 0);
    mode_t old = umask(0);
    ZTError error = ZTFileManager::rewrite(p.c_str(), "secret", 6, writeAtomicallyOwnerOnly);
    umask(old);
    ASSERT_EQ(error, nullptr);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(p), "secret");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"RPOP.data"});
}

TEST_F(FileManagerTest, FailedRenameLeavesNoTemporaryFile)
{
    std::string target = path("folder");
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath(target.c_str()), nullptr);
    ASSERT_EQ(ZTFileManager::createFileAtPath((target + "/inside").c_str()), nullptr);
    // A regular file cannot be renamed over a folder, so the rewrite fails at its last step, when
    // the temporary file is already there. The listing below shows that it was cleaned up.
    ZTError error = ZTFileManager::rewrite(target.c_str(), "x", 1, writeAtomically);
    EXPECT_NE(error, nullptr);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"folder"});
    // Here the parent folder does not exist, so no temporary file can be created beside the
    // target.
    EXPECT_NE(ZTFileManager::rewrite(path("missing/file").c_str(), "x", 1, writeAtomically), nullptr);
}

TEST_F(FileManagerTest, TemporaryNamesNeverCollide)
{
    // Leftovers of every number a rewrite might pick are skipped, and threads rewriting one
    // path at once each get their own temporary file; the last rename wins whole.
    std::string p = path("shared");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference, which is why failures is atomic.
        threads.emplace_back([&, t] {
            // Thread 0 writes 1000 times "a", thread 7 writes 1007 times "h", so a mixture of two
            // writers would show.
            std::string body(1000 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 100; i++)
                if (ZTFileManager::rewrite(p.c_str(), body.data(), static_cast<unsigned>(body.size()),
                                           writeAtomically) != nullptr)
                    failures++;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::string final = readFile(p);
    // The size is checked first because the next line reads final[0].
    ASSERT_GE(final.size(), 1000u);
    // One letter from start to end means the contents come from a single rewrite. Which thread won
    // does not matter.
    EXPECT_EQ(final, std::string(final.size(), final[0]));
    EXPECT_EQ(entries(folder).size(), 1u);
}

TEST_F(FileManagerTest, KilledRewriterLeavesOldOrNewWhole)
{
    // A child rewrites the file over and over with versions that carry their own length and
    // length; readers and SIGKILL at random moments must leave the target whole, never partial or missing.
    std::string p = path("Data");
    // For n = 1 the header takes 10 bytes and the filler 2000 + 7919 = 9919, so the trailer says
    // 9929. Lengths differ between neighbouring versions, so a cut or mixed file does not match
    // its trailer.
    auto version = [](int n) {
        std::string body = "version " + std::to_string(n) + "\n";
        body += std::string(static_cast<size_t>(2000 + (n * 7919) % 60000), static_cast<char>('A' + n % 26));
        return body + "\nend " + std::to_string(body.size()) + "\n";
    };
    // The trailer starts at the offset it names. With the 9929 example tail is 9929 and the size
    // 9939, and 9939 - 9929 - 6 leaves the 4 digits between "\nend " and the last newline. An
    // empty or cut text has no trailer and fails.
    auto whole = [](const std::string& text) {
        size_t tail = text.rfind("\nend ");
        if (tail == std::string::npos) return false;
        return std::to_string(tail) == text.substr(tail + 5, text.size() - tail - 6) &&
               text.compare(0, 8, "version ") == 0;
    };
    std::string first = version(0);
    // The first version is written before any child starts, so readers find a whole file from the
    // beginning.
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), first.data(), static_cast<unsigned>(first.size()), writeAtomically),
              nullptr);
    // The fixed seed repeats the same delays in each run, though the point at which the writer is
    // hit still varies.
    std::mt19937 random(12345);
    for (int round = 0; round < 25; round++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The bound is far more than the child can reach in its few milliseconds. It ends by
            // itself only on a failed rewrite, with status 3, which the parent notices below.
            for (int n = 1; n < 1000000; n++) {
                std::string body = version(n);
                if (ZTFileManager::rewrite(p.c_str(), body.data(), static_cast<unsigned>(body.size()),
                                           writeAtomically) != nullptr)
                    _exit(3);
            }
            _exit(0);
        }
        // Readers meanwhile see whole versions only, then the writer dies at a random moment.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1000 + random() % 20000);
        while (std::chrono::steady_clock::now() < until) {
            std::string seen = readFile(p);
            ASSERT_TRUE(whole(seen)) << "round " << round << ": read " << seen.size() << " bytes";
        }
        kill(pid, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing can change the file any more, so the read below sees
        // the state the kill left.
        waitpid(pid, &status, 0);
        // A child that exited, for example after a failed rewrite, was not signalled and fails
        // here.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        std::string now = readFile(p);
        ASSERT_TRUE(whole(now)) << "round " << round << ": " << now.size() << " bytes";
    }
    // Leftover temporary files carry the target's name plus a numeric extension.
    for (const std::string& name : entries(folder)) {
        if (name == "Data") continue;
        ASSERT_EQ(name.compare(0, 5, "Data."), 0) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789", 5), std::string::npos) << name;
    }
}

TEST_F(FileManagerTest, RewriteLeftoversOfAKilledRunAreRemoved)
{
    // name, whether it goes: only a regular file named after a file beside it and digits.
    const std::pair<const char*, bool> cases[] = {
        {"t.info.1045223", true},   {"t.info.-42", true},      {"seq.7", true},
        {"gone.info.123", false},   {"t.info.12a", false},     {"t.info.", false},
        {"t.info.-", false},        {"t.info", false},         {"seq", false},
        // A whole-file creation's copy goes whether or not its link was made.
        {"t.info.new77-0", true},   {"d.dict.new1234-5", true}, {"d.dict.new12-", false},
        {"d.dict.new-3", false},    {"d.dict.new1x-3", false}, {"d.dict.new12", false},
    };
    // These two are the files the leftovers refer to. There is no "gone.info", which is why
    // "gone.info.123" must stay, while the "d.dict.new" copies go without a "d.dict" beside them.
    for (const char* kept : {"t.info", "seq"}) ASSERT_EQ(ZTFileManager::createFileAtPath(path(kept).c_str()), nullptr);
    for (const auto& [name, goes] : cases) {
        // "t.info" and "seq" are in the table as well and exist already; creating them again would
        // fail.
        if (!ZTFileManager::fileExistsAtPath(path(name).c_str())) {
            ASSERT_EQ(ZTFileManager::createFileAtPath(path(name).c_str()), nullptr) << name;
        }
    }
    // The name fits the pattern, but a folder is not a regular file and must survive.
    ASSERT_EQ(mkdir(path("seq.9").c_str(), 0700), 0);
    unsigned int now = static_cast<unsigned int>(time(nullptr));
    // One written after the moment given may be a rewrite under way: it stays.
    EXPECT_EQ(ZTFileManager::removeRewriteLeftovers(folder.c_str(), now - 100), 0);
    // The five are the numbers 1045223 and -42 after "t.info", "seq.7", and the two complete "new"
    // names.
    EXPECT_EQ(ZTFileManager::removeRewriteLeftovers(folder.c_str(), now + 1), 5);
    for (const auto& [name, goes] : cases)
        EXPECT_EQ(ZTFileManager::fileExistsAtPath(path(name).c_str()), !goes) << name;
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath(path("seq.9").c_str()));
}

TEST_F(FileManagerTest, HiddenRewriteLeftoversGoWithoutTheFileTheyWereToReplace)
{
    // The hidden temporary name is used only on the way: afterwards the folder holds just the
    // visible target.
    ASSERT_EQ(ZTFileManager::rewriteHidden(path("page.html").c_str(), "new", 3), nullptr);
    EXPECT_EQ(entries(folder), std::vector<std::string>{"page.html"});
    EXPECT_EQ(readFile(path("page.html")), "new");
    // name, whether it goes: a regular file named "." + a name + "." + digits.
    const std::pair<const char*, bool> cases[] = {
        {".page.html.1045223", true}, {".first.txt.-42", true}, {".a.7", true},
        {"page.html.1045223", false}, {".page.html", false},    {".page.html.12a", false},
        {"..page.7", false},          {".7", false},            {".page.", false},
    };
    // Neither "first.txt" nor "a" exists, yet their hidden leftovers must go; this is where the
    // rule differs from the visible leftovers above. "page.html.1045223" stays because it lacks
    // the leading dot.
    for (const auto& [name, goes] : cases) ASSERT_EQ(ZTFileManager::createFileAtPath(path(name).c_str()), nullptr) << name;
    ASSERT_EQ(mkdir(path(".folder.9").c_str(), 0700), 0);
    unsigned int now = static_cast<unsigned int>(time(nullptr));
    EXPECT_EQ(ZTFileManager::removeHiddenRewriteLeftovers(folder.c_str(), now - 100), 0);
    // The three are those marked true. "..page.7" has a second dot where the name should start,
    // and ".7" has no name between dot and digits.
    EXPECT_EQ(ZTFileManager::removeHiddenRewriteLeftovers(folder.c_str(), now + 1), 3);
    for (const auto& [name, goes] : cases)
        EXPECT_EQ(ZTFileManager::fileExistsAtPath(path(name).c_str()), !goes) << name;
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath(path(".folder.9").c_str()));
    EXPECT_EQ(readFile(path("page.html")), "new");
}

TEST_F(FileManagerTest, InPlaceRewriteTruncates)
{
    std::string p = path("inplace");
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "long contents", 13, writeInPlace), nullptr);
    // The second text is shorter on purpose: without truncation the file would read "abng
    // contents".
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "ab", 2, writeInPlace), nullptr);
    EXPECT_EQ(readFile(p), "ab");
    EXPECT_EQ(ZTFileManager::rewrite(path("no/such").c_str(), "ab", 2, writeInPlace), ZTUnixError(ENOENT));
}

TEST_F(FileManagerTest, FoldersCreatedAndRemoved)
{
    // The relative paths below depend on this. The working folder belongs to the whole process,
    // and the change to "/" near the end leaves the temporary folder again before it is removed.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    ASSERT_EQ(ZTFileManager::createDirectoryAtPathWithIntermediate("a/b/c"), nullptr);
    bool isDirectory = false;
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath("a/b/c", &isDirectory));
    EXPECT_TRUE(isDirectory);
    // Missing parents are created, but a last folder that already exists is still an error.
    EXPECT_EQ(ZTFileManager::createDirectoryAtPathWithIntermediate("a/b/c"), ZTUnixError(EEXIST));

    // A tree with files and a link to an outside folder: the link goes, the outside stays.
    std::string outside = path("outside");
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath(outside.c_str()), nullptr);
    ASSERT_EQ(ZTFileManager::createFileAtPath((outside + "/keep").c_str()), nullptr);
    ASSERT_EQ(symlink(outside.c_str(), "a/b/link"), 0);
    ASSERT_EQ(ZTFileManager::createFileAtPath("a/b/c/file"), nullptr);
    // The recursive removal has to find hidden entries too, or removing "a" itself would fail as
    // not empty.
    ASSERT_EQ(ZTFileManager::createFileAtPath("a/.hidden"), nullptr);
    EXPECT_EQ(ZTFileManager::removeDirectoryAtPath("a", false), ZTUnixError(ENOTEMPTY));
    EXPECT_EQ(ZTFileManager::removeDirectoryAtPath("a", true), nullptr);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath("a"));
    EXPECT_TRUE(ZTFileManager::fileExistsAtPath((outside + "/keep").c_str()));
    // "a" is gone by now, and this variant counts a missing folder as success.
    EXPECT_EQ(ZTFileManager::removeDirectoryAtPathIfExists("a", true), nullptr);

    // Hidden entries do not make a folder non-empty.
    ASSERT_EQ(ZTFileManager::createDirectoryAtPath("d"), nullptr);
    ASSERT_EQ(ZTFileManager::createFileAtPath("d/.x"), nullptr);
    EXPECT_TRUE(ZTFileManager::directoryIsEmpty("d"));
    ASSERT_EQ(ZTFileManager::createFileAtPath("d/y"), nullptr);
    EXPECT_FALSE(ZTFileManager::directoryIsEmpty("d"));
    // A missing folder is not reported as empty, so a true result also means that the folder
    // exists.
    EXPECT_FALSE(ZTFileManager::directoryIsEmpty("nothing"));

    // A stale errno is planted so that the next call passes only if it judges success by the
    // result of the system call and not by errno.
    errno = EBADF;
    EXPECT_EQ(ZTFileManager::changeCurrentDirectoryPath("/"), nullptr);
    EXPECT_EQ(ZTFileManager::changeCurrentDirectoryPath("/no/such/folder"), ZTUnixError(ENOENT));
}

TEST_F(FileManagerTest, MovesLinksAndExistenceVariants)
{
    std::string a = path("a"), b = path("b");
    EXPECT_EQ(ZTFileManager::removeFileAtPathIfExists(a.c_str()), nullptr);
    // The IfExists calls turn a missing source into success and create nothing at the destination.
    EXPECT_EQ(ZTFileManager::moveFileIfExists(a.c_str(), b.c_str()), nullptr);
    EXPECT_FALSE(ZTFileManager::fileExistsAtPath(b.c_str()));
    // The extension is given without its dot and applies to both paths: this moves "a.msg" to
    // "b.msg". Only "a.msg" counts, and it does not exist yet.
    EXPECT_EQ(ZTFileManager::moveFileWithExtension(a.c_str(), b.c_str(), "msg"), ZTUnixError(ENOENT));
    ASSERT_EQ(ZTFileManager::rewrite((a + ".msg").c_str(), "m", 1, writeInPlace), nullptr);
    EXPECT_EQ(ZTFileManager::moveFileWithExtension(a.c_str(), b.c_str(), "msg"), nullptr);
    EXPECT_EQ(readFile(b + ".msg"), "m");
    // "a.msg" was moved away just before, so this call finds nothing to do and reports no error.
    EXPECT_EQ(ZTFileManager::moveFileWithExtensionIfExists(a.c_str(), b.c_str(), "msg"), nullptr);
    // The existing file comes first, the new name second. "a" and "b.msg" now name the same file.
    EXPECT_EQ(ZTFileManager::linkFile((b + ".msg").c_str(), a.c_str()), nullptr);
    EXPECT_EQ(readFile(a), "m");
    EXPECT_EQ(ZTFileManager::createFileAtPath(a.c_str()), ZTUnixError(EEXIST));
    // The bound is a moment in September 2020, enough to tell a real clock time from the 0 given
    // for a missing file.
    EXPECT_GT(ZTFileManager::fileModDateAtPath(a.c_str(), true), 1600000000u);
    EXPECT_EQ(ZTFileManager::fileModDateAtPath(path("none").c_str(), true), 0u);
    EXPECT_EQ(ZTFileManager::removeFileAtPath(a.c_str()), nullptr);
    EXPECT_EQ(ZTFileManager::removeFileAtPath(a.c_str()), ZTUnixError(ENOENT));
    // There is no file named "b", only "b.msg", yet the error is about the user: an unknown owner
    // is reported ahead of the missing path.
    EXPECT_EQ(ZTFileManager::setFileOwner(b.c_str() , "no-such-user-here", false), &ZTFileManager::UserNotFoundError);
    EXPECT_EQ(ZTFileManager::setFileOwner((b + ".msg").c_str(), "root", false), nullptr);
}

TEST_F(FileManagerTest, WholeFileReads)
{
    std::string p = path("whole");
    ZBMutableData buffer;
    buffer.appendCString("untouched");
    EXPECT_EQ(ZTFileManager::readContentsOfFile(buffer, p.c_str()), ZTUnixError(ENOENT));
    // A failed open leaves the buffer as it was, whereas the successful read of an empty file
    // below clears it.
    EXPECT_EQ(std::string(buffer.bytes(), buffer.length()), "untouched");
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), "", 0, writeInPlace), nullptr);
    EXPECT_EQ(ZTFileManager::readContentsOfFile(buffer, p.c_str()), nullptr);
    EXPECT_EQ(buffer.length(), 0u);
    std::string big(100000, 'q');
    ASSERT_EQ(ZTFileManager::rewrite(p.c_str(), big.data(), static_cast<unsigned>(big.size()), writeAtomically),
              nullptr);
    ZTError error = nullptr;
    // This form hands back a new object that the caller must release; on failure it gives null and
    // sets error.
    ZTMutableData* data = ZTFileManager::readContentsOfFile(p.c_str(), error, ZTObject::plainObject);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bytes(), data->length()), big);
    data->release();
    EXPECT_EQ(ZTFileManager::readContentsOfFile(path("none").c_str(), error, ZTObject::plainObject), nullptr);
    EXPECT_EQ(error, ZTUnixError(ENOENT));
}

TEST_F(FileManagerTest, AWholeFileReadOfAFifoFailsWithoutWaitingForAWriter)
{
    std::string p = path("fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // Writers that come after a while let a read blocked in its open go on, so a reader that
    // waited returns rather than hanging the test.
    std::atomic<bool> done{false};
    // The first 20 rounds of 50 milliseconds only wait, so a correct reader is done before a
    // writer appears. The thread gives up after 100 rounds, about 5 seconds.
    std::thread writer([&] {
        for (int i = 0; i < 100 && !done.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (i < 20) continue;
            // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody has it open for
            // reading, so this thread cannot hang either. If a reader is stuck in its open, the
            // open and close here let it go on to an end of file.
            int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) close(fd);
        }
    });
    ZBMutableData buffer;
    ZTError first = ZTFileManager::readContentsOfFile(buffer, p.c_str());
    ZTError second = nullptr;
    ZTMutableData* data = ZTFileManager::readContentsOfFile(p.c_str(), second, ZTObject::plainObject);
    done.store(true);
    // The results are stored and the thread is joined before any check, because destroying a
    // thread that is still joinable ends the program.
    writer.join();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_NE(second, nullptr);
    if (data != nullptr) data->release();
}

TEST_F(FileManagerTest, FilesBeyond32BitLengthsAreRefusedNotReadShort)
{
    // Sparse files: their sizes wrap to 5 and 0xFFFFFFFF when cut to 32 bits.
    const std::pair<std::string, off_t> cases[] = {{"wraps", (off_t(1) << 32) + 5},
                                                   {"noTerminator", off_t(0xFFFFFFFF)}};
    for (const auto& [name, size] : cases) {
        std::string p = path(name);
        // truncate needs an existing file, so an empty one is made first and then stretched
        // without writing data.
        std::ofstream(p).close();
        ASSERT_EQ(truncate(p.c_str(), size), 0) << name;
        ZBMutableData buffer;
        EXPECT_EQ(ZTFileManager::readContentsOfFile(buffer, p.c_str()), ZTUnixError(EFBIG)) << name;
        // Nothing may arrive in the buffer: cut to 32 bits, the first file would look like a
        // complete one of 5 bytes.
        EXPECT_EQ(buffer.length(), 0u) << name;
        ZTError error = nullptr;
        EXPECT_EQ(ZTFileManager::readContentsOfFile(p.c_str(), error, ZTObject::plainObject), nullptr);
        EXPECT_EQ(error, ZTUnixError(EFBIG)) << name;

        ZTFileHandle* handle = ZTFileHandle::fileHandleForReadingAtPath(p.c_str(), error, ZTObject::plainObject);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->fullSize(), static_cast<unsigned long long>(size)) << name;
        // The 32-bit size stops at its maximum instead of wrapping: 4294967301 reads as
        // 4294967295, not 5. Callers that need the true length use fullSize.
        EXPECT_EQ(handle->size(), 0xFFFFFFFFu) << name;
        handle->release();
        ZBAutoreleasePool pool;
        ZTFileAttributes* attributes = ZTFileManager::fileAttributesAtPath(p.c_str(), true);
        ASSERT_NE(attributes, nullptr);
        // The attributes follow the same rule, so a huge file cannot pass for a small one there
        // either.
        EXPECT_EQ(attributes->fileSize(), 0xFFFFFFFFu) << name;
    }
}

} // namespace
