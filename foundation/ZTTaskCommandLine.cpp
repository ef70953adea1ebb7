// Command-line words of external programs, in the text property list's string syntax.

// this folder
#include "foundation/ZTTaskCommandLine.h"

namespace {

constinit const ZTConstantString NonTextDataError{"failed to read a string: non-text data"};
constinit const ZTConstantString BadNumberError{"failed to read a string: bad number after a backslash"};
constinit const ZTConstantString UnknownEscapeError{"failed to read a string: unknown symbol after a backslash"};
constinit const ZTConstantString EmptyWordError{"failed to read an unquoted string: non a/n data"};

bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One escape after a backslash; the cursor is on the byte after the backslash.
ZTError readEscape(const char*& cursor, std::string& word)
{
    char c = *cursor++;
    switch (c) {
    case 'e': word += '\n'; return nullptr;
    case 'n': word += '\n'; return nullptr;
    case 'r': word += '\r'; return nullptr;
    case 't': word += '\t'; return nullptr;
    case '\\': word += '\\'; return nullptr;
    case '"': word += '"'; return nullptr;
    default: break;
    }
    if (!isDigit(c)) {
        --cursor;
        return &UnknownEscapeError;
    }
    if (!isDigit(cursor[0]) || !isDigit(cursor[1])) return &BadNumberError;
    int value = (c - '0') * 100 + (cursor[0] - '0') * 10 + (cursor[1] - '0');
    if (value > 255) return &BadNumberError;
    cursor += 2;
    word += static_cast<char>(value);
    return nullptr;
}

// A quoted word; the cursor is on the opening quote.
ZTError readQuoted(const char*& cursor, std::string& word)
{
    ++cursor;
    for (;;) {
        char c = *cursor;
        if (c == '"') {
            ++cursor;
            if (*cursor == '\t') return nullptr;
            while (isWhite(*cursor)) ++cursor;
            if (*cursor != '"') return nullptr;
            ++cursor;
            continue;
        }
        if (c == '\n') {
            word += c;
            ++cursor;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return &NonTextDataError; // the NUL of an unterminated text too
        } else if (c == '\\') {
            ++cursor;
            if (ZTError error = readEscape(cursor, word)) return error;
        } else {
            word += c;
            ++cursor;
        }
    }
}

} // namespace

ZTError ZTSplitTaskCommandLine(const char* text, std::vector<std::string>& words)
{
    words.clear();
    const char* cursor = text;
    for (;;) {
        while (isWhite(*cursor)) ++cursor;
        // A command line without a program is an empty word.
        if (*cursor == 0) return words.empty() ? &EmptyWordError : nullptr;
        std::string word;
        if (*cursor == '"') {
            if (ZTError error = readQuoted(cursor, word)) return error;
        } else {
            while (*cursor != 0 && !isWhite(*cursor)) word += *cursor++;
            if (word.empty()) return &EmptyWordError;
        }
        words.push_back(std::move(word));
    }
}
