// xtext encoding and decoding.

// this folder
#include "mailformats/XText.h"

namespace {

bool RawInXText(unsigned char c) { return c >= '!' && c <= '~' && c != '+' && c != '='; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

void AppendXText(std::string& out, std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (RawInXText(byte)) {
            out += c;
        } else {
            out += '+';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
}

bool DecodeXText(std::string_view word, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < word.size(); i++) {
        auto byte = static_cast<unsigned char>(word[i]);
        if (byte == '+') {
            if (i + 2 >= word.size()) return false;
            int high = HexValue(word[i + 1]), low = HexValue(word[i + 2]);
            if (high < 0 || low < 0) return false;
            out += char(high << 4 | low);
            i += 2;
        } else if (RawInXText(byte)) {
            out += word[i];
        } else {
            return false;
        }
    }
    return true;
}
