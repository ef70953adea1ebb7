// The compact and pretty text forms of strings (the property list's string writers).

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

namespace {

bool isAtom(const char* bytes, std::size_t length)
{
    if (length == 0 || bytes[0] == '-' || bytes[0] == ' ') return false;
    for (std::size_t i = 0; i < length; i++)
        if (!ZTIsGoodStringSymbol(bytes[i])) return false;
    return true;
}

// Bytes of the quoted form of one byte (without the surrounding quotes).
std::size_t escapeByte(char c, char* out)
{
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
    case '\n': out[0] = '\\'; out[1] = 'e'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\t': out[0] = '\\'; out[1] = 't'; return 2;
    case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
    case '"': out[0] = '\\'; out[1] = '"'; return 2;
    default: break;
    }
    if (u < 0x20) {
        out[0] = '\\';
        out[1] = char('0' + u / 100);
        out[2] = char('0' + u / 10 % 10);
        out[3] = char('0' + u % 10);
        return 4;
    }
    out[0] = c;
    return 1;
}

constexpr std::size_t longText = 1000;
const char longLineBreak[] = "\\e\"\n\"";  // \e, closing quote, EOL, opening quote

}  // namespace

void ZBMutableData::appendDumpedInQuotes(const char* bytes, std::size_t length)
{
    appendSymbol('"');
    const char* run = bytes;
    const char* end = bytes + length;
    for (const char* p = bytes; p < end; p++) {
        char escaped[4];
        std::size_t n = escapeByte(*p, escaped);
        if (n == 1) continue;
        appendBytes(run, std::size_t(p - run));
        appendBytes(escaped, n);
        run = p + 1;
    }
    appendBytes(run, std::size_t(end - run));
    appendSymbol('"');
}

void ZBMutableData::appendDumpedCString(const char* bytes, std::size_t length)
{
    if (isAtom(bytes, length))
        appendBytes(bytes, length);
    else
        appendDumpedInQuotes(bytes, length);
}

void ZBMutableData::appendDumpedCString(const char* text)
{
    appendDumpedCString(text, std::strlen(text));
}

ZTString* ZTString::stringWithPresentation(const char* text)
{
    std::size_t length = std::strlen(text);
    if (isAtom(text, length)) return stringWithCString(text);
    bool split = length >= longText;
    // Size exactly, then fill.
    std::size_t size = 2;
    char scratch[4];
    for (std::size_t i = 0; i < length; i++)
        size += (split && text[i] == '\n') ? sizeof longLineBreak - 1 : escapeByte(text[i], scratch);
    char* block = static_cast<char*>(ZTAlloc(size + 1));
    char* out = block;
    *out++ = '"';
    for (std::size_t i = 0; i < length; i++) {
        if (split && text[i] == '\n') {
            std::memcpy(out, longLineBreak, sizeof longLineBreak - 1);
            out += sizeof longLineBreak - 1;
        } else {
            out += escapeByte(text[i], out);
        }
    }
    *out++ = '"';
    *out = '\0';
    return new ZTString(block, autoreleasedObject, adoptBytes);
}
