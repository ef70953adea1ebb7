// The cluster secret: made at the controller's first start in an owner-only file and read back,
// refused when too short or not printable, replaced, never in the log; its MACs (checked
// against Python's hmac) cover each part with its length.

// system
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/VClusterSecret.h"

// tests
#include "tests/kernel/KernelTestTools.h"
#include "tests/TestFiles.h"

namespace {

using testfiles::readFile;

int modeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

TEST(ClusterSecret, MadeOnceOwnerOnlyAndNeverLogged)
{
    ZTThread::init();
    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    const std::string file = folder.file("Cluster.secret");
    EXPECT_EQ(VClusterSecret::path(), file);

    // A member without a copy refuses cluster logins and says so.
    VClusterSecret::load(false);
    EXPECT_FALSE(VClusterSecret::isSet());
    EXPECT_EQ(modeOf(file), -1);

    VClusterSecret::load(true);
    ASSERT_TRUE(VClusterSecret::isSet());
    EXPECT_EQ(modeOf(file), 0600);
    std::string made = readFile(file);
    ASSERT_EQ(made.size(), 65u);  // 32 random bytes in hexadecimal and a line end
    char mac[VClusterSecret::macHexLength + 1];
    ASSERT_TRUE(VClusterSecret::signHex({"part"}, mac));

    // Read back as it is, also by a later start; a loose mode is made owner-only.
    ::chmod(file.c_str(), 0644);
    VClusterSecret::forget();
    VClusterSecret::load(true);
    EXPECT_EQ(readFile(file), made);
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_TRUE(VClusterSecret::verifyHex({"part"}, mac));

    // Replaced: the old MACs fail; bad texts change nothing.
    EXPECT_EQ(VClusterSecret::replace("short"), &VClusterSecret::ShortSecretError);
    EXPECT_EQ(VClusterSecret::replace("has a blank in it, and is long enough"), &VClusterSecret::BadSecretError);
    EXPECT_EQ(readFile(file), made);
    EXPECT_EQ(VClusterSecret::replace("another-secret-another-secret-another"), nullptr);
    EXPECT_EQ(readFile(file), "another-secret-another-secret-another\n");
    EXPECT_EQ(modeOf(file), 0600);
    EXPECT_FALSE(VClusterSecret::verifyHex({"part"}, mac));

    // A file that was cut short is refused, not used.
    {
        std::ofstream out(file);
        out << "tooshort\n";
    }
    VClusterSecret::forget();
    VClusterSecret::load(true);
    EXPECT_FALSE(VClusterSecret::isSet());

    for (const std::string& line : log->taken()) {
        EXPECT_EQ(line.find(made.substr(0, 16)), std::string::npos) << line;
        EXPECT_EQ(line.find("another-secret"), std::string::npos) << line;
    }
    VClusterSecret::forget();
}

// Only a missing file is made anew: one that is there and does not read (here a FIFO and a
// folder in its place) stays as it is, and so does the secret in force.
TEST(ClusterSecret, AFileThatDoesNotReadIsNotReplaced)
{
    ZTThread::init();
    TempFolder folder;
    ZBRef<CapturingLog> log = ZBRef<CapturingLog>::adopt(new CapturingLog());
    const std::string file = folder.file("Cluster.secret");
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::mkdir(file.c_str(), 0700), 0);
        VClusterSecret::setForTesting("kept-secret-kept-secret-kept-secret");
        char mac[VClusterSecret::macHexLength + 1];
        ASSERT_TRUE(VClusterSecret::signHex({"part"}, mac));
        VClusterSecret::load(true);
        struct stat info {};
        ASSERT_EQ(::lstat(file.c_str(), &info), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(info.st_mode) : S_ISDIR(info.st_mode));
        EXPECT_TRUE(VClusterSecret::verifyHex({"part"}, mac));
        auto lines = log->taken();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("SYSTEM 0 failed to read the cluster secret " + file + ". ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("; cluster logins are refused"), std::string::npos) << lines[0];
        (void)(fifo ? ::unlink(file.c_str()) : ::rmdir(file.c_str()));
    }
    VClusterSecret::forget();
}

TEST(ClusterSecret, MACsCoverEveryPartWithItsLength)
{
    VClusterSecret::setForTesting("0123456789abcdef0123456789abcdef");
    char mac[VClusterSecret::macHexLength + 1];
    ASSERT_TRUE(VClusterSecret::signHex({"ab", "c"}, mac));
    EXPECT_EQ(std::string(mac),
              pythonOutput("import hmac,hashlib;print(hmac.new(b\"0123456789abcdef0123456789abcdef\","
                     "b\"\\x00\\x00\\x00\\x02ab\\x00\\x00\\x00\\x01c\",hashlib.sha1).hexdigest())"));
    EXPECT_TRUE(VClusterSecret::verifyHex({"ab", "c"}, mac));
    std::string upper = mac;
    for (char& c : upper) c = char(std::toupper(c));
    EXPECT_TRUE(VClusterSecret::verifyHex({"ab", "c"}, upper));
    EXPECT_FALSE(VClusterSecret::verifyHex({"a", "bc"}, mac));
    EXPECT_FALSE(VClusterSecret::verifyHex({"abc"}, mac));
    EXPECT_FALSE(VClusterSecret::verifyHex({"ab", "c"}, std::string(mac).substr(0, 39)));
    EXPECT_FALSE(VClusterSecret::verifyHex({"ab", "c"}, std::string(mac) + "0"));
    VClusterSecret::setForTesting(nullptr);
    EXPECT_FALSE(VClusterSecret::signHex({"ab", "c"}, mac));
    EXPECT_FALSE(VClusterSecret::verifyHex({"ab", "c"}, upper));
}

}  // namespace
