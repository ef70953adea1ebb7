// The form writers read back by html.parser (element, name, value, selection), a page with one
// of each passed through tidy, the menus' selection rules, the jump page, the folder listing,
// keys and URL decoding; and the URL-prefix registry.

// system
#include <utime.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// web
#include "web/VPrefixCaller.h"
#include "web/VWebForms.h"

// this folder
#include "WebTestSupport.h"

namespace {

// A quote and angle brackets in a field name: a writer that did not escape them would end the
// attribute or the tag early.
constinit const ZTConstantString quoted{"a\"b<c>"};

// The selected option's value of a menu.
std::string selected(const VBMutableData& menu)
{
    std::string html = text(menu);
    std::size_t at = html.find(" SELECTED");
    // A menu must have exactly one selected option. The text returned otherwise equals no expected
    // value, so the caller's comparison fails and shows why.
    if (at == std::string::npos || html.find(" SELECTED", at + 1) != std::string::npos) return "<none or two>";
    // Goes back from the mark to the nearest VALUE=", whose 7 characters are skipped: in <OPTION
    // VALUE="30" SELECTED> this leaves 30.
    std::size_t start = html.rfind("VALUE=\"", at) + 7;
    return html.substr(start, html.find('"', start) - start);
}

// These two are never called; the registry test only compares their addresses.
VMutableData* staticPage(VWebSettings*, char*) { return nullptr; }
VMutableData* otherPage(VWebSettings*, char*) { return nullptr; }
VMutableData* objectPage(ZTObject* object, VWebSettings*, char*)
{
    // The retain count goes out as the new page's capacity, so the registry test can read how many
    // references the object had during the call.
    return new VMutableData(object->retainCount(), ZTObject::plainObject);
}

}  // namespace

TEST(VWebForms, WritersReadBackByHTMLParser)
{
    // All writers share this buffer and each starts it afresh, so text() has to copy a result
    // before the next writer is called.
    VBMutableData b;
    const char* const labels[] = {"one & two", "<three>"};
    // The gap at 2 is used below: a menu with current value 2 gets an extra option between 1 and
    // 3, labelled with the number itself.
    const int values[] = {1, 3};
    struct Case {
        // expected is what the parser saw, not the markup: attributes after the element's name,
        // "#" before text, "/" before a closing tag, "|" between the pieces. Escaped characters
        // are back in plain form there, so a value that survives the trip was escaped correctly.
        std::string html, expected;
    } cases[] = {
        {text(CFormHTMLCheckBox(b, "n\"x", true)), "input type=checkbox name=n\"x value=1 checked"},
        {text(CFormHTMLCheckBox(b, "Access", "<IMAP>", false)), "input type=checkbox name=Access value=<IMAP>"},
        {text(FormHTMLRadioButton(b, &quoted, 7, false)), "input type=radio name=a\"b<c> value=7"},
        {text(CFormHTMLHiddenField(b, "h", "x'y\"z")), "input type=hidden name=h value=x'y\"z"},
        {text(FormHTMLHiddenField(b, &keyLimit, -3)), "input type=hidden name=Limit value=-3"},
        {text(CFormHTMLPushButton(b, "Go", "Go & \"see\"")), "input type=submit name=Go value=Go & \"see\""},
        {text(FormHTMLPushButton(b, &keyUpdate)), "input type=submit name=Update value=Update"},
        {text(FormHTMLFileField(b, &quoted)), "input type=file name=a\"b<c>"},
        {text(CFormHTMLStringField(b, "s", "<v>", false, 20, 100)),
         "input type=text name=s value=<v> size=20 maxlength=100"},
        {text(CFormHTMLStringField(b, "p", "", true, 8, 9)), "input type=password name=p value= size=8 maxlength=9"},
        {text(CFormHTMLTextArea(b, "t", "</TEXTAREA><b>", 14, 3, 40, false)),
         "textarea name=t disabled rows=3 cols=40|#</TEXTAREA><b>|/textarea"},
        {text(CFormHTMLMenu(b, "m<", values, labels, 2, 3, "def<ault>")),
         "select name=m<|option value=0|#def<ault>|option value=1|#one & two|option value=3 selected|#<three>|/select"},
        {text(CFormHTMLMenu(b, "m", values, labels, 2, 2, nullptr)),
         "select name=m|option value=1|#one & two|option value=2 selected|#2|option value=3|#<three>|/select"},
        {text(FormHTMLResetUpdateButtons(b)),
         "input type=reset name=reset value=Reset|input type=submit name=Update value=Update"},
    };
    // add() only collects; nothing is compared until check() runs at the end, after the page for
    // tidy has been added too.
    Oracle oracle;
    for (const Case& c : cases) oracle.add("form", "", c.html, c.expected);
    VDataPtr held(0);
    VMutableData& page = *held;
    // One mark for each kind of field, so that tidy judges them together inside a single form.
    page.appendHTML("<!DOCTYPE html><HTML><HEAD><TITLE>forms</TITLE></HEAD><BODY><FORM action=\"x\">"
                    "<TABLE><TR>^A</TR></TABLE>^B^C^D^E^F^G^H^I^J^K^L</FORM></BODY></HTML>\n");
    // Each result goes into the page before the next writer uses b again.
    page.substituteData(CFormHTMLCheckBox(b, "c", true), 'A');
    page.substituteData(FormHTMLLogMenu(b, 3, &keyLogLevel), 'B');
    page.substituteData(FormHTMLSizeMenu(b, &keyLimit, 1024, "default"), 'C');
    page.substituteData(FormHTMLTimeMenu(b, &keyFilter, 60, 3600, 600, nullptr), 'D');
    page.substituteData(FormHTMLLimitMenu(b, &keyLimit, 100), 'E');
    page.substituteData(CFormHTMLTimeOfDayMenu(b, "tod", 3600), 'F');
    page.substituteData(FormHTMLEnabledMenu(b, &keySelectAll, true), 'G');
    page.substituteData(CFormHTMLStringField(b, "s", "<x>", false, 10, 20), 'H');
    page.substituteData(CFormHTMLTextArea(b, "t", "a\nb", 3, 2, 10, true), 'I');
    page.substituteData(FormHTMLResetUpdateButtons(b), 'J');
    page.substituteData(CFormHTMLRadioButton(b, "r", 1, true), 'K');
    page.substituteData(CFormHTMLHiddenField(b, "h", "v"), 'L');
    // Taken only when every mark has been replaced.
    oracle.add("tidy", "", text(page));
    oracle.check();
}

TEST(VWebForms, MenuSelection)
{
    VBMutableData b;
    const int tens[] = {10, 30, 100};
    // A stored value the table lacks is offered and selected, so an untouched form keeps it.
    for (int current : {50, 500, 5, 30})
        EXPECT_EQ(selected(CFormHTMLMenu(b, "m", tens, nullptr, 3, current)), std::to_string(current));
    const std::string fifty = text(CFormHTMLMenu(b, "m", tens, nullptr, 3, 50));
    // The added value goes in by size, between 30 and 100, and not at an end of the menu.
    EXPECT_LT(fifty.find("\"30\""), fifty.find("\"50\""));
    EXPECT_LT(fifty.find("\"50\""), fifty.find("\"100\""));
    // 28800 is 8 times 3600, so the label counts hours; 90 is no whole number of minutes and stays
    // in seconds.
    EXPECT_NE(text(CFormHTMLTimeMenu(b, "t", 3600, 864000, 28800)).find("\"28800\" SELECTED>\r\n8 hours<"),
              std::string::npos);
    EXPECT_NE(text(CFormHTMLTimeMenu(b, "t", 60, 3600, 90)).find("\"90\" SELECTED>\r\n90 seconds<"),
              std::string::npos);
    // 25800 is 7 times 3600 plus 10 times 60, hence 07:10.
    EXPECT_NE(text(CFormHTMLTimeOfDayMenu(b, "d", 25800)).find("\"25800\" SELECTED>\r\n07:10<"), std::string::npos);
    // The default entry stands for 0. The negative values in the next two lines are selected as
    // themselves and do not fall back to it, even with no value table.
    EXPECT_EQ(selected(CFormHTMLMenu(b, "m", tens, nullptr, 3, 0, "default")), "0");
    EXPECT_EQ(selected(CFormHTMLMenu(b, "m", HTMLSizeValues, HTMLSizeLabels, 14, -2, "default")), "-2");
    EXPECT_EQ(selected(CFormHTMLMenu(b, "m", nullptr, nullptr, 3, -1, "default")), "-1");
    // 5242880 is 5 times 1048576 but not on the menu, so it is written in short form in the text
    // field; 10485760 is on the menu and is selected there.
    EXPECT_NE(text(FormHTMLSizeMenu(b, &keyLimit, 5242880)).find("TYPE=\"text\" NAME=\"Limit\" VALUE=\"5M\""),
              std::string::npos);
    EXPECT_NE(text(FormHTMLSizeMenu(b, &keyLimit, 10485760)).find("SELECTED>\r\n 10 Mbytes"), std::string::npos);
    // A refused text is shown as typed, even where the size read would be on the menu.
    EXPECT_NE(text(FormHTMLSizeMenu(b, &keyLimit, 10485760, nullptr, "10 MB"))
                      .find("TYPE=\"text\" NAME=\"Limit\" VALUE=\"10 MB\""),
              std::string::npos);
    std::string minutes = text(CFormHTMLTimeMenu(b, "t", 60, 3600, 60));
    // The selected option is also the first, so nothing shorter than the lower limit of 60 comes
    // before it. The label is plain "minute", without a count.
    EXPECT_EQ(minutes.find("<OPTION VALUE=\"60\" SELECTED>\r\nminute<OPTION"), minutes.find("<OPTION"));
    EXPECT_EQ(minutes.find("seconds"), std::string::npos);
    EXPECT_NE(minutes.find("\r\nhour</SELECT>"), std::string::npos);
    // The current value is offered even though it lies below the lower limit of 100.
    EXPECT_NE(text(CFormHTMLTimeMenu(b, "t", 100, 3600, 60)).find("\"60\" SELECTED>\r\nminute"), std::string::npos);
    const char* const names[] = {"a", "B", "b", nullptr};
    // "B" and "b" differ by case only, and the exact match wins: index 2, not 1. A name not in the
    // list selects entry 0.
    EXPECT_EQ(selected(CFormHTMLEnumMenu(b, "e", names, "b")), "2");
    EXPECT_EQ(selected(CFormHTMLEnumMenu(b, "e", names, "zz")), "0");
    EXPECT_EQ(selected(FormHTMLEnabledMenu(b, &keySelectAll, false)), "0");
    ZBArray array;
    array.addCString("x");
    array.addCString("y");
    // For an array the options' values are the strings themselves. An index past the end selects
    // the last one, so 9 of 2 gives y.
    EXPECT_EQ(selected(CFormHTMLMenu(b, "a", array, 0)), "x");
    EXPECT_EQ(selected(CFormHTMLMenu(b, "a", array, 9)), "y");
    // Picks the largest unit that fits and drops the rest: 100 seconds is a minute, 3000000
    // seconds, near 35 days, a month. A negative time counts as 0.
    EXPECT_STREQ(HTMLTimePeriodString(100), "minute");
    EXPECT_STREQ(HTMLTimePeriodString(-5), "0 seconds");
    EXPECT_STREQ(HTMLTimePeriodString(3000000), "month");
    EXPECT_EQ(GetEnumIndex(names, "B"), 1);
    EXPECT_EQ(GetEnumIndex(names, nullptr), 0);
    char key[24];
    // The letter and six digits, written into the caller's buffer, which is also what is returned.
    EXPECT_STREQ(FormIndexedLetterKey(&key, 0, 'R'), "R000000");
    EXPECT_STREQ(FormIndexedLetterKey(&key, 5, 'c'), "c000005");
    // Arrays and not literals, because the suffix is cut off in place. Its case is ignored, and a
    // name that is nothing but the suffix is refused.
    char html[] = "Page.HTML", shortName[] = ".html";
    EXPECT_TRUE(CheckAndRemoveHTMLSuffix(html));
    EXPECT_STREQ(html, "Page");
    EXPECT_FALSE(CheckAndRemoveHTMLSuffix(shortName));
    // An incomplete or wrong escape such as %zz or %4 stays as typed. An escaped null is refused,
    // and the text is then left as it was, since a null would cut the string short.
    char escaped[] = "a%2Fb+c%zz%4", nul[] = "a%00b";
    EXPECT_TRUE(RemoveURLEscapes(escaped));
    EXPECT_STREQ(escaped, "a/b c%zz%4");
    EXPECT_FALSE(RemoveURLEscapes(nul));
    EXPECT_STREQ(nul, "a%00b");
    // In a path "+" is an ordinary character and stays; in form data, above, it is a blank.
    char path[] = "c++%20x%2B", pathNul[] = "a%00b";
    EXPECT_TRUE(RemovePathEscapes(path));
    EXPECT_STREQ(path, "c++ x+");
    EXPECT_FALSE(RemovePathEscapes(pathNul));
}

// What a browser posts from a Western page back to UTF-8: its windows-1252 bytes, and a
// reference only for a character the page lacks (one it holds, or an ASCII one, was typed so).
TEST(VWebForms, PostedAsUTF8)
{
    // The conversions below need the converter's tables, so this comes first.
    UTF8Converter::init();
    struct Case {
        const char* posted;
        // In the first row 0x80 becomes the euro sign, though ISO-8859-1 itself has a control
        // character there. 128512 lies above 65535 and takes four bytes in UTF-8.
        std::string expected;
    } cases[] = {
        {"Zo\xEB \x80 \x93q\x94", "Zo\xC3\xAB \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
        {"&#23665;&#30000;-&#128512;", "\xE5\xB1\xB1\xE7\x94\xB0-\xF0\x9F\x98\x80"},
        {"&#38; &#233; &#8364; &amp;", "&#38; &#233; &#8364; &amp;"},
        {"&#55296; &#1114112; &#23665 &#; &#x5C71;", "&#55296; &#1114112; &#23665 &#; &#x5C71;"},
        {"&#123456789012;", "&#123456789012;"},
    };
    // The last rows must stay as posted: 55296 is a surrogate, 1114112 is one past the last code
    // point, others lack the semicolon or the digits or are hexadecimal, and 123456789012 does not
    // fit in 32 bits.
    for (const Case& c : cases) EXPECT_EQ(PostedAsUTF8(c.posted, "ISO-8859-1"), c.expected) << c.posted;
    // Kept as posted unless a reference was taken back; an empty text too.
    EXPECT_EQ(PostedKeepingCharset("", "KOI8-R", false), "");
    EXPECT_EQ(PostedKeepingCharset("\xF0\xD2\xC9 &#38;", "KOI8-R", false), "\xF0\xD2\xC9 &#38;");
    // Once a reference is taken back the text can no longer stay in KOI8-R, so all of it turns to
    // UTF-8: the byte 0xF0 becomes 0xD0 0x9F.
    EXPECT_EQ(PostedKeepingCharset("\xF0 &#26085;", "KOI8-R", false), "\xD0\x9F \xE6\x97\xA5");
    VBMutableData field;
    // The way out to a Western page: a character the charset has becomes its byte, another a
    // numeric reference. "^" is written as &#94;, because a bare one followed by a letter would be
    // a mark to the page templates.
    EXPECT_EQ(text(CFormHTMLUTF8StringField(field, "N", "\"Zo\xC3\xAB\" \xE5\xB1\xB1 <&\xE2\x82\xAC^X", "ISO-8859-1", 9, 50)),
              "<INPUT TYPE=\"text\" NAME=\"N\" VALUE=\"&quot;Zo\xEB&quot; &#23665; &lt;&amp;\x80&#94;X\" SIZE=\"9\" "
              "MAXLENGTH=\"50\">");
    // The line break after the opening tag is dropped by HTML parsers, so a text that begins with
    // one of its own keeps it.
    EXPECT_EQ(text(CFormHTMLUTF8TextArea(field, "S", "a</TEXTAREA>\xE5\xB1\xB1", "ISO-8859-1", 2, 3)),
              "<TEXTAREA NAME=\"S\" ROWS=\"2\" COLS=\"3\">\na&lt;/TEXTAREA&gt;&#23665;</TEXTAREA>");
    // Valid UTF-8 is not enough: plain ASCII and an empty text give false, as they read the same
    // in either charset.
    for (const char* text : {"plain", "Zo\xEB", ""}) EXPECT_FALSE(IsUTF8Text(text)) << text;
    EXPECT_TRUE(IsUTF8Text("Zo\xC3\xAB"));
}

TEST(VWebForms, JumpPageAndFolderListing)
{
    ZBRef<VMutableData> jump = ZBRef<VMutableData>::adopt(
        FormHTMLJumpPage("Account ^N <created>", "/Domains/^D/^N.html?x=1", "a&b\"c", "d/e", nullptr, 3));
    ASSERT_TRUE(jump);
    // The same value is escaped twice over in different ways: as HTML in the title, as a URL in
    // the link. The "/" in d/e becomes %2F and stays within one path part, while the slashes of
    // the pattern remain.
    EXPECT_EQ(text(*jump),
              "<HTML><HEAD><TITLE>Account a&amp;b&quot;c &lt;created&gt;</TITLE><META HTTP-EQUIV=Refresh "
              "CONTENT=\"3; URL=/Domains/d%2Fe/a%26b%22c.html?x=1\"></HEAD><BODY BGCOLOR=white><CENTER><H3>"
              "Account a&amp;b&quot;c &lt;created&gt;</H3>Please click <A HREF=\"/Domains/d%2Fe/a%26b%22c.html?x=1\">"
              "here</A> to proceed...</CENTER></BODY></HTML>");
    // The scheme is checked after the marks are filled in, since the last case brings it in
    // through the value. Its case is ignored.
    for (const char* bad : {"javascript:alert(1)", "JavaScript:x", "data:text/html,x", "^N"}) {
        EXPECT_EQ(FormHTMLJumpPage("t", bad, "vbscript:x", nullptr, nullptr, 0), nullptr) << bad;
    }
    for (const char* good : {"https://h/x", "HTTP://h", "relative/page.html", "/abs?a=b&c=d"})
        EXPECT_NE(ZBRef<VMutableData>::adopt(FormHTMLJumpPage("t", good, nullptr, nullptr, nullptr, 0)), nullptr);

    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/pelum-listing-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::ofstream(folder + "/a<b>.txt") << std::string(3000, 'x');
    std::ofstream(folder + "/plain") << "y";
    std::ofstream(folder + "/c++ 1.txt") << "z";
    mkdir((folder + "/sub dir").c_str(), 0700);
    // Both at 00:30 Berlin time on the 11th, one in summer and one in winter.
    LocalZone berlin("Europe/Berlin");
    // In UTC these are 22:30 on 10 July and 23:30 on 10 January 2020. A listing in UTC, or with
    // one fixed offset for both, would show a wrong hour or even a wrong day.
    struct utimbuf summer = {1594420200, 1594420200}, winter = {1578699000, 1578699000};
    // Set after the writing: the streams above were closed at the end of their statements, so no
    // later write changes the time.
    utime((folder + "/a<b>.txt").c_str(), &summer);
    utime((folder + "/plain").c_str(), &winter);
    ZBRef<VMutableData> listing = ZBRef<VMutableData>::adopt(BuildHTMLDirectoryIndex(folder.c_str(), "index.html", &keyImport));
    ASSERT_TRUE(listing);
    std::string html = text(*listing);
    // The size is cut to whole kilobytes: 3000 / 1024 gives 2K.
    EXPECT_NE(html.find("<A HREF=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</A></TT></TD><TD ALIGN=RIGHT><TT>2K</TT>"), std::string::npos);
    // Links are paths: a blank is "%20" and "+" is escaped, so both come back as they are.
    EXPECT_NE(html.find("<A HREF=\"sub%20dir/index.html\">sub dir/</A>"), std::string::npos);
    EXPECT_NE(html.find("<A HREF=\"c%2B%2B%201.txt\">c++ 1.txt</A>"), std::string::npos);
    // Three files with 3000 + 1 + 1 bytes; the folder is not counted.
    EXPECT_NE(html.find("<B>Total:</B>&nbsp;3</TD><TD ALIGN=RIGHT>3002</TD>"), std::string::npos);
    EXPECT_NE(html.find("<TT>2K</TT></TD><TD ALIGN=RIGHT><TT>11-07-2020 00:30:00</TT>"), std::string::npos) << html;
    EXPECT_NE(html.find("<TT>11-01-2020 00:30:00</TT>"), std::string::npos);
    EXPECT_NE(html.find("<INPUT TYPE=\"file\" NAME=\"Import\">"), std::string::npos);
    EXPECT_NE(html.find("<FORM method=\"post\""), std::string::npos);
    // Without an index name folders are listed but not linked, and without a field name there is
    // no upload form.
    listing = ZBRef<VMutableData>::adopt(BuildHTMLDirectoryIndex(folder.c_str(), nullptr, nullptr));
    html = text(*listing);
    EXPECT_NE(html.find("<TT>sub dir/</TT>"), std::string::npos);
    EXPECT_EQ(html.find("<FORM"), std::string::npos);
    (void)ZTFileManager::removeDirectoryAtPath(folder.c_str(), true);
}

TEST(VPrefixCaller, LookUpOrderAndRemoval)
{
    ZBRef<VPrefixCaller> registry = ZBRef<VPrefixCaller>::adopt(new VPrefixCaller());
    EXPECT_EQ(registry->classID()->cString(), std::string("VPrefixCaller"));
    registry->add(staticPage, "Router", wholePrefix);
    registry->add(otherPage, "Domain", folderPrefix);
    VPrefixCaller::Found found;
    // The look-up ignores case. A wholePrefix entry takes just the string itself, so the longer
    // one below is not found.
    EXPECT_TRUE(registry->findForString("router", found));
    EXPECT_EQ(found.handler, staticPage);
    EXPECT_FALSE(registry->findForString("Router/x", found));
    EXPECT_TRUE(registry->findForString("Domain/abc", found));
    EXPECT_EQ(found.handler, otherPage);
    // A folderPrefix entry needs the slash after its name: neither the bare name nor a longer word
    // that begins with it will do.
    EXPECT_FALSE(registry->findForString("Domain", found));
    EXPECT_FALSE(registry->findForString("Domains/x", found));
    registry->add(staticPage, "Domain", folderPrefix);
    EXPECT_TRUE(registry->findForString("Domain/abc", found));
    EXPECT_EQ(found.handler, staticPage);  // added last wins
    registry->remove(staticPage);
    // Removing a handler takes out both of its entries, Router and the later Domain, and leaves
    // otherPage's.
    EXPECT_EQ(registry->count(), 1);

    // The object of a found entry stays alive for the call, even when its entry goes.
    ZBRef<ZTString> first = ZBRef<ZTString>::adopt(new ZTString("a", ZTObject::plainObject));
    ZBRef<ZTString> second = ZBRef<ZTString>::adopt(new ZTString("b", ZTObject::plainObject));
    // Three entries with the same handler and prefix, differing in the object, one of them null.
    registry->add(objectPage, first.get(), "Obj", folderPrefix);
    registry->add(objectPage, second.get(), "Obj", folderPrefix);
    registry->add(objectPage, nullptr, "Obj", folderPrefix);
    ASSERT_TRUE(registry->findForString("obj/x", found));
    registry->add(objectPage, second.get(), "Two", wholePrefix);
    // From here found holds its own reference to second.
    ASSERT_TRUE(registry->findForString("Two", found));
    registry->remove(objectPage, nullptr);  // every entry of the handler
    // Of five entries four had this handler. The null object in the call stands for any object,
    // not just for the entry added without one.
    EXPECT_EQ(registry->count(), 1);
    // The test gives up its own reference, so the object now lives through found alone.
    second = nullptr;
    char path[] = "Two";
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(found.call(nullptr, path));
    EXPECT_EQ(page->capacity(), 1u);  // the found reference was the only one left
    // The handler has no entry left by now; removing it once more must be accepted.
    registry->remove(objectPage, nullptr);
}
