// VACAPCommandReader: the token readers of one ACAP command (keywords, numbers, atoms, quoted
// strings, literals) over its current line. A literal "{n}" ends a line: its bytes come, exactly
// as sent, from a VACAPLiteralSource (the session's connection, or VACAPTextSource over a text
// for tests and fuzzing), and the command goes on in the next line. The literals of one command
// have a limit in number and in bytes, checked before each is read. One parser uses a reader at
// a time; no lock. Readers answer false on malformed input; failure() then tells a literal
// refused (LiteralTooLargeError, CommandLiteralsTooLargeError) or lost (LiteralLostError).
#pragma once

// system
#include <string>

// foundation
#include "foundation/ZTError.h"

class VACAPLiteralSource {
public:
    virtual ~VACAPLiteralSource() = default;
    // The literal's n bytes (after the continuation request when synchronizing), then the next
    // line of the command, which becomes the current line; null on success.
    [[nodiscard]] virtual ZTError readLiteral(unsigned int n, bool synchronizing, std::string& bytes,
                                              const char*& line, unsigned int& length) = 0;
    // A literal the reader refused unread; a non-synchronizing one's bytes are on their way,
    // and the source must keep them from being read as commands.
    virtual void literalRefused(unsigned long long n, bool synchronizing)
    {
        (void)n, (void)synchronizing;
    }
};

// Over one text: a literal's bytes follow its "{n}" and CR LF; the next line runs to the next
// CR LF (or the end).
class VACAPTextSource : public VACAPLiteralSource {
public:
    explicit VACAPTextSource(std::string text);
    // The first line.
    const char* line() const { return text.data(); }
    unsigned int lineLength() const;
    [[nodiscard]] ZTError readLiteral(unsigned int n, bool synchronizing, std::string& bytes,
                                      const char*& line, unsigned int& length) override;
    unsigned int literalsRead() const { return literals; }

private:
    std::string text;
    size_t lineStart = 0;
    unsigned int literals = 0;
};

class VACAPCommandReader {
public:
    // The command line, the position after the command word, where literals come from.
    VACAPCommandReader(const char* line, unsigned int length, unsigned int position,
                       VACAPLiteralSource& source);

    // Skips blanks; the next byte (NUL at the end of the line).
    char scanSpaces();
    char peek() const { return pos < length ? line[pos] : '\0'; }
    // True when only blanks are left on the line.
    bool atEnd();
    // Skips blanks and consumes c when it is next.
    bool checkSymbol(char c);
    // The word without regard to case, when no letter or digit follows it; consumes it.
    bool checkKey(const char* word);
    // Decimal digits after blanks (values past 2^31-1 stay there); false when there are none.
    bool readNumber(unsigned int& value);
    // An atom of bytes above 32 outside the ACAP specials.
    bool readAtom(std::string& out);
    // A quoted string or a literal.
    bool readString(std::string& out);
    // An atom, a quoted string or a literal.
    bool readAString(std::string& out);
    // What made the last failing read fail when it was not the syntax; null otherwise.
    [[nodiscard]] ZTError failure() const { return lastFailure; }
    unsigned int position() const { return pos; }

    // As the session's limits (VACAPIMAPInput): values are never message data.
    static constexpr unsigned int maxLiteral = 65536;
    // All the literals of one command together, and their number.
    static constexpr unsigned int maxCommandLiteralBytes = 1048576;
    static constexpr unsigned int maxCommandLiterals = 1000;

    static const ZTConstantString LiteralTooLargeError;          // "literal is too large"
    static const ZTConstantString CommandLiteralsTooLargeError;  // "too many literals in the command"
    static const ZTConstantString LiteralLostError;              // "literal could not be read"

private:
    bool readLiteral(std::string& out);

    const char* line;
    unsigned int length;
    unsigned int pos;
    VACAPLiteralSource& source;
    unsigned long long literalBytes = 0;
    unsigned int literalCount = 0;
    ZTError lastFailure = nullptr;
};
