// Content-* header fields: tokens, parameters and quoted values, read where they lie in the
// parser's buffer (which holds a NUL after its bytes).

// system
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MIMEFields.h"
#include "mailformats/MIMEParameters.h"
#include "mailformats/MIMEWords.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/Utils.h"
#include "mailformats/VMIME.h"

namespace {

enum class Params { contentType, disposition };

struct Cursor {
    const char* p;
    const char* end;

    // White space, line ends and comments, which may stand between any two items.
    void skipBlanks()
    {
        while (p < end) {
            if (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
                ++p;
            else if (*p == '(')
                skipComment();
            else
                break;
        }
    }
    // A comment nests and may hold quoted pairs; an unterminated one runs to the end.
    void skipComment()
    {
        int depth = 0;
        while (p < end) {
            char c = *p++;
            if (c == '\\' && p < end)
                ++p;
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0)
                return;
        }
    }
    bool at(char c) const { return p < end && *p == c; }
};

bool isTokenByte(unsigned char c)
{
    return c >= 33 && c <= 126 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool isBlankOrLineEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A token at the cursor: its length (0 when none).
unsigned readToken(Cursor& c, const char*& token)
{
    c.skipBlanks();
    token = c.p;
    while (c.p < c.end && isTokenByte((unsigned char)*c.p))
        ++c.p;
    return unsigned(c.p - token);
}

// A parameter value: a quoted string, or else everything up to ";" or white space (mailers
// write "=", 8-bit bytes and other specials unquoted). In a quoted string a backslash quotes
// the next byte, and unfolding drops a line end but keeps the blank after it. False for an
// unterminated quoted string.
bool readValue(Cursor& c, std::string& value)
{
    value.clear();
    c.skipBlanks();
    if (!c.at('"')) {
        const char* start = c.p;
        while (c.p < c.end && *c.p != ';' && !isBlankOrLineEnd(*c.p))
            ++c.p;
        value.assign(start, size_t(c.p - start));
        return true;
    }
    ++c.p;
    while (c.p < c.end && *c.p != '"') {
        if (*c.p == '\r' || *c.p == '\n') {
            ++c.p;
            continue;
        }
        if (*c.p == '\\' && c.p + 1 < c.end)
            ++c.p;
        value.push_back(*c.p++);
    }
    if (!c.at('"'))
        return false;
    ++c.p;
    return true;
}

void replace(char*& field, const std::string& value)
{
    std::free(field);
    field = MIMECopyText(value.data(), unsigned(value.size()));
}

bool wanted(const std::string& name, Params kind)
{
    if (kind == Params::contentType)
        return name == "boundary" || name == "name" || name == "charset" || name == "format";
    return name == "name" || name == "filename";
}

// The parameters this field's rules read, in order; stops at an unterminated quoted string.
std::vector<MIMEParameter> readWrittenParameters(Cursor& c, Params kind)
{
    std::vector<MIMEParameter> written;
    std::string value;
    int others = 0;
    for (;;) {
        c.skipBlanks();
        if (!c.at(';'))
            break;
        ++c.p;
        const char* name;
        unsigned nameLength = readToken(c, name);
        c.skipBlanks();
        if (!c.at('=')) {
            // No value: go on with the next parameter.
            while (c.p < c.end && *c.p != ';')
                ++c.p;
            continue;
        }
        ++c.p;
        if (!readValue(c, value))
            break;
        MIMEParameter parameter;
        MIMESetParameterName(parameter, name, nameLength);
        // The others are only listed; a bound on them keeps the join linear in the field.
        if (!wanted(parameter.name, kind) && ++others > MIMEMaxListedParameters)
            continue;
        parameter.value = value;
        written.push_back(std::move(parameter));
    }
    return written;
}

void readParameters(MIMEBodyElem& node, Cursor& c, Params kind)
{
    auto& listed = kind == Params::contentType ? node.typeParameters : node.dispositionParameters;
    listed.clear();
    for (const MIMEParameter& parameter : MIMEJoinParameters(readWrittenParameters(c, kind))) {
        const std::string& name = parameter.name;
        const std::string& value = parameter.value;
        // A repeated name is listed once, with its first value.
        bool seen = false;
        for (const auto& entry : listed) seen = seen || entry.first == name;
        if (!seen && listed.size() < size_t(MIMEMaxListedParameters)) listed.emplace_back(name, value);
        if (kind == Params::contentType) {
            if (name == "boundary") {
                if (!value.empty())
                    replace(node.boundary, value);
            } else if (name == "name") {
                if (node.fileName == nullptr)
                    replace(node.fileName, value);
            } else if (name == "charset") {
                if (node.charset == nullptr && !value.empty())
                    node.charset = MIMEInternCharset(value.data(), unsigned(value.size()));
            } else if (name == "format") {
                node.flowed = ZTEqualStringsNoCase(value.c_str(), "flowed");
            }
        } else {
            if (name == "name")
                replace(node.dispositionName, value);
            else if (name == "filename")
                replace(node.fileName, value);
        }
    }
}

void readContentType(MIMEBodyElem& node, Cursor& c)
{
    const char* token;
    unsigned n = readToken(c, token);
    c.skipBlanks();
    // A value without "type/subtype" is invalid, and the part keeps its default type; its
    // parameters (a charset after a bare "text") still hold.
    if (n > 0 && c.at('/')) {
        const char* subtype;
        unsigned subtypeLength = (++c.p, readToken(c, subtype));
        if (subtypeLength > 0) {
            node.type = MIMEInternType(token, n);
            node.subtype = MIMEInternSubtype(subtype, subtypeLength);
        }
    }
    c.skipBlanks();
    while (c.p < c.end && *c.p != ';')
        ++c.p;
    readParameters(node, c, Params::contentType);
}

void readContentID(MIMEBodyElem& node, Cursor& c)
{
    c.skipBlanks();
    if (c.at('<')) {
        const char* start = c.p + 1;
        const char* close = static_cast<const char*>(std::memchr(start, '>', size_t(c.end - start)));
        if (close == nullptr)
            return;
        std::free(node.contentID);
        node.contentID = MIMECopyText(start, unsigned(close - start));
        node.contentIDInBrackets = true;
        return;
    }
    const char* token;
    unsigned n = readToken(c, token);
    std::free(node.contentID);
    node.contentID = MIMECopyText(token, n);
    node.contentIDInBrackets = false;
}

// The field's value unfolded, without the blanks around it; null when it is empty.
char* unfoldedValue(const char* p, const char* end)
{
    std::string value;
    for (; p < end; ++p)
        if (*p != '\r' && *p != '\n') value.push_back(*p);
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return nullptr;
    const size_t last = value.find_last_not_of(" \t");
    return MIMECopyText(value.data() + first, unsigned(last + 1 - first));
}

// Fields that are only shown (IMAP BODYSTRUCTURE); a repeated one keeps its first value.
struct ShownField {
    const char* name;
    char* MIMEBodyElem::*value;
};
const ShownField shownFields[] = {
    {"Content-Description", &MIMEBodyElem::description},
    {"Content-Language", &MIMEBodyElem::language},
    {"Content-Location", &MIMEBodyElem::location},
    {"Content-MD5", &MIMEBodyElem::md5},
};

} // namespace

void MIMEParseHeaderField(MIMEBodyElem& node, const char* start, const char* end)
{
    const char* p = start;
    Cursor c{nullptr, end};
    if (CheckRFCKey(&p, tRFCContentType)) {
        c.p = p;
        if (node.type == nullptr)
            readContentType(node, c);
    } else if (CheckRFCKey(&p, tRFCContentTransferEncoding)) {
        c.p = p;
        const char* token;
        unsigned n = readToken(c, token);
        if (node.encoding == nullptr && n > 0)
            node.encoding = MIMEInternEncoding(token, n);
    } else if (CheckRFCKey(&p, tRFCContentID)) {
        c.p = p;
        readContentID(node, c);
    } else if (CheckRFCKey(&p, tRFCContentDisposition)) {
        c.p = p;
        const char* token;
        unsigned n = readToken(c, token);
        std::free(node.disposition);
        node.disposition = MIMECopyText(token, n);
        readParameters(node, c, Params::disposition);
    } else {
        for (const ShownField& field : shownFields) {
            if (!CheckRFCKey(&p, field.name)) continue;
            if (node.*field.value == nullptr) node.*field.value = unfoldedValue(p, end);
            break;
        }
    }
}
