// Shared pieces of the kernel tests: a log that keeps its lines in memory (installed as the
// system log), a temporary folder that also serves as the settings folder, and what a Python
// snippet prints (the independent side of a check).
#pragma once

// system
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// tests
#include "tests/support/CommandOutput.h"

// Lines as "SOURCE LEVEL text"; installed as SystemLog for its lifetime. Make it on the heap
// (ZBRef::adopt): a reference-counted object on the stack is reported when it dies.
class CapturingLog : public VLog {
public:
    CapturingLog() { SystemLog.store(this); }
    ~CapturingLog() override { SystemLog.store(nullptr); }

    void log(const char* source, const char*, int level, const char* format,
             ZTLogArgs args) override
    {
        char text[256];
        char* end = ZTFormLogLine(format, args, text, sizeof text - 1);
        *end = 0;
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(std::string(source ? source : "SYSTEM") + " " + std::to_string(level) +
                        " " + text);
    }
    std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::exchange(lines, {});
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A fresh folder under /tmp, removed with its files (one level deep) at the end; it is also
// SettingsDirectoryName meanwhile.
class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/pelum-kernel-XXXXXX";
        path = mkdtemp(pattern);
        previous = std::move(SettingsDirectoryName);
        SettingsDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(path.c_str(), ZTObject::plainObject));
    }
    ~TempFolder()
    {
        SettingsDirectoryName = std::move(previous);
        removeTree(path);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    static void removeTree(const std::string& folder)
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string path;

private:
    ZBRef<ZTString> previous;
};

// Every log file the server wrote under a base directory, one after another.
inline std::string SystemLogText(const std::string& base)
{
    std::string text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(base + "/SystemLogs", ignored)) {
        std::ifstream in(entry.path());
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    return text;
}

// What python3 -c prints for the snippet (no single quote in it), without the final line ends;
// empty when python3 cannot be run.
inline std::string pythonOutput(const std::string& code)
{
    return testsupport::commandOutput("python3 -c '" + code + "'");
}
