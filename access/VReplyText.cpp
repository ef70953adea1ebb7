// Reply text from stored text: the protocols' replies carry no 8-bit bytes, and the charset of
// a stored alert is not one the client was told.

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "access/VReplyText.h"

std::string ASCIIReplyText(const char* text)
{
    std::string out;
    if (text == nullptr) return out;
    const bool utf8 = UTF8Converter::isValid(text);
    for (const char* p = text; *p != 0; p++) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b < 0x20 || b == 0x7f) out += ' ';
        else if (b < 0x80) out += char(b);
        // A UTF-8 character's continuation bytes add nothing.
        else if (!utf8 || (b & 0xC0) != 0x80) out += '?';
    }
    return out;
}
