// Whole pages made by the form layer: the jump (redirection) page and the folder listing, and
// the start-up step that gives the account layer the listing for its roaming folders.

// system
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTFileAttributes.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/FileSuffixes.h"

// accounts
#include "accounts/VAccountLocal.h"

// this folder
#include "web/VWebForms.h"

namespace {

// Builds two kinds of HTML page and hooks the second into the account layer. For a jump page the
// URL is filled in first and checked, then the title, and both go into a fixed template through
// its "^" markers; JumpTexts supplies the caller's three values. The folder listing is written in
// one pass: heading, a table row for each entry found, totals and, given an upload key, a form
// around the table. VWebFolderIndex::init registers roamingIndex, which asks for that listing
// without upload controls, and retire takes it back. Both page builders hand a new page to the
// caller.
struct JumpTexts {
    const char* n;
    const char* d;
    const char* p;
    const char* of(char c) const { return c == 'N' ? n : c == 'D' ? d : p; }
};

// at[1] is read once at[0] is known to be "^", so at worst it is the terminating NUL and the scan
// stays inside the text.
bool isJumpMarker(const char* at) { return at[0] == '^' && (at[1] == 'N' || at[1] == 'D' || at[1] == 'P'); }

// The title: text HTML-escaped, each "^N", "^D", "^P" its value HTML-escaped.
void fillTitle(VBMutableData& out, const char* title, const JumpTexts& texts)
{
    for (const char* p = title != nullptr ? title : ""; *p != 0; p++) {
        // *++p leaves p on the marker's letter and the loop's own p++ steps past it: "^N!" gives
        // the n value, then "!".
        if (isJumpMarker(p)) out.appendStringWithHTMLEscapes(texts.of(*++p));
        else out.appendStringWithHTMLEscapes(p, 1);
    }
}

// The URL: its own syntax kept (bytes that cannot stand in a URL percent-encoded), each value
// URL-escaped as one component.
void fillURL(VBMutableData& out, const char* url, const JumpTexts& texts)
{
    for (const char* p = url != nullptr ? url : ""; *p != 0; p++) {
        // Unsigned, because b >> 4 and b & 15 index the digit table below; a negative char would
        // index before it.
        unsigned char b = static_cast<unsigned char>(*p);
        if (isJumpMarker(p)) {
            out.appendStringWithURLEscapes(texts.of(*++p));
        } else if (b <= 32 || b >= 127 || std::strchr("\"'<>^`{}|\\", b) != nullptr) {
            // A blank (32) becomes "%20" and a "^" that starts no marker "%5E". "%" is not in the
            // set, so escapes already written in the URL are not encoded twice.
            char hex[3] = {'%', ZTHexDigitsUpperCase[b >> 4], ZTHexDigitsUpperCase[b & 15]};
            out.unescaped().appendBytes(hex, 3);
        } else {
            // The result ends up inside HTML attributes, so characters such as "&" between query
            // fields need their HTML form here.
            out.appendStringWithHTMLEscapes(p, 1);
        }
    }
}

// Relative, or with the scheme http or https: no "javascript:" or "data:" refresh.
bool allowedURL(const ZBData& url)
{
    std::string text(url.bytes() != nullptr ? url.bytes() : "", url.length());
    std::size_t end = 0;
    // A scheme starts with a letter, so "", "/a" and "?x=1" are relative.
    if (text.empty() || !ZTIsAlpha(text[0])) return true;
    while (end < text.size() && (ZTIsAlphaDigit(text[end]) || std::strchr("+-.", text[end]) != nullptr)) end++;
    // "page.html" runs to the end and "a/b:c" stops at the "/": both are relative. "mailto:x"
    // stops at the colon and is refused by the scheme test below.
    if (end == text.size() || text[end] != ':') return true;
    std::string scheme = text.substr(0, end);
    return ZTEqualStringsNoCase(scheme.c_str(), "http") || ZTEqualStringsNoCase(scheme.c_str(), "https");
}

// The local time as the foundation writes date and time: DD-MM-YYYY HH:MM:SS.
void appendLocalTime(VBMutableData& out, unsigned int time)
{
    // Zero stands for no known time and leaves the table cell empty.
    if (time == 0) return;
    char text[24];
    // Added in 64 bits, since the local delta can be negative.
    ZTTimeToString(unsigned(int64_t(time) + ZTLocalTimeDeltaAt(time)), text);
    out.appendStringWithHTMLEscapes(text);
}

ZTMutableData* roamingIndex(const char* folder, const char* indexName)
{
    ZBRef<VMutableData> page = ZBRef<VMutableData>::adopt(BuildHTMLDirectoryIndex(folder, indexName, nullptr));
    return page ? page->passToData() : nullptr;
}

}  // namespace

// Returns null when the URL is refused, so callers must test the result. Otherwise the page is
// theirs.
VMutableData* FormHTMLJumpPage(const char* title, const char* url, const char* n, const char* d,
                               const char* p, int seconds)
{
    const JumpTexts texts{n, d, p};
    VBMutableData target, heading;
    fillURL(target, url, texts);
    // Checked after filling, so that a scheme brought in by one of the values is seen too. The
    // page is not allocated yet, so a refusal leaves nothing to release.
    if (!allowedURL(target)) return nullptr;
    fillTitle(heading, title, texts);
    VMutableData* page = new VMutableData(512, ZTObject::plainObject);
    page->appendHTML("<HTML><HEAD><TITLE>^T</TITLE><META HTTP-EQUIV=Refresh CONTENT=\"^L; URL=^R\">"
                     "</HEAD><BODY BGCOLOR=white><CENTER><H3>^T</H3>Please click <A HREF=\"^R\">"
                     "here</A> to proceed...</CENTER></BODY></HTML>");
    page->substituteNumber(seconds, 'L');
    page->substituteData(heading, 'T');
    page->substituteData(target, 'R');
    return page;
}

// A folder that cannot be read still gives a complete page, with no rows and a total of 0.
VMutableData* BuildHTMLDirectoryIndex(const char* path, const char* indexName,
                                      const ZTString* uploadKey)
{
    // Takes the autoreleased name list and file attributes, which go when the function returns;
    // the page is held apart from it.
    ZBAutoreleasePool pool;
    VDataPtr page(4096);
    page->appendHTML("<HTML>\r\n<TITLE>");
    page->appendStringWithHTMLEscapes(path);
    page->appendHTML("</TITLE><BODY bgcolor=white>\r\n<H2>");
    page->appendStringWithHTMLEscapes(path);
    page->appendHTML("</H2>");
    // Without an action the browser posts to the page's own address, and this enctype is what
    // makes it send the file's content. The form is closed after the table.
    if (uploadKey != nullptr) page->appendHTML("<FORM method=\"post\" enctype=\"multipart/form-data\">\r\n");
    page->appendHTML("<TABLE WIDTH=\"100%\" BORDER=0 CELLSPACING=0 CELLPADDING=3>\r\n"
                     "<TR BGCOLOR=\"#CCCCCC\" ALIGN=LEFT><TH>File</TH><TH ALIGN=RIGHT>Size</TH>"
                     "<TH ALIGN=RIGHT>Modified</TH></TR>\r\n");
    ZTArray* names = ZTFileManager::readContentsOfDirectory(path, ZTObject::autoreleasedObject);
    if (names != nullptr) names->sortStrings();
    unsigned int files = 0;
    unsigned long long total = 0;
    for (int i = 0; names != nullptr && i < names->count(); i++) {
        const char* name = names->cStringAtIndex(i);
        if (name == nullptr) continue;
        std::string full = std::string(path) + "/" + name;
        bool folder = false;
        // An entry may vanish after the folder was read. It is skipped before its row is opened,
        // so no half row is left.
        if (!ZTFileManager::fileExistsAtPath(full.c_str(), &folder)) continue;
        ZTFileAttributes* attributes =
            ZTFileManager::readFileAttributesAtPath(full.c_str(), true, ZTObject::autoreleasedObject);
        page->appendHTML("<TR><TD><TT>");
        // A folder is linked only when an index name is given: "sub" with "index.html" links to
        // "sub/index.html". The links are relative to the listing's own URL.
        bool linked = !folder || indexName != nullptr;
        if (linked) {
            page->appendHTML("<A HREF=\"");
            page->appendStringWithPathEscapes(name);
            if (folder) {
                page->appendHTML("/");
                page->appendStringWithPathEscapes(indexName);
            }
            page->appendHTML("\">");
        }
        page->appendStringWithHTMLEscapes(name);
        if (folder) page->appendHTML("/");
        if (linked) page->appendHTML("</A>");
        page->appendHTML("</TT></TD><TD ALIGN=RIGHT><TT>");
        if (!folder) {
            // Without attributes the size counts as 0 and the date cell stays empty, but the file
            // is still listed and counted.
            unsigned int size = attributes != nullptr ? attributes->fileSize() : 0;
            char text[24];
            SizeToStringRounded(size, &text);
            page->appendStringWithHTMLEscapes(text);
            files++;
            // The sum is 64 bits wide because several 32-bit sizes together can pass 4 GB.
            total += size;
        }
        page->appendHTML("</TT></TD><TD ALIGN=RIGHT><TT>");
        if (attributes != nullptr) appendLocalTime(*page, attributes->fileModificationDate());
        page->appendHTML("</TT></TD></TR>\r\n");
    }
    page->appendHTML("<TR BGCOLOR=\"#EEEEEE\" ALIGN=LEFT><TD><B>Total:</B>&nbsp;");
    page->appendNumber(int(files));
    page->appendHTML("</TD><TD ALIGN=RIGHT>");
    char number[24];
    std::snprintf(number, sizeof number, "%llu", total);
    page->appendStringWithHTMLEscapes(number);
    page->appendHTML("</TD><TD>&nbsp;</TD></TR>\r\n");
    if (uploadKey != nullptr) {
        VBMutableData field;
        page->appendHTML("<TR><TH ALIGN=RIGHT>File To Upload:</TH><TD>");
        page->appendFragment(FormHTMLFileField(field, uploadKey));
        page->appendHTML("</TD><TD>");
        page->appendFragment(FormHTMLPushButton(field, &keyUpdate));
        page->appendHTML("</TD></TR>");
    }
    page->appendHTML("</TABLE>\r\n");
    if (uploadKey != nullptr) page->appendHTML("</FORM>\r\n");
    page->appendHTML("</BODY></HTML>\r\n");
    return page.pass();
}

void VWebFolderIndex::init() { VAccountLocal::setRoamingIndexBuilder(roamingIndex); }

// Clears the hook, so the account layer no longer holds a pointer to roamingIndex.
void VWebFolderIndex::retire() { VAccountLocal::setRoamingIndexBuilder(nullptr); }
