// ESMTP parameters and xtext.

// system
#include <strings.h>

#include <cstring>
#include <string>
#include <string_view>

// foundation
#include "foundation/ZTStringConv.h"

// mailformats
#include "mailformats/RFC822Parser.h"
#include "mailformats/XText.h"

// this folder
#include "transfer/VSMTPParameters.h"

namespace {

// Turns the text after the address in MAIL and RCPT commands into the caller's struct, and
// converts xtext both ways. Each parser resets the struct, then splits the text with nextWord and
// matches the keywords one by one. The first unknown, repeated or malformed word ends the parse
// with false and leaves the earlier fields filled in, so the struct is meaningful only after true.
// Encoded values all end up in decodeXText, through wrappers that differ in whether blanks may
// pass and in what happens to a value that is too long.
bool isPrintable(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

bool decodeXText(const char* text, const char* limit, char* buffer, unsigned int size,
                 const char** end, bool blanks);

// One "KEYWORD[=value]" word at *cursor; false at the end of the text.
struct Word {
    // These point into the command text and are not NUL-terminated, so they live no longer than
    // that text. For "SIZE=1000" keywordLength is 4 and value..valueEnd spans "1000".
    const char* keyword;
    unsigned int keywordLength;
    const char* value;  // null without "="
    const char* valueEnd;
};

bool nextWord(const char*& cursor, const char* limit, Word& word)
{
    while (cursor < limit && (*cursor == ' ' || *cursor == '\t')) cursor++;
    if (cursor >= limit) return false;
    const char* start = cursor;
    while (cursor < limit && *cursor != ' ' && *cursor != '\t') cursor++;
    // Only the first "=" splits the word. In "ENVID=a=b" the value is "a=b", which decodeWhole
    // then refuses because the decoder stops at the second "=".
    const char* equals = static_cast<const char*>(std::memchr(start, '=', size_t(cursor - start)));
    word.keyword = start;
    word.keywordLength = unsigned((equals != nullptr ? equals : cursor) - start);
    // "SIZE=" gives an empty value and "SIZE" a null one; the parsers treat the two differently.
    word.value = equals != nullptr ? equals + 1 : nullptr;
    word.valueEnd = cursor;
    return true;
}

bool is(const Word& word, const char* keyword)
{
    // Comparing the lengths first keeps "RE" from matching "RET" and keeps strncasecmp inside the
    // word.
    return std::strlen(keyword) == word.keywordLength &&
           strncasecmp(word.keyword, keyword, word.keywordLength) == 0;
}

bool valueIs(const Word& word, const char* text)
{
    size_t n = std::strlen(text);
    return word.value != nullptr && size_t(word.valueEnd - word.value) == n &&
           strncasecmp(word.value, text, n) == 0;
}

// A whole xtext value: the decoder must consume the word to its end.
bool decodeWhole(const Word& word, char* buffer, unsigned int size)
{
    if (word.value == nullptr) return false;
    // Without the check on end, "abc=d" would pass as "abc" and the rest would be lost silently.
    const char* end = nullptr;
    return readHexEncoded(word.value, word.valueEnd, buffer, size, &end) && end == word.valueEnd;
}

// An original recipient may hold blanks inside quotes ("a b"@x), as the envelope line reads
// them back; any other blank would end its address there. It is no longer than that reader
// takes, or its recipient line would not read back from the queue file.
bool decodeOriginalRecipient(const Word& word, AddressBuffer& buffer)
{
    const char* end = nullptr;
    if (word.value == nullptr || !decodeXText(word.value, word.valueEnd, buffer, AddressBufferChars, &end, true) ||
        end != word.valueEnd)
        return false;
    // The quotes matter only when there is a blank to protect; any other decoded value is taken as
    // it is.
    if (std::strchr(buffer, ' ') == nullptr) return true;
    // Each blank must sit between quotes that close again, read as the envelope reader reads
    // quotes and escapes.
    bool inQuotes = false;
    // The value "a+20b"@x, quotes included, decodes to "a b"@x: the first quote opens, the blank
    // is inside, the second quote closes, and the result is true. Inside quotes a backslash skips
    // the next character, so an escaped quote does not close them.
    for (const char* c = buffer; *c != 0; c++) {
        if (*c == '"') inQuotes = !inQuotes;
        else if (inQuotes && *c == '\\' && c[1] != 0) c++;
        else if (*c == ' ' && !inQuotes) return false;
    }
    return !inQuotes;
}

// The same, keeping what fits the buffer: the rest is read and dropped.
bool decodeCut(const Word& word, char* buffer, unsigned int size)
{
    if (word.value == nullptr) return false;
    // Decoding never lengthens a value, since "+XX" becomes one byte, so a buffer of the value's
    // length plus the NUL is always enough. A failure below therefore means bad coding, never
    // excess length.
    std::string whole(size_t(word.valueEnd - word.value) + 1, '\0');
    if (!decodeWhole(word, whole.data(), unsigned(whole.size()))) return false;
    whole.resize(std::strlen(whole.c_str()));
    // With a size of 101, a value of 150 characters keeps its first 100. The size must not be 0.
    if (whole.size() >= size) whole.resize(size - 1);
    std::memcpy(buffer, whole.c_str(), whole.size() + 1);
    return true;
}

}  // namespace

// The comparison is on the decoded value, so "AUTH=+3C+3E" counts as null just like "AUTH=<>".
bool SMTPMailParameters::nullAuth() const { return hasAuth && std::strcmp(auth, "<>") == 0; }

bool readHexEncoded(const char* text, const char* limit, char* buffer, unsigned int size,
                    const char** end)
{
    return decodeXText(text, limit, buffer, size, end, false);
}

namespace {

bool decodeXText(const char* text, const char* limit, char* buffer, unsigned int size,
                 const char** end, bool blanks)
{
    if (size == 0) return false;
    unsigned int n = 0;
    const char* p = text;
    bool ok = true;
    while (p < limit) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A raw blank ends the value even when blanks are allowed; a blank can enter the result
        // only as "+20".
        if (c <= ' ' || c == '=' || c == 0x7F) break;
        if (c == '+') {
            // The limit is checked before each digit is read, so "+4" at the very end fails
            // instead of reading past the text.
            int high = p + 1 < limit ? ZTHexDigit(p[1]) : -1;
            int low = p + 2 < limit ? ZTHexDigit(p[2]) : -1;
            if (high < 0 || low < 0) {
                ok = false;
                break;
            }
            // "+2B" gives 2 * 16 + 11 = 43, which is "+".
            c = static_cast<unsigned char>(high * 16 + low);
            p += 3;
        } else {
            p++;
        }
        // The test is on the decoded byte, so "+0D" is refused although its coding is correct. One
        // byte stays reserved for the NUL: with a size of 4, three characters fit and the fourth
        // fails.
        if (!(isPrintable(c) || (blanks && c == ' ')) || n + 1 >= size) {
            ok = false;
            break;
        }
        buffer[n++] = char(c);
    }
    // A failure leaves an empty string rather than a partial value.
    buffer[ok ? n : 0] = 0;
    if (end != nullptr) *end = p;
    return ok;
}

}  // namespace

unsigned int SMTPEncodeXText(const char* text, unsigned int length, char* buffer,
                             unsigned int size)
{
    std::string encoded;
    AppendXText(encoded, std::string_view(text, length));
    // When the text does not fit, the buffer is left untouched, without even a NUL, so the caller
    // must test for 0 before reading it.
    if (encoded.size() + 1 > size) return 0;
    std::memcpy(buffer, encoded.data(), encoded.size());
    buffer[encoded.size()] = 0;
    return unsigned(encoded.size());
}

bool SMTPParseMailParameters(const char* text, const char* limit, SMTPMailParameters& out)
{
    out = SMTPMailParameters();
    // AUTH has no flag here because out.hasAuth does the same work.
    bool seenRet = false, seenEnvid = false, seenSize = false, seenBody = false;
    Word word;
    while (nextWord(text, limit, word)) {
        if (is(word, "RET")) {
            if (seenRet) return false;
            seenRet = true;
            if (valueIs(word, "FULL")) out.returnOption = 1;
            else if (valueIs(word, "HDRS")) out.returnOption = 0;
            else return false;
        } else if (is(word, "ENVID")) {
            // Longer than a client may send: cut rather than refused, or its mail would bounce.
            if (seenEnvid || !decodeCut(word, out.envelopeID, sizeof out.envelopeID)) return false;
            seenEnvid = true;
        } else if (is(word, "SIZE")) {
            // An empty value must be refused here, as the digit loop would not run and would leave
            // a size of 0.
            if (seenSize || word.value == nullptr || word.value == word.valueEnd) return false;
            seenSize = true;
            uint64_t size = 0;
            for (const char* p = word.value; p < word.valueEnd; p++) {
                if (*p < '0' || *p > '9') return false;
                size = size * 10 + unsigned(*p - '0');
                // Clamping after each digit keeps the 64-bit product from overflowing however many
                // digits follow; "5000000000" ends as 4294967295.
                if (size > 0xFFFFFFFFu) size = 0xFFFFFFFFu;
            }
            out.declaredSize = uint32_t(size);
        } else if (is(word, "AUTH")) {
            // Unlike ENVID, a value too long for the buffer is refused and not cut.
            if (out.hasAuth || !decodeWhole(word, out.auth, sizeof out.auth)) return false;
            out.hasAuth = true;
        } else if (is(word, "BODY")) {
            // Not offered, but taken from clients that send it anyway; the text passes unchanged.
            if (seenBody || !(valueIs(word, "7BIT") || valueIs(word, "8BITMIME"))) return false;
            seenBody = true;
        } else {
            return false;
        }
    }
    return true;
}

bool SMTPParseRecipientParameters(const char* text, const char* limit,
                                  SMTPRecipientParameters& out)
{
    out = SMTPRecipientParameters();
    bool seenNotify = false, seenOrcpt = false;
    Word word;
    while (nextWord(text, limit, word)) {
        if (is(word, "NOTIFY")) {
            if (seenNotify || word.value == nullptr) return false;
            seenNotify = true;
            // The defaults, failure and delay, hold only without NOTIFY; once it is given, the
            // list alone decides.
            out.success = out.failure = out.delay = false;
            // NEVER must stand alone: "NEVER,DELAY" goes on to the list below, where NEVER is no
            // valid item.
            if (valueIs(word, "NEVER")) continue;
            const char* p = word.value;
            while (p < word.valueEnd) {
                const char* comma = p;
                while (comma < word.valueEnd && *comma != ',') comma++;
                // Wrapping the item as a Word lets is() compare it without a copy. An empty item,
                // as in "SUCCESS,,DELAY", matches nothing and is refused.
                Word item{p, unsigned(comma - p), nullptr, nullptr};
                if (is(item, "SUCCESS")) out.success = true;
                else if (is(item, "FAILURE")) out.failure = true;
                else if (is(item, "DELAY")) out.delay = true;
                else return false;
                p = comma < word.valueEnd ? comma + 1 : comma;
                // Refuses a trailing comma: after "SUCCESS," p already equals valueEnd, so the
                // loop would otherwise end as if the list were complete.
                if (comma + 1 == word.valueEnd) return false;
            }
            // Catches "NOTIFY=", for which the loop never runs.
            if (!out.success && !out.failure && !out.delay) return false;
        } else if (is(word, "ORCPT")) {
            if (seenOrcpt || !decodeOriginalRecipient(word, out.originalRecipient))
                return false;
            seenOrcpt = true;
            // "rfc822;joe@x" becomes "joe@x", while a value with another type keeps its prefix.
            // The ranges overlap, hence memmove, and the + 1 carries the NUL along. The prefix
            // still counts toward the length limit, because it is removed after decoding.
            if (strncasecmp(out.originalRecipient, "rfc822;", 7) == 0)
                std::memmove(out.originalRecipient, out.originalRecipient + 7,
                             std::strlen(out.originalRecipient + 7) + 1);
        } else {
            return false;
        }
    }
    return true;
}
