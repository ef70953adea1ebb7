// Helpers for the file storage unit's tests: a base folder (on a memory file system where there
// is one, so fsyncs cost little) as the working directory with the directory service started on
// the file unit kind and a log that keeps its lines; record operations through the service that
// return texts; and a unit's files written directly, for units of many records.
#pragma once

// system
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VConcreteLog.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectorySearch.h"
#include "directory/VDirectoryService.h"

// tests
#include "DataTestSupport.h"

// Keeps every line as "NAME|LEVEL|TEXT".
class KeptLog : public VLog {
public:
    void log(const char* source, const char* name, int level, const char* format, ZTLogArgs args) override
    {
        char text[512];
        *ZTFormLogLine(format, args, text, sizeof text - 1) = '\0';
        (void)source;
        std::lock_guard<std::mutex> hold(mutex);
        lines.push_back(std::string(name != nullptr ? name : "") + "|" + std::to_string(level) + "|" + text);
    }
    bool has(const std::string& part)
    {
        std::lock_guard<std::mutex> hold(mutex);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }

private:
    std::mutex mutex;
    std::vector<std::string> lines;
};

inline std::string memoryFolder(const char* name)
{
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/" + name + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr) return std::string();
    return buffer.data();
}

inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeWhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The files of a unit at path whose data file holds the given lines.
inline void writeUnitFiles(const std::string& path, const std::string& dataLines)
{
    writeWhole(path + ".schema", VDirectorySchema::initialText);
    writeWhole(path + ".data", dataLines);
    writeWhole(path + ".updates", "");
}

// The data file of a unit: the container cn=base (record 1) and under it uid=u0 ... as
// inetOrgPerson records 2 ... with a cn and a mail.
inline std::string bulkRecords(unsigned int count)
{
    std::string lines = "1:0:0:3=\"base\"\n";
    lines.reserve(count * 48);
    for (unsigned int i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        lines += std::to_string(i + 2) + ":8:1:101=\"u" + n + "\"\t3=\"User " + n + "\"\t103=u" + n + "@example.com\n";
    }
    return lines;
}

class FileDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = memoryFolder("dir-test");
        ASSERT_FALSE(folder.empty());
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        saved = buffer;
        ASSERT_EQ(chdir(folder.c_str()), 0);
        log = new KeptLog();
        SystemLog.store(log);
        savedLevel = theServerLogLevel.exchange(5);
        VDirectoryFile::mergeInterval = 60;
        start();
    }
    void TearDown() override
    {
        stop();
        SystemLog.store(nullptr);
        theServerLogLevel = savedLevel;
        log->release();
        EXPECT_EQ(chdir(saved.c_str()), 0);
        (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
    }
    void start()
    {
        VDirectory::setUnitKinds(&VDirectoryFile::kind, nullptr);
        VDirectory::init();
    }
    void stop()
    {
        VDirectory::retire();
        VDirectory::setUnitKinds(nullptr, nullptr);
    }
    void restart()
    {
        stop();
        start();
    }

    // The mounted unit of the name (retained by the mount table).
    VDirectoryFile* unit(const char* name = "Main")
    {
        ZBRef<ZTDictionary> units = ZBRef<ZTDictionary>::adopt(VDirectory::readAllUnits());
        for (unsigned int i = 0; i < units->count(); i++) {
            VDirectory* candidate = static_cast<VDirectory*>(units->objectAtIndex(i));
            if (std::string(candidate->getName()) == name) return static_cast<VDirectoryFile*>(candidate);
        }
        return nullptr;
    }

    static ZTError add(const char* dn, const char* attributes)
    {
        return VDirectory::addDirectoryRecordForDN(dn, dict(attributes).get(), nullptr);
    }
    // The record's compact text, or the error's text.
    static std::string read(const char* dn, const char* attributes = nullptr)
    {
        ZTError error = nullptr;
        ZBRef<ZTArray> names = attributes != nullptr ? list(attributes) : ZBRef<ZTArray>();
        ZBRef<ZTDictionary> record =
            ZBRef<ZTDictionary>::adopt(VDirectory::readDirectoryRecordByDN(dn, error, names.get(), nullptr));
        return record ? compact(record.get()) : std::string("error: ") + error->cString();
    }
    // The keys found, joined by "|", then " !" and the error's text when there is one.
    static std::string search(const char* base, const char* filterText, bool subtree, unsigned int limit = 0,
                              bool relative = false, const char* attributes = "(objectclass)")
    {
        const char* cursor = filterText;
        VDirectorySearchPtr filter(filterText != nullptr ? VDirectorySearch::readFromString(cursor) : nullptr);
        if (filterText != nullptr && !filter) return "bad filter";
        return searchTree(base, filter.get(), subtree, limit, relative, attributes);
    }
    static std::string searchTree(const char* base, VDirectorySearch* filter, bool subtree, unsigned int limit = 0,
                                  bool relative = false, const char* attributes = "(objectclass)")
    {
        ZTError error = nullptr;
        ZBRef<ZTArray> names = list(attributes);
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(
            VDirectory::findDirectoryRecords(base, error, filter, relative, names.get(), subtree, limit, nullptr));
        std::string text;
        for (unsigned int i = 0; found && i < found->count(); i++)
            text += (i > 0 ? "|" : "") + std::string(found->keyAtIndex(i));
        if (error != nullptr) text += std::string(" !") + error->cString();
        return text;
    }

    // A test node of the filter tree; the texts must outlive it.
    static VDirectorySearch* test(VDirectorySearch::opCode operation, const char* name, const char* value)
    {
        VDirectorySearch* node = new VDirectorySearch(operation);
        node->setName(name);
        node->setStringData(value);
        return node;
    }

    std::string folder;
    std::string saved;
    KeptLog* log = nullptr;
    int savedLevel = 0;
    ZBAutoreleasePool pool;
};
