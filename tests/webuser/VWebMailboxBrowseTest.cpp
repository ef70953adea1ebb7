// The mailbox listing on a real mailbox file: the column table, subject order with its
// prefixes, the page window at the 32-bit limits, the matched count after the filter, and the
// header facts kept in the listing memos.

// system
#include <regex>
#include <string>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBSharedHold.h"
#include "foundation/ZTArray.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// web
#include "web/VMutableData.h"

// webuser
#include "webuser/VWebMailboxBrowse.h"

// tests
#include "tests/accounts/MailboxTestSupport.h"
#include "tests/web/WebTestSupport.h"

namespace {

const mailboxWebStrings cells{"<TD^1>^2</TD>", "<TD class=s^1>^2</TD>", "<TH>^2</TH>", "<TH class=s>^2</TH>"};

class MailboxListing : public MailboxTest {
protected:
    void SetUp() override
    {
        MailboxTest::SetUp();
        VWebMailboxColumns::Init();
        box = open(owner, "INBOX");
        view = box->createView(false);
    }
    void TearDown() override
    {
        box->releaseView(view);
        box = nullptr;
        VWebMailboxColumns::Retire();
        MailboxTest::TearDown();
    }
    void add(const std::string& from, const std::string& subject, uint32_t date)
    {
        append(box.get(), "From: " + from + "\nSubject: " + subject + "\n\nbody\n", EmptyMessageFlags, date);
        ZBSharedHold<VMailbox> shared(*box);
        view->mergeNew();
    }
    // The UIDs of the rows, in order, and the page.
    std::vector<int> list(const std::string& query, std::string* text = nullptr, const char* charset = nullptr)
    {
        ZBAutoreleasePool pool;
        TestRequest request;
        request.query(query);
        VMutableData page(256, ZTObject::plainObject);
        page.appendHTML("<TABLE>^U</TABLE> ^k-^p of ^C (^T, ^E unread) sort ^S dir ^d ^iMORE^i");
        webBrowseMailbox(request, page, box.get(), view, VWebMailboxColumns::defaultColumns(), true, parms, modifiers,
                         "M/^0", cells, charset == nullptr, charset, false);
        std::string out(page.bytes(), page.length());
        if (text != nullptr) *text = out;
        std::vector<int> uids;
        std::regex row("NAME=\"MSG\" VALUE=\"(\\d+)\"");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it)
            uids.push_back(std::stoi((*it)[1]));
        return uids;
    }

    TestOwner owner;
    ZBRef<VMailboxLocal> box;
    mailboxView* view = nullptr;
    VWebMailboxViewParms parms;
    VWebMailboxViewModifiers modifiers;
};

TEST(MailboxColumns, NamesKindsAndDefaults)
{
    using namespace VWebMailboxColumns;
    EXPECT_EQ(FindColumnIndex("subject"), subject);
    EXPECT_EQ(FindColumnIndex("RECEIVED"), received);
    EXPECT_EQ(FindColumnIndex("-nothing-"), nothing);
    EXPECT_EQ(FindColumnIndex("Bogus"), nothing);
    EXPECT_EQ(FindColumnIndex(static_cast<const ZTObject*>(nullptr)), unknown);
}

TEST_F(MailboxListing, SubjectsSortPastTheirPrefixesAndTheFilterCountsWhatPassed)
{
    add("Ann <ann@x.test>", "Re: Re: plan", 100);  // 1
    add("bob@x.test", "plan", 200);                // 2
    add("\"Carl\" <c@x.test>", "Fwd: apple", 300);  // 3
    add("Ann <ann@x.test>", "zebra", 400);          // 4
    EXPECT_EQ(list("Sort=2&SDir=1&Limit=10"), (std::vector<int>{3, 2, 1, 4}));
    EXPECT_EQ(list("Sort=2&SDir=0"), (std::vector<int>{4, 1, 2, 3}));
    // From: the display name, else the address.
    EXPECT_EQ(list("Sort=1&SDir=1"), (std::vector<int>{1, 4, 2, 3}));
    std::string text;
    EXPECT_EQ(list("Sort=1&SDir=1&Filter=ann", &text), (std::vector<int>{1, 4}));
    EXPECT_NE(text.find("1-2 of 2 (4, 4 unread)"), std::string::npos) << text;
    EXPECT_EQ(text.find("MORE"), std::string::npos);
    // With another sort column the filter does nothing.
    EXPECT_EQ(list("Sort=4&SDir=1", &text).size(), 4u);
    // The header facts are kept: a stored message never changes under its UID.
    VMailboxMemos::ReadHold hold(box->listingMemos());
    EXPECT_NE(box->listingMemos().find(VMailboxMessageID(1), box->getUIDValidity()), nullptr);
}

// Raw 8-bit names and subjects are read in the page's charset, as the message page reads them;
// on a Latin-1 page they were read as UTF-8 and shown as replacement characters.
TEST_F(MailboxListing, RawEightBitHeadersShowInThePageCharset)
{
    const struct {
        const char* charset;  // null: a UTF-8 page
        const char* name;
        const char* subject;
        const char* shown;  // the two cells as the page has them
    } cases[] = {
        {"ISO-8859-1", "Zo\xEB", "Gr\xFC\xDF" "e", ">Zo&#235;</A></TD><TD>Gr&#252;&#223;e<"},
        {"windows-1251", "\xC8\xE2\xE0\xED", "\xCF\xF0\xE8",
         ">&#1048;&#1074;&#1072;&#1085;</A></TD><TD>&#1055;&#1088;&#1080;<"},
        {nullptr, "Zo\xC3\xAB", "Gr\xC3\xBC\xC3\x9F" "e", ">Zo\xC3\xAB</A></TD><TD>Gr\xC3\xBC\xC3\x9F" "e<"},
    };
    uint32_t date = 100;
    for (const auto& c : cases) {
        add(std::string(c.name) + " <z@x.test>", c.subject, date++);
        std::string text;
        (void)list("Sort=5&SDir=0&Limit=1", &text, c.charset);
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
}

// The filter ignores case beyond ASCII, in the page's charset: "ÄRGER" finds "ärger".
TEST_F(MailboxListing, TheFilterIgnoresTheCaseOfLettersBeyondASCII)
{
    UTF8Converter::init();  // the server's start makes the pages that convert into a charset
    add("a@x.test", "=?utf-8?Q?=C3=84rger_im_Amt?=", 100);                      // 1 Ärger im Amt
    add("a@x.test", "=?utf-8?B?0J/RgNC40LLQtdGC?=", 200);                        // 2 Привет
    add("a@x.test", "=?utf-8?B?zrPOtc65zqwgz4POsc+C?=", 300);                    // 3 γειά σας
    add("a@x.test", "=?utf-8?Q?=C3=96l_und_=C5=81=C3=B3d=C5=BA?=", 400);       // 4 Öl und Łódź
    const struct {
        const char* charset;  // null: a UTF-8 page
        const char* query;    // the filter as the page's form sends it
        std::vector<int> rows;
    } cases[] = {
        {nullptr, "Filter=%C3%A4RGER", {1}},
        {nullptr, "Filter=%D0%BF%D0%A0%D0%98%D0%B2%D0%B5%D0%A2", {2}},
        {nullptr, "Filter=%CE%A3%CE%91%CE%A3", {3}},  // ΣΑΣ: the final sigma too
        {nullptr, "Filter=%C5%82%C3%93D%C5%B9", {4}},
        {nullptr, "Filter=%C3%96RGER", {}},
        {"ISO-8859-1", "Filter=%C4RGER", {1}},
        {"ISO-8859-1", "Filter=%F6L", {4}},
        {"windows-1251", "Filter=%EF%D0%C8", {2}},
        // A browser sends a character the page lacks as "&#N;": "łÓD", "ΣΑΣ".
        {"ISO-8859-1", "Filter=%26%23322%3B%D3D", {4}},
        {"ISO-8859-1", "Filter=%26%23931%3B%26%23913%3B%26%23931%3B", {3}},
    };
    for (const auto& c : cases) {
        modifiers = VWebMailboxViewModifiers();
        EXPECT_EQ(list(std::string("Sort=2&SDir=1&") + c.query, nullptr, c.charset), c.rows) << c.query;
    }
}

TEST_F(MailboxListing, PageWindowAtTheLimits)
{
    for (int i = 0; i < 25; i++) add("a@x.test", "s" + std::to_string(i), 1000 + i);
    std::string text;
    EXPECT_EQ(list("Sort=4&SDir=1&Limit=10&Skip=0", &text), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_NE(text.find("1-10 of 25"), std::string::npos);
    EXPECT_NE(text.find("MORE"), std::string::npos);
    EXPECT_EQ(list("next=1"), (std::vector<int>{11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(list("next=1", &text), (std::vector<int>{21, 22, 23, 24, 25}));
    EXPECT_NE(text.find("21-25 of 25"), std::string::npos);
    // Beyond the end: one page back, then held at the last message; no 32-bit overflow.
    EXPECT_EQ(list("next=1"), (std::vector<int>{21, 22, 23, 24, 25}));
    EXPECT_EQ(list("Limit=5&Skip=2147483647&next=1"), (std::vector<int>{25}));
    EXPECT_EQ(modifiers.skip, 24);
    EXPECT_EQ(list("Limit=2147483647&Skip=2147483647&next=1").size(), 25u);
    EXPECT_EQ(modifiers.skip, 0);
    EXPECT_EQ(list("Limit=3&Skip=0&SDir=0"), (std::vector<int>{25, 24, 23}));
    // Nothing matched: the empty row, and no first row counted.
    EXPECT_TRUE(list("Sort=1&Filter=nobody", &text).empty());
    EXPECT_NE(text.find("colspan=0"), std::string::npos);
    EXPECT_NE(text.find(" 0-0 of 0"), std::string::npos) << text;
}

}  // namespace
