// The account name hash and its index text, and the placement of accounts in subfolders.

// system
#include <cstdio>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// domains
#include "domains/VDomainFile.h"
#include "domains/VDomainHash.h"
#include "tests/kernel/KernelTestSupport.h"

namespace {

// Checks how an account name and a foldering method become a relative path, and how an in-memory
// hash keeps accounts, aliases, placeholders and subfolders. Each hash test fills its own
// VDomainHash, so no state passes between tests. A subfolder has to be known to the hash before an
// account can be added in it. Errors come back as pointers compared by address, with null for
// success. The last test writes a hash out as text and loads that text into a second hash.
TEST(VDomainFoldering, EveryMethodPlacesNamesAsDocumented)
{
    // The paths are fixed expectations, so a change in the hashing shows up here. The two-letter
    // methods have edge cases: with one level "a" gives just "a.sub", while with two levels a
    // missing second letter, or the dot in "j.doe", becomes "_".
    struct Case {
        const char* method;
        const char* name;
        const char* path;
    } cases[] = {
        {nullptr, "Abc", "abc"},
        {"flat", "abc", "abc"},
        {"Hashed 1 Level", "abc", "gf.sub/abc"},
        {"Hashed 2 Levels", "abc", "rt.sub/n.sub/abc"},
        {"Hashed 1 Level", "postmaster", "zb.sub/postmaster"},
        {"Hashed 2 Levels", "postmaster", "gd.sub/o.sub/postmaster"},
        {"Hashed 1 Level", "a", "hn.sub/a"},
        {"Hashed 2 Levels", "a", "bg.sub/n.sub/a"},
        {"2 Letters 1 Level", "abc", "ab.sub/abc"},
        {"2 Letters 1 Level", "a", "a.sub/a"},
        {"2 Letters 2 Levels", "abc", "a.sub/b.sub/abc"},
        {"2 Letters 2 Levels", "a", "a.sub/_.sub/a"},
        {"2 Letters 2 Levels", "j.doe", "j.sub/_.sub/j.doe"},
    };
    for (const Case& c : cases) {
        const char* method = nullptr;
        // Names are matched by text, but the pointer passed on is the table's own entry. A case
        // without a method skips the loop and passes null.
        for (int i = 0; c.method != nullptr && VDomain::folderingMethods[i] != nullptr; i++)
            if (std::string(VDomain::folderingMethods[i]) == c.method) method = VDomain::folderingMethods[i];
        std::string path = VDomainFile::accountFileName(c.name, method);
        EXPECT_EQ(path, c.path) << (c.method ? c.method : "none") << " " << c.name;
        std::size_t slash = path.rfind('/');
        // Only the folder part is checked: "rt.sub/n.sub/abc" is cut at its last slash to
        // "rt.sub/n.sub". A path without a slash gives the empty string, which must count as a
        // valid subfolder too.
        EXPECT_TRUE(VDomainHash::isSubfolderForm(slash == std::string::npos ? "" : path.substr(0, slash).c_str()));
    }
}

TEST(VDomainHash, AccountsAliasesAndRenames)
{
    VDomainHash hash;
    ASSERT_EQ(hash.addAccountToHash("John", 0, "", -1), nullptr);
    // Names differing only in case are the same account, so "john" collides with the stored
    // "John".
    EXPECT_EQ(hash.addAccountToHash("john", 1, "", -1), &VDomainHash::NameExistsError);
    // Refused until subfolderIndex has registered "ma.sub"; the same call then succeeds.
    EXPECT_EQ(hash.addAccountToHash("mary", 1, "ma.sub", -1), &VDomainHash::NoSubfolderError);
    (void)hash.subfolderIndex("ma.sub");
    ASSERT_EQ(hash.addAccountToHash("mary", 1, "ma.sub", -1), nullptr);
    // The last argument is the account limit: two accounts are stored, so a limit of 2 refuses a
    // third, while the -1 used elsewhere sets none.
    EXPECT_EQ(hash.addAccountToHash("zed", 0, "", 2), &VDomainHash::LimitError);
    EXPECT_EQ(hash.accountCount(), 2u);

    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(new ZTArray(3, ZTObject::plainObject));
    aliases->addCString("jj");
    aliases->addCString("mary");  // taken by an account
    aliases->addCString("bad/name");
    // An error here does not mean nothing was stored: "jj" is kept, and the array is cut down to
    // what was accepted.
    EXPECT_NE(hash.setAccountAliasesInHash(aliases.get(), "john", nullptr), nullptr);
    EXPECT_EQ(aliases->count(), 1);  // only the stored alias stays
    char real[255];
    // Without a buffer for the real name an alias is not reported; with one, the same alias is
    // found in any letter case and resolves to its account.
    EXPECT_FALSE(hash.accountOrAliasExistsByHash("jj", nullptr));
    ASSERT_TRUE(hash.accountOrAliasExistsByHash("JJ", &real));
    EXPECT_STREQ(real, "john");

    bool moved = false;
    // A change of case alone is refused, because the folded new name is already taken by the
    // account itself.
    EXPECT_EQ(hash.renameAccountInHash("john", "JOHN", "", &moved), &VDomainHash::NameExistsError);
    ASSERT_EQ(hash.renameAccountInHash("john", "jack", "ma.sub", &moved), nullptr);
    EXPECT_TRUE(moved);
    // The alias was set for "john" and must follow the account to its new name.
    ASSERT_TRUE(hash.accountOrAliasExistsByHash("jj", &real));
    EXPECT_STREQ(real, "jack");
    std::string path;
    const char* ext = nullptr;
    ASSERT_TRUE(hash.findAccountFile("Jack", path, &ext));
    EXPECT_EQ(path, "ma.sub/jack");
    EXPECT_STREQ(ext, "macnt");

    bool removed = false;
    ASSERT_EQ(hash.removeAccountFromHash("jack", &removed), nullptr);
    EXPECT_TRUE(removed);
    // Removing an account takes its aliases along; otherwise "jj" would lead to a name that is
    // gone.
    EXPECT_FALSE(hash.accountOrAliasExistsByHash("jj", &real));
    EXPECT_EQ(hash.accountCount(), 1u);
    // "mary" is still stored, so the empty result comes from the limit: 0 means no entries, not
    // unlimited.
    ZBRef<ZTDictionary> none = ZBRef<ZTDictionary>::adopt(hash.listAccountsByHash(nullptr, 0));
    EXPECT_EQ(none->count(), 0u);
}

TEST(VDomainHash, ALimitedListHoldsTheFirstNamesThatPass)
{
    VDomainHash hash;
    // Names go in from highest to lowest, so the expected ascending lists cannot come from
    // insertion order.
    for (int i = 499; i >= 0; i--) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%03d", i % 2 ? "odd" : "even", i);
        ASSERT_EQ(hash.addAccountToHash(name, 0, "", -1), nullptr);
    }
    // The filter ignores case and matches anywhere in the name. For "7", 5 * 9 * 9 = 405 of the
    // numbers 000 to 499 lack that digit, which leaves 95. "even" sorts before "odd", so even070
    // comes first although odd007 has a lower number.
    struct {
        const char* filter;
        int limit;
        unsigned int count;
        const char* first;
        const char* last;
    } cases[] = {{nullptr, 10, 10, "even000", "even018"}, {"ODD", 3, 3, "odd001", "odd005"},
                 {"7", 1000, 95, "even070", "odd497"}};
    for (const auto& c : cases) {
        ZBRef<ZTDictionary> listed = ZBRef<ZTDictionary>::adopt(hash.listAccountsByHash(c.filter, c.limit));
        // Must stop the test on a mismatch, since the index of the last key below needs a list
        // that is not empty.
        ASSERT_EQ(listed->count(), c.count) << c.limit;
        EXPECT_STREQ(listed->keyAtIndex(0), c.first);
        EXPECT_STREQ(listed->keyAtIndex(listed->count() - 1), c.last);
    }
}

TEST(VDomainHash, LongNamesAreStoredUpToTheAddressLimit)
{
    VDomainHash hash;
    std::string longest(254, 'a');
    EXPECT_EQ(hash.addAccountToHash(longest.c_str(), 0, "", -1), nullptr);
    // 254 characters is the longest name accepted; one more is refused with an error instead of
    // being shortened.
    EXPECT_EQ(hash.addAccountToHash(std::string(255, 'b').c_str(), 0, "", -1), &VDomainHash::StoreError);
    std::string path;
    EXPECT_TRUE(hash.findAccountFile(longest.c_str(), path, nullptr));
}

TEST(VDomainHash, PlaceholdersMergeWithDataOfTheSameFolderOnly)
{
    VDomainHash hash;
    (void)hash.subfolderIndex("x.sub");
    ASSERT_EQ(hash.addAccountToHash("x", VDomainHash::kindPlaceholder, "", -1), nullptr);
    // Data in the placeholder's own folder takes over the entry, so this is not a duplicate name.
    ASSERT_EQ(hash.addAccountToHash("x", 0, "", -1), nullptr);
    ASSERT_EQ(hash.addAccountToHash("y", VDomainHash::kindPlaceholder, "", -1), nullptr);
    // "x.sub" is registered above, so the refusal is due to the placeholder for "y" sitting in
    // another folder.
    EXPECT_EQ(hash.addAccountToHash("y", 0, "x.sub", -1), &VDomainHash::SplitFilesError);
    // Only "y" is still a placeholder and becomes an "mbox" account; "x" already has data and
    // stays "macnt".
    hash.convertPlaceholders();
    std::string path;
    const char* ext = nullptr;
    ASSERT_TRUE(hash.findAccountFile("x", path, &ext));
    EXPECT_STREQ(ext, "macnt");
    ASSERT_TRUE(hash.findAccountFile("y", path, &ext));
    EXPECT_STREQ(ext, "mbox");
}

TEST(VDomainHash, IndexTextRoundTripsAndBadLinesDiscardEverything)
{
    VDomainHash hash;
    (void)hash.subfolderIndex("ab.sub/c.sub");
    ASSERT_EQ(hash.addAccountToHash("one", 0, "", -1), nullptr);
    ASSERT_EQ(hash.addAccountToHash("two", 1, "ab.sub/c.sub", -1), nullptr);
    std::string text = hash.indexText();
    VDomainHash copy;
    int bad = 0;
    // The copy never had "ab.sub/c.sub" registered, so loading must bring in the subfolders as
    // well as the accounts.
    ASSERT_TRUE(copy.loadIndexText(text.data(), text.size(), bad));
    EXPECT_EQ(copy.indexText().size(), text.size());
    std::string path;
    ASSERT_TRUE(copy.findAccountFile("two", path, nullptr));
    EXPECT_EQ(path, "ab.sub/c.sub/two");

    const std::string hostile[] = {
        "x\tmacnt\t\"../../etc\"\n",     // traversal
        "x\tmacnt\t\"/tmp\"\n",          // absolute
        "x\tmacnt\t\".a.sub\"\n",        // hidden
        "x\tmacnt\tab.sub\n",            // not quoted
        "x\tnope\t\"\"\n",               // unknown extension
        "x macnt \"\"\n",                // no tab
        "../x\tmacnt\t\"\"\n",           // bad name
        "x\tmacnt\t\"\"\nx\tmacnt\t\"\"\n",  // twice
        std::string("x\tmacnt\t\"\0/../etc\"\n", 19),  // a NUL hiding traversal
        std::string("x\0/y\tmacnt\t\"\"\n", 14),        // a NUL cutting the name short
    };
    for (const std::string& line : hostile) {
        // The valid lines come first, so a count of zero proves that entries already read from the
        // same text are dropped as well.
        std::string body = text + line;
        EXPECT_FALSE(copy.loadIndexText(body.data(), body.size(), bad)) << line;
        EXPECT_EQ(copy.accountCount(), 0u) << line;
    }
    // Empty text is a valid index with no accounts, not an error.
    ASSERT_TRUE(copy.loadIndexText("", 0, bad));
    EXPECT_EQ(copy.accountCount(), 0u);
}

}  // namespace
