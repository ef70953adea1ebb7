// Where the tests find the independent peers kept beside the checkout (../shared/tools), with
// the developers' shared folder as the fallback.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testpeers {

inline std::string sharedTool(const std::string& relative)
{
#ifdef PELUM_SOURCE_DIR
    std::string beside = std::string(PELUM_SOURCE_DIR) + "/../shared/tools/" + relative;
    if (access(beside.c_str(), X_OK) == 0) return beside;
#endif
    return "/work/shared/tools/" + relative;
}

inline const std::string& ssl3Peer()
{
    static const std::string path = sharedTool("ssl3peer/openssl");
    return path;
}

// The command's standard output and error, and (when asked) its exit status (-1: no exit).
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    int rc = pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return output;
}

}  // namespace testpeers
