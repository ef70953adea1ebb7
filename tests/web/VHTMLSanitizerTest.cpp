// The HTML sanitizer of message parts: what stays, what goes, and where links and images
// point afterwards.

// system
#include <string>

// web
#include "web/VHTMLSanitizer.h"
#include "web/VRedirectSignature.h"

// tests
#include "tests/web/WebTestSupport.h"

namespace {

std::string sanitized(const std::string& html, bool remote = false, bool* leftOut = nullptr)
{
    static const ZBMutableData key = [] {
        ZBMutableData k;
        k.appendCString("test-key");
        return k;
    }();
    VHTMLSanitizerOptions options;
    options.contentIDPrefix = "/Session/1-x/Message/INBOX/7-R/";
    options.redirectKey = &key;
    options.remoteImages = remote;
    VBMutableData out;
    VHTMLSanitizerResult result = SanitizeHTML(out, html.data(), unsigned(html.size()), options);
    if (leftOut != nullptr) *leftOut = result.remoteImagesLeftOut;
    return text(out);
}

TEST(HTMLSanitizer, KeepsTheAllowedAndDropsTheRest)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<html><head><title>T</title><meta charset=x><style>p{}</style></head><body bgcolor=red><p>Hi</p></body></html>",
         "<p>Hi</p>"},
        {"<script>alert(1)</script>ok<SCRIPT src=x></SCRIPT >", "ok"},
        {"<b onclick=\"x()\" title='a\"b'>bold</B>", "<b title=\"a&quot;b\">bold</b>"},
        {"<svg><script>x</script></svg><math>m</math>after", "after"},
        {"<form action=/x><input name=a value=b><button>go</button>text</form>", "text"},
        {"<iframe src=http://x></iframe><object data=x></object><embed src=x><link rel=stylesheet href=x>", ""},
        {"<div style=\"color: red\">c</div>", "<div style=\"color: red\">c</div>"},
        {"<div style=\"background:url(http://x)\">c</div>", "<div>c</div>"},
        {"<div style=\"width: expression(alert(1))\">c</div>", "<div>c</div>"},
        {"<div style=\"x: \\75 rl(y)\">c</div>", "<div>c</div>"},
        {"<a href=\"javascript:alert(1)\">j</a>", "<a>j</a>"},
        {"<a href=\" jav&#x09;ascript&colon;alert(1)\">j</a>", "<a>j</a>"},
        {"<a href=\"data:text/html,x\">d</a>", "<a>d</a>"},
        {"<a href=\"/Session/other\">rel</a>", "<a>rel</a>"},
        {"<a href=\"mailto:ann@example.test\">m</a>",
         "<a href=\"mailto:ann@example.test\" target=\"_blank\" rel=\"noopener noreferrer\">m</a>"},
        {"<img src=\"cid:part1@x\" alt=i>", "<img src=\"/Session/1-x/Message/INBOX/7-R/part1@x\" alt=\"i\" referrerpolicy=\"no-referrer\">"},
        {"<img src=\"data:image/png;base64,AAAA\">", "<span class=\"remote-image\">[image]</span>"},
        {"<!-- <script>x</script> -->c<!doctype html><?xml x?>", "c"},
        {"a < b > c ^M", "a &lt; b &gt; c &#94;M"},
        {"<b><i>unclosed", "<b><i>unclosed</i></b>"},
        {"</div></td></table>stray", "stray"},
        {"<table><tr><td nowrap align=right>1</td></tr></table>", "<table><tr><td nowrap=\"\" align=\"right\">1</td></tr></table>"},
        // ISO-2022 escapes go; the "<" they hid is text.
        {"\x1b$B<\x1b(Bscript>x", "$B&lt;(Bscript&gt;x"},
        {"<textarea></div><script>x</script></textarea>ok", "ok"},
        {"<plaintext><b>rest", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitized(c.in), c.out) << c.in;
}

// What follows an element dropped with its content stays when a browser would show it: the
// element has no end tag (void, self-closed, or a head its body ends).
TEST(HTMLSanitizer, WhatFollowsAnElementWithoutEndTagStays)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<embed src=x>after <b>b</b>", "after <b>b</b>"},
        {"<frame src=x>after", "after"},
        {"<svg/>a<math display=block />b<svg viewBox=\"0 0 1 1\"/>c", "abc"},
        // An unquoted value keeps its "/": the element stays open up to its end tag.
        {"<svg width=1/>hidden</svg>shown", "shown"},
        {"<html><head><title>T</title><meta charset=x><body><p>Hi</p>", "<p>Hi</p>"},
        {"<head><title>T</title><header>h</header>x", "hx"},
        {"<video>a</videox>b</video>c", "c"},
        {"<script>x</scripts>y</script>z", "z"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitized(c.in), c.out) << c.in;
}

// The output stands in a cell of the page's table: a browser would end that cell at a table
// part outside a table of the message's, and show what follows outside the message's frame.
TEST(HTMLSanitizer, TablePartsStayInsideTheMessagesOwnTable)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"<td>cell</td><h1>after</h1>", "cell<h1>after</h1>"},
        {"a<tr><th>b<caption>c<tbody><thead><tfoot><col><colgroup>d", "abcd"},
        // Ends left out are made where a browser would imply them.
        {"<table><tr><td>a<td>b<tr><td>c</table>",
         "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>"},
        {"<table><td>a</td><caption>c</caption><col><colgroup><col><td>d</table>",
         "<table><td>a</td><caption>c</caption><col><colgroup><col></colgroup><td>d</td></table>"},
        // A table where one is open and no cell holds it would end the open one: it goes, and
        // its end tag ends the open one here too.
        {"<table><table></table><td>a</table>", "<table></table>a"},
        {"<table><div><table></table></div><td>x</table>", "<table><div></div></table>x"},
        {"<table><tr><td><table><td>in</table>out</td></tr></table>",
         "<table><tr><td><table><td>in</td></table>out</td></tr></table>"},
        // Elements a browser puts before the table are ended before the next part.
        {"<table><b>x<tr><td>y</table>", "<table><b>x</b><tr><td>y</td></tr></table>"},
        {"<table><tr><td>a</td></tr></table><td>b</td>", "<table><tr><td>a</td></tr></table>b"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitized(c.in), c.out) << c.in;
}

// Deep nesting: table parts and stray end tags are placed by what is open, not by a search of
// every open element (a message of nested blocks and tables took seconds to show).
TEST(HTMLSanitizer, DeepNestingKeepsTablePlacement)
{
    const int depth = 20000;
    std::string in, out;
    for (int i = 0; i < depth; i++) in += "<div>";
    in += "<table><b><table></span><tr><td>x<td>y</table>z</b>";
    for (int i = 0; i < depth; i++) in += "<table></i>";
    std::string closing;
    for (int i = 0; i < depth; i++) closing += "</div>";
    for (int i = 0; i < depth; i++) out += "<div>";
    out += "<table><b></b><tr><td>x</td><td>y</td></tr></table>z<table></table>" + closing;
    EXPECT_EQ(sanitized(in), out);
}

TEST(HTMLSanitizer, LinksGoThroughTheSignedRedirectAndRemoteImagesWaitForTheReader)
{
    std::string out = sanitized("<a href=\"https://example.test/a b?x=1&amp;y=2\">x</a>");
    ZBMutableData key;
    key.appendCString("test-key");
    const std::string target = "example.test/a%20b?x=1&y=2";
    ZBMutableData signature;
    VRedirectSignature::appendSignature(signature, key, target.data(), unsigned(target.size()));
    EXPECT_EQ(out, "<a href=\"/SRedirect/" + text(signature) + "/example.test/a%20b?x=1&amp;y=2\" target=\"_blank\" "
                   "rel=\"noopener noreferrer\">x</a>");

    bool leftOut = false;
    EXPECT_EQ(sanitized("<img src=\"http://127.0.0.2/p.gif\">", false, &leftOut),
              "<span class=\"remote-image\">[image]</span>");
    EXPECT_TRUE(leftOut);
    EXPECT_EQ(sanitized("<img src=\"http://127.0.0.2/p.gif\">", true, &leftOut),
              "<img src=\"http://127.0.0.2/p.gif\" referrerpolicy=\"no-referrer\">");
    EXPECT_FALSE(leftOut);
}

}  // namespace
