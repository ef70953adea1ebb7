// The command line of the transfer tool: options, the six arguments and the server addresses.
// ParseCommandLine never exits; it hands back the message to print and the exit status, so
// that main decides and the unit tests can look at the result.
#pragma once

// system
#include <cstdint>
#include <string>
#include <vector>

// Where one server is and who to log in as.
struct MbxServer {
    std::string addressText;  // as given on the command line
    uint32_t address = 0;     // IPv4, host order
    uint16_t port = 143;
    std::string user;
    std::string password;
};

struct MbxOptions {
    bool verbose = false;
    bool deleteMessages = false;  // "--delete": accepted, changes nothing
    std::string listPattern = "\"*\"";
    MbxServer source;
    MbxServer destination;
};

// An unknown option or a wrong number of arguments.
constexpr int usageExitStatus = 2;

struct MbxCommandLineResult {
    bool ok = false;
    int exitStatus = 0;       // when not ok: 0 after "--help", 2 for a usage error, else 1
    std::string message;      // when not ok: the text for standard error
    bool toStandardOutput = false;  // "--help": the usage goes to standard output
    MbxOptions options;       // when ok
};

MbxCommandLineResult ParseCommandLine(const std::vector<std::string>& arguments);

// Parses "[a.b.c.d]:port" or "a.b.c.d:port" (brackets and port optional, blanks around the
// four parts allowed). A host name, 0.0.0.0 or a port outside 1..65535 is refused.
bool ParseServerAddress(const std::string& text, uint32_t& address, uint16_t& port);
