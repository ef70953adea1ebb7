// The web interface files of the domains: a domain's own file before the stock one, the caches
// (the no-own-file marker, flushes, a subfolder told by identity), the WebUser strings with
// their reload, names refused, files over 1 MiB refused whole, a file appended to a buffer, and
// the listings.

// system
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTUnixError.h"

// domains
#include "domains/VDomainLocal.h"
#include "domains/VDomainWebFiles.h"

// tests
#include "tests/support/LocalDomainRig.h"

namespace {

namespace fs = std::filesystem;

// The extension is given without its dot: "page" with this constant names page.html.
constinit const ZTConstantString HTMLExtension{"html"};
constinit const ZTConstantString SettingsFolder{"Settings"};

// Adopts the reference a lookup hands back, so a call nested in an expectation releases its data.
// A null result becomes "<null>", which keeps a refused or missing file distinct from an empty
// one, whose text is "".
std::string text(ZTMutableData* data)
{
    ZBRef<ZTMutableData> held = ZBRef<ZTMutableData>::adopt(data);
    return held ? std::string(held->bytes(), held->length()) : std::string("<null>");
}

// Makes the parent folders first, since a domain's own web folders may not exist yet. The
// temporary stream closes at the end of its statement, so the bytes are in the file before the
// next lookup.
void write(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Each test starts with a small stock tree and one domain, web.test, for which no own web files
// have been written. A test adds those under own when it needs them.
class DomainWebFiles : public LocalDomainRig {
protected:
    void SetUp() override
    {
        makeBase("pelum-webfiles");
        app = base + "/app";
        write(app + "/WebUser/page.html", "stock page");
        write(app + "/WebUser/Account/box.html", "stock box");
        write(app + "/WebUser/Strings.data", "{ Hello = \"stock hello\"; Both = stock; List = (a, b); }");
        write(app + "/WebAdmin/Settings/Form.html", "stock form");
        // Stock files are found under this folder, so it is set before the domains start.
        ApplicationDirectoryName =
            ZBRef<ZTString>::adopt(new ZTString(app.c_str(), ZTObject::plainObject));
        startDomains();
        ASSERT_EQ(VDomainLocal::createDomain("web.test", nullptr), nullptr);
        // Only a path, with its closing slash so that names can be appended; write() makes the
        // folder on first use.
        own = base + "/Domains/web.test/WebUser/";
    }
    // The directory name and the cache switch are globals that outlive the fixture, so both are
    // put back for the next test, after the domains that use them have stopped.
    void TearDown() override
    {
        stopDomains();
        ApplicationDirectoryName = nullptr;
        UseWebPageCache = true;
        removeBase();
    }
    std::string app, own;
};

TEST_F(DomainWebFiles, OwnFilesStockFilesAndTheCache)
{
    VDomain* d = domain("web.test");
    // Name and extension together form the cache key: the marker left by "page" with "html" is the
    // one that answers for "page.html" below.
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page", &HTMLExtension, nullptr)), "stock page");
    // The marker: the domain asked its storage once, so a file added later waits for a flush.
    write(own + "page.html", "own page");
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page.html", nullptr, nullptr)), "stock page");
    d->webFiles().flushLocalWebUserCache();
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page.html", nullptr, nullptr)), "own page");
    // The cached copy hides the change on disk until this name is uncached.
    write(own + "page.html", "changed");
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page.html", nullptr, nullptr)), "own page");
    d->webFiles().unCacheWebUserInterfaceFile("page.html", nullptr);
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page.html", nullptr, nullptr)), "changed");
    // Without the server's cache every request reads the file.
    UseWebPageCache = false;
    // The cache still holds "changed" from the lookup above, so getting "uncached" shows that it
    // is bypassed for reading too.
    write(own + "page.html", "uncached");
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("page.html", nullptr, nullptr)), "uncached");
    UseWebPageCache = true;

    // A subfolder is one of the two constants; another object of the same text reads the file
    // but gets no cache.
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("box.html", nullptr, &VDomainWebFiles::WebUserAccountDirectoryName)),
              "stock box");
    ZBRef<ZTString> lookalike = ZBRef<ZTString>::adopt(new ZTString("Account", ZTObject::plainObject));
    write(own + "Account/box.html", "own box");
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("box.html", nullptr, lookalike.get())), "own box");
    // The read through the lookalike found the own file but left the constant's marker in place,
    // so this lookup still gets the stock box.
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("box.html", nullptr, &VDomainWebFiles::WebUserAccountDirectoryName)),
              "stock box");

    // The prototype is a copy of its own; the stock one for no domain.
    EXPECT_EQ(text(VDomainWebFiles::getWebUserPrototype(nullptr, "page", &HTMLExtension, nullptr)), "stock page");
    for (const char* bad : {"../page.html", ".hidden", "a/b", "a\\b", ""})
        EXPECT_EQ(text(d->webFiles().getWebUserCachedFile(bad, nullptr, nullptr)), "<null>") << bad;
}

TEST_F(DomainWebFiles, LargeFilesAreRefusedWhole)
{
    VDomain* d = domain("web.test");
    // The limit is inclusive: a file of exactly maxWebInterfaceFile bytes is served, one byte more
    // is refused.
    write(own + "big.html", std::string(VDomainWebFiles::maxWebInterfaceFile, 'x'));
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("big.html", nullptr, nullptr)).size(),
              VDomainWebFiles::maxWebInterfaceFile);
    // Without this flush the cached full-size copy would answer, and the larger file would never
    // be read.
    d->webFiles().flushLocalWebUserCache();
    write(own + "big.html", std::string(VDomainWebFiles::maxWebInterfaceFile + 1, 'x'));
    ZTError refusal = nullptr;
    EXPECT_EQ(text(d->webFiles().getWebUserCachedFile("big.html", nullptr, nullptr, &refusal)), "<null>");
    EXPECT_EQ(refusal, &VDomainWebFiles::WebFileTooLargeError);
    // Stock files have the same limit; this lookup has no error argument and tells the refusal by
    // null alone.
    write(app + "/WebAdmin/huge.gif", std::string(VDomainWebFiles::maxWebInterfaceFile + 1, 'x'));
    EXPECT_EQ(text(VDomainWebFiles::getDefaultWebInterfaceFile("huge.gif", nullptr, VDomain::webAdminInterface)),
              "<null>");
}

TEST_F(DomainWebFiles, AFileAppendedFollowsTheBufferAndAFailureLeavesItAsItWas)
{
    write(app + "/WebAdmin/page.txt", "stock text");
    write(app + "/WebAdmin/huge.txt", std::string(VDomainWebFiles::maxWebInterfaceFile + 1, 'x'));
    ZBMutableData out;
    out.appendCString("HEAD");
    EXPECT_TRUE(VDomainWebFiles::appendDefaultWebInterfaceFile("page.txt", nullptr, VDomain::webAdminInterface,
                                                               out, 300));
    EXPECT_EQ(std::string(out.bytes(), out.length()), "HEADstock text");
    // The last argument asks for spare room after the file: "HEAD" and "stock text" make 14 bytes,
    // so the capacity must be at least 314.
    EXPECT_GE(out.capacity(), out.length() + 300);
    struct {
        const char* name;
        ZTError error;
    } const failures[] = {{"missing.txt", ZTUnixError(ENOENT)}, {"huge.txt", &VDomainWebFiles::WebFileTooLargeError}};
    for (const auto& failure : failures) {
        // This call takes a full path and returns the error itself, where the default one takes a
        // name and returns a bool. Both failures use the same buffer, so bytes left by the first
        // would show in the second as well.
        EXPECT_EQ(VDomainWebFiles::appendWebInterfaceFile((app + "/WebAdmin/" + failure.name).c_str(), out, 0),
                  failure.error)
            << failure.name;
        EXPECT_EQ(std::string(out.bytes(), out.length()), "HEADstock text") << failure.name;
    }
    EXPECT_FALSE(VDomainWebFiles::appendDefaultWebInterfaceFile("../page.txt", nullptr, VDomain::webAdminInterface,
                                                                out, 0));
}

TEST_F(DomainWebFiles, StringsOwnStockAndMissing)
{
    VDomain* d = domain("web.test");
    EXPECT_STREQ(d->webFiles().getWebUserString("Hello")->cString(), "stock hello");
    // A missing string yields a message that can be shown, never null, while a missing array
    // yields null.
    EXPECT_NE(std::string(d->webFiles().getWebUserString("Nothing")->cString()).find("String is not found"),
              std::string::npos);
    EXPECT_EQ(d->webFiles().getWebUserStringArray("Nothing"), nullptr);
    ASSERT_NE(d->webFiles().getWebUserStringArray("List"), nullptr);
    // The own file defines only Both, so Hello must still come from the stock file: the fallback
    // is made per key, not per file.
    write(own + "Strings.data", "{ Both = own; }");
    // Uncaching the strings file makes the strings reload, and its name matches whatever the case.
    d->webFiles().unCacheWebUserInterfaceFile("strings.data", nullptr);
    EXPECT_STREQ(d->webFiles().getWebUserString("Both")->cString(), "own");
    EXPECT_STREQ(d->webFiles().getWebUserString("Hello")->cString(), "stock hello");
    fs::remove(own + "Strings.data");
    d->webFiles().unCacheWebUserInterfaceFile("Strings.data", nullptr);
    EXPECT_STREQ(d->webFiles().getWebUserString("Both")->cString(), "stock");
}

TEST_F(DomainWebFiles, InterfaceFilesOfBothInterfacesAndTheirListings)
{
    VDomain* d = domain("web.test");
    write(base + "/Domains/web.test/WebAdmin/Settings/Form.html", "own form");
    ZTError error = nullptr;
    // The folder may be given apart or inside the name. SettingsFolder is this test's own object,
    // so here the text of the folder counts, not its identity.
    EXPECT_EQ(text(d->getWebInterfaceFile("Form.html", &SettingsFolder, error, VDomain::webAdminInterface)), "own form");
    EXPECT_EQ(text(d->getWebInterfaceFile("Settings/Form.html", nullptr, error, VDomain::webAdminInterface)), "own form");
    EXPECT_EQ(text(d->getWebInterfaceFile("Secret/Form.html", nullptr, error, VDomain::webAdminInterface)), "<null>");
    EXPECT_EQ(text(VDomainWebFiles::getDefaultWebInterfaceFile("Form.html", &SettingsFolder, VDomain::webAdminInterface)),
              "stock form");
    write(own + "Lists/index.html", "lists");
    ZBRef<ZTDictionary> lists = ZBRef<ZTDictionary>::adopt(
        d->listWebInterfaceFiles(&VDomainWebFiles::WebUserListsDirectoryName, error, VDomain::webUserInterface));
    ASSERT_TRUE(lists);
    EXPECT_NE(lists->objectForKey("index.html"), nullptr);
    // Settings belongs to the admin interface, so listing it for the user interface is refused as
    // an illegal name.
    EXPECT_EQ(d->listWebInterfaceFiles(&SettingsFolder, error, VDomain::webUserInterface), nullptr);
    EXPECT_EQ(error, &VDomainWebFiles::IllegalWebFileNameError);
}

// A file named like one of the interface's folders would stand where the folder goes, and every
// file of that folder would fail after it.
TEST_F(DomainWebFiles, AFileNamedLikeAnInterfaceFolderIsRefused)
{
    VDomain* d = domain("web.test");
    // "lists" and "MONITORS" differ from the folders' names in case, so the comparison has to
    // ignore it.
    struct Case {
        const char* name;
        VDomain::webInterface which;
    } cases[] = {
        {"Account", VDomain::webUserInterface}, {"lists", VDomain::webUserInterface},
        {"Settings", VDomain::webAdminInterface}, {"MONITORS", VDomain::webAdminInterface},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(d->webFiles().putWebInterfaceFile("x", 1, c.name, nullptr, c.which),
                  &VDomainWebFiles::IllegalInterfaceFileNameError)
            << c.name;
    }
    EXPECT_FALSE(fs::exists(own + "Account"));
    EXPECT_EQ(d->webFiles().putWebInterfaceFile("box", 3, "Account/box.html", nullptr, VDomain::webUserInterface),
              nullptr);
    // Only the whole name is reserved: "Accounts" merely begins like a folder and is stored.
    EXPECT_EQ(d->webFiles().putWebInterfaceFile("page", 4, "Accounts", nullptr, VDomain::webUserInterface), nullptr);
    ZTError error = nullptr;
    EXPECT_EQ(text(d->getWebInterfaceFile("Account/box.html", nullptr, error, VDomain::webUserInterface)), "box");
}

}  // namespace
