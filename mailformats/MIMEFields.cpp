// Content-* header fields: tokens, parameters and quoted values, read where they lie in the
// parser's buffer (which holds a NUL after its bytes).

// system
#include <cstdlib>
#include <cstring>
#include <string>

// this folder
#include "mailformats/MIMEFields.h"
#include "mailformats/MIMEWords.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/Utils.h"
#include "mailformats/VMIME.h"

namespace {

enum class Params { contentType, disposition };

struct Cursor {
    const char* p;
    const char* end;
    const char* eol;
    unsigned eolLength;

    void skipBlanks()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
    }
    bool at(char c) const { return p < end && *p == c; }
};

bool isTokenByte(unsigned char c)
{
    return c >= 33 && c <= 126 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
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

// A token or a quoted string. A quoted string ends at the next double quote; a line end with
// one blank after it is dropped. False for an unterminated quoted string.
bool readValue(Cursor& c, std::string& value)
{
    value.clear();
    c.skipBlanks();
    if (!c.at('"')) {
        const char* token;
        unsigned n = readToken(c, token);
        value.assign(token, n);
        return true;
    }
    ++c.p;
    while (c.p < c.end && *c.p != '"') {
        if (unsigned(c.end - c.p) > c.eolLength && std::memcmp(c.p, c.eol, c.eolLength) == 0 &&
            (c.p[c.eolLength] == ' ' || c.p[c.eolLength] == '\t')) {
            c.p += c.eolLength + 1;
            continue;
        }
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

void readParameters(MIMEBodyElem& node, Cursor& c, Params kind)
{
    std::string value;
    for (;;) {
        c.skipBlanks();
        if (!c.at(';'))
            return;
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
            return;
        if (kind == Params::contentType) {
            if (EqualStringAndTextNoCase("boundary", name, nameLength)) {
                if (!value.empty())
                    replace(node.boundary, value);
            } else if (EqualStringAndTextNoCase("name", name, nameLength)) {
                if (node.fileName == nullptr)
                    replace(node.fileName, value);
            } else if (EqualStringAndTextNoCase("charset", name, nameLength)) {
                if (node.charset == nullptr && !value.empty())
                    node.charset = MIMEInternCharset(value.data(), unsigned(value.size()));
            } else if (EqualStringAndTextNoCase("format", name, nameLength)) {
                node.flowed = EqualStringsNoCase(value.c_str(), "flowed");
            }
        } else {
            if (EqualStringAndTextNoCase("name", name, nameLength))
                replace(node.dispositionName, value);
            else if (EqualStringAndTextNoCase("filename", name, nameLength))
                replace(node.fileName, value);
        }
    }
}

void readContentType(MIMEBodyElem& node, Cursor& c)
{
    const char* token;
    unsigned n = readToken(c, token);
    // A value without "type/subtype" is invalid, and the part keeps its default type.
    if (n == 0 || !c.at('/'))
        return;
    const char* subtype;
    unsigned subtypeLength = (++c.p, readToken(c, subtype));
    if (subtypeLength == 0)
        return;
    node.type = MIMEInternType(token, n);
    node.subtype = MIMEInternSubtype(subtype, subtypeLength);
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
        return;
    }
    const char* token;
    unsigned n = readToken(c, token);
    std::free(node.contentID);
    node.contentID = MIMECopyText(token, n);
}

} // namespace

void MIMEParseHeaderField(MIMEBodyElem& node, const char* start, const char* end, const char* eol)
{
    const char* p = start;
    Cursor c{nullptr, end, eol, unsigned(std::strlen(eol))};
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
    }
}
