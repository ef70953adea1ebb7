// Fuzzes the HTML sanitizer of message parts (the first byte chooses whether remote images
// load). Its output is read again by a strict tokenizer of its own: every "<" starts an
// allowed element or its end tag, every attribute is allowed and double-quoted, links go only
// to the signed redirect realms or mailto, images only to the part's cid prefix or (when
// asked for) http and https, and no value holds a script-capable URL or CSS that loads.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTData.h"

// web
#include "web/VHTMLSanitizer.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string lowered(std::string text)
{
    for (char& c : text) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

void checkAttribute(const std::string& element, const std::string& name, const std::string& value, bool remote)
{
    check(IsAllowedHTMLAttribute(name.data(), unsigned(name.size())));
    check(name.compare(0, 2, "on") != 0);
    const std::string folded = lowered(value);
    check(value.find('<') == std::string::npos && value.find('"') == std::string::npos);
    // Only href and src take URLs, each beginning as below (never javascript:, data: or the like).
    if (name == "href") {
        check(element == "a");
        check(startsWith(value, "/Redirect/") || startsWith(value, "/SRedirect/") || startsWith(folded, "mailto:"));
    }
    if (name == "src") {
        check(element == "img");
        check(startsWith(value, "cid-prefix/") || (remote && (startsWith(folded, "http:") || startsWith(folded, "https:"))));
    }
    if (name == "style")
        check(folded.find("url(") == std::string::npos && folded.find("expression") == std::string::npos &&
              folded.find("javascript:") == std::string::npos && folded.find('\\') == std::string::npos);
}

void reread(const std::string& out, bool remote)
{
    size_t at = 0;
    int depth = 0;
    while ((at = out.find('<', at)) != std::string::npos) {
        size_t q = at + 1;
        const bool closing = q < out.size() && out[q] == '/';
        if (closing) q++;
        std::string name;
        while (q < out.size() && out[q] >= 'a' && out[q] <= 'z') name += out[q++];
        while (q < out.size() && out[q] >= '1' && out[q] <= '6') name += out[q++];
        check(!name.empty() && IsAllowedHTMLElement(name.data(), unsigned(name.size())));
        while (q < out.size() && out[q] == ' ') {
            q++;
            std::string attribute;
            while (q < out.size() && out[q] >= 'a' && out[q] <= 'z') attribute += out[q++];
            check(q + 1 < out.size() && out[q] == '=' && out[q + 1] == '"');
            size_t close = out.find('"', q + 2);
            check(close != std::string::npos);
            if (!closing) checkAttribute(name, attribute, out.substr(q + 2, close - q - 2), remote);
            q = close + 1;
        }
        check(q < out.size() && out[q] == '>');
        // Every element opened is closed again: nothing of the part reaches past it.
        if (name != "br" && name != "hr" && name != "img" && name != "wbr" && name != "col") depth += closing ? -1 : 1;
        check(depth >= 0);
        at = q + 1;
    }
    check(depth == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const bool remote = (data[0] & 1) != 0;
    static const ZBMutableData key = [] {
        ZBMutableData k;
        k.appendCString("fuzz-key");
        return k;
    }();
    VHTMLSanitizerOptions options;
    options.contentIDPrefix = "cid-prefix/";
    options.redirectKey = &key;
    options.remoteImages = remote;
    VBMutableData out;
    (void)SanitizeHTML(out, reinterpret_cast<const char*>(data) + 1, unsigned(size - 1), options);
    reread(std::string(out.bytes() != nullptr ? out.bytes() : "", out.length()), remote);
    return 0;
}
