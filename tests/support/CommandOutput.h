// CommandOutput: what a shell command prints, for tests that check against an independent tool
// (openssl, mkpasswd, python3). No errors: empty when the command cannot be run.
#pragma once

// system
#include <cstdio>
#include <string>

namespace testsupport {

// The command's standard output without its final line ends (CR or LF).
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace testsupport
