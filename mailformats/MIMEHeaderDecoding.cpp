// Encoded words: each is decoded into a scratch block and copied back, so the in-place form is
// safe (a decoded word is always shorter than its encoded form).

// system
#include <cstring>
#include <vector>

// foundation
#include "foundation/ZTData.h"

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

const char* knownCharset(const char* name, unsigned length)
{
    for (int i = 0; KnownCharsets[i] != nullptr; ++i)
        if (EqualStringAndTextNoCase(KnownCharsets[i], name, length))
            return KnownCharsets[i];
    return nullptr;
}

// p points at "=?". Reads charset, form and text up to the next "?=", all on one line.
// *hopeless is where a failed search for "?=" ended: a word whose text starts before it cannot
// end either, which keeps a line full of "=?" linear.
bool readWord(const char* p, const char* end, EncodedWord& word, const char** hopeless)
{
    const char* name = p + 2;
    const char* q = name;
    while (q < end && q - name < 64 && *q != '?' && *q != '\r' && *q != '\n')
        ++q;
    if (q >= end || *q != '?')
        return false;
    word.charset = knownCharset(name, unsigned(q - name));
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

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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
        } else if (*p == '=' && end - p >= 3 && hexValue(p[1]) >= 0 && hexValue(p[2]) >= 0) {
            *w++ = char(hexValue(p[1]) * 16 + hexValue(p[2]));
            p += 3;
        } else {
            *w++ = *p++;
        }
    }
    return unsigned(w - out);
}

bool sameCharset(const char* a, const char* b)
{
    return a == b || EqualStringsNoCase(a, b);
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

unsigned int DecodeMIMEHeaderField(const char* text, unsigned int length, char* out,
                                   const char*& charset)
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
        if (p + 1 < end && p[0] == '=' && p[1] == '?' && readWord(p, end, word, &hopeless) &&
            (charset == nullptr || sameCharset(charset, word.charset))) {
            if (charset == nullptr)
                charset = word.charset;
            decodedAny = true;
            if (afterWord != nullptr)
                w = afterWord; // blanks between adjacent words are not shown
            unsigned n = unsigned(word.textEnd - word.text);
            scratch.resize(n + 3);
            unsigned got = word.form == 'Q'
                               ? decodeQ(word.text, word.textEnd, scratch.data())
                               : DecodeBase64(word.text, n, scratch.data(),
                                              unsigned(scratch.size()));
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

unsigned int DecodeMIMEHeaderFieldInPlace(char* text, unsigned int length, const char*& charset)
{
    return DecodeMIMEHeaderField(text, length, text, charset);
}

void DecodeMIMEHeaderFieldWithUTF8(ZBMutableData& data, const char*& charset, const char* fallback)
{
    bool wantUTF8 = charset != nullptr && EqualStringsNoCase(charset, "utf-8");
    const char* found = wantUTF8 ? nullptr : charset;
    data.setLength(DecodeMIMEHeaderFieldInPlace(data.mutableBytes(), data.length(), found));
    if (found == MIMEUnknown8bitCharset)
        found = fallback;
    if (!wantUTF8) {
        charset = found;
        return;
    }
    if (found == nullptr || EqualStringsNoCase(found, "utf-8") || EqualStringsNoCase(found, "us-ascii"))
        return;
    ZBMutableData converted(data.length() * 3);
    UTF8Converter::encode(data, found, converted);
    data.setBytes(converted.bytes(), converted.length());
}
