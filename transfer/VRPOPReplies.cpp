// The POP3 client's reply readers.

// system
#include <cstring>

// this folder
#include "transfer/VRPOPReplies.h"

namespace {

// Tests against the ASCII range directly, so the result depends on no locale and a negative char
// is simply not a digit.
bool digit(char c) { return c >= '0' && c <= '9'; }

void skipBlanks(const char* text, unsigned int length, unsigned int& i)
{
    while (i < length && (text[i] == ' ' || text[i] == '\t')) i++;
}

// A run of digits at i, at most limit; false (i unchanged) when there is none or it is larger.
bool readNumber(const char* text, unsigned int length, unsigned int& i, unsigned long long limit,
                unsigned long long& value)
{
    unsigned int j = i;
    unsigned long long v = 0;
    while (j < length && digit(text[j])) {
        v = v * 10 + static_cast<unsigned long long>(text[j] - '0');
        // Checked after each digit, so v is within the limit before it is multiplied again and
        // cannot overflow with the limits used here. With limit 2147483647 the text "2147483648"
        // fails on its last digit.
        if (v > limit) return false;
        j++;
    }
    if (j == i) return false;
    i = j;
    value = v;
    return true;
}

}  // namespace

namespace RPOPReplies {

bool isPositive(const char* line, unsigned int length, unsigned int* after)
{
    // The length test comes first because the three characters are read without further checks.
    // Text glued to the indicator is accepted: "+OKAY" is positive too.
    if (length < 3 || line[0] != '+' || (line[1] != 'O' && line[1] != 'o') || (line[2] != 'K' && line[2] != 'k'))
        return false;
    if (after != nullptr) *after = 3;
    return true;
}

std::string greetingTimeStamp(const char* text, unsigned int length)
{
    if (length < 3) return {};
    const char* open = static_cast<const char*>(std::memchr(text, '<', length));
    if (open == nullptr) return {};
    unsigned int rest = length - unsigned(open - text);
    // The search starts at the "<", so an earlier ">" is passed over: "a> <1@h> b" gives "<1@h>",
    // brackets included.
    const char* close = static_cast<const char*>(std::memchr(open, '>', rest));
    if (close == nullptr) return {};
    return std::string(open, size_t(close - open) + 1);
}

bool readStat(const char* text, unsigned int length, int& count, unsigned long long& size)
{
    unsigned int i = 0;
    unsigned long long messages = 0, octets = 0;
    skipBlanks(text, length, i);
    if (!readNumber(text, length, i, 2147483647ULL, messages)) return false;
    // Remembers where the count ended: if i has not moved past it after the blanks, nothing
    // separated the two numbers.
    unsigned int gap = i;
    skipBlanks(text, length, i);
    if (i == gap || !readNumber(text, length, i, 1ULL << 53, octets)) return false;
    // "2 320" and "2 320 x" are accepted, "2 320x" is not.
    if (i < length && text[i] != ' ' && text[i] != '\t') return false;
    // The results are written only after the last check, so a refused answer leaves the caller's
    // variables as they were.
    count = int(messages);
    size = octets;
    return true;
}

ListingLine readUIDLLine(const char* line, unsigned int length, int& number, std::string& uid)
{
    if (length == 1 && line[0] == '.') return ListingLine::end;
    unsigned int i = 0;
    unsigned long long n = 0;
    // Message numbers start at 1, so a line beginning with 0 is refused like one without a number.
    if (!readNumber(line, length, i, 2147483647ULL, n) || n == 0) return ListingLine::bad;
    unsigned int gap = i;
    skipBlanks(line, length, i);
    if (i == gap) return ListingLine::bad;
    // The identifier runs from here to the first character outside 0x21..0x7E. Bytes above 0x7F
    // stop it whether char is signed or not.
    unsigned int start = i;
    while (i < length && line[i] > 0x20 && line[i] < 0x7F) i++;
    unsigned int end = i;
    skipBlanks(line, length, i);
    // The last test refuses anything but blanks behind the identifier: in "1 abc def" i stops at
    // the "d", short of the length.
    if (end == start || end - start > maxUIDLength || i != length) return ListingLine::bad;
    number = int(n);
    uid.assign(line + start, end - start);
    return ListingLine::entry;
}

}  // namespace RPOPReplies
