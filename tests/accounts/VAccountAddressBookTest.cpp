// The address book of a file-stored account: created on first use, entries with the name and
// address as given, distinct entries for addresses added within the same seconds, and no
// creation when the caller does not allow it.

// system
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VAccountLocal.h"

// this folder
#include "tests/domains/DomainTestSupport.h"

namespace {

// Runs the address book against real account files in a temporary folder. SetUp creates and opens
// the account ann there, and freshAccount makes further ones beside it for the test that needs
// accounts with no book yet. The tests add addresses through the account, then open the data set
// and look at its entries directly through attribute. Each opened book is closed before its
// account is let go.
class AddressBook : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        // mkdtemp writes the unique name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/addrbook.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        folder = dir;
        // The files are created from the name without its extension, while openAccount takes the
        // full path with it, hence two strings.
        base = ZBRef<ZTString>::adopt(new ZTString((folder + "/ann").c_str(), ZTObject::plainObject));
        path = ZBRef<ZTString>::adopt(new ZTString((folder + "/ann.macnt").c_str(), ZTObject::plainObject));
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        ASSERT_EQ(VAccountLocal::createAccountFiles(base.get(), &VAccount::FolderAccountExtension, s.get()), nullptr);
        ZTError error = nullptr;
        ann = ZBRef<VAccountLocal>::adopt(VAccountLocal::openAccount("ann", one, path.get(),
                                                                     &VAccount::FolderAccountExtension, nullptr, error));
        ASSERT_EQ(error, nullptr);
    }
    void TearDown() override
    {
        // The account is let go before its folder is deleted and before the base fixture ends.
        ann = nullptr;
        (void)std::system(("rm -rf " + folder).c_str());
        DomainsFixture::TearDown();
    }
    // Gives a marker text when the attribute is missing or not a string, so that absence can be
    // told from a value that is present but empty.
    std::string attribute(VDataSet* book, const std::string& entry, const char* name)
    {
        ZTError error = nullptr;
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(book->getEntryAttribute(entry.c_str(), name, error));
        if (!value || !ZTString::inClass(value.get())) return "<none>";
        return static_cast<ZTString*>(value.get())->cString();
    }

    // Uses EXPECT because ASSERT cannot return from a function with a result. The caller checks
    // the reference instead.
    ZBRef<VAccountLocal> freshAccount(const std::string& name)
    {
        ZBRef<ZTString> files = ZBRef<ZTString>::adopt(new ZTString((folder + "/" + name).c_str(), ZTObject::plainObject));
        ZBRef<ZTString> at = ZBRef<ZTString>::adopt(new ZTString((folder + "/" + name + ".macnt").c_str(), ZTObject::plainObject));
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        EXPECT_EQ(VAccountLocal::createAccountFiles(files.get(), &VAccount::FolderAccountExtension, s.get()), nullptr);
        ZTError error = nullptr;
        return ZBRef<VAccountLocal>::adopt(
            VAccountLocal::openAccount(name.c_str(), one, at.get(), &VAccount::FolderAccountExtension, nullptr, error));
    }

    std::string folder;
    ZBRef<ZTString> base, path;
    ZBRef<VAccountLocal> ann;
};

TEST_F(AddressBook, OpeningWithoutCreationMakesNothing)
{
    ZTError error = nullptr;
    EXPECT_EQ(ann->openAddressBookSet(error, false), nullptr);
    EXPECT_NE(error, nullptr);
    // Asked a second time, to show that the refused first call did not create the book.
    EXPECT_EQ(ann->openAddressBookSet(error, false), nullptr);
}

TEST_F(AddressBook, EntriesAddedTogetherKeepEveryAddress)
{
    ASSERT_EQ(ann->addAddressToAddressBook("joe@example.org", "Joe Bloggs"), nullptr);
    ASSERT_EQ(ann->addAddressToAddressBook("kim@example.org", ""), nullptr);
    ASSERT_EQ(ann->addAddressToAddressBook("lee@example.org", "Lee"), nullptr);
    ZTError error = nullptr;
    // Creation is not allowed here, so the book has to exist already from the additions above.
    VDataSet* book = ann->openAddressBookSet(error, false);
    ASSERT_NE(book, nullptr) << (error != nullptr ? error->cString() : "");
    std::string found;
    // The three additions fall into one or two two-second windows: every address is kept.
    for (const char* email : {"joe@example.org", "kim@example.org", "lee@example.org"}) {
        bool seen = false;
        // Entry names come from the time halved, so the search starts two windows back. At second
        // 2001 it tries stamps 998, 999 and 1000, which covers seconds 1996 to 2001. The upper
        // bound is read anew on each pass, in case the clock moves on.
        for (unsigned stamp = ZTGMTNonExactTime() / 2 - 2; stamp <= ZTGMTNonExactTime() / 2 && !seen; stamp++) {
            // The first digit of the stamp is dropped: 1000 gives "E000".
            std::string name = "E" + std::to_string(stamp).substr(1);
            // Entries that share a stamp differ by a suffix: E000, then E000-1, E000-2 and E000-3.
            for (int n = 0; n < 4 && !seen; n++) {
                std::string entry = n == 0 ? name : name + "-" + std::to_string(n);
                if (attribute(book, entry, "addressbook.Email") == email) {
                    seen = true;
                    // Collected as entry=name; so that a missing name would show the marker and
                    // could not pass for the empty one checked below.
                    found += entry + "=" + attribute(book, entry, "addressbook.CommonName") + ";";
                }
            }
        }
        EXPECT_TRUE(seen) << email;
    }
    EXPECT_NE(found.find("=Joe Bloggs;"), std::string::npos) << found;
    EXPECT_NE(found.find("=;"), std::string::npos) << found;  // an empty name stays empty
    book->close();
}

TEST_F(AddressBook, UsersOpeningANewAccountsBookAtOnceAllGetIt)
{
    // The account's first data-set file is made by whichever user comes first; the others
    // open it.
    constexpr int rounds = 20, users = 6;
    int failures = 0;
    for (int round = 0; round < rounds; round++) {
        // The race to create the book exists once per account, so each round needs an account that
        // has none yet.
        ZBRef<VAccountLocal> fresh = freshAccount("new" + std::to_string(round));
        ASSERT_TRUE(fresh);
        std::atomic<int> ready{0}, failed{0};
        std::vector<std::thread> threads;
        for (int n = 0; n < users; n++)
            threads.emplace_back([&] {
                // Each thread reports in and then waits for the other five, so that the opens
                // start close together. Without this an early thread could finish before the last
                // one starts.
                ready.fetch_add(1);
                while (ready.load() < users) std::this_thread::yield();
                // Each thread has its own error variable, and failures go to an atomic counter,
                // since the lambda shares the rest by reference.
                ZTError error = nullptr;
                VDataSet* book = fresh->openAddressBookSet(error, true);
                if (book == nullptr) failed.fetch_add(1);
                else book->close();
            });
        // The threads use locals of this round, so they must end before the count is read and the
        // round's variables go away.
        for (std::thread& thread : threads) thread.join();
        failures += failed.load();
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
