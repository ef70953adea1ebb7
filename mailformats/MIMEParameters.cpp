// RFC 2231 parameter values: sections joined, "%XX" bytes decoded and the named charset
// converted to UTF-8, so a part's boundary, charset and file name read as plain values.

// system
#include <algorithm>
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MIMEParameters.h"
#include "mailformats/UTF8Converter.h"

namespace {

// Sections beyond this are ignored: no real value needs more, and the join stays small.
constexpr int maxSection = 999;

void appendPercentDecoded(std::string& out, const std::string& text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && ZTHexDigit(text[i + 1]) >= 0 &&
            ZTHexDigit(text[i + 2]) >= 0) {
            out.push_back(char(ZTHexDigit(text[i + 1]) * 16 + ZTHexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
}

bool printableASCII(const std::string& text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7F; });
}

// The value of one parameter from its sections (already in section order); `decoded` tells
// whether it could be read in its charset.
std::string joinSections(const std::vector<const MIMEParameter*>& sections, bool& decoded)
{
    decoded = true;
    std::string asWritten;
    std::string bytes;
    std::string charset;
    bool first = true;
    for (const MIMEParameter* p : sections) {
        asWritten += p->value;
        size_t from = 0;
        if (first && p->extended) {
            // charset'language'text; a value without both quotes has no charset part.
            size_t q1 = p->value.find('\'');
            size_t q2 = q1 == std::string::npos ? q1 : p->value.find('\'', q1 + 1);
            if (q2 != std::string::npos) {
                charset = p->value.substr(0, q1);
                from = q2 + 1;
                asWritten = p->value.substr(from);
            }
        }
        first = false;
        if (p->extended)
            appendPercentDecoded(bytes, p->value, from);
        else
            bytes += p->value.substr(from);
    }
    const char* known = FindKnownCharset(charset.data(), unsigned(charset.size()));
    if (known != nullptr && UTF8Converter::hasTable(known) && !printableASCII(bytes)) {
        ZBData in(bytes.data(), unsigned(bytes.size()));
        ZBMutableData out;
        UTF8Converter::encode(in, known, out);
        return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
    }
    // No charset given is taken as UTF-8, as mailers mean it. Other charsets without a table
    // (and their escapes) never pass for UTF-8: such a value stays as written.
    if (charset.empty() || printableASCII(bytes) || (known != nullptr && CharsetConvertsToUTF8(known)))
        return bytes;
    decoded = false;
    return asWritten;
}

} // namespace

void MIMESetParameterName(MIMEParameter& parameter, const char* name, unsigned length)
{
    const char* star = static_cast<const char*>(std::memchr(name, '*', length));
    unsigned baseLength = star != nullptr ? unsigned(star - name) : length;
    parameter.section = -1;
    parameter.extended = false;
    if (star != nullptr) {
        const char* p = star + 1;
        const char* end = name + length;
        if (p == end) {
            parameter.extended = true;
        } else {
            int section = 0;
            const char* digits = p;
            while (p < end && *p >= '0' && *p <= '9' && section <= maxSection)
                section = section * 10 + (*p++ - '0');
            bool extended = p + 1 == end && *p == '*';
            if (p == digits || section > maxSection || (p != end && !extended)) {
                baseLength = length; // not an RFC 2231 name: kept as a plain parameter
            } else {
                parameter.section = section;
                parameter.extended = extended;
            }
        }
    }
    parameter.name.assign(name, baseLength);
    for (char& c : parameter.name)
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
}

std::vector<MIMEParameter> MIMEJoinParameters(const std::vector<MIMEParameter>& written)
{
    // The names that have RFC 2231 pieces, each with its pieces.
    std::vector<std::pair<std::string, std::vector<const MIMEParameter*>>> extended;
    for (const MIMEParameter& q : written) {
        if (q.section < 0 && !q.extended)
            continue;
        auto it = std::find_if(extended.begin(), extended.end(),
                               [&](const auto& e) { return e.first == q.name; });
        if (it == extended.end())
            it = extended.insert(extended.end(), {q.name, {}});
        it->second.push_back(&q);
    }
    std::vector<MIMEParameter> joined;
    std::vector<std::string> done;
    for (const MIMEParameter& p : written) {
        auto it = std::find_if(extended.begin(), extended.end(),
                               [&](const auto& e) { return e.first == p.name; });
        if (it == extended.end()) {
            joined.push_back(p);
            continue;
        }
        if (std::find(done.begin(), done.end(), p.name) != done.end())
            continue;
        done.push_back(p.name);
        std::vector<const MIMEParameter*>& pieces = it->second;
        // A single "name*" stands alone; otherwise sections 0, 1, ... up to the first gap.
        std::vector<const MIMEParameter*> sections;
        auto single = std::find_if(pieces.begin(), pieces.end(),
                                   [](const MIMEParameter* q) { return q->section < 0; });
        if (single != pieces.end()) {
            sections.push_back(*single);
        } else {
            std::stable_sort(pieces.begin(), pieces.end(),
                             [](const MIMEParameter* a, const MIMEParameter* b) {
                                 return a->section < b->section;
                             });
            for (const MIMEParameter* q : pieces) {
                if (q->section == int(sections.size()))
                    sections.push_back(q);
                else if (q->section > int(sections.size()))
                    break;
            }
        }
        if (sections.empty())
            continue;
        MIMEParameter value;
        value.name = p.name;
        bool decoded;
        value.value = joinSections(sections, decoded);
        // A plain value the mailer wrote beside one that cannot be read is the one to show.
        auto plain = written.end();
        if (!decoded)
            plain = std::find_if(written.begin(), written.end(), [&](const MIMEParameter& q) {
                return q.name == p.name && q.section < 0 && !q.extended;
            });
        joined.push_back(plain == written.end() ? std::move(value) : *plain);
    }
    return joined;
}
