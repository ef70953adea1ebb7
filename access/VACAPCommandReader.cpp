// The ACAP token readers, and the text source that tests and fuzzing read commands from.

// system
#include <climits>
#include <cstring>

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "access/VACAPCommandReader.h"
#include "access/VACAPIMAPInput.h"

constinit const ZTConstantString VACAPCommandReader::LiteralTooLargeError{"literal is too large"};
constinit const ZTConstantString VACAPCommandReader::CommandLiteralsTooLargeError{
    "too many literals in the command"};
constinit const ZTConstantString VACAPCommandReader::LiteralLostError{"literal could not be read"};

VACAPTextSource::VACAPTextSource(std::string text) : text(std::move(text)) {}

unsigned int VACAPTextSource::lineLength() const
{
    size_t end = text.find("\r\n");
    return unsigned(end == std::string::npos ? text.size() : end);
}

ZTError VACAPTextSource::readLiteral(unsigned int n, bool, std::string& bytes, const char*& line,
                                     unsigned int& length)
{
    size_t end = text.find("\r\n", lineStart);
    if (end == std::string::npos || text.size() - (end + 2) < n) return &VACAPCommandReader::LiteralLostError;
    bytes.assign(text, end + 2, n);
    lineStart = end + 2 + n;
    size_t next = text.find("\r\n", lineStart);
    line = text.data() + lineStart;
    length = unsigned((next == std::string::npos ? text.size() : next) - lineStart);
    literals++;
    return nullptr;
}

VACAPCommandReader::VACAPCommandReader(const char* line, unsigned int length, unsigned int position,
                                       VACAPLiteralSource& source)
    : line(line), length(length), pos(position < length ? position : length), source(source)
{
}

char VACAPCommandReader::scanSpaces()
{
    while (pos < length && line[pos] == ' ') pos++;
    return peek();
}

bool VACAPCommandReader::atEnd()
{
    scanSpaces();
    return pos >= length;
}

bool VACAPCommandReader::checkSymbol(char c)
{
    if (scanSpaces() != c || pos >= length) return false;
    pos++;
    return true;
}

bool VACAPCommandReader::checkKey(const char* word)
{
    scanSpaces();
    unsigned int n = unsigned(std::strlen(word));
    if (n == 0 || length - pos < n) return false;
    for (unsigned int i = 0; i < n; i++)
        if (ZTToLower(line[pos + i]) != ZTToLower(word[i])) return false;
    if (ZTIsAlphaDigit(word[n - 1]) && pos + n < length && ZTIsAlphaDigit(line[pos + n])) return false;
    pos += n;
    return true;
}

bool VACAPCommandReader::readNumber(unsigned int& value)
{
    scanSpaces();
    unsigned long long v = 0;
    unsigned int start = pos;
    while (pos < length && ZTIsDigit(line[pos])) {
        if (v <= INT_MAX) v = v * 10 + unsigned(line[pos] - '0');
        pos++;
    }
    value = v > INT_MAX ? INT_MAX : unsigned(v);
    return pos > start;
}

bool VACAPCommandReader::readAtom(std::string& out)
{
    lastFailure = nullptr;
    VACAPIMAPInput::Cursor c{line, length, pos};
    bool ok = VACAPIMAPInput::scanAtom(c, VACAPIMAPInput::listDelimiters, out);
    pos = c.pos;
    return ok;
}

bool VACAPCommandReader::readLiteral(std::string& out)
{
    VACAPIMAPInput::Cursor c{line, length, pos};
    unsigned long long n = 0;
    bool synchronizing = true;
    if (!VACAPIMAPInput::scanLiteralHead(c, n, synchronizing)) return false;
    // Refused before anything is announced, allocated or read.
    if (n > maxLiteral) {
        lastFailure = &LiteralTooLargeError;
        source.literalRefused(n, synchronizing);
        return false;
    }
    if (literalCount >= maxCommandLiterals || literalBytes + n > maxCommandLiteralBytes) {
        lastFailure = &CommandLiteralsTooLargeError;
        source.literalRefused(n, synchronizing);
        return false;
    }
    literalCount++;
    literalBytes += n;
    const char* next = nullptr;
    unsigned int nextLength = 0;
    if (ZTError error = source.readLiteral(unsigned(n), synchronizing, out, next, nextLength)) {
        lastFailure = error;
        pos = length;
        return false;
    }
    line = next;
    length = nextLength;
    pos = 0;
    return true;
}

bool VACAPCommandReader::readString(std::string& out)
{
    lastFailure = nullptr;
    char first = scanSpaces();
    if (first == '{') return readLiteral(out);
    if (first != '"') return false;
    VACAPIMAPInput::Cursor c{line, length, pos};
    bool ok = VACAPIMAPInput::scanQuoted(c, out);
    pos = c.pos;
    return ok;
}

bool VACAPCommandReader::readAString(std::string& out)
{
    char first = scanSpaces();
    if (first == '"' || first == '{') return readString(out);
    return readAtom(out);
}
