// Command-line parsing of the transfer tool; see MbxCommandLine.h.

// system
#include <cstddef>

// this folder
#include "tools/mbxtransfer/MbxCommandLine.h"
#include "tools/mbxtransfer/MbxText.h"

namespace {

// Plain comparisons work for negative char values too and don't depend on the locale.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One part of 0 to 255, with blanks around it.
bool readAddressPart(const std::string& text, size_t& pos, uint32_t& part)
{
    SkipBlanks(text, pos);
    // At least one digit is required, so a host name or an empty part, as in "1..2.3", fails here.
    if (pos >= text.size() || !isDigit(text[pos]))
        return false;
    part = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        part = part * 10 + static_cast<uint32_t>(text[pos] - '0');
        // Checked after each digit, so part can't wrap: "256" passes at 25 and fails at 256.
        // Leading zeros are accepted and stay decimal: "010" is 10.
        if (part > 255)
            return false;
    }
    SkipBlanks(text, pos);
    return true;
}

// The port after ":": an optional "+", then 1 to 65535. Anything wider is a typing error
// that would otherwise wrap to some other port.
bool readPort(const std::string& text, size_t& pos, uint16_t& port)
{
    SkipBlanks(text, pos);
    if (pos < text.size() && text[pos] == '+')
        ++pos;
    if (pos >= text.size() || !isDigit(text[pos]))
        return false;
    uint32_t value = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
        // 65536 is refused at its last digit, and a longer run of digits ends here before value
        // can overflow 32 bits.
        if (value > 65535)
            return false;
    }
    if (value == 0)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

std::string usageLine(const std::string& program)
{
    return "usage: " + program
        + " [--delete] [--verbose] [--list search] IMAPFromAddress[:port] FromUsername "
          "FromPassword IMAPToAddress[:port] ToUsername ToPassword\n";
}

// ok keeps its default of false. Status 1 serves the address errors; help and usage errors pass
// their own.
MbxCommandLineResult failure(std::string message, int status = 1)
{
    MbxCommandLineResult result;
    result.exitStatus = status;
    result.message = std::move(message);
    return result;
}

} // namespace

// Reads text from left to right with one shared position. address and port are written only once
// everything has matched, so a failed call leaves both as they were.
bool ParseServerAddress(const std::string& text, uint32_t& address, uint16_t& port)
{
    size_t pos = 0;
    bool bracketed = !text.empty() && text[0] == '[';
    if (bracketed)
        ++pos;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t part = 0;
        if (!readAddressPart(text, pos, part))
            return false;
        value = (value << 8) | part;
        if (i < 3) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
    }
    if (bracketed) {
        if (pos >= text.size() || text[pos] != ']')
            return false;
        ++pos;
    }
    if (value == 0)
        return false;
    // Stands when no ":" follows the address; 143 is the standard IMAP port.
    uint16_t parsedPort = 143;
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!readPort(text, pos, parsedPort))
            return false;
    }
    if (pos != text.size())
        return false;
    address = value;
    port = parsedPort;
    return true;
}

MbxCommandLineResult ParseCommandLine(const std::vector<std::string>& arguments)
{
    std::string program = arguments.empty() ? "mbxtransfer" : arguments[0];
    MbxOptions options;
    size_t i = 1;
    // Options end at the first argument that is empty or has no leading "-", so a later user name
    // or password may start with one.
    for (; i < arguments.size() && !arguments[i].empty() && arguments[i][0] == '-'; ++i) {
        const std::string& option = arguments[i];
        if (SameWordNoCase(option, "--help") || option == "-h") {
            MbxCommandLineResult help = failure(usageLine(program), 0);
            help.toStandardOutput = true;
            return help;
        }
        if (SameWordNoCase(option, "--delete")) {
            options.deleteMessages = true;
        } else if (SameWordNoCase(option, "--verbose")) {
            options.verbose = true;
        } else if (SameWordNoCase(option, "--list")) {
            // At the very end there is no pattern to take: the option is ignored.
            if (i + 1 < arguments.size())
                options.listPattern = arguments[++i];
        } else {
            return failure(" *** unknown option: " + option + "\n" + usageLine(program),
                           usageExitStatus);
        }
    }
    // The program name and six arguments give 7 - 1. For an empty vector the unsigned 0 - 1 wraps
    // to a huge number, which is refused as well.
    if (arguments.size() - i != 6)
        return failure(usageLine(program), usageExitStatus);

    MbxServer* servers[2] = {&options.source, &options.destination};
    const char* names[2] = {"Server-From", "Server-To"};
    // i moves on by three per server: without options the source takes arguments 1 to 3 and the
    // destination 4 to 6. The count check above keeps i + 2 in range.
    for (int s = 0; s < 2; ++s, i += 3) {
        MbxServer& server = *servers[s];
        server.addressText = arguments[i];
        server.user = arguments[i + 1];
        server.password = arguments[i + 2];
        if (!ParseServerAddress(server.addressText, server.address, server.port))
            return failure(std::string(" *** incorrect ") + names[s] + " address: "
                           + server.addressText + "\n");
    }
    MbxCommandLineResult result;
    result.ok = true;
    // servers points into options, so the move has to wait until the loop is done.
    result.options = std::move(options);
    return result;
}
