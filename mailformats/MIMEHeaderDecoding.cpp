// Encoded words: each is decoded into a scratch block and copied back, so the in-place form is
// safe (a decoded word is always shorter than its encoded form).

// system
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTStringConv.h"

// this folder
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MailUtils.h"
#include "mailformats/UTF8Converter.h"
#include "mailformats/Utils.h"

const char* const MIMEUnknown8bitCharset = "unknown8bit";

namespace {

struct EncodedWord {
    const char* charset; // KnownCharsets entry
    char form;           // 'Q' or 'B'
    const char* text;
    const char* textEnd;
    const char* end; // after "?="
};

// p points at "=?". Reads charset, form and text up to the next "?=", all on one line.
// *hopeless is where a failed search for "?=" ended: a word whose text starts before it cannot
// end either, which keeps a line full of "=?" linear.
// A word in alsoNamed (a charset not known here) is read too, its charset being alsoNamed.
bool readWord(const char* p, const char* end, EncodedWord& word, const char** hopeless,
              const char* alsoNamed = nullptr)
{
    const char* name = p + 2;
    const char* q = name;
    while (q < end && q - name < 64 && *q != '?' && *q != '\r' && *q != '\n')
        ++q;
    if (q >= end || *q != '?')
        return false;
    word.charset = FindKnownCharset(name, unsigned(q - name));
    if (word.charset == nullptr && alsoNamed != nullptr) {
        const char* star = static_cast<const char*>(std::memchr(name, '*', size_t(q - name)));
        const size_t length = size_t((star != nullptr ? star : q) - name);
        if (length == std::strlen(alsoNamed) && strncasecmp(name, alsoNamed, length) == 0)
            word.charset = alsoNamed;
    }
    if (word.charset == nullptr || q + 3 > end)
        return false;
    char form = q[1];
    if (form == 'q' || form == 'Q')
        word.form = 'Q';
    else if (form == 'b' || form == 'B')
        word.form = 'B';
    else
        return false;
    if (q[2] != '?')
        return false;
    word.text = q + 3;
    if (word.text < *hopeless)
        return false;
    const char* t = word.text;
    for (; t + 1 < end; ++t) {
        if (*t == '\r' || *t == '\n')
            break;
        if (t[0] == '?' && t[1] == '=') {
            word.textEnd = t;
            word.end = t + 2;
            return true;
        }
    }
    *hopeless = t;
    return false;
}

// The "Q" form: "_" is a space and "=XX" a byte; an "=" without two hexadecimal digits stays
// as written, as mail readers show it.
unsigned decodeQ(const char* p, const char* end, char* out)
{
    char* w = out;
    while (p < end) {
        if (*p == '_') {
            *w++ = ' ';
            ++p;
        } else if (*p == '=' && end - p >= 3 && ZTHexDigit(p[1]) >= 0 && ZTHexDigit(p[2]) >= 0) {
            *w++ = char(ZTHexDigit(p[1]) * 16 + ZTHexDigit(p[2]));
            p += 3;
        } else {
            *w++ = *p++;
        }
    }
    return unsigned(w - out);
}

bool sameCharset(const char* a, const char* b)
{
    return a == b || ZTEqualStringsNoCase(a, b);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

unsigned decodeWord(const EncodedWord& word, std::vector<char>& scratch)
{
    unsigned n = unsigned(word.textEnd - word.text);
    scratch.resize(n + 3);
    return word.form == 'Q' ? decodeQ(word.text, word.textEnd, scratch.data())
                            : DecodeBase64(word.text, n, scratch.data(), unsigned(scratch.size()));
}

// Appends bytes of a charset as UTF-8 (bytes of utf-8 and us-ascii as they are).
void appendAsUTF8(std::string& out, const char* bytes, unsigned length, const char* charset)
{
    if (charset == nullptr || !UTF8Converter::hasTable(charset)) {
        out.append(bytes, length);
        return;
    }
    ZBData in(bytes, length);
    ZBMutableData converted;
    UTF8Converter::encode(in, charset, converted);
    out.append(converted.bytes() != nullptr ? converted.bytes() : "", converted.length());
}

// Each encoded word in its own charset, raw 8-bit text in the fallback charset. A word in a
// charset that cannot become UTF-8 (a two-byte set without a table) stays as written, so its
// bytes never pass for UTF-8. Raw text that a UTF-8 fallback cannot read is undeclared
// Western mail, as stored texts are read.
std::string decodeToUTF8(const char* text, unsigned length, const char* fallback)
{
    const bool utf8Fallback = fallback != nullptr && ZTEqualStringsNoCase(fallback, "utf-8");
    const char* p = text;
    const char* end = text + length;
    const char* hopeless = text;
    std::string out;
    size_t afterWord = std::string::npos; // output size after the last decoded word
    const char* raw = p;                  // start of the raw text not yet appended
    std::vector<char> scratch;
    auto flushRaw = [&](const char* upTo) {
        if (upTo > raw) {
            const std::string run(raw, size_t(upTo - raw));
            if (utf8Fallback && run.find('\0') == std::string::npos)
                out += StoredTextAsUTF8(run.c_str());
            else
                appendAsUTF8(out, raw, unsigned(upTo - raw), fallback);
        }
        raw = upTo;
    };
    while (p < end) {
        EncodedWord word;
        if (p + 1 < end && p[0] == '=' && p[1] == '?' && readWord(p, end, word, &hopeless) &&
            CharsetConvertsToUTF8(word.charset)) {
            flushRaw(p);
            if (afterWord != std::string::npos)
                out.resize(afterWord); // blanks between adjacent words are not shown
            unsigned got = decodeWord(word, scratch);
            appendAsUTF8(out, scratch.data(), got, word.charset);
            afterWord = out.size();
            p = raw = word.end;
            continue;
        }
        if (!isBlank(*p)) {
            afterWord = std::string::npos;
        } else if (afterWord != std::string::npos) {
            // Blanks after a word go out now, so a following word can take them back.
            flushRaw(p);
            out.push_back(*p++);
            raw = p;
            continue;
        }
        ++p;
    }
    flushRaw(end);
    return out;
}

} // namespace

namespace {

unsigned int decodeField(const char* text, unsigned int length, char* out, const char*& charset,
                         const char* alsoNamed)
{
    const char* p = text;
    const char* end = text + length;
    char* w = out;
    bool eightBit = false;
    bool decodedAny = false;
    char* afterWord = nullptr; // output end of the last decoded word, while only blanks follow
    const char* hopeless = text;
    std::vector<char> scratch;
    while (p < end) {
        EncodedWord word;
        if (p + 1 < end && p[0] == '=' && p[1] == '?' && readWord(p, end, word, &hopeless, alsoNamed) &&
            (charset == nullptr || sameCharset(charset, word.charset))) {
            if (charset == nullptr)
                charset = word.charset;
            decodedAny = true;
            if (afterWord != nullptr)
                w = afterWord; // blanks between adjacent words are not shown
            unsigned got = decodeWord(word, scratch);
            std::memcpy(w, scratch.data(), got);
            w += got;
            afterWord = w;
            p = word.end;
            continue;
        }
        if ((unsigned char)*p >= 0x80)
            eightBit = true;
        if (!isBlank(*p))
            afterWord = nullptr;
        *w++ = *p++;
    }
    if (charset == nullptr && eightBit && !decodedAny)
        charset = MIMEUnknown8bitCharset;
    return unsigned(w - out);
}

} // namespace

unsigned int DecodeMIMEHeaderField(const char* text, unsigned int length, char* out,
                                   const char*& charset)
{
    return decodeField(text, length, out, charset, nullptr);
}

std::string DecodeMIMEWordsOfCharset(const char* text, unsigned int length, const char* named)
{
    std::string out(length, '\0');
    const char* charset = named;
    out.resize(decodeField(text, length, out.data(), charset, named));
    return out;
}

unsigned int DecodeMIMEHeaderFieldInPlace(char* text, unsigned int length, const char*& charset)
{
    return DecodeMIMEHeaderField(text, length, text, charset);
}

bool HasRawUTF8(const std::string& text)
{
    const bool eightBit = std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return eightBit && UTF8Converter::isValid(text.c_str());
}

void DecodeMIMEHeaderFieldWithUTF8(ZBMutableData& data, const char*& charset, const char* fallback)
{
    // Raw bytes that make UTF-8 are read so: a Latin-1 reading of them is seldom meant.
    if (HasRawUTF8(std::string(data.bytes() != nullptr ? data.bytes() : "", data.length()))) fallback = "utf-8";
    bool wantUTF8 = charset != nullptr && ZTEqualStringsNoCase(charset, "utf-8");
    if (wantUTF8) {
        std::string text = decodeToUTF8(data.bytes(), data.length(), fallback);
        data.setBytes(text.data(), unsigned(text.size()));
        return;
    }
    const char* found = charset;
    data.setLength(DecodeMIMEHeaderFieldInPlace(data.mutableBytes(), data.length(), found));
    if (found == MIMEUnknown8bitCharset)
        found = fallback;
    charset = found;
}
