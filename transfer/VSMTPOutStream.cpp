// Command lines and reply sorting of the SMTP client.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "transfer/VSMTPOutStream.h"
#include "transfer/VSMTPParameters.h"

namespace {

// Builds outgoing SMTP lines in the caller's buffer and takes reply lines apart, keeping no state
// between calls. formCommand copies verb and argument straight into the line, but has
// formParameter write each parameter into a scratch array first, so one that does not fit leaves
// no half behind. On the way back, readReplyLine splits a line at its code and tests the first
// word with takeKeyword, while replyCode and the two sorting functions turn the number into a
// verdict.
bool sameNoCase(const char* a, const char* b, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        char x = a[i] >= 'a' && a[i] <= 'z' ? char(a[i] - 'a' + 'A') : a[i];
        char y = b[i] >= 'a' && b[i] <= 'z' ? char(b[i] - 'a' + 'A') : b[i];
        if (x != y) return false;
    }
    return true;
}

// The keyword as the next word of line[at, length) after spaces: at moves past it and the
// spaces behind it. A keyword ending in a letter or digit does not run on into a longer word.
bool takeKeyword(const char* line, unsigned int length, unsigned int& at, const char* key)
{
    while (at < length && line[at] == ' ') at++;
    unsigned int n = unsigned(std::strlen(key));
    // Callers keep at no greater than length, so the subtraction cannot wrap. The test also keeps
    // sameNoCase, which checks no bounds, inside the line.
    if (length - at < n) return false;
    // The end of the line ends a word too, so a bare "DSN" matches; so does "AUTH=LOGIN", since
    // "=" does not continue the word.
    if (ZTIsAlphaDigit(key[n - 1]) && at + n < length && ZTIsAlphaDigit(line[at + n])) return false;
    if (!sameNoCase(line + at, key, n)) return false;
    at += n;
    while (at < length && line[at] == ' ') at++;
    return true;
}

bool append(char* buffer, unsigned int& length, unsigned int limit, const char* text, size_t n)
{
    // All or nothing: on false neither buffer nor length has changed. A text that ends exactly at
    // limit still fits.
    if (length + n > limit) return false;
    std::memcpy(buffer + length, text, n);
    length += unsigned(n);
    return true;
}

// The xtext form of text at out; false when it does not fit in room bytes (out has one more
// for the NUL the encoder writes).
bool appendXText(char* out, unsigned int room, unsigned int& n, const char* text)
{
    unsigned int length = unsigned(std::strlen(text));
    // An empty value succeeds and writes nothing. It must not reach the encoder, whose result 0 is
    // taken as failure below.
    if (length == 0) return true;
    unsigned int written = SMTPEncodeXText(text, length, out + n, room - n + 1);
    if (written == 0) return false;
    n += written;
    return true;
}

// One parameter's text (" NAME=value") into scratch (room bytes and one more); false when it
// does not fit.
bool formParameter(char* scratch, unsigned int room, const optionElem& option, unsigned int& n)
{
    n = 0;
    if (!append(scratch, n, room, " ", 1) ||
        !append(scratch, n, room, option.name, std::strlen(option.name)))
        return false;
    if (option.kind == optionElem::plain) return true;
    if (!append(scratch, n, room, "=", 1)) return false;
    switch (option.kind) {
    case optionElem::integer: {
        // The largest 64-bit number has 20 digits, so 24 bytes hold it with its NUL.
        char digits[24];
        int d = std::snprintf(digits, sizeof digits, "%llu", (unsigned long long)option.number);
        return append(scratch, n, room, digits, size_t(d));
    }
    case optionElem::text:
        return appendXText(scratch, room, n, static_cast<const char*>(option.value));
    case optionElem::textList: {
        auto* list = static_cast<const char* const*>(option.value);
        // Elements go in as they stand, not as xtext: FAILURE and DELAY under NOTIFY give "
        // NOTIFY=FAILURE,DELAY". A null list leaves just the name and "=".
        for (int i = 0; list != nullptr && list[i] != nullptr; i++) {
            if (i > 0 && !append(scratch, n, room, ",", 1)) return false;
            if (!append(scratch, n, room, list[i], std::strlen(list[i]))) return false;
        }
        return true;
    }
    case optionElem::originalRecipient: {
        const char* text = static_cast<const char*>(option.value);
        if (std::strchr(text, ';') == nullptr && !append(scratch, n, room, "rfc822;", 7)) return false;
        return appendXText(scratch, room, n, text);
    }
    default:
        return append(scratch, n, room, "???", 3);
    }
}

}  // namespace

// With 200 to 299 accepted, 250 is success and 450 temporary, while 354 or 0 is permanent here but
// temporary in sortReplyStrict.
SMTPReplyClass VSMTPOutStream::sortReply(int code, int low, int high)
{
    if (code >= low && code <= high) return SMTPReplyClass::success;
    if (code >= 400 && code <= 499) return SMTPReplyClass::temporary;
    return SMTPReplyClass::permanent;
}

SMTPReplyClass VSMTPOutStream::sortReplyStrict(int code, int low, int high)
{
    if (code >= low && code <= high) return SMTPReplyClass::success;
    if (code >= 500 && code <= 599) return SMTPReplyClass::permanent;
    return SMTPReplyClass::temporary;
}

unsigned int VSMTPOutStream::formCommand(char* buffer, const char* verb, const char* argument,
                                         bool bracket, const optionElem* options)
{
    // Verb and argument up to 4091 bytes; parameters end 3 bytes earlier than that, so CR LF
    // always fits.
    constexpr unsigned int textLimit = lineCapacity - 5;
    unsigned int length = 0;
    size_t verbLength = std::strlen(verb);
    if (verbLength > textLimit) verbLength = textLimit;
    append(buffer, length, textLimit, verb, verbLength);
    if (argument != nullptr) {
        if (verbLength > 0 && verb[verbLength - 1] != ':') append(buffer, length, textLimit, " ", 1);
        bool brackets = bracket && argument[0] != '<';
        size_t n = std::strlen(argument);
        // Both brackets are set aside before the cut, so a shortened argument still gets its
        // closing one: after "RCPT TO:" there is room for 4091 - 8 - 2 = 4081 bytes.
        unsigned int room = textLimit - length - (brackets ? 2 : 0);
        if (n > room) n = room;
        if (brackets) append(buffer, length, textLimit, "<", 1);
        append(buffer, length, textLimit, argument, n);
        if (brackets) append(buffer, length, textLimit, ">", 1);
    }
    for (const optionElem* option = options; option != nullptr && option->name != nullptr; option++) {
        char scratch[lineCapacity + 1];
        unsigned int n = 0;
        // A long argument may already end past byte 4088; the test then gives 0 instead of a
        // wrapped difference, and formParameter fails at its first space. Later parameters are
        // still tried, so a shorter one can fit.
        unsigned int room = textLimit - 3 > length ? textLimit - 3 - length : 0;
        if (formParameter(scratch, room, *option, n)) append(buffer, length, textLimit, scratch, n);
    }
    buffer[length++] = '\r';
    buffer[length++] = '\n';
    buffer[length] = 0;
    return length;
}

int VSMTPOutStream::replyCode(const char* line)
{
    int code = 0;
    // Nine digits at most: 999999999 still fits a 32-bit int, a longer run might not. The NUL of a
    // short line stops the loop.
    for (int i = 0; i < 9 && line[i] >= '0' && line[i] <= '9'; i++) code = code * 10 + (line[i] - '0');
    return code;
}

unsigned int VSMTPOutStream::readReplyLine(const char* line, unsigned int length, bool& more,
                                           SMTPOffers* offers)
{
    // In "250-SIZE 1000" position stops at 3, more becomes true and the text starts at 4. A bare
    // "250" has no separator to step over and returns 3.
    unsigned int position = 0;
    while (position < length && position < 9 && line[position] >= '0' && line[position] <= '9') position++;
    more = position < length && line[position] == '-';
    if (position < length) position++;
    if (offers == nullptr) return position;
    unsigned int at = position;
    if (takeKeyword(line, length, at, "DSN")) {
        offers->dsn = true;
    } else if (takeKeyword(line, length, at, "SIZE")) {
        offers->size = true;
        // The fixed limit, if any; a number too long to be one is no limit at all.
        uint64_t limit = 0;
        unsigned int digits = 0;
        for (; at < length && line[at] >= '0' && line[at] <= '9' && digits < 19; at++, digits++)
            limit = limit * 10 + uint64_t(line[at] - '0');
        // Nineteen digits still fit 64 bits, but reaching that count means the number may go on,
        // so 18 digits are the most that give a limit.
        offers->sizeLimit = digits < 19 ? limit : 0;
    } else if (takeKeyword(line, length, at, "STARTTLS") || takeKeyword(line, length, at, "TLS")) {
        offers->startTLS = true;
    } else if (takeKeyword(line, length, at, "PIPELINING")) {
        offers->pipelining = true;
    } else if (takeKeyword(line, length, at, "8BITMIME")) {
        offers->eightBitMIME = true;
    } else if (takeKeyword(line, length, at, "AUTH")) {
        offers->auth = true;
        // Tried at each offset behind AUTH, so the place of CRAM-MD5 among the methods does not
        // matter.
        for (unsigned int i = at; i + 8 <= length; i++)
            if (sameNoCase(line + i, "CRAM-MD5", 8)) offers->cram = true;
    }
    return position;
}
