// The page buffer's escapers: HTML text, URL components, and plain message text turned into
// HTML with line breaks, quotation levels and signed links.

// system
#include <cstdint>
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "web/VMutableData.h"
#include "web/VRedirectSignature.h"

namespace {

// The entity of a byte that must not stand in HTML text or an attribute, else null.
const char* entityFor(unsigned char b)
{
    switch (b) {
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '^': return "&#94;";  // user text never carries a marker
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

// The two-byte charsets whose second byte may be ASCII (0x40-0x7E, "^" among them).
bool pairsTakeASCII(const char* charset)
{
    static const char* const names[] = {"Big5",  "Big5-HKSCS", "Shift_JIS", "Shift-JIS", "SJIS", "x-sjis",
                                        "MS_Kanji", "windows-31j", "cp932",  "GB2312",    "GBK",  "GB18030",
                                        "cp936", "x-gbk"};
    if (charset == nullptr) return false;
    for (const char* name : names)
        if (ZTEqualStringsNoCase(charset, name)) return true;
    return false;
}

// A byte that could make "^" before it a page marker.
bool markerByte(unsigned char b) { return b != 0 && (ZTIsAlphaDigit(char(b)) || std::strchr("#$*@=?_", b) != nullptr); }

// Appends one byte of text, escaped; a line feed becomes CR LF unless it is a pair's second.
void putEscaped(ZBMutableData& out, unsigned char b, bool pairSecond)
{
    const char* entity = entityFor(b);
    if (entity != nullptr) out.appendBytes(entity, unsigned(std::strlen(entity)));
    else if (b == '\n' && !pairSecond) out.appendBytes("\r\n", 2);
    else out.appendSymbol(char(b));
}

// The second byte of a pair of a charset whose pairs take ASCII: a "^" there is half of a
// character, written as it stands; the byte after it then goes as a reference when it could
// make the two a marker. A "^" that ends the text is escaped: what follows it is not known.
// Returns whether a raw "^" was written.
bool putPairSecond(ZBMutableData& out, const char* bytes, unsigned int at, unsigned int length)
{
    if (bytes[at] == '^' && at + 1 < length) {
        out.appendSymbol('^');
        return true;
    }
    putEscaped(out, static_cast<unsigned char>(bytes[at]), true);
    return false;
}

// After a raw "^": a byte that could make it a marker, as a numeric reference.
bool putAfterCaret(ZBMutableData& out, unsigned char b)
{
    if (!markerByte(b)) return false;
    char reference[8];
    const int n = std::snprintf(reference, sizeof reference, "&#%u;", unsigned(b));
    out.appendBytes(reference, unsigned(n));
    return true;
}

// HTML text. The runs of the ISO-2022 charsets end at a line end and their markup bytes are
// escaped like any other, so only the pairs that take ASCII need a rule of their own.
void escapeHTML(ZBMutableData& out, const char* bytes, unsigned int length, const char* charset)
{
    const bool pairs = pairsTakeASCII(charset);
    bool caret = false;
    for (unsigned int i = 0; i < length; i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (caret && putAfterCaret(out, b)) {
            caret = false;
            continue;
        }
        putEscaped(out, b, false);
        caret = pairs && b >= 0x81 && i + 1 < length && putPairSecond(out, bytes, ++i, length);
    }
}

bool urlKeeps(unsigned char b)
{
    if (b <= 32 || b > 126) return false;
    // "#" would end the URL at the fragment.
    return std::strchr("<>&^+%?/\\\"='#", b) == nullptr;
}

// In a path "+" is itself, so a blank there is "%20"; in a query it may be "+".
void escapeURL(ZBMutableData& out, const char* bytes, unsigned int length, bool path = false)
{
    for (unsigned int i = 0; i < length; i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == ' ' && path) out.appendBytes("%20", 3);
        else if (b == ' ') out.appendSymbol('+');
        else if (urlKeeps(b)) out.appendSymbol(char(b));
        else {
            char hex[3] = {'%', ZTHexDigitsUpperCase[b >> 4], ZTHexDigitsUpperCase[b & 15]};
            out.appendBytes(hex, 3);
        }
    }
}

// A link as it goes into an href: every byte a browser would re-encode, and those that could
// end the attribute or carry a marker, percent-encoded, so the signed text is what comes back.
void encodeLink(ZBMutableData& out, const char* bytes, unsigned int length)
{
    for (unsigned int i = 0; i < length; i++) {
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b <= 32 || b >= 127 || std::strchr("\"'<>^`{}|\\", b) != nullptr) {
            char hex[3] = {'%', ZTHexDigitsUpperCase[b >> 4], ZTHexDigitsUpperCase[b & 15]};
            out.appendBytes(hex, 3);
        } else {
            out.appendSymbol(char(b));
        }
    }
}

enum class LinkKind { none, http, https, ftp, mailto };

bool startsNoCase(const char* at, unsigned int left, const char* word)
{
    unsigned int n = unsigned(std::strlen(word));
    if (left < n) return false;
    for (unsigned int i = 0; i < n; i++)
        if (ZTToLower(at[i]) != word[i]) return false;
    return true;
}

LinkKind linkAt(const char* at, unsigned int left, unsigned int& prefix)
{
    if (startsNoCase(at, left, "https://")) return prefix = 8, LinkKind::https;
    if (startsNoCase(at, left, "http://")) return prefix = 7, LinkKind::http;
    if (startsNoCase(at, left, "ftp://")) return prefix = 6, LinkKind::ftp;
    if (startsNoCase(at, left, "mailto:")) return prefix = 7, LinkKind::mailto;
    return LinkKind::none;
}

bool endsLink(unsigned char b) { return b <= 32 || std::strchr("<>\"',()[]", b) != nullptr; }

}  // namespace

void VBMutableData::appendStringWithHTMLEscapes(const char* bytes, unsigned int length,
                                                const char* charset)
{
    if (bytes != nullptr) escapeHTML(*this, bytes, length, charset);
}

void VBMutableData::appendUTF8WithHTMLEscapes(const char* bytes, unsigned int length, const char* charset)
{
    if (bytes == nullptr) return;
    if (charset == nullptr || ZTEqualStringsNoCase(charset, "utf-8")) {
        escapeHTML(*this, bytes, length, nullptr);
        return;
    }
    const bool table = UTF8Converter::hasTable(charset);
    for (unsigned int i = 0; i < length;) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            putEscaped(*this, b, false);
            i++;
            continue;
        }
        unsigned int width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        uint32_t code = width == 4 ? b & 7 : width == 3 ? b & 15 : width == 2 ? b & 31 : 0xFFFD;
        bool valid = width > 1 && i + width <= length;
        for (unsigned int k = 1; valid && k < width; k++) {
            const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 63);
        }
        if (!valid) {
            code = 0xFFFD;
            width = 1;
        }
        if (table && valid) {
            ZBMutableData one, converted;
            one.appendBytes(bytes + i, width);
            if (UTF8Converter::decode(one, charset, converted) && converted.length() == 1) {
                unescaped().appendBytes(converted.bytes(), 1);
                i += width;
                continue;
            }
        }
        char reference[16];
        const int n = std::snprintf(reference, sizeof reference, "&#%u;", unsigned(code));
        unescaped().appendBytes(reference, unsigned(n));
        i += width;
    }
}

void VBMutableData::appendStringWithURLEscapes(const char* bytes, unsigned int length)
{
    if (bytes != nullptr) escapeURL(*this, bytes, length);
}

void VBMutableData::appendStringWithPathEscapes(const char* bytes, unsigned int length)
{
    if (bytes != nullptr) escapeURL(*this, bytes, length, true);
}

void VBMutableData::addHTMLEscapes(const char* charset)
{
    ZBMutableData out(length() + 50);
    escapeHTML(out, bytes(), length(), charset);
    ZBMutableData::setData(out);
}

void VBMutableData::addURLEscapes()
{
    ZBMutableData out(length() + 50);
    escapeURL(out, bytes(), length());
    ZBMutableData::setData(out);
}

void VBMutableData::addHTMLEscapesForMessageText(const char* composeURL, const char* charset,
                                                 bool flowed, const ZBData& redirectKey)
{
    const ZBMutableData source(*this);
    const char* in = source.bytes();
    const unsigned int n = source.length();
    const bool pairs = pairsTakeASCII(charset);
    bool caret = false;  // a pair's "^" was just written as it stands
    VBMutableData out(n + n / 8 + 50);
    int depth = 0;
    auto changeDepth = [&](int level) {
        if (level == depth) return;
        if (depth % 2 == 1) out.appendHTML("</I>");
        for (int d = depth; d < level; d++) out.appendHTML("<BLOCKQUOTE>");
        for (int d = level; d < depth; d++) out.appendHTML("</BLOCKQUOTE>");
        if (level % 2 == 1) out.appendHTML("<I>");
        depth = level;
    };
    unsigned int i = 0;
    auto quoteLevel = [&]() {
        int level = 0;
        for (; i < n && in[i] == '>' && level < 1000; i++) level++;
        changeDepth(level);
    };
    // The first line is read as every later one: its space-stuffing blank goes too.
    if (flowed) {
        quoteLevel();
        if (i < n && in[i] == ' ') i++;
    }
    unsigned int lineStart = i;  // after the quote marks and the stuffing
    VBMutableData target;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b == '\r' || b == '\n') {
            caret = false;  // "<BR>" follows it
            // The signature separator "-- " is never flowed (RFC 3676 4.3).
            const bool separator = i - lineStart == 3 && std::memcmp(in + lineStart, "-- ", 3) == 0;
            bool soft = flowed && i > 0 && in[i - 1] == ' ' && !separator;
            if (!soft) out.appendHTML("<BR>\r\n");
            i += (b == '\r' && i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
            if (flowed) {
                quoteLevel();
                if (i < n && in[i] == ' ') i++;
            }
            lineStart = i;
            for (; i < n && in[i] == ' '; i++) out.appendHTML("&nbsp;");
            continue;
        }
        if (caret) {
            caret = false;
            if (putAfterCaret(out, b)) {
                i++;
                continue;
            }
        }
        if (pairs && b >= 0x81 && i + 1 < n) {
            putEscaped(out, b, false);
            caret = putPairSecond(out, in, i + 1, n);
            i += 2;
            continue;
        }
        unsigned int prefix = 0;
        LinkKind kind = ZTIsAlpha(char(b)) ? linkAt(in + i, n - i, prefix) : LinkKind::none;
        if (kind == LinkKind::none) {
            putEscaped(out, b, false);
            i++;
            continue;
        }
        unsigned int end = i + prefix;
        while (end < n && !endsLink(static_cast<unsigned char>(in[end]))) end++;
        if (end > i + prefix && in[end - 1] == '.') end--;
        const char* link = in + i;
        const unsigned int length = end - i;
        target.setLength(0);
        if (kind == LinkKind::http || kind == LinkKind::https) {
            encodeLink(target, link + prefix, length - prefix);
            if (kind == LinkKind::http) out.appendHTML("<A HREF=\"/Redirect/");
            else out.appendHTML("<A HREF=\"/SRedirect/");
            VRedirectSignature::appendSignature(out, redirectKey, target.bytes(), target.length());
            out.appendHTML("/");
            out.appendStringWithHTMLEscapes(target.bytes(), target.length());
            out.appendHTML("\" TARGET=\"_blank\">");
        } else if (kind == LinkKind::mailto && composeURL != nullptr && link[0] == 'm') {
            // The address and its header fields become the compose page's parameters.
            encodeLink(target, link + prefix, length - prefix);
            if (target.length() != 0) {
                char* question = static_cast<char*>(std::memchr(target.mutableBytes(), '?', target.length()));
                if (question != nullptr) *question = '&';
            }
            out.appendHTML("<A HREF=\"");
            out.appendStringWithHTMLEscapes(composeURL);
            out.appendHTML("?To=");
            out.appendStringWithHTMLEscapes(target.bytes(), target.length());
            out.appendHTML("\">");
        } else {
            encodeLink(target, link, length);
            out.appendHTML("<A HREF=\"");
            out.appendStringWithHTMLEscapes(target.bytes(), target.length());
            out.appendHTML("\" TARGET=\"_blank\">");
        }
        out.appendStringWithHTMLEscapes(link, length);
        out.appendHTML("</A>");
        i = end;
    }
    changeDepth(0);
    ZBMutableData::setData(out);
}
