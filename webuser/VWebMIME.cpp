// A stored message rendered as the HTML of a WebUser message page.

// system
#include <algorithm>
#include <cstring>
#include <strings.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/UTF8Converter.h"

// crypto
#include "crypto/BERPKCS7.h"

// web
#include "web/VHTMLSanitizer.h"
#include "web/VWebForms.h"

// this folder
#include "webuser/VWebComposeText.h"
#include "webuser/VWebMIME.h"
#include "webuser/VWebMIMEParts.h"

constinit const ZTConstantString VWebMIME::SignatureUnreadableError{"Signature is unreadable"};
constinit const ZTConstantString VWebMIME::SignatureUnparsableError{"Signature cannot be parsed"};

namespace {

// A frame string of the interface set: markup of the site's own, like its pages.
VBMutableData FrameString(const char* text)
{
    ZBMutableData raw;
    if (text != nullptr) raw.appendCString(text);
    return VBMutableData(raw);
}

bool IsText(const MIMEBodyElem* part) { return part->type == MIMETypeText; }
bool Is(const MIMEBodyElem* part, const char* type, const char* subtype)
{
    return part->type == type && part->subtype != nullptr && strcasecmp(part->subtype, subtype) == 0;
}
bool IsShownImage(const MIMEBodyElem* part)
{
    return part->type == MIMETypeImage && part->subtype != nullptr &&
           (part->subtype == MIMESubtypeGIF || part->subtype == MIMESubtypeJPEG || strcasecmp(part->subtype, "png") == 0);
}
unsigned int EncodedSize(const MIMEBodyElem* part)
{
    return part->partEnd > part->bodyStart ? part->partEnd - part->bodyStart : 0;
}
std::string Child(const std::string& url, int position) { return url + "-" + std::to_string(position); }
bool IsAttachment(const MIMEBodyElem* part)
{
    return part->disposition != nullptr && strcasecmp(part->disposition, "attachment") == 0;
}
const char* PartName(const MIMEBodyElem* part)
{
    // The parser keeps the disposition's "filename" over the type's "name".
    return part->fileName != nullptr && part->fileName[0] != 0 ? part->fileName : part->dispositionName;
}
std::string LastComponent(const std::string& name, const char* otherwise)
{
    size_t slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // A browser drops "." and ".." from a link's path, and ".." the part path before it.
    return last.empty() || last == "." || last == ".." ? otherwise : last;
}
// The name a link carries after "-B/", URL-escaped: the server reads nothing of it (the download
// takes its name from the part), but a request path is limited, so a long name is cut to its
// head and its suffix, between whole characters, or the link would be refused.
constexpr size_t maxLinkName = 120;
std::string LinkName(const std::string& name)
{
    auto escaped = [](const std::string& text) {
        VBMutableData out;
        out.appendStringWithURLEscapes(text.data(), unsigned(text.size()));
        return std::string(out.bytes(), out.length());
    };
    std::string whole = escaped(name);
    if (whole.size() <= maxLinkName) return whole;
    const size_t dot = name.find_last_of('.');
    const std::string suffix = dot != std::string::npos && name.size() - dot <= 16 ? escaped(name.substr(dot)) : "";
    std::string head;
    for (size_t at = 0; at < name.size();) {
        size_t next = at + 1;
        while (next < name.size() && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) next++;
        std::string piece = escaped(name.substr(at, next - at));
        if (head.size() + piece.size() + suffix.size() > maxLinkName) break;
        head += piece;
        at = next;
    }
    return head + suffix;
}
bool IsUsASCII(const char* charset) { return charset == nullptr || strcasecmp(charset, "us-ascii") == 0; }
// A file name as the page shows it: an RFC 2231 one is UTF-8 already, which a page in another
// charset shows through character references, as does a page whose charset no part has set yet
// (references read right in whichever it ends in); words went into the page's charset.
VBMutableData ShownName(const std::string& name, const char* given, const char* pageCharset)
{
    VBMutableData shown;
    if (given == nullptr || std::strstr(given, "=?") != nullptr)
        shown.appendStringWithHTMLEscapes(name.data(), unsigned(name.size()));
    else
        HTMLStoredText(shown, name.c_str(), pageCharset != nullptr ? pageCharset : "us-ascii");
    return shown;
}

// An encoded word left as written because its charset has no conversion to UTF-8.
bool HasUnconvertibleWord(const ZBMutableData& text)
{
    const std::string value(text.bytes(), text.length());
    for (size_t at = value.find("=?"); at != std::string::npos; at = value.find("=?", at + 2)) {
        const size_t end = value.find('?', at + 2);
        if (end == std::string::npos) break;
        const char* known = FindKnownCharset(value.data() + at + 2, unsigned(end - at - 2));
        if (known != nullptr && !CharsetConvertsToUTF8(known)) return true;
    }
    return false;
}

// Text in ISO-2022-JP or ISO-2022-KR goes into the page as EUC-JP or EUC-KR, whose bytes
// escaping cannot break; charset becomes that of the page.
void Unshift(ZBMutableData& text, const char*& charset)
{
    const char* shown = charset;
    const std::string out = VWebComposeText::WithoutShifts(std::string_view(text.bytes(), text.length()), charset, shown);
    if (shown == charset) return;
    text.setLength(0);
    text.appendBytes(out.data(), out.size());
    charset = shown;
}

// The charset the words of a field are decoded into for a page in pageCharset: on a page in
// EUC-JP or EUC-KR, words in ISO-2022-JP or ISO-2022-KR go in as their own bytes, which
// Unshift then writes as that EUC.
const char* WordsCharset(const char* pageCharset, const ZBMutableData& text)
{
    if (pageCharset == nullptr) return nullptr;
    const char* shifted = strcasecmp(pageCharset, "EUC-JP") == 0   ? "ISO-2022-JP"
                          : strcasecmp(pageCharset, "EUC-KR") == 0 ? "ISO-2022-KR"
                                                                   : nullptr;
    if (shifted == nullptr) return pageCharset;
    const std::string value(text.bytes(), text.length());
    const size_t length = std::strlen(shifted);
    for (size_t at = value.find("=?"); at != std::string::npos; at = value.find("=?", at + 2)) {
        if (strncasecmp(value.c_str() + at + 2, shifted, length) == 0 &&
            (value[at + 2 + length] == '?' || value[at + 2 + length] == '*'))
            return FindKnownCharset(shifted, unsigned(length));
    }
    return pageCharset;
}

}  // namespace

VWebMIME::VWebMIME(const ZTReadableSource& source, const Options& options) : source(source), options(options)
{
    if (options.utf8) pageCharset = "utf-8";
}

bool VWebMIME::decodedBody(const MIMEBodyElem* part, ZBMutableData& out) const
{
    return VWebMIMEParts::retrievePartAndDecode(source, part, VWebMIMEParts::Mode::body, out);
}

void VWebMIME::noteCharset(const char* found)
{
    if (IsUsASCII(found) || std::strcmp(found, MIMEUnknown8bitCharset) == 0 ||
        VWebMIMEParts::BlanksDocument(found))
        return;
    if (pageCharset == nullptr) {
        pageCharset = found;
    } else if (strcasecmp(pageCharset, found) != 0) {
        mixedCharsets = true;
    }
}

void VWebMIME::applyCharset(const MIMEBodyElem* part, ZBMutableData& text)
{
    if (pageCharset == nullptr || std::strcmp(pageCharset, "utf-8") != 0) {
        if (part->charset != nullptr) {
            const char* charset = part->charset;
            Unshift(text, charset);
            noteCharset(charset);
        }
    } else if (std::strcmp(pageCharset, "utf-8") == 0 && part->charset != nullptr &&
               strcasecmp(part->charset, "utf-8") != 0 && !IsUsASCII(part->charset)) {
        if (!CharsetConvertsToUTF8(part->charset)) unconvertible = true;
        ZBMutableData converted;
        UTF8Converter::encode(text, part->charset, converted);
        text.setLength(0);
        text.appendBytes(converted.bytes(), converted.length());
    }
}

std::string VWebMIME::decodedName(const char* name)
{
    // RFC 2231 names come decoded already; RFC 2047 words are decoded here.
    if (std::strstr(name, "=?") == nullptr) return name;
    ZBMutableData decoded;
    decoded.appendBytes(name, std::strlen(name));
    // Into the page's charset once it has one, else in the words' own, which the page takes.
    const char* charset = WordsCharset(pageCharset, decoded);
    DecodeMIMEHeaderFieldWithUTF8(decoded, charset, options.defaultCharset);
    if (charset != nullptr) {
        Unshift(decoded, charset);
        noteCharset(charset);
    }
    return std::string(decoded.bytes(), decoded.length());
}

void VWebMIME::composeHTMLforRFCMessage(VBMutableData& out, const MIMEBodyElem* part, const std::string& url,
                                        int level)
{
    VBMutableData frame = FrameString(options.frame[0]);
    if (frame.length() == 0)
        frame.appendHTML("<CENTER><TABLE WIDTH=\"96%\" BORDER=^0 CELLSPACING=0 CELLPADDING=0 BGCOLOR=white><TR><TD>");
    frame.substituteNumber(level, '0');
    out.appendFragment(frame);
    VBMutableData header(1024);
    composeHTMLforRFCHeader(header, part->partStart, url, part->charset);
    out.appendFragment(header);
    out.appendHTML("</TD></TR><TR><TD>\r\n");
    VBMutableData body(8192);
    composeHTMLforMIMEPart(body, part, url);
    out.appendFragment(body);
    VBMutableData end = FrameString(options.frame[1]);
    if (end.length() == 0) end.appendHTML("</TD></TR></TABLE></CENTER>\r\n");
    out.appendFragment(end);
}

void VWebMIME::composeHTMLforRFCHeader(VBMutableData& out, uint32_t headerPosition, const std::string& url,
                                       const char* charset)
{
    const char* decoding = IsUsASCII(charset) ? options.defaultCharset : charset;
    VBMutableData start = FrameString(options.frame[2]);
    if (start.length() == 0)
        start.appendHTML("<TABLE WIDTH=\"100%\" BORDER=1 CELLSPACING=0 CELLPADDING=3><TR VALIGN=TOP><TD BGCOLOR=\"#EEEEEE\">");
    out.appendFragment(start);
    ZBMutableData header;
    if (ReadMessageHeaders(header, &source, headerPosition, unfoldedHeaders, "\n") != nullptr) {
        out.appendHTML("<CENTER><I>Failed to retrieve headers</I></CENTER>\r\n");
    } else if (options.fields != nullptr) {
        const std::string block(header.bytes(), header.length());
        bool first = true;
        for (int i = 0; i < options.fields->count(); i++) {
            const ZTString* field = options.fields->stringAtIndex(i);
            if (field == nullptr) continue;
            const char* name = field->cString();
            const size_t nameLength = std::strlen(name);
            bool occurred = false;
            for (size_t at = 0; at < block.size();) {
                size_t end = block.find('\n', at);
                if (end == std::string::npos) end = block.size();
                if (end - at > nameLength && block[at + nameLength] == ':' &&
                    strncasecmp(block.data() + at, name, nameLength) == 0) {
                    size_t value = at + nameLength + 1;
                    while (value < end && (block[value] == ' ' || block[value] == '\t')) value++;
                    if (!first) out.appendHTML("<BR>\r\n");
                    first = false;
                    if (!occurred) {
                        out.appendHTML("<B>");
                        out.appendStringWithHTMLEscapes(name);
                        out.appendHTML(":</B> ");
                    } else {
                        out.appendHTML("&nbsp;&nbsp;&nbsp;");
                    }
                    occurred = true;
                    ZBMutableData text;
                    text.appendBytes(block.data() + value, end - value);
                    const char* wordCharset = WordsCharset(pageCharset, text);
                    DecodeMIMEHeaderFieldWithUTF8(text, wordCharset, decoding);
                    if (pageCharset != nullptr && std::strcmp(pageCharset, "utf-8") == 0 && HasUnconvertibleWord(text))
                        unconvertible = true;
                    if (wordCharset != nullptr) {
                        Unshift(text, wordCharset);
                        noteCharset(wordCharset);
                    }
                    out.appendStringWithHTMLEscapes(text.bytes(), unsigned(text.length()), pageCharset);
                }
                at = end + 1;
            }
        }
    }
    VBMutableData side;
    side.appendHTML("</TD><TD BGCOLOR=\"#CCCCCC\" ALIGN=CENTER WIDTH=20>"
                    "<A HREF=\"^0\" target=\"_blank\"><IMG SRC=\"/TextHeaders.gif\" BORDER=0 ALT=\"Full Headers\"></A>\r\n"
                    "<BR><A HREF=\"^1\" target=\"_blank\"><IMG SRC=\"/TextLetter.gif\" BORDER=0 ALT=\"Undecoded Letter\"></A>\r\n");
    side.substituteStringWithHTMLEscapes((url + "-H.txt").c_str(), '0');
    side.substituteStringWithHTMLEscapes((url + "-P.txt").c_str(), '1');
    out.appendFragment(side);
    VBMutableData end = FrameString(options.frame[3]);
    if (end.length() == 0) end.appendHTML("</TD></TR></TABLE>");
    out.appendFragment(end);
}

void VWebMIME::imageTag(VBMutableData& out, const MIMEBodyElem* part, const std::string& url)
{
    const char* given = PartName(part);
    const std::string name = given != nullptr ? decodedName(given) : std::string();
    std::string link = LastComponent(name, "attachment");
    const char* suffix = part->subtype == MIMESubtypeGIF ? "gif" : part->subtype == MIMESubtypeJPEG ? "jpg" : "png";
    const std::string ending = std::string(".") + suffix;
    if (link.size() < ending.size() || link.compare(link.size() - ending.size(), ending.size(), ending) != 0)
        link += ending;
    VBMutableData tag;
    tag.appendHTML("^A<IMG ALIGN=Bottom SRC=\"^P\" BORDER=0 ALT=\"^N\">^B\r\n");
    if (!name.empty()) {
        tag.substituteString("<CENTER style=\"overflow-wrap:anywhere\">", 'A');
        tag.substituteString("<BR>^N</CENTER>", 'B');
    } else {
        tag.substituteString(nullptr, 'A');
        tag.substituteString(nullptr, 'B');
    }
    std::string source = url + "-B/" + LinkName(link);
    tag.substituteStringWithHTMLEscapes(source.c_str(), 'P');
    tag.substituteData(ShownName(name.empty() ? "attachment" : name, given, pageCharset), 'N');
    out.appendFragment(tag);
}

void VWebMIME::attachmentLink(VBMutableData& out, const MIMEBodyElem* part, const std::string& url)
{
    const char* given = PartName(part);
    const std::string name = decodedName(given != nullptr && given[0] != 0 ? given : "Untitled.dat");
    const std::string path = LinkName(LastComponent(name, "Untitled.dat"));
    VBMutableData link;
    // A name of one unbroken run wraps anywhere rather than widening the whole page.
    link.appendHTML("<CENTER style=\"overflow-wrap:anywhere\"><A HREF=\"^P\"><IMG SRC=\"/AttachedFile.gif\" ALT=\"\">"
                    "<BR><B>File:</B> ^F</A> <FONT SIZE=-1>(^S)</FONT></CENTER>\r\n");
    link.substituteStringWithHTMLEscapes((url + "-B/" + path).c_str(), 'P');
    link.substituteData(ShownName(name, given, pageCharset), 'F');
    // The size the file will have once saved, in the rounded form; plain numbers are bytes.
    const uint64_t size = VWebMIMEParts::DecodedSize(source, part);
    VBMutableData shownSize;
    shownSize.appendHTML("^S");
    shownSize.substituteRoundSize(int64_t(size), 'S');
    const std::string digits(shownSize.bytes(), shownSize.length());
    if (digits.find_first_not_of("0123456789") == std::string::npos) shownSize.appendHTML(" bytes");
    link.substituteData(shownSize, 'S');
    out.appendFragment(link);
}

void VWebMIME::composeHTMLforMIMEPart(VBMutableData& out, const MIMEBodyElem* part, const std::string& url)
{
    const unsigned int size = EncodedSize(part);
    const MIMEBodyElem* first = part->subParts;
    if (Is(part, MIMETypeText, "html") && !IsAttachment(part)) {
        const bool shownInline = options.inlineHTML && size <= maxShownSize;
        // A frame's part is sanitised on its own URL; here it is read only to learn whether
        // remote images were left out, so that the reader may ask for them.
        if (shownInline || !options.remoteImages) {
            ZBMutableData html;
            if (decodedBody(part, html)) {
                applyCharset(part, html);
                VHTMLSanitizerOptions sanitizer;
                const std::string prefix = url + "-R/";
                sanitizer.contentIDPrefix = prefix.c_str();
                sanitizer.redirectKey = options.redirectKey;
                sanitizer.remoteImages = options.remoteImages;
                VBMutableData unused;
                // Placed, shifted or transformed markup stays in the message's own box: an
                // absolute or fixed element is placed inside it (paint containment holds fixed
                // ones too, whatever value made them so) and what reaches past its edges is
                // cut, so a message never lies over the page's bar, buttons or header box.
                if (shownInline) out.appendHTML("<DIV style=\"position:relative;overflow:auto;contain:paint\">");
                if (SanitizeHTML(shownInline ? out : unused, html.bytes(), unsigned(html.length()), sanitizer)
                        .remoteImagesLeftOut)
                    imagesLeftOut = true;
                if (shownInline) out.appendHTML("</DIV>\r\n");
            }
            if (shownInline) return;
        }
        VBMutableData frame;
        frame.appendHTML("<CENTER><IFRAME SRC=\"^0\" width=\"100%\" height=\"600\" scrolling=auto frameborder=0 "
                         "sandbox=\"");
        frame.appendHTML(framedHTMLSandbox);
        frame.appendHTML("\"><HR><H2>Embedded Web Page</H2><I>[You may view this HTML message in "
                         "<A HREF=\"^0\" target=\"_blank\">a separate window</A>]</I><HR></IFRAME></CENTER>\r\n");
        const std::string source = url + (options.remoteImages ? "-B.html?RemoteImages=1" : "-B.html");
        frame.substituteStringWithHTMLEscapes(source.c_str(), '0');
        out.appendFragment(frame);
        return;
    }
    if (Is(part, MIMETypeText, "rfc822-headers") && size < maxShownSize) {
        composeHTMLforRFCHeader(out, part->bodyStart, url, nullptr);
        return;
    }
    if (IsText(part) && !IsAttachment(part) && size < maxShownSize) {
        ZBMutableData text;
        if (!decodedBody(part, text)) return;
        applyCharset(part, text);
        VBMutableData shown;
        shown.unescaped().appendBytes(text.bytes(), text.length());
        static const ZBData noKey;
        shown.addHTMLEscapesForMessageText(options.composeURL, pageCharset, part->flowed,
                                           options.redirectKey != nullptr ? *options.redirectKey : noKey);
        out.appendHTML("<TT>");
        out.appendFragment(shown);
        out.appendHTML("</TT>\r\n");
        return;
    }
    if (IsShownImage(part)) {
        imageTag(out, part, url);
        return;
    }
    if (part->type == MIMETypeMultipart && first != nullptr) {
        if (Is(part, MIMETypeMultipart, "alternative")) {
            const MIMEBodyElem* chosen = first;
            int chosenAt = 1, at = 1;
            for (const MIMEBodyElem* child = first; child != nullptr; child = child->next, at++) {
                if (IsText(child) || IsShownImage(child) ||
                    (Is(child, MIMETypeMultipart, "related") && child->subParts != nullptr &&
                     Is(child->subParts, MIMETypeText, "html"))) {
                    chosen = child;
                    chosenAt = at;
                }
            }
            composeHTMLforMIMEPart(out, chosen, Child(url, chosenAt));
            return;
        }
        const MIMEBodyElem* second = first->next;
        if (Is(part, MIMETypeMultipart, "signed") && second != nullptr && second->next == nullptr &&
            (Is(second, MIMETypeApplication, "pkcs7-signature") || Is(second, MIMETypeApplication, "x-pkcs7-signature")) &&
            EncodedSize(second) < maxSignatureSize) {
            VBMutableData content(8192);
            composeHTMLforMIMEPart(content, first, Child(url, 1));
            ZTError verdict = &SignatureUnreadableError;
            ZBMutableData signature;
            if (decodedBody(second, signature)) {
                ZBRef<BERPKCS7SignedData> data = ZBRef<BERPKCS7SignedData>::adopt(new BERPKCS7SignedData(
                    reinterpret_cast<const unsigned char*>(signature.bytes()), unsigned(signature.length()), copyBytes));
                // An unknown digest says so: the structure may be sound all the same.
                ZTError parsed = data->parse();
                verdict = parsed == nullptr || parsed == &BERPKCS7Signer::UnknownDigestError ? parsed
                                                                                             : &SignatureUnparsableError;
            }
            out.appendHTML("<CENTER><TABLE CELLSPACING=0 WIDTH=\"96%\" BORDER=1><TR>");
            if (verdict == nullptr) {
                // Parsed, never checked: the server holds no trust store.
                out.appendHTML("<TD ALIGN=CENTER BGCOLOR=\"#8888FF\">signed, signature not verified");
            } else {
                out.appendHTML("<TD ALIGN=CENTER BGCOLOR=\"#FF8888\">");
                out.appendStringWithHTMLEscapes(verdict->cString());
            }
            out.appendHTML("</TD></TR><TR><TD>\r\n");
            out.appendFragment(content);
            out.appendHTML("</TD></TR></TABLE></CENTER>\r\n");
            return;
        }
        if (Is(part, MIMETypeMultipart, "related") && Is(first, MIMETypeText, "html")) {
            composeHTMLforMIMEPart(out, first, Child(url, 1));
            return;
        }
        int at = 1;
        for (const MIMEBodyElem* child = first; child != nullptr; child = child->next, at++) {
            VBMutableData scratch(8192);
            composeHTMLforMIMEPart(scratch, child, Child(url, at));
            out.appendFragment(scratch);
        }
        return;
    }
    if (Is(part, MIMETypeMessage, "rfc822") && first != nullptr) {
        composeHTMLforRFCMessage(out, first, Child(url, 1), 2);
        return;
    }
    attachmentLink(out, part, url);
}
