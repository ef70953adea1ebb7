// xtext encoding and decoding.

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/XText.h"

namespace {

// Encoder and decoder share this test, so a byte one leaves raw is a byte the other accepts raw.
bool RawInXText(unsigned char c) { return c >= '!' && c <= '~' && c != '+' && c != '='; }

}  // namespace

void AppendXText(std::string& out, std::string_view text)
{
    for (char c : text) {
        // The unsigned value keeps the digit indexes in range where char is signed: 0xE9 gives 14
        // and 9, written "+E9".
        auto byte = static_cast<unsigned char>(c);
        if (RawInXText(byte)) {
            out += c;
        } else {
            out += '+';
            out += ZTHexDigitsUpperCase[byte >> 4];
            out += ZTHexDigitsUpperCase[byte & 15];
        }
    }
}

bool DecodeXText(std::string_view word, std::string& out)
{
    // Emptied before reading, so word must not view out; after a false return out holds the part
    // decoded so far.
    out.clear();
    for (size_t i = 0; i < word.size(); i++) {
        auto byte = static_cast<unsigned char>(word[i]);
        if (byte == '+') {
            // Both digits must lie inside the word: "+4" fails, as 0 + 2 reaches its size, while
            // "+2B" gives 2 << 4 | 11 = 43, the plus sign itself.
            if (i + 2 >= word.size()) return false;
            int high = ZTHexDigit(word[i + 1]), low = ZTHexDigit(word[i + 2]);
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
