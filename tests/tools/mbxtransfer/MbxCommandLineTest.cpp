// Command line and server addresses of the transfer tool.

// system
#include <gtest/gtest.h>

#include <string>
#include <vector>

// tool
#include "tools/mbxtransfer/MbxCommandLine.h"

namespace {

// Puts the program name first, as argv does, so the words under test begin at index 1; args({})
// still gives a vector of one element.
std::vector<std::string> args(std::initializer_list<const char*> words)
{
    std::vector<std::string> out{"mbxtransfer"};
    for (const char* w : words)
        out.emplace_back(w);
    return out;
}

// Failures compares whole messages, so this has to match the parser's usage text byte for byte,
// closing newline included.
const char* const usage =
    "usage: mbxtransfer [--delete] [--verbose] [--list search] IMAPFromAddress[:port] "
    "FromUsername FromPassword IMAPToAddress[:port] ToUsername ToPassword\n";

} // namespace

TEST(MbxServerAddress, AcceptsAndRefuses)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        // A text that names no port yields 143.
        uint16_t port;
    } cases[] = {
        {"10.1.2.3", true, 0x0a010203, 143},
        {"[10.1.2.3]:993", true, 0x0a010203, 993},
        {"[10.1.2.3]", true, 0x0a010203, 143},
        {" 127 . 0 .0. 1 :1143", true, 0x7f000001, 1143},
        {"127.0.0.1:+25", true, 0x7f000001, 25},
        {"255.255.255.255:65535", true, 0xffffffff, 65535},
        {"mail.example.com", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"1.2.3.256", false, 0, 0},
        {"0.0.0.0", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"[1.2.3.4", false, 0, 0},
        {"1.2.3.4]", false, 0, 0},
        {"1.2.3.4:", false, 0, 0},
        {"1.2.3.4:0", false, 0, 0},
        {"1.2.3.4:65536", false, 0, 0},
        {"1.2.3.4:-1", false, 0, 0},
        {"1.2.3.4:143x", false, 0, 0},
        {"1.2.3.99999999999", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Fresh for each row, so a result left from the row before cannot satisfy the checks.
        uint32_t address = 0;
        uint16_t port = 0;
        EXPECT_EQ(ParseServerAddress(c.text, address, port), c.ok) << c.text;
        // The outputs are compared only for accepted texts; the zeros in the refused rows are not
        // expectations.
        if (c.ok) {
            EXPECT_EQ(address, c.address) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(MbxCommandLine, OptionsAndArguments)
{
    MbxCommandLineResult r = ParseCommandLine(
        args({"--VERBOSE", "--Delete", "--list", "\"Work/*\"", "10.0.0.1", "ann", "pw1",
              "[10.0.0.2]:1143", "bob", "pw2"}));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(r.options.verbose);
    EXPECT_TRUE(r.options.deleteMessages);
    // The quotes belong to the word itself and are kept, so the pattern comes back exactly as
    // passed.
    EXPECT_EQ(r.options.listPattern, "\"Work/*\"");
    EXPECT_EQ(r.options.source.user, "ann");
    EXPECT_EQ(r.options.source.password, "pw1");
    EXPECT_EQ(r.options.source.port, 143);
    // The address text stays as typed, brackets and port included, while the port is also read out
    // of it as 1143.
    EXPECT_EQ(r.options.destination.addressText, "[10.0.0.2]:1143");
    EXPECT_EQ(r.options.destination.port, 1143);
    EXPECT_EQ(r.options.destination.user, "bob");

    r = ParseCommandLine(args({"10.0.0.1", "ann", "pw1", "10.0.0.2", "bob", "pw2"}));
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.options.verbose);
    // The default pattern carries its own quotes, the same form as the quoted pattern given above.
    EXPECT_EQ(r.options.listPattern, "\"*\"");
    // The first word without "-" ends the options, even when later words look like options.
    r = ParseCommandLine(args({"10.0.0.1", "ann", "-pw1", "10.0.0.2", "bob", "--verbose"}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.options.source.password, "-pw1");
    // Here "--verbose" is the sixth argument, so it counts as the destination password and leaves
    // the option unset.
    EXPECT_FALSE(r.options.verbose);
}

TEST(MbxCommandLine, Failures)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
        // 2 for a wrong option or argument count, 1 for an address that cannot be read, 0 for
        // requested help.
        int status;
    } cases[] = {
        {args({"-v", "10.0.0.1", "a", "b", "10.0.0.2", "c", "d"}),
         std::string(" *** unknown option: -v\n") + usage, 2},
        {args({"10.0.0.1", "a", "b", "10.0.0.2", "c"}), usage, 2},
        {args({"10.0.0.1", "a", "b", "10.0.0.2", "c", "d", "e"}), usage, 2},
        {args({}), usage, 2},
        // "--list" at the very end takes nothing and is ignored; the count decides.
        {args({"--list"}), usage, 2},
        {args({"10.0.0.1", "a", "b", "10.0.0.2", "c", "d", "--list"}), usage, 2},
        {args({"host", "a", "b", "10.0.0.2", "c", "d"}),
         " *** incorrect Server-From address: host\n", 1},
        {args({"10.0.0.1", "a", "b", "0.0.0.0", "c", "d"}),
         " *** incorrect Server-To address: 0.0.0.0\n", 1},
        {args({"--help"}), usage, 0},
    };
    for (const Case& c : cases) {
        MbxCommandLineResult r = ParseCommandLine(c.arguments);
        // Holds for "--help" too: ok means that a transfer can go ahead, and only the exit status
        // tells help from an error.
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.message, c.message);
    }
}
