// The folder watch behind kept web files: every change that alters what a watched path names is
// told, and entries coming and going beside the folders above it are not.

// system
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// domains
#include "domains/VFolderWatch.h"

namespace fs = std::filesystem;

namespace {

class FolderWatchTest : public ::testing::Test {
public:  // the cases' changes reach them
    void SetUp() override
    {
        char name[] = "/tmp/pelum-watch-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        top = fs::canonical(name).string();
        fs::create_directories(top + "/site/pages");
        std::ofstream(file()) << "<p>one</p>";
    }
    void TearDown() override { fs::remove_all(top); }

    std::string file() const { return top + "/site/pages/index.html"; }

    // A fresh watch on the file, nothing pending.
    void watchFile(VFolderWatch& watch)
    {
        ASSERT_TRUE(watch.watchFileFolders(file()));
        (void)watch.takeChanges([](std::string_view) {});
        ASSERT_FALSE(watch.pending());
    }

    // Whether the change is told for the file: pending, and a stale path that covers it.
    bool told(VFolderWatch& watch)
    {
        if (!watch.pending()) return false;
        bool covered = false;
        (void)watch.takeChanges([&](std::string_view stale) {
            std::string s(stale);
            if (s.empty() || file() == s || file().compare(0, s.size() + 1, s + "/") == 0 || s == "/")
                covered = true;
        });
        return covered;
    }

    std::string top;
};

}  // namespace

TEST_F(FolderWatchTest, ChangesToWhatThePathNamesAreTold)
{
    struct Case {
        const char* label;
        std::function<void(FolderWatchTest& t)> change;
    } cases[] = {
        {"the file rewritten", [](FolderWatchTest& t) { std::ofstream(t.file()) << "<p>two</p>"; }},
        {"the file removed", [](FolderWatchTest& t) { fs::remove(t.file()); }},
        {"a sibling of the file put over it",
         [](FolderWatchTest& t) {
             std::ofstream(t.top + "/site/pages/new.html") << "<p>new</p>";
             fs::rename(t.top + "/site/pages/new.html", t.file());
         }},
        {"the file's folder renamed",
         [](FolderWatchTest& t) { fs::rename(t.top + "/site/pages", t.top + "/site/old"); }},
        {"a folder above renamed and another put in its place",
         [](FolderWatchTest& t) {
             fs::rename(t.top + "/site", t.top + "/gone");
             fs::create_directories(t.top + "/site/pages");
             std::ofstream(t.file()) << "<p>other</p>";
         }},
        {"a folder above replaced by a link",
         [](FolderWatchTest& t) {
             fs::rename(t.top + "/site", t.top + "/real");
             fs::create_directory_symlink(t.top + "/real", t.top + "/site");
         }},
        {"a folder above removed",
         [](FolderWatchTest& t) { fs::remove_all(t.top + "/site"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(top);
        fs::create_directories(top + "/site/pages");
        std::ofstream(file()) << "<p>one</p>";
        VFolderWatch watch;
        watchFile(watch);
        c.change(*this);
        EXPECT_TRUE(told(watch));
    }
}

// Files made, touched and removed beside the folders above the path (a busy /tmp) leave the
// watch quiet: each would cost a taking of changes at the next look-up.
TEST_F(FolderWatchTest, EntriesBesideTheFoldersAboveAreNotChanges)
{
    VFolderWatch watch;
    watchFile(watch);
    for (const std::string& folder : {top, top + "/site"}) {
        SCOPED_TRACE(folder);
        std::string other = folder + "/unrelated.tmp";
        std::ofstream(other) << "x";
        ASSERT_EQ(chmod(other.c_str(), 0600), 0);
        fs::rename(other, other + ".2");
        fs::remove(other + ".2");
        fs::create_directory(folder + "/unrelated.d");
        fs::remove(folder + "/unrelated.d");
        EXPECT_FALSE(watch.pending());
    }
    // The watch still tells a change of the file after them.
    std::ofstream(file()) << "<p>two</p>";
    EXPECT_TRUE(told(watch));
}
