// Pure text helpers; see MbxText.h.

// system
#include <chrono>
#include <cstdio>

// this folder
#include "tools/mbxtransfer/MbxText.h"

namespace {

char lowerAscii(char c)
{
    // Plain range tests keep the result independent of the locale, and bytes of 0x80 and above
    // come back unchanged.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Characters allowed in a flag atom after its optional leading backslash.
bool isFlagChar(unsigned char c)
{
    if (c <= 0x20 || c >= 0x7f)
        return false;
    // A backslash is refused here because AppendableFlags steps over the leading one before it
    // calls; "a\b" is therefore no flag.
    switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\': case ']':
        return false;
    default:
        return true;
    }
}

// The length of the valid UTF-8 sequence of two to four bytes starting at i, else 0.
size_t utf8SequenceLength(std::string_view text, size_t i)
{
    unsigned char lead = static_cast<unsigned char>(text[i]);
    // 0xc0 and 0xc1 could start nothing but overlong forms, and 0xf5 and above lie past the last
    // code point, so they get length 0, as do continuation bytes and ASCII.
    size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
        : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || text.size() - i < length)
        return 0;
    // The second byte's range also rules out overlong forms, surrogates and code points
    // past U+10FFFF.
    unsigned char second = static_cast<unsigned char>(text[i + 1]);
    unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    if (second < low || second > high)
        return 0;
    for (size_t k = 2; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if (next < 0x80 || next > 0xbf)
            return 0;
    }
    return length;
}

} // namespace

void SkipQuoted(std::string_view text, size_t& pos)
{
    // The first step passes the opening quote unchecked, so pos must be on it. A backslash takes
    // the next character along: in "a\"b" the inner quote ends nothing.
    for (++pos; pos < text.size() && text[pos] != '"'; ++pos)
        if (text[pos] == '\\' && pos + 1 < text.size())
            ++pos;
    if (pos < text.size())
        ++pos;
}

bool SameTextNoCase(std::string_view a, std::string_view b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        bool endA = i >= a.size(), endB = i >= b.size();
        // When a text ends before n characters, the two are equal if both end at the same place:
        // "IN" and "INBOX" differ for n = 5, while "abc" equals "abc" for n = 10.
        if (endA || endB)
            return endA && endB;
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

bool SameWordNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && SameTextNoCase(a, b, a.size());
}

bool BeginsWithNoCase(std::string_view line, std::string_view prefix)
{
    // Without the size test a line shorter than the prefix would be left to the end-of-text rule
    // of SameTextNoCase.
    return line.size() >= prefix.size() && SameTextNoCase(line, prefix, prefix.size());
}

char SkipBlanks(std::string_view line, size_t& pos)
{
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return pos < line.size() ? line[pos] : '\0';
}

bool MatchKeyword(std::string_view line, size_t& pos, std::string_view word)
{
    SkipBlanks(line, pos);
    if (!BeginsWithNoCase(line.substr(pos), word))
        return false;
    // The cursor moves before the letter test, so a failure on "LISTED" for the word "LIST" leaves
    // pos after "LIST". A caller that wants to try something else at the same place passes a copy,
    // as subscribedName does with probe.
    pos += word.size();
    if (pos < line.size() && isLetter(line[pos]))
        return false;
    SkipBlanks(line, pos);
    return true;
}

bool ReadNoSelectFlag(std::string_view line, size_t& pos)
{
    bool noSelect = false;
    if (pos >= line.size() || line[pos] != '(')
        return false;
    // The start of the content is noted first, because SkipParenthesised moves pos past the whole
    // list. The scan then runs on held, which stops at the closing parenthesis, so text after the
    // list cannot set the flag.
    size_t at = pos + 1;
    const std::string_view held = line.substr(0, SkipParenthesised(line, pos));
    while (at < held.size()) {
        if (MatchKeyword(held, at, "\\NoSelect"))
            noSelect = true;
        else if (at < held.size())
            ++at;
    }
    return noSelect;
}

size_t SkipParenthesised(std::string_view line, size_t& pos)
{
    size_t depth = 0;
    for (; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            SkipQuoted(line, pos);
            --pos; // the loop steps past the closing quote
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && (depth == 0 || --depth == 0)) {
            size_t close = pos++;
            SkipBlanks(line, pos);
            return close;
        }
    }
    return line.size();
}

void SkipItemOfNoInterest(std::string_view line, size_t& pos)
{
    if (pos >= line.size())
        return;
    // Each branch moves pos by at least one character, so a caller looping over a line gets to its
    // end.
    if (line[pos] == '(')
        SkipParenthesised(line, pos);
    else if (line[pos] == '"')
        SkipQuoted(line, pos);
    else
        ++pos;
}

long long ReadNumber(std::string_view line, size_t& pos)
{
    SkipBlanks(line, pos);
    bool negative = false;
    if (pos < line.size() && (line[pos] == '+' || line[pos] == '-'))
        negative = line[pos++] == '-';
    long long value = 0;
    constexpr long long limit = 922337203685477580LL; // INT64_MAX / 10
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos)
        value = value > limit ? value : value * 10 + (line[pos] - '0');
    // Without a digit at the cursor the result is 0, the same as for a written 0, and pos has
    // still passed the blanks and the sign.
    return negative ? -value : value;
}

bool LiteralAtEnd(std::string_view line, uint64_t& n)
{
    if (line.size() < 3 || line.back() != '}')
        return false;
    size_t close = line.size() - 1, open = close;
    while (open > 0 && line[open - 1] >= '0' && line[open - 1] <= '9')
        --open;
    // For "abc{12}" close is 6 and open is 4, with the brace at 3. "{}" fails for want of digits,
    // and "{12+}" because the "+" stops the backward scan at once.
    if (open == close || open == 0 || line[open - 1] != '{')
        return false;
    uint64_t value = 0;
    for (size_t i = open; i < close; ++i) {
        unsigned digit = static_cast<unsigned>(line[i] - '0');
        // The test runs before the multiplication, which could wrap. With value
        // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX, while a 6 saturates. A
        // saturated length exceeds the limits of ReadIMAPString's callers, so the literal is
        // dropped instead of being taken for a short one.
        if (value > (literalLengthOverflow - digit) / 10) {
            value = literalLengthOverflow;
            break;
        }
        value = value * 10 + digit;
    }
    n = value;
    return true;
}

bool FitsQuotedString(std::string_view value)
{
    // The loop variable is unsigned so that 8-bit bytes compare as 0x80 and above even where char
    // is signed. A backslash passes, since QuotedString escapes it.
    for (unsigned char c : value)
        if (c == '\0' || c == '\r' || c == '\n' || c == '"' || c >= 0x80)
            return false;
    return true;
}

std::string QuotedString(std::string_view value)
{
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        if (c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string TranslateMailboxName(std::string_view name, std::string_view sourceDelimiter,
                                 std::string_view destinationDelimiter)
{
    std::string out;
    out.reserve(name.size());
    size_t pos = 0;
    while (pos < name.size()) {
        // An empty delimiter would match at each position and advance pos by 0, so the loop would
        // not end; the first test rules that out. With "." and "/" the name "a.b.c" becomes
        // "a/b/c".
        if (!sourceDelimiter.empty() && BeginsWithNoCase(name.substr(pos), sourceDelimiter)) {
            out += destinationDelimiter;
            pos += sourceDelimiter.size();
        } else {
            out += name[pos++];
        }
    }
    return out;
}

std::string AppendableFlags(std::string_view flags)
{
    std::string out;
    size_t pos = 0;
    while (pos < flags.size()) {
        while (pos < flags.size() && (flags[pos] == ' ' || flags[pos] == '\t'))
            ++pos;
        size_t start = pos;
        if (pos < flags.size() && flags[pos] == '"') {
            // No flag is a quoted string: skip it whole, so no word inside it becomes one.
            SkipQuoted(flags, pos);
            continue;
        }
        while (pos < flags.size() && flags[pos] != ' ' && flags[pos] != '\t')
            ++pos;
        std::string_view flag = flags.substr(start, pos - start);
        // The flag is empty when trailing blanks were the last thing in the text.
        if (flag.empty() || SameWordNoCase(flag, "\\Recent"))
            continue;
        size_t body = flag[0] == '\\' ? 1 : 0;
        // A lone backslash has nothing after its prefix and is dropped. From \Seen \Recent a(b
        // Junk the result is \Seen Junk.
        bool wellFormed = flag.size() > body;
        for (size_t i = body; i < flag.size() && wellFormed; ++i)
            wellFormed = isFlagChar(static_cast<unsigned char>(flag[i]));
        if (!wellFormed)
            continue;
        if (!out.empty())
            out += ' ';
        out += flag;
    }
    return out;
}

bool PlainDateText(std::string_view date)
{
    // This checks characters, not form: an empty text passes, and so does "::". What it keeps out
    // are quotes, line ends and other characters that could break the APPEND command.
    for (char c : date) {
        bool ok = isLetter(c) || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '+'
            || c == ':';
        if (!ok)
            return false;
    }
    return true;
}

namespace {

// Reads exactly count digits at pos.
bool readDigits(std::string_view text, size_t& pos, size_t count, int& value)
{
    value = 0;
    // On failure pos stays after the digits already read; the callers give up on the whole date
    // then.
    for (size_t i = 0; i < count; ++i, ++pos) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9')
            return false;
        value = value * 10 + (text[pos] - '0');
    }
    return true;
}

bool expect(std::string_view text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

} // namespace

bool InternalDateInstant(std::string_view date, long long& seconds)
{
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    size_t pos = 0;
    SkipBlanks(date, pos);
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
    // A "-" in second place means a one-digit day, as in "7-Jul-1996" or, once the blank is
    // skipped, " 7-Jul-1996".
    const size_t dayDigits = date.size() > pos + 1 && date[pos + 1] == '-' ? 1 : 2;
    if (!readDigits(date, pos, dayDigits, day) || !expect(date, pos, '-'))
        return false;
    int month = 0;
    while (month < 12 && !SameTextNoCase(date.substr(pos), months[month], 3))
        ++month;
    if (month == 12 || date.size() < pos + 3)
        return false;
    pos += 3;
    // The tests run from left to right, each moving pos for the next. The last one makes sure that
    // a sign character is there to be read below.
    if (!expect(date, pos, '-') || !readDigits(date, pos, 4, year) || !expect(date, pos, ' ')
        || !readDigits(date, pos, 2, hour) || !expect(date, pos, ':')
        || !readDigits(date, pos, 2, minute) || !expect(date, pos, ':')
        || !readDigits(date, pos, 2, second) || !expect(date, pos, ' ') || pos >= date.size())
        return false;
    const char sign = date[pos++];
    if ((sign != '+' && sign != '-') || !readDigits(date, pos, 4, zone) || pos != date.size())
        return false;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    // The zone is hours and minutes written as one number: 0530 gives 5 * 60 + 30 = 330 minutes,
    // or 19800 seconds.
    const long long offset = (zone / 100 * 60 + zone % 100) * 60LL;
    // A day past the month's end (31-Feb) counts on from its first, as the calendar does.
    namespace calendar = std::chrono;
    const calendar::sys_days days{calendar::year{year} / calendar::month(unsigned(month + 1))
                                  / calendar::day(unsigned(day))};
    // A zone ahead of UTC is subtracted and one behind it added. "17-Jul-1996 02:44:25 -0700" is
    // day 9694, 9865 seconds into it, plus 25200, which makes 837596665, the same as for
    // "17-Jul-1996 09:44:25 +0000".
    seconds = days.time_since_epoch().count() * 86400LL + hour * 3600LL + minute * 60LL
        + second - (sign == '+' ? offset : -offset);
    return true;
}

std::string Printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t length = utf8SequenceLength(text, i);
        // C1 controls act on a terminal like C0 ones, whether raw (an 8-bit terminal) or
        // written in UTF-8 (C2 80 to C2 9F); the rest of a valid UTF-8 name stays readable.
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
            escape(c);
            ++i;
        } else if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(c);
            escape(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            // Length 0 covers ASCII and bytes that start no valid sequence; they are copied one at
            // a time, so the loop moves on whatever the input.
            length = length ? length : 1;
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}
