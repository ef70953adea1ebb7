// The text reader used by tests and fuzzing, and the matching helpers both readers share.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "access/VIMAPCommandReader.h"
#include "access/VIMAPSyntax.h"

// Reads IMAP command tokens from one in-memory text, matching words without regard to case and
// converting digits. The reader's methods share one cursor, pos, and look no further than the CR
// LF that ends the current segment; only a literal carries the cursor past it. Matching and number
// scanning are free functions over a byte range that return the bytes consumed, 0 meaning refused,
// so a caller can add the result to its cursor either way. Message sets, flags and strings go to
// the syntax helpers through a temporary cursor whose position is copied back.
unsigned int VIMAPReaderText::matchKey(const char* line, unsigned int length, unsigned int pos,
                                       const char* word, bool boundary)
{
    unsigned int n = unsigned(std::strlen(word));
    // Testing pos first keeps the unsigned length - pos from wrapping.
    if (n == 0 || pos > length || length - pos < n) return 0;
    for (unsigned int i = 0; i < n; i++)
        if (ZTToLower(line[pos + i]) != ZTToLower(word[i])) return 0;
    // With boundary set, "TEXT" matches in "TEXT]" but not in "TEXTS"; a word ending in
    // punctuation skips this test.
    if (boundary && ZTIsAlphaDigit(word[n - 1]) && pos + n < length && ZTIsAlphaDigit(line[pos + n]))
        return 0;
    return n;
}

unsigned int VIMAPReaderText::scanNumber(const char* line, unsigned int length, unsigned int pos,
                                         unsigned int& value)
{
    unsigned long long v = 0;
    unsigned int n = 0;
    while (pos + n < length && ZTIsDigit(line[pos + n])) {
        // Accumulation stops once v passes 32 bits, so v cannot overflow however many digits
        // follow; they are still counted.
        if (v <= UINT_MAX) v = v * 10 + unsigned(line[pos + n] - '0');
        n++;
    }
    value = v > UINT_MAX ? UINT_MAX : unsigned(v);
    // RFC 3501's numbers are 32-bit: a longer one is no number.
    return v > UINT_MAX ? 0 : n;
}

VIMAPTextReader::VIMAPTextReader(std::string text, std::vector<unsigned int> uids)
    : text(std::move(text)), uids(std::move(uids))
{
}

namespace {

unsigned int lineEndOf(const std::string& text, unsigned int pos)
{
    // The search starts at the cursor, so after a literal it finds the end of the following
    // segment.
    size_t at = text.find("\r\n", pos);
    return at == std::string::npos ? unsigned(text.size()) : unsigned(at);
}

}  // namespace

char VIMAPTextReader::peek() const { return pos < lineEndOf(text, pos) ? text[pos] : '\0'; }

char VIMAPTextReader::scanSpaces()
{
    unsigned int end = lineEndOf(text, pos);
    while (pos < end && text[pos] == ' ') pos++;
    return peek();
}

bool VIMAPTextReader::checkSymbol(char c)
{
    // A NUL from scanSpaces means the end of the line, so it can never be consumed as a symbol.
    // Blanks stay skipped even when the answer is false.
    if (scanSpaces() != c || c == '\0') return false;
    pos++;
    return true;
}

bool VIMAPTextReader::checkKey(const char* word)
{
    scanSpaces();
    unsigned int n = VIMAPReaderText::matchKey(text.data(), lineEndOf(text, pos), pos, word, true);
    if (n == 0) return false;
    pos += n;
    scanSpaces();
    return true;
}

bool VIMAPTextReader::checkKeyNoSpace(const char* word)
{
    unsigned int n = VIMAPReaderText::matchKey(text.data(), lineEndOf(text, pos), pos, word, false);
    pos += n;
    return n != 0;
}

bool VIMAPTextReader::readNumber(unsigned int& value)
{
    scanSpaces();
    unsigned int n = VIMAPReaderText::scanNumber(text.data(), lineEndOf(text, pos), pos, value);
    pos += n;
    return n != 0;
}

bool VIMAPTextReader::readAString(std::string& out)
{
    char first = scanSpaces();
    unsigned int end = lineEndOf(text, pos);
    VACAPIMAPInput::Cursor c{text.data(), end, pos};
    bool ok = false;
    if (first == '{') {
        unsigned long long n = 0;
        bool synchronizing = true;
        // The size limit is tested before the sum, and the literal's bytes must all be present. On
        // refusal pos still stands at the "{".
        if (!VACAPIMAPInput::scanLiteralHead(c, n, synchronizing) || n > VACAPIMAPInput::maxLiteral ||
            end + 2 + n > text.size())
            return false;
        out.clear();
        bool cr = false;
        VACAPIMAPInput::convertLineEnds(text.data() + end + 2, unsigned(n), out, cr);
        // For "{3}" CR LF "abc)", end is 3, the data starts at 5 and pos becomes 8, at the ")".
        pos = unsigned(end + 2 + n);
        // Tells a parser that text from before the literal is no longer on the current line.
        lines++;
        return true;
    }
    if (first == '"')
        ok = VACAPIMAPInput::scanQuoted(c, out);
    else
        ok = VACAPIMAPInput::scanAtom(c, VACAPIMAPInput::atomDelimiters, out);
    // The cursor moves even when the scan failed, so a caller cannot retry the same token another
    // way.
    pos = c.pos;
    return ok;
}

bool VIMAPTextReader::readIMAPDay(long long& day)
{
    std::string date;
    return readAString(date) && VACAPIMAPInput::scanIMAPDate(date.c_str(), false, &day);
}

bool VIMAPTextReader::readMessageSet(bool uid, std::vector<unsigned int>& selected)
{
    scanSpaces();
    VACAPIMAPInput::Cursor c{text.data(), lineEndOf(text, pos), pos};
    bool ok = VIMAPSyntax::readMessageSet(c, uid, uids, selected);
    pos = c.pos;
    return ok;
}

bool VIMAPTextReader::readMessageRanges(bool uid, std::vector<VIMAPMessageRange>& ranges)
{
    scanSpaces();
    VACAPIMAPInput::Cursor c{text.data(), lineEndOf(text, pos), pos};
    bool ok = VIMAPSyntax::readMessageRanges(c, uid, uids.size(), [this](size_t i) { return uids[i]; }, ranges);
    pos = c.pos;
    return ok;
}

bool VIMAPTextReader::readFlagSet(uint32_t& flags)
{
    VACAPIMAPInput::Cursor c{text.data(), lineEndOf(text, pos), pos};
    bool ok = VIMAPSyntax::readFlagSet(c, flags);
    pos = c.pos;
    return ok;
}

std::string VIMAPTextReader::textSince(unsigned int from) const
{
    // Without this test pos - from would wrap to a huge count.
    if (from > pos) return std::string();
    return text.substr(from, pos - from);
}
