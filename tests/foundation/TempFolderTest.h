// A fixture that gives each test a fresh folder under /tmp and removes it afterwards.
#pragma once

// system
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTFileManager.h"

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zt-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        if (!folder.empty()) (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
    }
    std::string path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
};
