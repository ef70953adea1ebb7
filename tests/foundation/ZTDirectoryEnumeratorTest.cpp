// Folder walks, tree sizes, one-level listings and file attributes.

// system
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDirectoryEnumerator.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTNumber.h"
#include "foundation/ZTString.h"

namespace {

// Builds small trees in a fresh temporary folder and compares what the file manager reports about
// them with the sizes and names that were put there. The file and folder helpers take paths
// relative to root, and walk drains an enumerator into a list of paths that are relative too.
// Tests make a folder before anything inside it. Sibling order comes from the file system, so the
// checks search or sort the results instead of relying on positions.
class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array, and root
        // can be copied only after the call.
        char pattern[] = "/tmp/zt-de-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // gtest also runs this when a test body stops at a failed ASSERT, so the tree goes in that
    // case too.
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    // A failed ASSERT returns only from this helper: the failure is recorded, but the calling test
    // goes on.
    void file(const std::string& relative, size_t size)
    {
        std::string body(size, 'z');
        ASSERT_EQ(ZTFileManager::rewrite((root + "/" + relative).c_str(), body.data(),
                                         static_cast<unsigned>(size), writeInPlace),
                  nullptr);
    }
    void folder(const std::string& relative)
    {
        ASSERT_EQ(ZTFileManager::createDirectoryAtPath((root + "/" + relative).c_str()), nullptr);
    }

    // Every path the walk returns, skipping the descendants of the named folders.
    std::vector<std::string> walk(const std::vector<std::string>& skip = {})
    {
        ZBAutoreleasePool pool;
        std::vector<std::string> out;
        ZTDirectoryEnumerator* e = ZTFileManager::enumeratorAtPath(root.c_str());
        ZBMutableData path;
        // The guard ends a walk that would never finish by itself. After 10000 paths the loop
        // stops without another nextObject call, and the check below then fails if more paths are
        // still coming.
        for (int guard = 0; guard < 10000 && e->nextObject(path); guard++) {
            out.emplace_back(path.bytes(), path.length());
            // The skip applies to the folder just returned, so it has to come before the next
            // nextObject call.
            if (std::find(skip.begin(), skip.end(), out.back()) != skip.end()) e->skipDescendents();
        }
        EXPECT_FALSE(e->nextObject(path));  // stays finished
        return out;
    }

    std::string root;
};

TEST_F(DirectoryTest, PreOrderWalkSkipsHiddenEntries)
{
    file("a", 10);
    folder("d");
    file("d/x", 25);
    file(".hidden", 1000);
    folder("d/.git");
    file("d/.git/config", 1000);
    std::vector<std::string> got = walk();
    ASSERT_EQ(got.size(), 3u);
    // Whether "a" or "d" comes first is left open. What must hold is that "d/x" follows "d"
    // directly, a parent before its contents.
    auto d = std::find(got.begin(), got.end(), "d");
    ASSERT_NE(d, got.end());
    ASSERT_NE(d + 1, got.end());
    EXPECT_EQ(*(d + 1), "d/x");
    EXPECT_NE(std::find(got.begin(), got.end(), "a"), got.end());

    unsigned int count = 0;
    // 10 + 25 = 35, so neither hidden 1000-byte file is added. The count of 3 takes in the folder
    // "d" besides the two files.
    EXPECT_EQ(ZTFileManager::calculateContentsSize(root.c_str(), &count), 35u);
    EXPECT_EQ(count, 3u);
}

// A directory mailbox of years of mail passes 4 GB: its size adds up past 32 bits, never
// wrapping to a small one. Sparse files: no disk is used.
TEST_F(DirectoryTest, ContentsSizeAddsUpPastFourGigabytes)
{
    folder("d");
    const unsigned long long three = 3ull << 30;
    for (const char* name : {"a", "d/x"}) {
        file(name, 1);
        // Each length, 3221225472, still fits 32 bits; only the sum, 6442450944, does not. Wrapped
        // to 32 bits it would read 2147483648.
        ASSERT_EQ(truncate((root + "/" + name).c_str(), off_t(three)), 0);
    }
    unsigned int count = 0;
    EXPECT_EQ(ZTFileManager::calculateContentsSize(root.c_str(), &count), 2 * three);
    EXPECT_EQ(count, 3u);
}

TEST_F(DirectoryTest, SkipDescendentsAndMissingRoot)
{
    folder("d");
    file("d/x", 1);
    folder("e");
    file("e/y", 1);
    // Skipping "d" drops "d/x" but keeps "d" itself, while "e" is still entered.
    std::vector<std::string> got = walk({"d"});
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"d", "e", "e/y"}));

    ZBAutoreleasePool pool;
    // A missing root still gives an enumerator object. It is finished from the start and has no
    // current entry, hence the null attributes.
    ZTDirectoryEnumerator* missing = ZTFileManager::enumeratorAtPath((root + "/none").c_str());
    ZBMutableData path;
    EXPECT_FALSE(missing->nextObject(path));
    EXPECT_FALSE(missing->nextObject(path));
    EXPECT_FALSE(missing->isDirectory());
    EXPECT_EQ(missing->fileAttributes(), nullptr);
    EXPECT_STREQ(missing->classID()->cString(), "ZTUnixDirectoryEnumerator");
}

TEST_F(DirectoryTest, DepthLimitAndLinkCycles)
{
    std::string relative;
    for (int level = 1; level <= 25; level++) {
        // The path grows as "n1", "n1/n2" and so on, so each parent exists when its child is
        // created.
        relative += (relative.empty() ? "" : "/") + std::string("n") + std::to_string(level);
        folder(relative);
    }
    std::vector<std::string> got = walk();
    // Levels 1..20 come out; the 20th level is not entered.
    ASSERT_EQ(got.size(), 20u);
    // Twenty names are joined by 19 slashes, which shows that the last path is the one at level
    // 20.
    EXPECT_EQ(std::count(got.back().begin(), got.back().end(), '/'), 19);

    std::system(("rm -rf '" + root + "/n1'").c_str());
    folder("loop");
    // The target ".." is resolved from inside "loop", so "up" leads back to root, where "loop" is
    // found again. The test asks only that the walk ends within 40 paths.
    ASSERT_EQ(symlink("..", (root + "/loop/up").c_str()), 0);  // a cycle through a link
    got = walk();
    EXPECT_FALSE(got.empty());
    EXPECT_LE(got.size(), 40u);
}

TEST_F(DirectoryTest, DirectoryContentListsOneLevel)
{
    file("one", 3);
    file("two", 4);
    folder("sub");
    file("sub/deep", 5);
    ZBAutoreleasePool pool;
    ZTDictionary* content = ZTFileManager::directoryContent(root.c_str(), ZTObject::autoreleasedObject);
    ASSERT_EQ(content->count(), 3u);
    ZTDictionary* one = content->dictionaryForKey("one");
    ASSERT_NE(one, nullptr);
    // The cast relies on the entry of a plain file being an attributes object. A subfolder's entry
    // holds just the "directory" marker, as checked below.
    EXPECT_EQ(static_cast<ZTFileAttributes*>(one)->fileSize(), 3u);
    EXPECT_NE(one->objectForKey("ZTModified"), nullptr);
    EXPECT_NE(one->objectForKey("ZTCreated"), nullptr);
    ZTDictionary* sub = content->dictionaryForKey("sub");
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->count(), 1u);
    EXPECT_STREQ(sub->cStringForKey("directory"), "directory");
    EXPECT_EQ(content->objectForKey("sub/deep"), nullptr);
}

TEST_F(DirectoryTest, AttributesAndListing)
{
    file("f", 12);
    folder("g");
    file(".h", 1);
    ZBAutoreleasePool pool;
    ZTFileAttributes* attributes = ZTFileManager::fileAttributesAtPath((root + "/f").c_str(), true);
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->fileSize(), 12u);
    struct stat status;
    ASSERT_EQ(stat((root + "/f").c_str(), &status), 0);
    EXPECT_EQ(attributes->fileModificationDate(), static_cast<unsigned>(status.st_mtime));
    ZTFileAttributes* folderAttributes = ZTFileManager::fileAttributesAtPath((root + "/g").c_str(), true);
    ASSERT_NE(folderAttributes, nullptr);
    // A folder carries no size key at all, and fileSize turns the absent key into 0.
    EXPECT_EQ(folderAttributes->objectForKey("ZTFileSize"), nullptr);
    EXPECT_EQ(folderAttributes->fileSize(), 0u);
    EXPECT_NE(folderAttributes->objectForKey("ZTModified"), nullptr);
    EXPECT_EQ(ZTFileManager::fileAttributesAtPath((root + "/none").c_str(), true), nullptr);

    // A date written as property-list text is read back; anything unparsable is 0.
    ZTFileAttributes* text = new ZTFileAttributes(ZTObject::autoreleasedObject);
    text->setCStringForKey("01-02-2003 10:20:30", "ZTModified");
    // The text is day-month-year in UTC: 1 February 2003 starts at 1044057600, and 10:20:30 adds
    // 37230 seconds. Read month first it would give 1041502830.
    EXPECT_EQ(text->fileModificationDate(), 1044094830u);
    text->setCStringForKey("someday", "ZTModified");
    EXPECT_EQ(text->fileModificationDate(), 0u);

    ZTArray* names = ZTFileManager::readContentsOfDirectory(root.c_str(), ZTObject::autoreleasedObject);
    ASSERT_NE(names, nullptr);
    std::vector<std::string> listed;
    for (int i = 0; i < names->count(); i++) listed.push_back(static_cast<ZTString*>(names->objectAtIndex(i))->cString());
    std::sort(listed.begin(), listed.end());
    // Unlike the walk, this listing includes hidden names, but not "." and "..".
    EXPECT_EQ(listed, (std::vector<std::string>{".h", "f", "g"}));
    // A folder that cannot be read gives null, so callers can tell it from an empty list.
    EXPECT_EQ(ZTFileManager::readContentsOfDirectory((root + "/none").c_str(), ZTObject::autoreleasedObject), nullptr);
}

} // namespace
