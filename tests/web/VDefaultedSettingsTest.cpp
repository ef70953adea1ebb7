// Defaulted settings forms (updates that store or remove, displays with and without defaults,
// read-only keys), the access-mode form read back through VAccessMode, and the data base
// search page over a small text data base.

// system
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VDataBase.h"

// web
#include "web/VAccessModeWeb.h"
#include "web/VDataBaseWeb.h"
#include "web/VDefaultedSettings.h"
#include "web/VWebForms.h"

// this folder
#include "WebTestSupport.h"

namespace {

// Feeds settings forms the queries a browser would post and compares the resulting text. An update
// test seeds a key, runs one update and reads back what is stored; a display test gives a form its
// own values and defaults and reads the page it fills. For flags, counts and timers, the posted
// number that removes a key is the one the display offers as the default, so both halves must
// change together. The search tests open a small tab-separated file and look for fragments in a
// page built from a marker template.
constinit const ZTConstantString keyFlag{"Flag"}, keyCount{"Count"}, keySize{"Size"}, keyMode{"Mode"},
    keyText{"Text"}, keyTimer{"Timer"}, keyAccess{"AccessModes"};

// The values go in as strings. ZBRef::adopt takes over the reference that new returns, so no extra
// retain is left behind.
ZBRef<VSettings> settings(std::initializer_list<std::pair<const char*, const char*>> values)
{
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    // The setter takes the value first and the key second, the reverse of the pair.
    for (auto& [key, value] : values) s->setCStringForKey(value, key);
    return s;
}

std::string stored(VSettings& s, const ZTString* key)
{
    const ZTObject* value = s.objectForKey(key);
    if (value == nullptr) return "<none>";
    ZBMutableData out;
    // The dump is the text notation of settings: 10K and On stay bare, while -1 and "a b<" come
    // out in quotes. Expected values must be written in that form.
    value->dumpAsText(out);
    return text(out);
}

// Fills the X marker of a tiny page through one display call. The brackets stay around the result,
// so an exact comparison also catches output that lands outside the marker. The callback is a
// plain function pointer, so the lambdas cannot capture and reach their keys as namespace
// constants.
std::string display(const char* query, VSettings* own, VSettings* defaults, const ZTArray* editable,
                    void (*show)(VDefaultedSettings&))
{
    TestRequest request;
    request.query(query);
    VDataPtr page(64);
    page->appendHTML("[^X]");
    VDefaultedSettings form(&request, page.get(), editable, own, defaults);
    show(form);
    return text(*page);
}

}  // namespace

// Runs each query twice: once with the key open to change, once with an editable list that does
// not name it.
TEST(VDefaultedSettings, UpdatesStoreOrRemove)
{
    // The two lists differ in which number means default. With the list from 10 up, 0 removes the
    // key; with the list that holds -1, a posted -1 is a value to store and -2 removes it. A list
    // does not limit the input: 5 is stored although fromTen lacks it.
    static const int fromTen[] = {10, 20};
    static const int fromUnlimited[] = {-1, 5};
    // The null pointer ends the list. Mode=1 stores the name "On", -1 removes the key, and 2 hits
    // the end and changes nothing.
    static const char* const modes[] = {"Off", "On", nullptr};
    struct Case {
        const char* query;
        const ZTString* key;
        void (*update)(VDefaultedSettings&, const ZTString*);
        const char* expected;
    } cases[] = {
        {"Flag=-1", &keyFlag, [](VDefaultedSettings& f, const ZTString* k) { f.updateBoolean(k); }, "<none>"},
        {"Flag=0", &keyFlag, [](VDefaultedSettings& f, const ZTString* k) { f.updateBoolean(k); }, "NO"},
        {"Flag=2", &keyFlag, [](VDefaultedSettings& f, const ZTString* k) { f.updateBoolean(k); }, "old"},
        {"Count=-1", &keyCount, [](VDefaultedSettings& f, const ZTString* k) { f.updateInt(k, fromUnlimited); }, "\"-1\""},
        {"Count=-2", &keyCount, [](VDefaultedSettings& f, const ZTString* k) { f.updateInt(k, fromUnlimited); }, "<none>"},
        {"Count=5", &keyCount, [](VDefaultedSettings& f, const ZTString* k) { f.updateInt(k, fromTen); }, "5"},
        {"Count=0", &keyCount, [](VDefaultedSettings& f, const ZTString* k) { f.updateInt(k, fromTen); }, "<none>"},
        {"Size=10K", &keySize, [](VDefaultedSettings& f, const ZTString* k) { f.updateSize(k); }, "10K"},
        {"Size=-2", &keySize, [](VDefaultedSettings& f, const ZTString* k) { f.updateSize(k); }, "<none>"},
        {"Size=12+MB", &keySize, [](VDefaultedSettings& f, const ZTString* k) { f.updateSize(k); }, "old"},
        {"Mode=1", &keyMode, [](VDefaultedSettings& f, const ZTString* k) { f.updateEnum(k, modes); }, "On"},
        {"Mode=-1", &keyMode, [](VDefaultedSettings& f, const ZTString* k) { f.updateEnum(k, modes); }, "<none>"},
        {"Mode=2", &keyMode, [](VDefaultedSettings& f, const ZTString* k) { f.updateEnum(k, modes); }, "old"},
        {"Text-def=1&Text=x", &keyText, [](VDefaultedSettings& f, const ZTString* k) { f.updateString(k); }, "<none>"},
        {"Text-def=0&Text=a+b%3C", &keyText, [](VDefaultedSettings& f, const ZTString* k) { f.updateString(k); },
         "\"a b<\""},
        {"Text=x", &keyText, [](VDefaultedSettings& f, const ZTString* k) { f.updateString(k); }, "old"},
        {"Timer=0", &keyTimer, [](VDefaultedSettings& f, const ZTString* k) { f.updateTimer(k, 60, 3600); }, "<none>"},
        {"Timer=600", &keyTimer, [](VDefaultedSettings& f, const ZTString* k) { f.updateTimer(k, 60, 3600); }, "10m"},
        {"DefAccess=1&Access=POP", &keyAccess,
         [](VDefaultedSettings& f, const ZTString* k) { f.updateAccessMode(k); }, "<none>"},
        {"DefAccess=0&Access=POP&Access=imap", &keyAccess,
         [](VDefaultedSettings& f, const ZTString* k) { f.updateAccessMode(k); }, "(9,POP,IMAP)"},
        {"Access=POP&Access=Nothing", &keyAccess,
         [](VDefaultedSettings& f, const ZTString* k) { f.updateAccessMode(k); }, "old"},
    };
    for (const Case& c : cases) {
        TestRequest request;
        request.query(c.query);
        // The seed makes the three outcomes distinct; with an empty start, a removal and an
        // ignored value would look the same.
        ZBRef<VSettings> own = settings({{c.key->cString(), "old"}});
        VDataPtr page(16);
        // A null editable list leaves the key open to change.
        VDefaultedSettings form(&request, page.get(), nullptr, own.get(), nullptr);
        c.update(form, c.key);
        // Timer=600 counts seconds and is stored as 10m. Size=12+MB decodes to "12 MB", which is
        // no size, so "old" stays. Text=x without its Text-def companion is ignored, and
        // Text-def=1 removes the key even though a text came with it. The service name "imap" is
        // matched without regard to case and stored as IMAP.
        EXPECT_EQ(stored(*own, c.key), c.expected) << c.query;
        // A key outside the editable list stays as it was.
        ZBRef<ZTArray> others = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
        others->addCString("Other");
        // Fresh settings are needed, since the first run may have changed or removed the key in
        // its own.
        ZBRef<VSettings> locked = settings({{c.key->cString(), "old"}});
        VDefaultedSettings readOnly(&request, page.get(), others.get(), locked.get(), nullptr);
        c.update(readOnly, c.key);
        EXPECT_EQ(stored(*locked, c.key), "old") << c.query;
    }
}

TEST(VDefaultedSettings, SizeThatIsNoSizeIsNotedAndShownAsTyped)
{
    TestRequest request;
    // %F6 is a single byte that is not valid UTF-8 here, and "+" decodes to a blank.
    request.query("Size=zw%F6lf+MB&Other=3K");
    ZBRef<VSettings> own = settings({{"Size", "300M"}, {"Other", "1K"}});
    VDataPtr page(64);
    page->appendHTML("[^X][^Y]");
    VDefaultedSettings form(&request, page.get(), nullptr, own.get(), nullptr);
    form.updateSize(&keySize);
    static constinit const ZTConstantString keyOther{"Other"};
    // A good size after the bad one is still stored, and it does not clear the note about the
    // first.
    form.updateSize(&keyOther);
    // The comparison is by address: the form hands back the very key pointer it was given.
    EXPECT_EQ(form.refusedKey(), &keySize);
    EXPECT_EQ(stored(*own, &keySize), "300M");
    EXPECT_EQ(stored(*own, &keyOther), "3K");
    // The field shows the refused text rather than the stored 300M, so the user can correct what
    // was typed.
    form.displaySize(&keySize, 'X');
    std::string shown = text(*page);
    // The hex escape ends at F6 because "l" is no hex digit; a following letter from a to f would
    // be swallowed into it. The byte must come back unconverted.
    EXPECT_NE(shown.find("NAME=\"Size\" VALUE=\"zw\xF6lf MB\""), std::string::npos) << shown;
}

TEST(VDefaultedSettings, DisplaysWithDefaultsAndReadOnly)
{
    // With nothing stored in the form's own settings, each value shown from here on must come from
    // the defaults, until a test brings its own.
    ZBRef<VSettings> empty = settings({});
    ZBRef<VSettings> defaults = settings({{"Flag", "YES"}, {"Count", "30"}, {"Size", "2M"}, {"Text", "<def>"},
                                          {"Timer", "1h"}, {"AccessModes", "All"}});
    // The list names only "Other", so the keys shown below are read-only wherever it is passed.
    ZBRef<ZTArray> none = ZBRef<ZTArray>::adopt(new ZTArray(1, ZTObject::plainObject));
    none->addCString("Other");
    std::string flag = display("", empty.get(), defaults.get(), nullptr,
                               [](VDefaultedSettings& f) { f.displayBoolean(&keyFlag, 'X'); });
    // The selected -1 is the number updateBoolean takes as "remove", so posting the form unchanged
    // keeps the default in force. The stored YES is shown as Yes.
    EXPECT_NE(flag.find("<OPTION VALUE=\"-1\" SELECTED>\r\ndefault (Yes)<OPTION VALUE=\"0\">"), std::string::npos) << flag;
    // A read-only key gives plain text and no control, so nothing for it is posted.
    EXPECT_EQ(display("", empty.get(), defaults.get(), none.get(),
                      [](VDefaultedSettings& f) { f.displayBoolean(&keyFlag, 'X'); }),
              "[default (Yes)]");
    EXPECT_EQ(display("", empty.get(), defaults.get(), none.get(),
                      [](VDefaultedSettings& f) { f.displayInt(&keyCount, 'X'); }),
              "[default (30)]");
    EXPECT_EQ(display("", empty.get(), defaults.get(), none.get(),
                      [](VDefaultedSettings& f) { f.displaySize(&keySize, 'X'); }),
              "[default (2M)]");
    // The default text is escaped for HTML even where it is only shown; the raw "<def>" would read
    // as a tag.
    EXPECT_EQ(display("", empty.get(), defaults.get(), none.get(),
                      [](VDefaultedSettings& f) { f.displayString(&keyText, 'X', 30); }),
              "[&lt;def&gt;]");
    // The default is stored as 1h but shown by its name, "hour".
    EXPECT_EQ(display("", empty.get(), defaults.get(), none.get(),
                      [](VDefaultedSettings& f) { f.displayTimer(&keyTimer, 'X', 60, 3600); }),
              "[default (hour)]");
    std::string count = display("", empty.get(), defaults.get(), nullptr,
                                [](VDefaultedSettings& f) { f.displayInt(&keyCount, 'X'); });
    // Here -2 stands for the default, since -1 is taken by Unlimited, the same split as in
    // updateInt with a list that holds -1.
    EXPECT_NE(count.find("<OPTION VALUE=\"-2\" SELECTED>\r\ndefault (30)<OPTION VALUE=\"-1\">\r\nUnlimited"),
              std::string::npos) << count;
    std::string timer = display("", empty.get(), defaults.get(), nullptr,
                                [](VDefaultedSettings& f) { f.displayTimer(&keyTimer, 'X', 60, 3600); });
    // The timer uses 0 for the default, as updateTimer does when it removes the key.
    EXPECT_NE(timer.find("<OPTION VALUE=\"0\" SELECTED>\r\ndefault (hour)"), std::string::npos) << timer;
    // Without defaults a string gets the hidden "-def" 0, so the update stores the posted text.
    ZBRef<VSettings> own = settings({{"Text", "mine\""}});
    // The quote in the stored text must become &quot;, or it would end the VALUE attribute early.
    // SIZE is the 30 passed in.
    EXPECT_EQ(display("", own.get(), nullptr, nullptr, [](VDefaultedSettings& f) { f.displayString(&keyText, 'X', 30); }),
              "[<INPUT TYPE=\"hidden\" NAME=\"Text-def\" VALUE=\"0\"><INPUT TYPE=\"text\" NAME=\"Text\" "
              "VALUE=\"mine&quot;\" SIZE=\"30\" MAXLENGTH=\"1000\">]");
    // With both a value of its own and a default, the form offers a choice: button 1 with the
    // escaped default beside it, and button 0, checked because the key is set.
    std::string text2 = display("", own.get(), defaults.get(), nullptr,
                                [](VDefaultedSettings& f) { f.displayString(&keyText, 'X', 30); });
    EXPECT_NE(text2.find("NAME=\"Text-def\" VALUE=\"1\">&lt;def&gt;<BR><INPUT TYPE=\"radio\" NAME=\"Text-def\" "
                         "VALUE=\"0\" CHECKED>"),
              std::string::npos) << text2;

    // The access-mode form: what it shows reads back into the same set.
    std::string access = display("", empty.get(), defaults.get(), nullptr,
                                 [](VDefaultedSettings& f) { f.displayAccessMode(&keyAccess, 'X'); });
    // The 70 is the exact length of the expected prefix, opening bracket included; change both
    // together.
    EXPECT_EQ(access.substr(0, 70), "[<TD><INPUT TYPE=\"checkbox\" NAME=\"DefAccess\" VALUE=\"1\" CHECKED>default");
    // The default's set, read-only: its services stay in the form as hidden fields.
    EXPECT_NE(access.find("<INPUT TYPE=\"hidden\" NAME=\"Access\" VALUE=\"Mail\">+Mail</FONT></TD>"), std::string::npos)
        << access;
    // Covers a set with two services and one with none in editable form, and a listed set and
    // "All" in read-only form.
    struct Form {
        const char* stored;
        bool editable;
    } forms[] = {{"(9, POP, IMAP)", true}, {"(9, POP, IMAP)", false}, {"(9)", true}, {"All", false}};
    for (const Form& f : forms) {
        ZTError error = nullptr;
        const char* cursor = f.stored;
        ZBRef<ZTObject> list = ZBRef<ZTObject>::adopt(ZTObject::readFromCString(&cursor, error));
        VAccessMode mode;
        mode.setSettings(list.get());
        VBMutableData cells;
        VAccessModeWeb::formWebSettings(mode, cells, f.editable);
        // What a browser submits: the checked boxes or the hidden fields.
        std::string html = text(cells), query;
        for (std::size_t at = 0; (at = html.find("NAME=\"Access\" VALUE=\"", at)) != std::string::npos;) {
            // Steps over the 21 characters of the search text, so the position stands at the name
            // and the next search cannot find the same field again.
            at += 21;
            std::string name = html.substr(at, html.find('"', at) - at);
            // An editable box is sent only when " CHECKED", 8 characters, stands right before the
            // tag's ">". In the read-only form the services are hidden fields, which a browser
            // sends without any check mark.
            bool sent = !f.editable || html.compare(html.find('>', at) - 8, 8, " CHECKED") == 0;
            if (sent) query += "Access=" + name + "&";
        }
        TestRequest request;
        request.query(query);
        VAccessMode back;
        EXPECT_TRUE(VAccessModeWeb::getWebSettings(back, &request));
        // Comparing the whole flag catches a service lost on the way as well as one gained.
        EXPECT_EQ(back.getFlag(), mode.getFlag()) << f.stored << f.editable << query;
    }
    VAccessMode empty2;
    TestRequest noAccess;
    // A request without any Access field is a valid form with no box checked, not an error; it
    // leaves Mail disabled.
    EXPECT_TRUE(VAccessModeWeb::getWebSettings(empty2, &noAccess));
    EXPECT_FALSE(empty2.enabled(VAccessMode::Mail));
}

// Opens a fresh four-row data base for each test and runs searches against it.
class DataBaseSearchTest : public QueueFolderTest {
protected:
    void SetUp() override
    {
        QueueFolderTest::SetUp();
        // The stream is a temporary that closes at the end of this statement, so the rows are on
        // disk before the base is opened. The second column holds markup to test escaping, and
        // "#secret" is a column that must not be shown.
        std::ofstream(base + "/people.tdb") << "uid\tcn\t#secret\tmail\n"
                                               "ann\tAnn <b>A</b>\tx\tann@example.com\n"
                                               "bob\tBob\tx\tbob@example.com\n"
                                               "abe\tAbe\tx\tabe@example.com\n"
                                            << "zoe\t" << accents(60) << "\tx\tzoe@example.com\n";
        ZBAutoreleasePool pool;
        ZTError error = nullptr;
        // The path goes in without the .tdb extension.
        db = VDataBase::openBase(ZTString::stringWithCString((base + "/people").c_str()), error);
        // A failure here skips the test body, but TearDown still runs, which is why it checks for
        // null.
        ASSERT_NE(db, nullptr) << (error != nullptr ? error->cString() : "");
    }
    void TearDown() override
    {
        // The base is closed before the inherited teardown runs, in reverse order of SetUp.
        if (db != nullptr) db->close();
        QueueFolderTest::TearDown();
    }
    std::string search(const char* query, const char* linkTemplate = nullptr)
    {
        TestRequest request;
        request.query(query);
        VDataPtr page(256);
        // ^o and ^O become the two ORed buttons and ^x the count. The blank after the last ^G
        // matters: the tests look for "count=2 " to tell a complete result from "2+".
        page->appendHTML("^g(^o|^O)^g [^I] <TABLE>^V</TABLE>^G<TR>^u</TR>^U count=^x^G ^M");
        VDataBaseWeb::webSearch(db, &request, page.get(), "mail", linkTemplate);
        return text(*page);
    }
    static std::string accents(int n)
    {
        std::string text;
        // Each character is the two UTF-8 bytes C3 A9, so 60 of them take 120 bytes.
        for (int i = 0; i < n; i++) text += "\xc3\xa9";
        return text;
    }
    VDataBase* db = nullptr;
};

TEST_F(DataBaseSearchTest, LongTypedTextIsCutAtACharacter)
{
    // Sixty characters fit the field as a browser counts them, but not the 99 bytes kept.
    std::string query = "Search=1&Condition=0&c000000=1&o000000=2&d000000=";
    for (int i = 0; i < 60; i++) query += "%C3%A9";
    std::string page = search(query.c_str());
    // 49 characters take 98 bytes; the 50th would need bytes 99 and 100, so it is dropped whole.
    // The closing quote in the search text shows that no half character is left behind.
    EXPECT_NE(page.find("VALUE=\"" + accents(49) + "\""), std::string::npos) << page;
    // Column 1 is cn, and the cut text is still contained in the 60 characters of zoe's row, so
    // the shortened search finds it.
    EXPECT_NE(page.find("<TD>zoe</TD>"), std::string::npos) << page;
    EXPECT_NE(page.find("count=1 "), std::string::npos) << page;
}

TEST_F(DataBaseSearchTest, FormRowsAndResults)
{
    // Without Search in the query the page is only the form: one condition row, "Contains" chosen
    // and a limit of 50.
    std::string first = search("");
    EXPECT_EQ(first.find("^g"), std::string::npos);
    EXPECT_EQ(first.find("<TR>^u"), std::string::npos);  // no result part
    EXPECT_NE(first.find("NAME=\"c000000\""), std::string::npos);
    EXPECT_NE(first.find("<OPTION VALUE=\"2\" SELECTED>\r\nContains"), std::string::npos);
    EXPECT_EQ(first.find("#secret"), std::string::npos);
    EXPECT_NE(first.find("<OPTION VALUE=\"50\" SELECTED>"), std::string::npos);

    // An empty text under "Contains" matches all four rows. The limit of 2 then cuts the list, and
    // the "+" after the count tells that more rows matched.
    std::string two = search("Search=1&Limit=2&Condition=0&c000000=0&o000000=2&d000000=",
                             "<A HREF=\"mailto:^0\" TITLE=\"x\">^0</A>");
    EXPECT_NE(two.find("count=2+"), std::string::npos) << two;
    EXPECT_NE(two.find("<TD>Ann &lt;b&gt;A&lt;/b&gt;</TD>"), std::string::npos) << two;
    // The template fills ^0 with the cell's value in both places, in the link and in its text.
    EXPECT_NE(two.find("<A HREF=\"mailto:ann@example.com\" TITLE=\"x\">ann@example.com</A>"), std::string::npos) << two;
    // The header goes from cn straight to mail, so the "#secret" column is left out of results as
    // it is out of the form.
    EXPECT_NE(two.find("<TH ALIGN=LEFT>uid</TH><TH ALIGN=LEFT>cn</TH><TH ALIGN=LEFT>mail</TH>"), std::string::npos);

    // Each Condition value names a row, whose fields carry that number in six digits: c for the
    // column, o for the comparison, d for the text.
    std::string ored = search("Search=1&ORed=1&Condition=0&c000000=0&o000000=0&d000000=bob"
                              "&Condition=1&c000001=1&o000001=1&d000001=Ab&Condition=2&c000002=9&o000002=0&d000002=x");
    EXPECT_NE(ored.find("(<INPUT TYPE=\"radio\" NAME=\"ORed\" VALUE=\"0\">|<INPUT TYPE=\"radio\" NAME=\"ORed\" VALUE=\"1\" CHECKED>)"),
              std::string::npos) << ored;
    EXPECT_NE(ored.find("count=2 "), std::string::npos) << ored;  // bob, and Abe by "Starts with"
    EXPECT_EQ(ored.find("c000002"), std::string::npos);  // the row with a field out of range is dropped
    // More adds an empty row after the existing one and keeps what was typed there, escaped.
    std::string more = search("More=1&Condition=0&c000000=1&o000000=3&d000000=%3Cx%3E");
    EXPECT_NE(more.find("NAME=\"c000001\""), std::string::npos);
    EXPECT_NE(more.find("VALUE=\"&lt;x&gt;\""), std::string::npos);
}
