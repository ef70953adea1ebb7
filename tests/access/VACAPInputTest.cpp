// ACAP sessions on a real listener over a file-stored account, with the account's address-book
// API as the second reader of the same data: addresses the account layer adds are listed by
// ACAP SEARCH, and what ACAP stores is read back through openAddressBookSet; and the close of a
// silent session.

// system
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VIPLists.h"
#include "kernel/VListener.h"
#include "kernel/VStreamLogin.h"

// directory
#include "directory/VDataSet.h"

// accounts and domains
#include "accounts/VAccountLocal.h"
#include "domains/VDomain.h"

// access
#include "access/VACAP.h"

// tests
#include "tests/domains/DomainTestSupport.h"

namespace {

using namespace kerneltest;

std::string theFolder;

ZBRef<ZTString> text(const std::string& s)
{
    return ZBRef<ZTString>::adopt(new ZTString(s.c_str(), ZTObject::plainObject));
}

// A domain whose one account "ann" is stored in files, as a local domain's are.
class FileDomain : public domaintest::TestDomain {
public:
    using TestDomain::TestDomain;
    VDomainAccount* openPhysicalAccount(const char* name, ZTError& error, unsigned int*) override
    {
        if (std::string(name) != "ann") {
            error = &VAccount::AccountNotFoundError;
            return nullptr;
        }
        ZBRef<ZTString> path = text(theFolder + "/ann.macnt");
        VAccountLocal* ann =
            VAccountLocal::openAccount("ann", this, path.get(), &VAccount::FolderAccountExtension, nullptr, error);
        if (ann != nullptr) ann->domainAccessModes().enableAll();
        return ann;
    }
};

VLoginAccount* openAnn(const char* name, ZTError& error, unsigned int*, char (*address)[255], char (*)[255],
                       unsigned int*)
{
    if (address != nullptr) std::snprintf(*address, 255, "%s@files.test", name);
    std::string full = std::string(name) + "@files.test";
    return VDomain::openNamedAccount(full.c_str(), error, nullptr, nullptr, nullptr, nullptr);
}

constinit const VStreamLogin::AccountOpener annOpener{openAnn, &VDomain::BadAccountNameError,
                                                      &VDomain::AccountShouldProxy, &VDomain::AccountHasMovedError};

class ACAPAddressBook : public domaintest::DomainsFixture {
protected:
    void SetUp() override
    {
        DomainsFixture::SetUp();
        char folder[] = "/tmp/acapbook.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        theFolder = folder;
        (void)new FileDomain("files.test");
        ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
        settings->setCStringForKey("ann pw", "Password");
        ASSERT_EQ(VAccountLocal::createAccountFiles(text(theFolder + "/ann").get(), &VAccount::FolderAccountExtension,
                                                    settings.get()),
                  nullptr);
        ZTError error = nullptr;
        ann = static_cast<VAccountLocal*>(openAnn("ann", error, nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(ann, nullptr) << error->cString();
        VIPLists::init();
        VStreamLogin::setAccountOpener(&annOpener);
        if (DefaultServerStrings == nullptr)
            DefaultServerStrings =
                ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
        port = freePort();
        module = new VACAP();
        std::ofstream(std::string(SettingsDirectoryName->cString()) + "/ACAP.settings")
            << "{ LogLevel = 5; Listener = { MaxInputChannels = 4; Ports = ( { PortNumber = " << port << "; } ); }; }";
        ASSERT_TRUE(module->restoreSettings());
        ASSERT_TRUE(eventually([this] {
            int fd = connectTo(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }
    void TearDown() override
    {
        module->shutdown();
        module->close();
        module->release();
        VStreamLogin::setAccountOpener(nullptr);
        if (ann != nullptr) ann->close();
        (void)std::system(("rm -rf " + theFolder).c_str());
        DomainsFixture::TearDown();
    }
    // A logged-in connection.
    int open()
    {
        int fd = connectTo(port);
        EXPECT_GE(fd, 0);
        EXPECT_NE(readUntil(fd, "\r\n").find("* ACAP (IMPLEMENTATION "), std::string::npos);
        EXPECT_TRUE(sendAll(fd, "a LOGIN ann \"ann pw\"\r\n"));
        EXPECT_EQ(readUntil(fd, "\r\n"), "a OK \"completed\"\r\n");
        return fd;
    }
    std::string attribute(const std::string& entry, const char* name)
    {
        ZTError error = nullptr;
        ZBOpened<VDataSet> book(ann->openAddressBookSet(error, false));
        if (!book) return "<no book>";
        ZBRef<ZTObject> value = ZBRef<ZTObject>::adopt(book->getEntryAttribute(entry.c_str(), name, error));
        if (!value || !ZTString::inClass(value.get())) return "<none>";
        return static_cast<ZTString*>(value.get())->cString();
    }

    VAccountLocal* ann = nullptr;
    VACAP* module = nullptr;
    unsigned short port = 0;
};

TEST_F(ACAPAddressBook, TheAccountsAddressBookAndACAPReadEachOther)
{
    int fd = open();
    // Nothing yet: the set is not there, and SEARCH answers only OK.
    ASSERT_TRUE(sendAll(fd, "b SEARCH \"/addressbook/~/\" RETURN (\"addressbook.Email\")\r\n"));
    EXPECT_EQ(readUntil(fd, "b OK"), "b OK \"completed\"\r\n");

    // The account layer adds an address ("take the sender's address"); ACAP lists it.
    ASSERT_EQ(ann->addAddressToAddressBook("joe@example.org", "Joe \"Jo\" Bloggs"), nullptr);
    ASSERT_TRUE(sendAll(fd, "c SEARCH \"/addressbook/~/\" RETURN (\"addressbook.CommonName\" \"addressbook.Email\")\r\n"));
    std::string listed = readUntil(fd, "c OK");
    EXPECT_NE(listed.find(" \"Joe \\\"Jo\\\" Bloggs\" \"joe@example.org\"\r\nc MODTIME \""), std::string::npos) << listed;
    EXPECT_EQ(listed.rfind("c ENTRY \"E", 0), 0u) << listed;

    // ACAP stores an entry, with a value of two lines; the address book reads it.
    ASSERT_TRUE(sendAll(fd, "d STORE (\"/addressbook/~/Kim\" \"addressbook.Email\" \"kim@example.org\" "
                            "\"addressbook.CommonName\" {9+}\r\nKim\r\nLee\")\r\n"));
    EXPECT_EQ(readUntil(fd, "d "), "d OK \"completed\"\r\n");
    EXPECT_EQ(attribute("kim", "addressbook.Email"), "kim@example.org");
    EXPECT_EQ(attribute("kim", "addressbook.CommonName"), "Kim\r\nLee\"");

    // A change by ACAP while the account layer adds more: both kept.
    ASSERT_EQ(ann->addAddressToAddressBook("amy@example.org", "Amy"), nullptr);
    ASSERT_TRUE(sendAll(fd, "e STORE (\"/addressbook/~/kim\" NOCREATE \"addressbook.Email\" \"kim@example.net\")\r\n"));
    EXPECT_EQ(readUntil(fd, "e "), "e OK \"completed\"\r\n");
    EXPECT_EQ(attribute("kim", "addressbook.Email"), "kim@example.net");
    ASSERT_TRUE(sendAll(fd, "f SEARCH \"/addressbook/~/\" RETURN (\"addressbook.Email\") "
                            "NOT EQUAL \"entry\" \"i;octet\" \"kim\"\r\n"));
    std::string others = readUntil(fd, "f OK");
    EXPECT_NE(others.find(" \"joe@example.org\"\r\n"), std::string::npos) << others;
    EXPECT_NE(others.find(" \"amy@example.org\"\r\n"), std::string::npos) << others;
    EXPECT_EQ(others.find("kim@"), std::string::npos) << others;
    ::close(fd);
}

TEST_F(ACAPAddressBook, AnEntryTheAccountNamedWithCapitalsIsChangedAndDeletedByItsListedName)
{
    ASSERT_EQ(ann->addAddressToAddressBook("joe@example.org", "Joe"), nullptr);
    int fd = open();
    ASSERT_TRUE(sendAll(fd, "a SEARCH \"/addressbook/~/\"\r\n"));
    std::string listed = readUntil(fd, "a OK");
    ASSERT_EQ(listed.rfind("a ENTRY \"E", 0), 0u) << listed;
    const std::string entry = listed.substr(9, listed.find('"', 9) - 9);

    // Searched by the name it was listed under, with the exact comparator.
    ASSERT_TRUE(sendAll(fd, "s SEARCH \"/addressbook/~/\" EQUAL \"entry\" \"i;octet\" \"" + entry + "\"\r\n"));
    std::string found = readUntil(fd, "s OK");
    EXPECT_EQ(found.rfind("s ENTRY \"" + entry + "\"\r\ns MODTIME ", 0), 0u) << found;

    ASSERT_TRUE(sendAll(fd, "b STORE (\"/addressbook/~/" + entry + "\" NOCREATE \"addressbook.Email\" \"joe@example.net\")\r\n"));
    EXPECT_EQ(readUntil(fd, "b "), "b OK \"completed\"\r\n");
    EXPECT_EQ(attribute(entry, "addressbook.Email"), "joe@example.net");
    EXPECT_EQ(attribute(entry, "addressbook.CommonName"), "Joe");

    ASSERT_TRUE(sendAll(fd, "c STORE (\"/addressbook/~/" + entry + "\" \"entry\" NIL)\r\n"));
    EXPECT_EQ(readUntil(fd, "c "), "c OK \"completed\"\r\n");
    ASSERT_TRUE(sendAll(fd, "d SEARCH \"/addressbook/~/\"\r\n"));
    std::string left = readUntil(fd, "d OK");
    EXPECT_EQ(left.find(" ENTRY "), std::string::npos) << left;
    ::close(fd);
}

// A client silent past its wait is told why before the connection goes, in ACAP's quoted
// text. The wait before a login is shortened to a second here.
TEST_F(ACAPAddressBook, SilenceBeforeTheLoginEndsWithAQuotedBye)
{
    struct ShortWait {
        ShortWait() { VStream::loginTimeout = 1; }
        ~ShortWait() { VStream::loginTimeout = 60; }
    } shortWait;
    const std::string bye = "* BYE \"autologout, idle for too long\"\r\n";
    // Silent from the start, and silent after a command was answered (the wait starts again).
    for (const char* said : {"", "a NOOP\r\n"}) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(*said == 0 || sendAll(fd, said));
        // Everything until the server closes the connection.
        std::string got = readUntil(fd, "\x01");
        ::close(fd);
        EXPECT_EQ(got.rfind("* ACAP (IMPLEMENTATION ", 0), 0u) << got;
        ASSERT_GE(got.size(), bye.size()) << got;
        EXPECT_EQ(got.substr(got.size() - bye.size()), bye) << got;
    }
}

}  // namespace
