// VNormalDN: reading a DN (RFC 4514 escapes, blanks around the separators) and writing its one
// normal form.

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/Utils.h"

// this folder
#include "directory/VDirectoryDN.h"

namespace {

// Bytes that a value writes with a backslash before them, wherever they stand.
bool isSpecial(unsigned char c)
{
    return c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
}

void appendHex(std::string& out, unsigned char c)
{
    out += '\\';
    out += ZTHexDigitsUpperCase[c >> 4];
    out += ZTHexDigitsUpperCase[c & 15];
}

// One value's bytes (escapes already read) in the normal form: a blank or "#" at the start and a
// blank at the end keep a backslash, so that reading the form again gives the same value.
void appendValue(std::string& out, const std::string& value)
{
    for (size_t i = 0; i < value.size(); i++) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) {
            appendHex(out, c);
        } else if (isSpecial(c) || (i == 0 && (c == ' ' || c == '#')) ||
                   (i + 1 == value.size() && c == ' ')) {
            out += '\\';
            out += char(c);
        } else {
            out += char(c);
        }
    }
}

// Reads the bytes of one value up to an unescaped "," or "+" or the end: escapes are read
// ("\" and two hexadecimal digits, or "\" and any byte; a lone "\" at the end stays a
// backslash), unescaped blanks at the end are dropped.
std::string readValue(const char*& cursor)
{
    std::string value;
    size_t kept = 0;  // length without the unescaped blanks at the end
    while (*cursor != 0 && *cursor != ',' && *cursor != '+') {
        if (*cursor == '\\') {
            int high = ZTHexDigit(cursor[1]);
            int low = high >= 0 ? ZTHexDigit(cursor[2]) : -1;
            if (high >= 0 && low >= 0) {
                value += char(high * 16 + low);
                cursor += 3;
            } else if (cursor[1] != 0) {
                value += cursor[1];
                cursor += 2;
            } else {
                value += '\\';
                cursor++;
            }
            kept = value.size();
            continue;
        }
        value += *cursor;
        if (!IsDNBlank(*cursor)) kept = value.size();
        cursor++;
    }
    value.resize(kept);
    return value;
}

}  // namespace

VNormalDN::VNormalDN(const char* dn)
{
    if (dn == nullptr) return;
    const char* cursor = dn;
    for (;;) {
        while (IsDNBlank(*cursor)) cursor++;
        // The attribute name runs to "=", or to the end of a component that has none.
        const char* nameStart = cursor;
        while (*cursor != 0 && *cursor != '=' && *cursor != ',' && *cursor != '+' &&
               *cursor != '\\')
            cursor++;
        if (*cursor == '=') {
            const char* nameEnd = cursor;
            while (nameEnd > nameStart && IsDNBlank(nameEnd[-1])) nameEnd--;
            for (const char* p = nameStart; p < nameEnd; p++) text += ZTToLower(*p);
            text += '=';
            cursor++;
            while (IsDNBlank(*cursor)) cursor++;
        } else {
            cursor = nameStart;
        }
        appendValue(text, readValue(cursor));
        if (*cursor == 0) break;
        text += *cursor;  // "," or "+"
        cursor++;
    }
}

void DNAppendValue(std::string& out, const char* bytes, size_t length)
{
    appendValue(out, std::string(bytes, length));
}

std::string DNDecodeValue(const char* text, size_t length)
{
    std::string value;
    value.reserve(length);
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\\' || i + 1 >= length) {
            value += text[i];
            continue;
        }
        int high = i + 2 < length ? ZTHexDigit(text[i + 1]) : -1;
        int low = high >= 0 ? ZTHexDigit(text[i + 2]) : -1;
        if (low >= 0) {
            value += char(high * 16 + low);
            i += 2;
        } else {
            value += text[++i];
        }
    }
    return value;
}

int DNFirstSeparator(const char* dn, unsigned int length)
{
    for (unsigned int i = 0; i < length; i++) {
        if (dn[i] == '\\') i++;
        else if (dn[i] == ',') return int(i);
    }
    return -1;
}

bool DNIsAncestor(const char* ancestor, unsigned int ancestorLength, const char* dn,
                  unsigned int length)
{
    if (ancestorLength == 0 || length <= ancestorLength) return false;
    unsigned int comma = length - ancestorLength - 1;
    if (!CmpStringsNoCase(dn + comma + 1, ancestor, ancestorLength)) return false;
    // The comma must separate: walk the escapes from the start up to it.
    for (unsigned int i = 0; i <= comma; i++) {
        if (dn[i] == '\\') i++;
        else if (i == comma) return dn[i] == ',';
    }
    return false;
}
