// The allow-list HTML sanitizer. The tokenizer is forgiving (what a browser would make of
// broken markup does not matter): only what it recognises as an allowed element with allowed
// attributes is written out again, in a form every parser reads the same way.

// system
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "web/VHTMLSanitizer.h"
#include "web/VRedirectSignature.h"

namespace {

const char* const allowedElements[] = {
    "a", "abbr", "address", "b", "big", "blockquote", "br", "caption", "center", "cite", "code", "col",
    "colgroup", "dd", "del", "dfn", "div", "dl", "dt", "em", "font", "h1", "h2", "h3", "h4", "h5", "h6",
    "hr", "i", "img", "ins", "kbd", "li", "ol", "p", "pre", "q", "s", "samp", "small", "span", "strike",
    "strong", "sub", "sup", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "tt", "u", "ul", "var",
    "wbr", nullptr};
const char* const voidElements[] = {"br", "col", "hr", "img", "wbr", nullptr};
// Dropped with everything up to their end tag. Embed and frame have none (void), and a head
// ends at its body: those lose their tags only.
const char* const droppedWithContent[] = {
    "script", "style", "title", "iframe", "object", "applet", "svg", "math", "template", "noscript",
    "noembed", "noframes", "xmp", "textarea", "select", "frameset", "audio", "video", "canvas",
    "button", "option", "datalist", nullptr};
// Foreign elements, which "/>" closes at once.
const char* const selfClosing[] = {"svg", "math", nullptr};
const char* const allowedAttributes[] = {
    "align", "alt", "bgcolor", "border", "cellpadding", "cellspacing", "class", "color", "colspan", "dir",
    "face", "height", "href", "lang", "nowrap", "rowspan", "size", "span", "src", "start", "style", "title",
    "type", "valign", "width", nullptr};

bool inTable(const char* const* table, const std::string& name)
{
    for (const char* const* entry = table; *entry != nullptr; entry++)
        if (name == *entry) return true;
    return false;
}

// A table's parts, and those of them flow content may stand in.
const char* const tableParts[] = {"table", "caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th", nullptr};
const char* const tableCells[] = {"td", "th", "caption", nullptr};
const char* const tableSections[] = {"tbody", "thead", "tfoot", nullptr};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// Character references of an attribute value, as a browser reads them before using it.
std::string DecodeReferences(const std::string& in)
{
    std::string out;
    for (size_t i = 0; i < in.size();) {
        if (in[i] != '&') {
            out += in[i++];
            continue;
        }
        size_t j = i + 1;
        unsigned long code = 0;
        bool numeric = j < in.size() && in[j] == '#', digits = false;
        if (numeric) {
            j++;
            const bool hex = j < in.size() && (in[j] == 'x' || in[j] == 'X');
            if (hex) j++;
            for (; j < in.size(); j++) {
                const char c = in[j];
                int d = hex ? ZTHexDigit(c) : ZTIsDigit(c) ? c - '0' : -1;
                if (d < 0) break;
                digits = true;
                if (code < 0x110000) code = code * (hex ? 16 : 10) + unsigned(d);
            }
            if (!digits) {
                out += in[i++];
                continue;
            }
            if (j < in.size() && in[j] == ';') j++;
            if (code == 0 || code >= 0x110000 || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
            UTF8Converter::appendCodePoint(out, uint32_t(code));
            i = j;
            continue;
        }
        static const struct {
            const char* name;
            char value;
        } named[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"colon", ':'},
                     {"tab", '\t'}, {"newline", '\n'}, {"lpar", '('}, {"rpar", ')'}, {"bsol", '\\'}, {"sol", '/'}};
        bool found = false;
        for (const auto& entity : named) {
            const size_t n = std::strlen(entity.name);
            if (in.compare(j, n, entity.name) == 0) {
                out += entity.value;
                i = j + n + (j + n < in.size() && in[j + n] == ';' ? 1 : 0);
                found = true;
                break;
            }
        }
        if (!found) out += in[i++];
    }
    return out;
}

// The URL without the blanks and controls a browser drops, and its scheme in lower case
// ("" for none).
std::string SchemeOf(const std::string& url, std::string& cleaned)
{
    // As a browser reads it: leading and trailing blanks and controls go, and tabs and line
    // ends anywhere.
    size_t first = 0, last = url.size();
    while (first < last && (unsigned char)url[first] <= 32) first++;
    while (last > first && (unsigned char)url[last - 1] <= 32) last--;
    cleaned.clear();
    for (size_t i = first; i < last; i++)
        if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') cleaned += url[i];
    std::string scheme;
    for (char c : cleaned) {
        if (c == ':') return scheme;
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
        scheme += lower(c);
    }
    return "";
}

// Bytes a URL carries as they are; the others as "%HH".
void AppendURLBytes(std::string& out, const char* bytes, size_t length)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < length; i++) {
        const unsigned char b = (unsigned char)bytes[i];
        if (b <= 32 || b >= 127 || std::strchr("\"'<>^`{}|\\", b) != nullptr) {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += char(b);
        }
    }
}

bool SafeStyle(const std::string& value)
{
    std::string folded;
    for (char c : value)
        if (!isSpace(c)) folded += lower(c);
    for (const char* bad : {"url(", "expression", "@import", "behavior", "javascript:", "\\", "/*", "-moz-binding",
                            "image-set(", "image(", "position:fixed"})
        if (folded.find(bad) != std::string::npos) return false;
    return true;
}

struct Attribute {
    std::string name;
    std::string value;
};

class Sanitizer {
public:
    Sanitizer(VBMutableData& out, const VHTMLSanitizerOptions& options) : out(out), options(options) {}

    VHTMLSanitizerResult run(const char* text, unsigned int length)
    {
        p = text;
        end = text + length;
        while (p < end) {
            const char* lt = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)));
            appendText(p, lt != nullptr ? lt : end);
            if (lt == nullptr) break;
            p = lt;
            markup();
        }
        while (!open.empty()) closeTop();
        return result;
    }

private:
    // Text stays text: character references are kept (they cannot make markup), "<", ">" and
    // the page marker "^" are escaped, control bytes (NUL, ESC of ISO-2022) dropped.
    void appendText(const char* from, const char* to)
    {
        std::string text;
        text.reserve(size_t(to - from));
        for (const char* c = from; c < to; c++) {
            const unsigned char b = (unsigned char)*c;
            if (b == '<') text += "&lt;";
            else if (b == '>') text += "&gt;";
            else if (b == '^') text += "&#94;";
            else if (b < 32 && b != '\t' && b != '\n' && b != '\r') continue;
            else text += char(b);
        }
        appendMarkup(text);
    }

    // At "<": a comment, a declaration, an end tag, a start tag, or a "<" that is text.
    void markup()
    {
        const char* q = p + 1;
        if (q < end && *q == '!') {
            if (end - q >= 3 && q[1] == '-' && q[2] == '-') {
                const char* close = find(q + 3, "-->");
                p = close != nullptr ? close + 3 : end;
            } else {
                skipTag(q);
            }
            return;
        }
        if (q < end && *q == '?') {
            skipTag(q);
            return;
        }
        const bool closing = q < end && *q == '/';
        if (closing) q++;
        if (q >= end || !isAlpha(*q)) {
            if (closing) {
                skipTag(q);
            } else {
                out.appendHTML("&lt;");
                p++;
            }
            return;
        }
        std::string name;
        while (q < end && !isSpace(*q) && *q != '/' && *q != '>') name += lower(*q++);
        std::vector<Attribute> attributes;
        bool closed = false;
        q = readAttributes(q, attributes, closed);
        p = q;
        if (closing) {
            endTag(name);
        } else if (inTable(droppedWithContent, name) && !(closed && inTable(selfClosing, name))) {
            dropUntilEnd(name);
        } else if (name == "plaintext") {
            p = end;
        } else if (inTable(allowedElements, name) && placeTablePart(name)) {
            startTag(name, attributes);
        }
    }

    const char* find(const char* from, const char* word) const
    {
        const size_t n = std::strlen(word);
        for (const char* c = from; c + n <= end; c++)
            if (std::memcmp(c, word, n) == 0) return c;
        return nullptr;
    }

    // Past the next ">" outside quotes.
    void skipTag(const char* q)
    {
        char quote = 0;
        for (; q < end; q++) {
            if (quote != 0) {
                if (*q == quote) quote = 0;
            } else if (*q == '"' || *q == '\'') {
                quote = *q;
            } else if (*q == '>') {
                p = q + 1;
                return;
            }
        }
        p = end;
    }

    // closed: the tag ends in "/>", its slash no part of a value.
    const char* readAttributes(const char* q, std::vector<Attribute>& attributes, bool& closed)
    {
        while (q < end) {
            const char* gap = q;
            while (q < end && (isSpace(*q) || *q == '/')) q++;
            if (q >= end) return end;
            if (*q == '>') {
                closed = q > gap && q[-1] == '/';
                return q + 1;
            }
            Attribute attribute;
            while (q < end && !isSpace(*q) && *q != '/' && *q != '>' && *q != '=') attribute.name += lower(*q++);
            if (attribute.name.empty()) attribute.name += *q++;  // a stray "=": skipped as a name
            while (q < end && isSpace(*q)) q++;
            if (q < end && *q == '=') {
                q++;
                while (q < end && isSpace(*q)) q++;
                if (q < end && (*q == '"' || *q == '\'')) {
                    const char quote = *q++;
                    const char* close = static_cast<const char*>(std::memchr(q, quote, size_t(end - q)));
                    if (close == nullptr) return end;
                    attribute.value.assign(q, size_t(close - q));
                    q = close + 1;
                } else {
                    while (q < end && !isSpace(*q) && *q != '>') attribute.value += *q++;
                }
            }
            attributes.push_back(std::move(attribute));
        }
        return end;
    }

    void dropUntilEnd(const std::string& name)
    {
        for (const char* q = p; q + 2 + name.size() <= end; q++) {
            if (q[0] != '<' || q[1] != '/') continue;
            bool same = true;
            for (size_t i = 0; i < name.size() && same; i++) same = lower(q[2 + i]) == name[i];
            // "</videos>" ends no video.
            const char* after = q + 2 + name.size();
            if (!same || (after < end && !isSpace(*after) && *after != '/' && *after != '>')) continue;
            skipTag(q + 2 + name.size());
            return;
        }
        p = end;
    }

    // The innermost open table part, or npos.
    size_t tableContext() const { return openTableParts.empty() ? std::string::npos : openTableParts.back(); }

    // Closes the open elements above `keep`, and that one too unless `inclusive` is false.
    void closeTo(size_t keep, bool inclusive)
    {
        while (open.size() > keep + (inclusive ? 0 : 1)) closeTop();
    }

    // The output is shown inside a cell of the page's own table: a browser ends that cell at a
    // cell, row or section start tag outside a table of the message's, so such parts go unless
    // one of ours holds them. Parts the browser would end to make room are ended here first, so
    // that its open elements stay ours; a table where a browser would end the open one goes.
    bool placeTablePart(const std::string& name)
    {
        if (!inTable(tableParts, name) && name != "col") return true;
        size_t at = tableContext();
        if (name == "table") return at == std::string::npos || inTable(tableCells, open[at]);
        if (at == std::string::npos) return false;
        const bool cell = name == "td" || name == "th";
        auto holds = [&](const std::string& inner) {
            if (inner == "table") return true;
            if (name == "col") return inner == "colgroup";
            if (inTable(tableSections, inner)) return cell || name == "tr";
            return inner == "tr" && cell;
        };
        while (!holds(open[at])) {
            closeTo(at, true);
            at = tableContext();
            if (at == std::string::npos) return false;
        }
        closeTo(at, false);
        return true;
    }

    void startTag(const std::string& name, const std::vector<Attribute>& attributes)
    {
        std::string written = "<" + name;
        bool link = false, image = name == "img", imageKept = !image;
        for (const Attribute& attribute : attributes) {
            if (!inTable(allowedAttributes, attribute.name)) continue;
            // Checked as it will be written: references decoded, control bytes gone.
            std::string value;
            for (char c : DecodeReferences(attribute.value))
                if ((unsigned char)c >= 32 || c == '\t') value += c;
            if (attribute.name == "href") {
                if (name != "a") continue;
                std::string target;
                if (!linkTarget(value, target)) continue;
                value = target;
                link = true;
            } else if (attribute.name == "src") {
                if (!image) continue;
                std::string source;
                if (!imageSource(value, source)) continue;
                value = source;
                imageKept = true;
            } else if (attribute.name == "style" && !SafeStyle(value)) {
                continue;
            }
            written += " " + attribute.name + "=\"";
            appendAttributeText(written, value);
            written += "\"";
        }
        if (image && !imageKept) {
            // No loadable source: a placeholder the reader sees.
            out.appendHTML("<span class=\"remote-image\">[image]</span>");
            return;
        }
        if (image) written += " referrerpolicy=\"no-referrer\"";
        if (link) written += " target=\"_blank\" rel=\"noopener noreferrer\"";
        written += ">";
        appendMarkup(written);
        if (inTable(voidElements, name)) return;
        if (inTable(tableParts, name)) openTableParts.push_back(open.size());
        openCounts[name]++;
        open.push_back(name);
    }

    void endTag(const std::string& name)
    {
        if (!inTable(allowedElements, name) || inTable(voidElements, name)) return;
        auto count = openCounts.find(name);
        if (count == openCounts.end() || count->second == 0) return;
        for (size_t i = open.size(); i-- > 0;) {
            if (open[i] != name) continue;
            while (open.size() > i) closeTop();
            return;
        }
    }

    void closeTop()
    {
        appendMarkup("</" + open.back() + ">");
        if (!openTableParts.empty() && openTableParts.back() == open.size() - 1) openTableParts.pop_back();
        openCounts[open.back()]--;
        open.pop_back();
    }

    bool linkTarget(const std::string& value, std::string& target)
    {
        std::string cleaned;
        const std::string scheme = SchemeOf(value, cleaned);
        if (scheme == "mailto") {
            target.clear();
            AppendURLBytes(target, cleaned.data(), cleaned.size());
            return true;
        }
        if (scheme != "http" && scheme != "https") return false;
        size_t rest = scheme.size() + 1;
        while (rest < cleaned.size() && cleaned[rest] == '/') rest++;
        std::string encoded;
        AppendURLBytes(encoded, cleaned.data() + rest, cleaned.size() - rest);
        if (encoded.empty() || options.redirectKey == nullptr) return false;
        ZBMutableData signature;
        VRedirectSignature::appendSignature(signature, *options.redirectKey, encoded.data(), unsigned(encoded.size()));
        target = std::string(scheme == "http" ? "/Redirect/" : "/SRedirect/") +
                 std::string(signature.bytes(), signature.length()) + "/" + encoded;
        return true;
    }

    bool imageSource(const std::string& value, std::string& source)
    {
        std::string cleaned;
        const std::string scheme = SchemeOf(value, cleaned);
        if (scheme == "cid") {
            if (options.contentIDPrefix == nullptr) return false;
            source = options.contentIDPrefix;
            // The part path takes the ID with its "%" escapes undone once, as a "cid:" URL
            // carries it; a byte the browser or that undoing would read otherwise is escaped.
            for (size_t i = 4; i < cleaned.size(); i++) {
                const char c = cleaned[i];
                const bool escape = c == '%' && !(i + 2 < cleaned.size() && std::isxdigit((unsigned char)cleaned[i + 1]) &&
                                                  std::isxdigit((unsigned char)cleaned[i + 2]));
                if (escape || std::strchr("+?#/", c) != nullptr) {
                    static const char hex[] = "0123456789ABCDEF";
                    source += '%';
                    source += hex[(unsigned char)c >> 4];
                    source += hex[c & 15];
                } else {
                    AppendURLBytes(source, &c, 1);
                }
            }
            return true;
        }
        if (scheme != "http" && scheme != "https") return false;
        if (!options.remoteImages) {
            result.remoteImagesLeftOut = true;
            return false;
        }
        source.clear();
        AppendURLBytes(source, cleaned.data(), cleaned.size());
        return true;
    }

    static void appendAttributeText(std::string& written, const std::string& value)
    {
        for (char c : value) {
            switch (c) {
            case '&': written += "&amp;"; break;
            case '<': written += "&lt;"; break;
            case '>': written += "&gt;"; break;
            case '"': written += "&quot;"; break;
            case '\'': written += "&#39;"; break;
            case '^': written += "&#94;"; break;
            default:
                if ((unsigned char)c >= 32 || c == '\t') written += c;
            }
        }
    }

    // Markup this sanitizer wrote (names from the tables, values escaped above): taken as
    // markup from a scratch buffer.
    void appendMarkup(const std::string& markup)
    {
        ZBMutableData raw;
        raw.appendBytes(markup.data(), markup.size());
        out.appendFragment(VBMutableData(raw));
    }

    VBMutableData& out;
    const VHTMLSanitizerOptions& options;
    VHTMLSanitizerResult result;
    const char* p = nullptr;
    const char* end = nullptr;
    std::vector<std::string> open;
    // Where the table parts among them are, and how many of each name are open: deep nesting
    // would otherwise make every table part and stray end tag search the whole stack.
    std::vector<size_t> openTableParts;
    std::map<std::string, size_t> openCounts;
};

}  // namespace

VHTMLSanitizerResult SanitizeHTML(VBMutableData& out, const char* html, unsigned int length,
                                  const VHTMLSanitizerOptions& options)
{
    Sanitizer sanitizer(out, options);
    return sanitizer.run(html, length);
}

bool IsAllowedHTMLElement(const char* name, unsigned int length)
{
    return inTable(allowedElements, std::string(name, length));
}

bool IsAllowedHTMLAttribute(const char* name, unsigned int length)
{
    std::string text(name, length);
    return inTable(allowedAttributes, text) || text == "target" || text == "rel" || text == "referrerpolicy";
}
