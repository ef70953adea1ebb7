// Fixtures of the web tests: a request object without a session, queue files for request
// bodies, page text, and the Python read-back (html_oracle.py) of what the pages wrote.
#pragma once

// system
#include <sys/stat.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTThread.h"

// kernel
#include "kernel/Server.h"

// queue
#include "queue/VTempFile.h"

// web
#include "web/VMutableData.h"
#include "web/VWebSettings.h"

// tests
#include "tests/TestZone.h"

class TestRequest : public VWebSettings {
public:
    const char* getUserName() const override { return "admin"; }
    unsigned int getRemoteAddress() const override { return 0x7F000001; }
    // The query as a page's URL gives it.
    void query(const std::string& text) { EXPECT_EQ(setURLParams(text.data(), unsigned(text.size())), nullptr); }
};

inline std::string text(const ZBData& data)
{
    return data.bytes() != nullptr ? std::string(data.bytes(), data.length()) : std::string();
}

inline std::string hex(const std::string& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
    return out;
}

// Lines for html_oracle.py; check() runs it once over all of them.
class Oracle {
public:
    Oracle() : path(testing::TempDir() + "web_oracle_" + std::to_string(getpid()) + ".txt"), out(path) {}
    void add(const char* kind, const std::string& given, const std::string& written,
             const std::string& expected = "")
    {
        out << kind << '\t' << hex(given) << '\t' << hex(written) << '\t' << hex(expected) << '\n';
        lines++;
    }
    void check()
    {
        out.close();
        std::string command = "python3 " + std::string(PELUM_TEST_DIR) + "/html_oracle.py " + path + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string report;
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) report.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << report;
        EXPECT_GT(lines, 0);
        std::remove(path.c_str());
    }

private:
    std::string path;
    std::ofstream out;
    int lines = 0;
};

// A base folder with "Queue" and the queue-file service running, for request bodies.
class QueueFolderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ZTThread::init(); }
    void SetUp() override
    {
        char pattern[] = "/tmp/pelum-web-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = pattern;
        mkdir((base + "/Queue").c_str(), 0700);
        BaseDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(base.c_str(), ZTObject::plainObject));
        SetClusterZoneInfo("main.example");
        ZBAutoreleasePool pool;
        ASSERT_TRUE(VTempFile::startCreating());
    }
    void TearDown() override
    {
        {
            ZBAutoreleasePool pool;
            VTempFile::stopCreating();
            VTempFile::retire();
        }
        BaseDirectoryName = nullptr;
        (void)ZTFileManager::removeDirectoryAtPath(base.c_str(), true);
    }
    // A queue file holding the header lines and the body; *offset: where the body begins.
    VTempFileHolder bodyFile(const std::string& header, const std::string& body, unsigned int* offset)
    {
        VTempFileHolder file = VTempFile::getFresh();
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return nullptr;
        EXPECT_EQ(file->writeBuffer(header.data(), unsigned(header.size())), nullptr);
        EXPECT_EQ(file->writeBuffer(body.data(), unsigned(body.size())), nullptr);
        EXPECT_EQ(file->endWriting(false), nullptr);
        *offset = unsigned(header.size());
        return file;
    }

    std::string base;
};
